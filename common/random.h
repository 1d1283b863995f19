// The one pseudo-random source of the engine: a multiplicative congruential generator
// over one process-wide 32-bit seed that starts at 1.
#pragma once

#include <cstdint>

namespace tessera {

// seed = seed * 16807 mod 2^32; returns the low 23 bits of the new seed / 2^23, in [0, 1).
// Every table builder, note start and noise oscillator draws from here, so the order of
// calls fixes every table and every random start. Main thread at load, streaming thread
// while playing; never both at once.
float nextRandom();

// For renderers that run several sequences of draws side by side, each from the seed at
// which it starts: a call of nextRandom replaces the seed by seed x kRandomMultiplier
// (mod 2^32) and returns the low 23 bits of the new seed / 2^23.
inline constexpr std::uint32_t kRandomMultiplier = 16807u;
// The seed that `draws` calls of nextRandom would leave, starting from `seed`.
std::uint32_t seedAfterDraws(std::uint32_t seed, int draws);

// The current seed, and a way to set it. Tools and tests that build more than one engine
// in one process put it back to its start value, so that each build draws the same numbers
// as a fresh player would; the noise renderer moves it past the draws it made side by side.
std::uint32_t randomSeed();
void resetRandomSeed(std::uint32_t seed = 1);

}  // namespace tessera
