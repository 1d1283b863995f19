// The shared pseudo-random source.
#include "common/random.h"

namespace {
std::uint32_t seed = 1;
}

float nextRandom() {
    seed *= kRandomMultiplier;  // wraps modulo 2^32
    return float(seed & 0x7FFFFFu) * (1.0f / 8388608.0f);  // exact: 23 bits times 2^-23
}

// from x kRandomMultiplier^draws (mod 2^32), the power by repeated squaring.
std::uint32_t seedAfterDraws(std::uint32_t from, int draws) {
    std::uint32_t power = 1, factor = kRandomMultiplier;
    for (unsigned n = unsigned(draws); n != 0; n >>= 1) {
        if (n & 1) power *= factor;
        factor *= factor;
    }
    return from * power;
}

std::uint32_t randomSeed() { return seed; }

void resetRandomSeed(std::uint32_t value) { seed = value; }
