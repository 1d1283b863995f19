// A channel's bank of octave wavetables, the table choice for a frequency, and the sine
// and random-curve builders.
#pragma once

#include <cstdint>

#include "common/constants.h"

namespace tessera {

class Random;

// A table and a bank are plain records without initialisers, all zero when they start:
// value-initialised (WaveTable{}, std::make_unique) or default-initialised inside a zeroed
// record (a channel of the engine, see common/zeroed_allocation.h), where the tables a song
// never builds are never written.
struct WaveTable {
    float samples[kTableCapacity];  // only the first sampleCount are read
    std::int32_t sampleCount;       // the oscillator wraps its read position here
    float baseFrequency;            // Hz heard at one sample per output sample; 0: unused
};

struct WaveTableBank {
    std::int32_t tableCount;  // tables the last build filled (informational)
    WaveTable tables[kTablesPerBank];
};

// Sets every table's baseFrequency to 0; samples, counts and tableCount stay. A table that
// holds 0 already is not written.
void clearTables(WaveTableBank& bank);
// The lowest table whose baseFrequency is at least half the frequency; table 0 if none.
const WaveTable& findTable(const WaveTableBank& bank, float frequency);

// Eight single-cycle sine tables, 55 Hz doubling to 7040 Hz. No random draws.
void buildSineTables(WaveTableBank& bank);
// Eight random piecewise-linear tables, 55 Hz doubling; one draw per point.
void buildNoiseTables(WaveTableBank& bank, Random& random);
// Eight smoother random tables, 200 Hz doubling; the mean of eight draws per point.
void buildSmoothNoiseTables(WaveTableBank& bank, Random& random);

// The numbers each random build draws. A new point starts wherever the float phase of a band
// passes 1, so the count follows from the band frequencies alone, not from the values drawn:
// 38292 points over the bands from 55 Hz, 139262 over those from 200 Hz (the wavetable tests
// count them again from the builds).
inline constexpr int kNoiseTableDraws = 38292;
inline constexpr int kSmoothNoiseTableDraws = 8 * 139262;

}  // namespace tessera
