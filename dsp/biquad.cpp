// Resonant low-pass / high-pass biquad with a one-block crossfade after a coefficient change.
#include "dsp/biquad.h"

#include <cmath>

#include "common/constants.h"
#include "common/denormal.h"
#include "dsp/biquad_step.h"

namespace tessera {

namespace {

// Cutoff limits in Hz: below 10 Hz the coefficients lose precision, above 23900 Hz the
// prewarped tangent runs off towards the Nyquist pole.
constexpr float kMinCutoff = 10.0f;
constexpr float kMaxCutoff = 23900.0f;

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

    const double t = std::tan(double(f) * double(kPiFloat) * double(kSamplePeriod));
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
    clearHistory();
    setCutoff(resetCutoff);
    // The next block fades between two equal sets, so a reset never clicks.
    for (int i = 0; i < 5; ++i) prevCoef[i] = coef[i];
}

void Biquad::clearHistory() { x1 = x2 = y1 = y2 = 0.0f; }

// Direct form I (biquad_step.h). While a fade is pending, the previous coefficient set runs
// on the same history and its output is crossfaded in.
void Biquad::process(float* block) {
    const BiquadCoefs<ScalarLane> c{coef[0], coef[1], coef[2], coef[3], coef[4]};
    double hx1 = x1, hx2 = x2, hy1 = y1, hy2 = y2;

    if (fadePending) {
        const BiquadCoefs<ScalarLane> p{prevCoef[0], prevCoef[1], prevCoef[2], prevCoef[3], prevCoef[4]};
        for (int n = 0; n < kBlockSize; ++n) {
            const double x = block[n];
            const double y = flushKeepingDouble<ScalarLane>(directForm(c, x, hx1, hx2, hy1, hy2));
            const double o = directForm(p, x, hx1, hx2, hy1, hy2);
            const double out = ScalarLane::roundToFloat(crossfade(y, o, double(kBlockSize - n)));
            block[n] = float(out);
            hy2 = hy1;
            hy1 = out;
            hx2 = hx1;
            hx1 = x;
        }
    } else {
        for (int n = 0; n < kBlockSize; ++n) {
            const double x = block[n];
            const double out = ScalarLane::roundToFloat(
                flushKeepingDouble<ScalarLane>(directForm(c, x, hx1, hx2, hy1, hy2)));
            block[n] = float(out);
            hy2 = hy1;
            hy1 = out;
            hx2 = hx1;
            hx1 = x;
        }
    }

    x1 = float(hx1);
    x2 = float(hx2);
    y1 = float(hy1);
    y2 = float(hy2);
    fadePending = 0;
}

}  // namespace tessera
