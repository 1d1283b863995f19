// A channel's effect chain: phaser, three-point waveshaper, output low-pass and high-pass.
#include "dsp/channel_fx.h"

#include <cmath>

#include "common/constants.h"

namespace tessera {

namespace {

constexpr float kOneThird = 0.33333334f;
constexpr float kTwoThirds = 0.6666667f;
constexpr float kOutputDamping = 1.4132135f;  // both output filters until the patch's arrive

// Coefficient of the coupled-form sine oscillator turning at rate Hz: 2 sin(pi rate / fs).
float sweepCoefficient(float rate) {
    return float(2.0 * std::sin(double(rate) * double(kPiFloat) * double(kSamplePeriod)));
}

// Soft-clipping curve f(v) = v (A + |v|) / (v^2 + (A - 1) |v| + 1): slope 1 at the
// origin when A = 1 and tending to +-1 for large |v|; larger A drives it harder.
inline double shape(double v, double drive) {
    const double mag = std::fabs(v);
    return v * (drive + mag) / (v * v + (drive - 1.0) * mag + 1.0);
}

}  // namespace

ChannelFx::ChannelFx() {
    lfoCoef = sweepCoefficient(0.5f);

    lowPass.setMode(0);
    lowPass.damping = kOutputDamping;
    lowPass.setCutoff(24000.0f);

    highPass.setMode(1);  // a new mode: resets the history and the coefficients
    highPass.damping = kOutputDamping;
    highPass.setCutoff(1.0f);  // clamped to 10 Hz
}

void ChannelFx::clearHistory() {
    shaperPrev = 0.0f;
    for (float& state : allpass) state = 0.0f;
    feedbackState = 0.0f;
    lowPass.clearHistory();
    highPass.clearHistory();
}

void ChannelFx::process(float* block) {
    const ChannelFxSettings& s = *settings;

    lfoCoef = sweepCoefficient(s.phaserRate);
    mix = s.phaserMix;
    // A damping takes effect at the next setCutoff, that is one block after it arrives.
    lowPass.setCutoff(s.lowpassCutoff);
    lowPass.damping = s.lowpassDamping;
    highPass.setCutoff(s.highpassCutoff);
    highPass.damping = s.highpassDamping;

    const float drive = s.drive;
    const double coef = lfoCoef;
    const double lo = sweepMin;
    const double range = double(sweepMax) - sweepMin;

    for (int n = 0; n < kBlockSize; ++n) {
        // Phaser. The sweep oscillator is a coupled-form pair (lfoX, lfoY) turning at
        // phaserRate; lfoX maps to the first-order allpass parameter d between about
        // 0.029 and 0.054, and each stage is a lattice allpass with coefficient
        // (1 - d) / (1 + d). The last stage's output is fed back into the input.
        lfoX = float(double(lfoX) - coef * lfoY);
        lfoY = float(double(lfoY) + coef * lfoX);
        const double d = lo + range * (double(lfoX) + 1.0) * 0.5;
        allpassCoef = float((1.0 - d) / (1.0 + d));
        const double c = allpassCoef;

        const float x = block[n];
        double e = double(x) + double(feedback) * feedbackState;
        for (float& state : allpass) {
            const double g = double(state) - c * e;
            state = float(e + c * g);
            e = g;
        }
        feedbackState = float(e);
        const float phased = float(double(x) + double(mix) * e);
        block[n] = phased;

        // Waveshaper, evaluated at the input and at the points one and two thirds of the
        // way from the previous input, then averaged: a cheap guard against the aliasing
        // of the curve's harmonics. A drive of exactly 1 bypasses it and freezes its memory.
        if (drive == 1.0f) continue;
        const double prev = shaperPrev;
        const double y = phased;
        const double m1 = prev + (y - prev) * double(kOneThird);
        const double m2 = prev + (y - prev) * double(kTwoThirds);
        const double a = drive;
        block[n] = float((shape(m1, a) + shape(m2, a) + shape(y, a)) * double(kOneThird));
        shaperPrev = phased;
    }

    lowPass.process(block);
    highPass.process(block);
}

}  // namespace tessera
