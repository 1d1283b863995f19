// Resonant low-pass / high-pass biquad with a one-block crossfade after a coefficient change.
#include "dsp/biquad.h"

#include <cmath>

#include "common/constants.h"
#include "common/denormal.h"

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

// While a fade is pending, the previous coefficient set runs on the same history and its
// output is crossfaded in.
namespace {

template <bool kFade>
void runBlock(Biquad& b, float* block) {
    BiquadRun<kFade> run(b);
    for (int n = 0; n < kBlockSize; ++n) block[n] = float(run.step(block[n], n));
    run.finish(b);
}

}  // namespace

void Biquad::process(float* block) {
    if (fadePending)
        runBlock<true>(*this, block);
    else
        runBlock<false>(*this, block);
}

}  // namespace tessera
