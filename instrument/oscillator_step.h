// The oscillators' per-sample arithmetic and block constants, written once for the plain
// renderers (numbers: double) and the lockstep kernels (numbers: SIMD lanes).
#pragma once

#include "common/constants.h"

namespace tessera {

inline constexpr float kMaxNoiseRate = 0.99999988f;  // largest float below 1

// A wavetable oscillator's amplitude change per sample: it reaches target after 64 samples.
inline double wavetableRamp(float target, float amp) { return (double(target) - amp) * kInvBlockSize; }

// The noise oscillator's amplitude change per sample, rounded to float.
inline float noiseRamp(float target, float amp) { return float((double(target) - amp) * kInvBlockSize); }

// Noise segments per sample for `frequency` segments per second; below 1, so that one
// subtraction always brings the segment position back below 1.
inline float noiseRate(float frequency) {
    const float r = float(double(frequency) * double(kSamplePeriod));
    return r < 1.0f ? r : kMaxNoiseRate;
}

// The value of a noise segment's line at position pos in 0..1 (and just past it).
template <class T>
inline T noiseLine(T slope, T pos, T start) {
    return slope * pos + start;
}

// An oscillator's contribution to a sample: its level (a table sample, or the noise line)
// x the amplitude x the oscillator's gain.
template <class T>
inline T oscillatorTerm(T level, T amp, T gain) {
    return level * amp * gain;
}

}  // namespace tessera
