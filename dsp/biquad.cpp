// Resonant low-pass / high-pass biquad with a one-block crossfade after a coefficient change.
#include "dsp/biquad.h"

#include <cmath>

#include "common/constants.h"
#include "common/denormal.h"

namespace {

// Cutoff limits in Hz: below 10 Hz the coefficients lose precision, above 23900 Hz the
// prewarped tangent runs off towards the Nyquist pole.
constexpr float kMinCutoff = 10.0f;
constexpr float kMaxCutoff = 23900.0f;

constexpr float kPi = 3.1415927f;
constexpr float kInvSampleRate = 0.000020833333f;  // 1/48000 in single precision
constexpr int kBlock = kBlockSize;

// The flush of small values applied to a fresh output, with its last subtraction left in
// double: the crossfade works on this value, and rounding it to float gives exactly
// flushDenormal(s).
inline double flushStepsKeepingDouble(double s) {
    const float lifted = float(double(float(s)) + double(kDenormalOffset));
    return double(lifted) - double(kDenormalOffset);
}

}  // namespace

Biquad::Biquad() { reset(); }

void Biquad::setMode(std::int32_t newMode) {
    if (newMode == mode) return;
    mode = newMode;
    reset();
}

// Bilinear transform of the analogue prototype 1 / (s^2 + d s + 1) (low-pass) or
// s^2 / (s^2 + d s + 1) (high-pass), prewarped so that the cutoff lands exactly:
// t = tan(pi f / fs). With u = 1/t the low-pass denominator is 1 + d u + u^2.
void Biquad::setCutoff(float f) {
    for (int i = 0; i < 5; ++i) prevCoef[i] = coef[i];

    if (f < kMinCutoff) f = kMinCutoff;
    if (f > kMaxCutoff) f = kMaxCutoff;

    const double t = std::tan(double(f) * double(kPi) * double(kInvSampleRate));
    const double d = damping;
    double b0, b1, b2, a1, a2;
    if (mode == 1) {
        const double a = 1.0 / (1.0 + d * t + t * t);
        b0 = a;
        b1 = -2.0 * a;
        b2 = a;
        a1 = 2.0 * a * (t * t - 1.0);
        a2 = a * (1.0 - d * t + t * t);
    } else {
        const double u = 1.0 / t;
        const double a = 1.0 / (1.0 + d * u + u * u);
        b0 = a;
        b1 = 2.0 * a;
        b2 = a;
        a1 = 2.0 * a * (1.0 - u * u);
        a2 = a * (1.0 - d * u + u * u);
    }
    coef[0] = flushDenormal(b0);
    coef[1] = flushDenormal(b1);
    coef[2] = flushDenormal(b2);
    coef[3] = flushDenormal(a1);
    coef[4] = flushDenormal(a2);
    fadePending = 1;
}

void Biquad::reset() {
    x1 = x2 = y1 = y2 = 0.0f;
    setCutoff(resetCutoff);
    // The next block fades between two equal sets, so a reset never clicks.
    for (int i = 0; i < 5; ++i) prevCoef[i] = coef[i];
}

// Direct form I: y = b0 x + b1 x1 + b2 x2 - (a2 y2 + a1 y1). While a fade is pending, the
// previous coefficient set runs on the same history and its output o is mixed in with
// weight (64 - n) / 64, so sample 0 is the old filter alone and the next block the new.
void Biquad::process(float* block) {
    const double b0 = coef[0], b1 = coef[1], b2 = coef[2], a1 = coef[3], a2 = coef[4];
    float hx1 = x1, hx2 = x2, hy1 = y1, hy2 = y2;

    if (fadePending) {
        const double p0 = prevCoef[0], p1 = prevCoef[1], p2 = prevCoef[2];
        const double q1 = prevCoef[3], q2 = prevCoef[4];
        for (int n = 0; n < kBlock; ++n) {
            const float x = block[n];
            const double s = (b0 * x + b1 * hx1 + b2 * hx2) - (a2 * hy2 + a1 * hy1);
            double y = flushStepsKeepingDouble(s);
            const double o = (p0 * x + p1 * hx1 + p2 * hx2) - (q2 * hy2 + q1 * hy1);
            y = y + (o - y) * double(kBlock - n) * 0.015625;
            const float out = float(y);
            block[n] = out;
            hy2 = hy1;
            hy1 = out;
            hx2 = hx1;
            hx1 = x;
        }
    } else {
        for (int n = 0; n < kBlock; ++n) {
            const float x = block[n];
            const double s = (b0 * x + b1 * hx1 + b2 * hx2) - (a2 * hy2 + a1 * hy1);
            const float out = float(flushStepsKeepingDouble(s));
            block[n] = out;
            hy2 = hy1;
            hy1 = out;
            hx2 = hx1;
            hx1 = x;
        }
    }

    x1 = hx1;
    x2 = hx2;
    y1 = hy1;
    y2 = hy2;
    fadePending = 0;
}
