// A channel's octave wavetables: construction, table choice, and the sine and random builders.
#include "wavetable/wave_table.h"

#include <cmath>

#include "common/constants.h"
#include "common/random.h"

namespace tessera {

namespace {

// Fills all eight bands with continuous piecewise-linear random curves, a new target
// every 48000 / f samples. prev and target run on from one band into the next.
template <typename Draw>
void buildRandomTables(WaveTableBank& bank, float firstBand, Draw draw) {
    bank.tableCount = kTablesPerBank;
    float f = firstBand;
    float prev = 0.0f;
    float target = 0.0f;
    for (WaveTable& table : bank.tables) {
        table.sampleCount = kTableCapacity;
        table.baseFrequency = f;
        const float inc = float(double(f) * double(kSamplePeriod));
        float phase = 0.0f;
        // The sample written just before; a band's first sample never starts a segment
        // (inc is below 1), so its initial value is never used.
        float last = prev;
        for (int j = 0; j < kTableCapacity; ++j) {
            phase = float(double(phase) + inc);
            if (phase > 1.0f) {
                prev = last;
                target = draw();
                phase = float(double(phase) - 1.0);
            }
            last = float(double(prev) + (double(target) - prev) * phase);
            table.samples[j] = last;
        }
        f = float(double(f) * 2.0);
    }
}

}  // namespace

void clearTables(WaveTableBank& bank) {
    for (WaveTable& table : bank.tables)
        if (table.baseFrequency != 0.0f) table.baseFrequency = 0.0f;
}

// Lowest band whose base is at least half the frequency, so the step stays at most 2
// samples per output sample; unused bands (base 0) never fit a positive frequency.
const WaveTable& findTable(const WaveTableBank& bank, float frequency) {
    const double half = double(frequency) * 0.5;
    for (const WaveTable& table : bank.tables)
        if (half <= table.baseFrequency) return table;
    return bank.tables[0];
}

// One cycle per band, truncated to a whole number of samples (872 at 55 Hz, down to 6 at
// 7040 Hz). The accumulator advances before each sample, so sample 0 is sin(2 pi f / fs).
void buildSineTables(WaveTableBank& bank) {
    bank.tableCount = kTablesPerBank;
    float f = 55.0f;
    for (WaveTable& table : bank.tables) {
        table.baseFrequency = f;
        table.sampleCount = std::int32_t(double(kSampleRate) / f);
        const double inc = double(f) * double(kSamplePeriod);
        double acc = 0.0;
        for (int j = 0; j < table.sampleCount; ++j) {
            acc += inc;
            table.samples[j] = float(std::sin(2.0 * double(kPiFloat) * acc));
        }
        f = float(double(f) * 2.0);
    }
}

// Bands 55 Hz to 7040 Hz, one draw per point.
void buildNoiseTables(WaveTableBank& bank, Random& random) {
    buildRandomTables(bank, 55.0f, [&random] { return random.next(); });
}

// Bands 200 Hz to 25600 Hz; each point is the mean of eight draws, which narrows the
// spread of the values towards 0.5.
void buildSmoothNoiseTables(WaveTableBank& bank, Random& random) {
    buildRandomTables(bank, 200.0f, [&random] {
        float sum = 0.0f;
        for (int k = 0; k < 8; ++k) sum = float(double(sum) + random.next());
        return float(double(sum) * 0.125);
    });
}

}  // namespace tessera
