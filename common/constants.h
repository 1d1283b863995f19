// Fixed sizes of the engine: sample rate, block length and the capacities of every table.
#pragma once

#include <cstdint>

inline constexpr int kSampleRate = 48000;      // Hz
inline constexpr int kBlockSize = 64;          // samples per block, one song tick (1/750 s)
inline constexpr int kChannels = 24;           // instrument channels
inline constexpr int kTracks = 24;             // song tracks
inline constexpr int kRoutedTracks = 16;       // tracks with a routing row
inline constexpr int kVoices = 16;             // voices per channel
inline constexpr int kUnison = 16;             // oscillators per voice
inline constexpr int kPatchBytes = 62;         // patch bytes per channel
inline constexpr int kMaxEvents = 20000;       // events per list and track
inline constexpr int kDelayCapacity = 240000;  // samples per delay line: five seconds
inline constexpr int kTableCapacity = 131072;  // samples per wavetable
inline constexpr int kTablesPerBank = 8;       // octave bands per channel

// The 16-bit output scale: a float level of 1.0 becomes 12000.
inline constexpr double kOutputScale = 12000.0;

static_assert(kDelayCapacity >= 5 * kSampleRate, "five seconds at 48 kHz");
