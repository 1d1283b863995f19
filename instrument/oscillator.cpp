// The two oscillator block renderers: non-interpolating wavetable reader and linear noise.
#include "instrument/oscillator.h"

#include <cmath>

#include "common/constants.h"
#include "common/random.h"
#include "wavetable/wave_table.h"

namespace {

constexpr float kInvSampleRate = 0.000020833333f;  // 1/48000 in single precision
constexpr float kMaxNoiseRate = 0.99999988f;       // largest float below 1

}  // namespace

// Steps through the table at frequency / baseFrequency samples per output sample; the
// phase advances before the read, and the amplitude moves by (target - amp) / 64 per sample.
void renderWavetable(UnisonOsc& osc, float* block, float target, float frequency, float gain) {
    const WaveTable& table = *osc.table;
    const std::int32_t count = table.sampleCount;
    const double ramp = (double(target) - osc.amp) * 0.015625;
    const double inc = double(frequency) / table.baseFrequency;

    float amp = osc.amp;
    // A table no builder filled has no pitch, and a step that is not a finite positive
    // number has no place in the table: the oscillator is silent but still ramps.
    if (!(table.baseFrequency > 0.0f) || count <= 0 || !(inc >= 0.0) || !std::isfinite(inc)) {
        for (int i = 0; i < kBlockSize; ++i) amp = float(double(amp) + ramp);
        osc.amp = amp;
        return;
    }

    const float* samples = table.samples;
    const double size = count;
    float phase = osc.phase;
    if (inc < size) {
        // The normal case: one subtraction brings the phase back into the table. The loop
        // repeats only if rounding carried the sum onto twice the table length.
        for (int i = 0; i < kBlockSize; ++i) {
            phase = float(double(phase) + inc);
            amp = float(double(amp) + ramp);
            while (double(phase) >= size) phase = float(double(phase) - size);
            block[i] = float(double(block[i]) + double(amp) * samples[int(phase)] * gain);
        }
    } else {
        // A step of a whole table or more (only a frequency far above the bank's range):
        // wrap by the remainder, so the read stays inside the table.
        for (int i = 0; i < kBlockSize; ++i) {
            phase = float(double(phase) + inc);
            amp = float(double(amp) + ramp);
            if (double(phase) >= size) phase = float(std::fmod(double(phase), size));
            block[i] = float(double(block[i]) + double(amp) * samples[int(phase)] * gain);
        }
    }
    osc.phase = phase;
    osc.amp = amp;
}

// A piecewise-linear curve through random points, frequency points per second. At each
// segment end the new segment starts where the old line stands at noisePos (just past
// its end) and heads for a fresh random value.
void renderNoise(UnisonOsc& osc, float* block, float target, float frequency, float gain) {
    float r = float(double(frequency) * double(kInvSampleRate));
    const float ramp = float((double(target) - osc.amp) * 0.015625);
    // Below 1 segment per sample, so one subtraction always brings noisePos back below 1.
    if (!(r < 1.0f)) r = kMaxNoiseRate;

    float amp = osc.amp;
    float pos = osc.noisePos;
    float start = osc.noiseStart;
    float slope = osc.noiseSlope;
    for (int i = 0; i < kBlockSize; ++i) {
        pos = float(double(pos) + r);
        amp = float(double(amp) + ramp);
        if (pos >= 1.0f) {
            const float n = nextRandom();
            start = float(double(slope) * pos + start);
            slope = float(double(n) - start);
            pos = float(double(pos) - 1.0);
        }
        block[i] = float(double(block[i]) + (double(slope) * pos + start) * amp * gain);
    }
    osc.noisePos = pos;
    osc.noiseStart = start;
    osc.noiseSlope = slope;
    osc.amp = amp;
}
