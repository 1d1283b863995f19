// Fixed sizes of the engine: sample rate, block length and the capacities of every table.
#pragma once

#include <cstdint>

namespace tessera {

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

// Constants in the precision the arithmetic uses them in.
inline constexpr double kPi = 3.14159265358979323846;
inline constexpr float kPiFloat = 3.1415927f;              // pi rounded to float
inline constexpr float kSamplePeriod = 2.0833333e-5f;      // 1/48000 s rounded to float
inline constexpr float kBlockPeriod = 0.0013333333f;       // 64/48000 s rounded to float
inline constexpr double kInvBlockSize = 1.0 / kBlockSize;  // 1/64, exact
inline constexpr double kByteUnit = 1.0 / 128;             // a value v of 0..128 as v/128, exact

// The 16-bit output scale: a float level of 1.0 becomes 12000.
inline constexpr double kOutputScale = 12000.0;

static_assert(kDelayCapacity >= 5 * kSampleRate, "five seconds at 48 kHz");
static_assert(kSamplePeriod == float(1.0 / kSampleRate) &&
              kBlockPeriod == float(double(kBlockSize) / kSampleRate));
static_assert(kPiFloat == float(kPi));

}  // namespace tessera
