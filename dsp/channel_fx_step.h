// The channel chain's per-sample arithmetic, written once for ChannelFx::process and for the
// chain's plain three-pass form that the tests keep.
#pragma once

#include <cmath>

#include "common/constants.h"

namespace tessera {

inline constexpr float kOneThird = 0.33333334f;
inline constexpr float kTwoThirds = 0.6666667f;

// Coefficient of the coupled-form sine oscillator turning at rate Hz: 2 sin(pi rate / fs).
inline float sweepCoefficient(float rate) {
    return float(2.0 * std::sin(double(rate) * double(kPiFloat) * double(kSamplePeriod)));
}

// The phaser's state, in whatever storage the caller runs it (the chain's members, or locals).
struct PhaserState {
    float& lfoX;
    float& lfoY;
    float& allpassCoef;
    float* allpass;  // six stages
    float& feedbackState;
};

// One phaser sample. The sweep oscillator is a coupled-form pair (lfoX, lfoY) turning at the
// rate whose coefficient is coef; lfoX maps to the first-order allpass parameter d between
// about 0.029 and 0.054 (lo + range x (lfoX + 1) / 2), and each stage is a lattice allpass
// with coefficient (1 - d) / (1 + d). The last stage's output is fed back into the input.
// Returns the dry input plus mix times the last stage's output, rounded to float.
inline float phaserStep(const PhaserState& s, float x, double coef, double lo, double range, double feedback,
                        double mix) {
    s.lfoX = float(double(s.lfoX) - coef * s.lfoY);
    s.lfoY = float(double(s.lfoY) + coef * s.lfoX);
    const double d = lo + range * (double(s.lfoX) + 1.0) * 0.5;
    s.allpassCoef = float((1.0 - d) / (1.0 + d));
    const double c = s.allpassCoef;

    double e = double(x) + feedback * s.feedbackState;
#pragma GCC unroll 6
    for (int k = 0; k < 6; ++k) {
        const double g = double(s.allpass[k]) - c * e;
        s.allpass[k] = float(e + c * g);
        e = g;
    }
    s.feedbackState = float(e);
    return float(double(x) + mix * e);
}

// Soft-clipping curve f(v) = v (A + |v|) / (v^2 + (A - 1) |v| + 1): slope 1 at the
// origin when A = 1 and tending to +-1 for large |v|; larger A drives it harder.
inline double shape(double v, double drive) {
    const double mag = std::fabs(v);
    return v * (drive + mag) / (v * v + (drive - 1.0) * mag + 1.0);
}

// The waveshaper, evaluated at the input y and at the points one and two thirds of the way
// from the previous input, then averaged: a cheap guard against the aliasing of the curve's
// harmonics.
inline float shapeThreePoint(double prev, double y, double drive) {
    const double m1 = prev + (y - prev) * double(kOneThird);
    const double m2 = prev + (y - prev) * double(kTwoThirds);
    return float((shape(m1, drive) + shape(m2, drive) + shape(y, drive)) * double(kOneThird));
}

}  // namespace tessera
