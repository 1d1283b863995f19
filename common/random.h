// The engine's pseudo-random source: a multiplicative congruential generator over a 32-bit
// seed that starts at 1. Each engine owns one; nothing else keeps a seed.
#pragma once

#include <cstdint>

namespace tessera {

// A call of Random::next replaces the seed by seed x kRandomMultiplier (mod 2^32) and
// returns the low 23 bits of the new seed / 2^23.
inline constexpr std::uint32_t kRandomMultiplier = 16807u;

// Every table builder, note start and noise oscillator of an engine draws from its one
// generator, so the order of the calls fixes every table and every random start: the
// engine's thread at load, the streaming thread while playing, never both at once.
class Random {
public:
    explicit Random(std::uint32_t seed = 1) : seed_(seed) {}

    // seed = seed * 16807 mod 2^32; returns the low 23 bits of the new seed / 2^23, in [0, 1).
    float next() {
        seed_ *= kRandomMultiplier;                             // wraps modulo 2^32
        return float(seed_ & 0x7FFFFFu) * (1.0f / 8388608.0f);  // exact: 23 bits times 2^-23
    }

    // The current seed, and a way to set it: the lockstep noise render draws several
    // sequences side by side, each from the seed at which it starts, then moves the seed
    // past all of them.
    std::uint32_t seed() const { return seed_; }
    void setSeed(std::uint32_t seed) { seed_ = seed; }

private:
    std::uint32_t seed_;
};

// The seed that `draws` calls of Random::next would leave, starting from `seed`.
std::uint32_t seedAfterDraws(std::uint32_t seed, int draws);

}  // namespace tessera
