// The two oscillator block renderers: the non-interpolating wavetable reader and the linear
// noise (unison.cpp runs a voice's oscillators side by side in SIMD lanes).
#include "instrument/oscillator.h"

#include <cmath>
#include <cstdint>

#include "common/constants.h"
#include "common/random.h"
#include "instrument/oscillator_step.h"
#include "wavetable/wave_table.h"

namespace tessera {

// Steps through the table at frequency / baseFrequency samples per output sample; the
// phase advances before the read, and the amplitude moves by (target - amp) / 64 per sample.
void renderWavetable(UnisonOsc& osc, float* block, float target, float frequency, float gain) {
    const WaveTable& table = *osc.table;
    const std::int32_t count = table.sampleCount;
    const double ramp = wavetableRamp(target, osc.amp);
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
            block[i] = float(double(block[i]) +
                             oscillatorTerm(double(samples[int(phase)]), double(amp), double(gain)));
        }
    } else {
        // A step of a whole table or more (only a frequency far above the bank's range):
        // wrap by the remainder, so the read stays inside the table.
        for (int i = 0; i < kBlockSize; ++i) {
            phase = float(double(phase) + inc);
            amp = float(double(amp) + ramp);
            if (double(phase) >= size) phase = float(std::fmod(double(phase), size));
            block[i] = float(double(block[i]) +
                             oscillatorTerm(double(samples[int(phase)]), double(amp), double(gain)));
        }
    }
    osc.phase = phase;
    osc.amp = amp;
}

// A piecewise-linear curve through random points, frequency points per second. At each
// segment end the new segment starts where the old line stands at noisePos (just past
// its end) and heads for a fresh random value.
void renderNoise(UnisonOsc& osc, float* block, float target, float frequency, float gain, Random& random) {
    const float r = noiseRate(frequency);
    const float ramp = noiseRamp(target, osc.amp);

    float amp = osc.amp;
    float pos = osc.noisePos;
    float start = osc.noiseStart;
    float slope = osc.noiseSlope;
    for (int i = 0; i < kBlockSize; ++i) {
        pos = float(double(pos) + r);
        amp = float(double(amp) + ramp);
        if (pos >= 1.0f) {
            const float n = random.next();
            start = float(noiseLine(double(slope), double(pos), double(start)));
            slope = float(double(n) - start);
            pos = float(double(pos) - 1.0);
        }
        block[i] =
            float(double(block[i]) + oscillatorTerm(noiseLine(double(slope), double(pos), double(start)),
                                                    double(amp), double(gain)));
    }
    osc.noisePos = pos;
    osc.noiseStart = start;
    osc.noiseSlope = slope;
    osc.amp = amp;
}

// With the position in [0, 1) and a rate in [0, 1), every step reaches below 2, a segment
// end takes exactly 1 off, and the block ends in [0, 1): the ends are then the whole part of
// pos + sum of the 64 steps. Each rounded step is r within half a float ulp below 2 (2^-24),
// so the sum is pos + 64 r within 64 x 2^-24 = 2^-18. Only when an integer lies that close
// is the block stepped through as renderNoise steps it.
int noiseDraws(const UnisonOsc& osc, float frequency) {
    const float r = noiseRate(frequency);
    float pos = osc.noisePos;
    if (pos >= 0.0f && pos < 1.0f && r >= 0.0f && r < 1.0f) {
        constexpr double kMargin = 0x1p-17;  // twice the largest drift
        const double reached = double(pos) + double(r) * kBlockSize;
        const double below = std::floor(reached - kMargin);
        if (below == std::floor(reached + kMargin)) return int(below);
    }
    int draws = 0;
    for (int i = 0; i < kBlockSize; ++i) {
        pos = float(double(pos) + r);
        if (pos >= 1.0f) {
            ++draws;
            pos = float(double(pos) - 1.0);
        }
    }
    return draws;
}

}  // namespace tessera
