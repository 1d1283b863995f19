// The shared pseudo-random source.
#include "common/random.h"

namespace {
std::uint32_t seed = 1;
}

float nextRandom() {
    seed *= kRandomMultiplier;  // wraps modulo 2^32
    return float(seed & 0x7FFFFFu) * (1.0f / 8388608.0f);  // exact: 23 bits times 2^-23
}

std::uint32_t seedAfterDraws(std::uint32_t from, int draws) {
    for (int i = 0; i < draws; ++i) from *= kRandomMultiplier;
    return from;
}

std::uint32_t randomSeed() { return seed; }

void resetRandomSeed(std::uint32_t value) { seed = value; }
