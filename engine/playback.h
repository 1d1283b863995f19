// Getting an engine ready to play a song: the one recipe that the player, the tools, the
// tests and the benchmarks share, so that all of them hear the same frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {

struct Synth;

// Prepares a freshly built engine (createSynth) to play a song exactly as the player does:
// the generator at its first seed, the song loaded (every patch row applied, then the
// channels' wavetables built, drawing as if in channel order), then rewound to its first
// tick. The next block rendered is the song's first. On the thread that will render,
// or before that thread starts.
void prepareToPlay(Synth& synth, const std::uint8_t* image, std::size_t size);

}  // namespace tessera
