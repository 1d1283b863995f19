// Seed jumps of the pseudo-random source.
#include "common/random.h"

#include <array>
#include <cstddef>

namespace tessera {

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

}  // namespace tessera
