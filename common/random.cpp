// The shared pseudo-random source.
#include "common/random.h"

#include <array>
#include <cstddef>

namespace tessera {

namespace {
std::uint32_t seed = 1;
}

float nextRandom() {
    seed *= kRandomMultiplier;                             // wraps modulo 2^32
    return float(seed & 0x7FFFFFu) * (1.0f / 8388608.0f);  // exact: 23 bits times 2^-23
}

namespace {

// kRandomMultiplier^k (mod 2^32) for k = 0..64: the jumps of up to one block of draws.
constexpr auto kJumps = [] {
    std::array<std::uint32_t, 65> powers{};
    powers[0] = 1;
    for (std::size_t k = 1; k < powers.size(); ++k) powers[k] = powers[k - 1] * kRandomMultiplier;
    return powers;
}();

}  // namespace

// from x kRandomMultiplier^draws (mod 2^32): from the table, or by repeated squaring.
std::uint32_t seedAfterDraws(std::uint32_t from, int draws) {
    if (draws >= 0 && draws < int(kJumps.size())) return from * kJumps[std::size_t(draws)];
    std::uint32_t power = 1, factor = kRandomMultiplier;
    for (unsigned n = unsigned(draws); n != 0; n >>= 1) {
        if (n & 1) power *= factor;
        factor *= factor;
    }
    return from * power;
}

std::uint32_t randomSeed() { return seed; }

void resetRandomSeed(std::uint32_t value) { seed = value; }

}  // namespace tessera
