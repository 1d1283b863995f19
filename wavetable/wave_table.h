// A channel's bank of octave wavetables, the table choice for a frequency, and the sine
// and random-curve builders.
#pragma once

#include <cstdint>

#include "common/constants.h"

namespace tessera {

class Random;

struct WaveTable {
    float samples[kTableCapacity] = {};  // only the first sampleCount are read
    std::int32_t sampleCount = 0;        // the oscillator wraps its read position here
    float baseFrequency = 0.0f;          // Hz heard at one sample per output sample; 0: unused
};

struct WaveTableBank {
    std::int32_t tableCount = 0;  // tables the last build filled (informational)
    WaveTable tables[kTablesPerBank];

    WaveTableBank();
};

// Sets every table's baseFrequency to 0; samples, counts and tableCount stay.
void clearTables(WaveTableBank& bank);
// The lowest table whose baseFrequency is at least half the frequency; table 0 if none.
const WaveTable& findTable(const WaveTableBank& bank, float frequency);

// Eight single-cycle sine tables, 55 Hz doubling to 7040 Hz. No random draws.
void buildSineTables(WaveTableBank& bank);
// Eight random piecewise-linear tables, 55 Hz doubling; one draw per point.
void buildNoiseTables(WaveTableBank& bank, Random& random);
// Eight smoother random tables, 200 Hz doubling; the mean of eight draws per point.
void buildSmoothNoiseTables(WaveTableBank& bank, Random& random);

}  // namespace tessera
