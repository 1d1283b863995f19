// The one pseudo-random source of the engine: a multiplicative congruential generator
// over one process-wide 32-bit seed that starts at 1.
#pragma once

#include <cstdint>

// seed = seed * 16807 mod 2^32; returns the low 23 bits of the new seed / 2^23, in [0, 1).
// Every table builder, note start and noise oscillator draws from here, so the order of
// calls fixes every table and every random start. Main thread at load, streaming thread
// while playing; never both at once.
float nextRandom();

// The current seed, and a way to put it back to its start value. Only tools and tests
// that build more than one engine in one process use these, so that each build draws
// the same numbers as a fresh player would.
std::uint32_t randomSeed();
void resetRandomSeed(std::uint32_t seed = 1);
