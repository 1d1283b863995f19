// A channel's effect chain: phaser, three-point waveshaper, output low-pass and high-pass.
#include "dsp/channel_fx.h"

#include "common/constants.h"
#include "common/filter_damping.h"
#include "dsp/channel_fx_step.h"

namespace tessera {

namespace {

// The chain with every state in locals (the block could alias members), in three loops: the
// phaser, whose chain of dependent steps is long; the waveshaper, apart, so that its divisions
// do not crowd the phaser's steps out of the processor's window; both filters together, whose
// chains overlap. kShape: the waveshaper is on (a drive of exactly 1 bypasses it and freezes
// its memory); kLowFade, kHighFade: the filters' fades pending.
template <bool kShape, bool kLowFade, bool kHighFade>
void runChain(ChannelFx& fx, float* block, double drive) {
    float lfoX = fx.lfoX, lfoY = fx.lfoY, allpassCoef = fx.allpassCoef, feedbackState = fx.feedbackState;
    float allpass[6];
    for (int k = 0; k < 6; ++k) allpass[k] = fx.allpass[k];
    const PhaserState phaser{lfoX, lfoY, allpassCoef, allpass, feedbackState};
    const double coef = fx.lfoCoef;
    const double lo = fx.sweepMin;
    const double range = double(fx.sweepMax) - fx.sweepMin;
    const double feedback = fx.feedback;
    const double mix = fx.mix;
    double shaperPrev = fx.shaperPrev;
    BiquadRun<kLowFade> lowPass(fx.lowPass);
    BiquadRun<kHighFade> highPass(fx.highPass);

    float phased[kBlockSize];
    for (int n = 0; n < kBlockSize; ++n)
        phased[n] = phaserStep(phaser, block[n], coef, lo, range, feedback, mix);
    if constexpr (kShape) {
        for (int n = 0; n < kBlockSize; ++n) {
            const float dry = phased[n];
            phased[n] = shapeThreePoint(shaperPrev, dry, drive);
            shaperPrev = dry;
        }
    }
    for (int n = 0; n < kBlockSize; ++n) block[n] = float(highPass.step(lowPass.step(phased[n], n), n));

    fx.lfoX = lfoX;
    fx.lfoY = lfoY;
    fx.allpassCoef = allpassCoef;
    fx.feedbackState = feedbackState;
    for (int k = 0; k < 6; ++k) fx.allpass[k] = allpass[k];
    fx.shaperPrev = float(shaperPrev);
    lowPass.finish(fx.lowPass);
    highPass.finish(fx.highPass);
}

using ChainRun = void (*)(ChannelFx&, float*, double);

// runChain for each combination of its switches, indexed shape x 4 + low fade x 2 + high fade.
constexpr ChainRun kChainRuns[8] = {
    runChain<false, false, false>, runChain<false, false, true>, runChain<false, true, false>,
    runChain<false, true, true>,   runChain<true, false, false>, runChain<true, false, true>,
    runChain<true, true, false>,   runChain<true, true, true>,
};

}  // namespace

ChannelFx::ChannelFx() {
    lfoCoef = sweepCoefficient(0.5f);

    // Both filters leave the flat damping they were built with before their first block.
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

void ChannelFx::takeSettings(const ChannelFxSettings& s) {
    lfoCoef = sweepCoefficient(s.phaserRate);
    mix = s.phaserMix;
    // A damping takes effect at the next setCutoff, that is one block after it arrives.
    lowPass.setCutoff(s.lowpassCutoff);
    lowPass.damping = s.lowpassDamping;
    highPass.setCutoff(s.highpassCutoff);
    highPass.damping = s.highpassDamping;
}

void ChannelFx::process(float* block, const ChannelFxSettings& s) {
    takeSettings(s);
    const bool shapeOn = s.drive != 1.0f;
    kChainRuns[shapeOn * 4 + (lowPass.fadePending != 0) * 2 + (highPass.fadePending != 0)](*this, block,
                                                                                           s.drive);
}

}  // namespace tessera
