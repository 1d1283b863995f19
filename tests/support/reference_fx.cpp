// The plain forms of the effects (reference_fx.h).
#include "support/reference_fx.h"

#include "common/constants.h"
#include "dsp/channel_fx.h"
#include "dsp/channel_fx_step.h"

namespace tessera::testing_support {

// Applies the settings to the chain first, so the filters filter with this block's cutoffs and
// damping. Then it runs phaser and shaper per sample, and only after the whole block the low-pass
// and then the high-pass, each over the full block.
void processChannelFxReference(ChannelFx& fx, float* block, const ChannelFxSettings& s) {
    fx.lfoCoef = sweepCoefficient(s.phaserRate);
    fx.mix = s.phaserMix;
    fx.lowPass.setCutoff(s.lowpassCutoff);
    fx.lowPass.damping = s.lowpassDamping;
    fx.highPass.setCutoff(s.highpassCutoff);
    fx.highPass.damping = s.highpassDamping;

    // Gathers the chain's own LFO, all-pass and feedback members, so that each phaserStep advances
    // them.
    const PhaserState phaser{fx.lfoX, fx.lfoY, fx.allpassCoef, fx.allpass, fx.feedbackState};
    const float drive = s.drive;
    // The subtraction is done in double, not rounded to float first.
    const double range = double(fx.sweepMax) - fx.sweepMin;
    for (int n = 0; n < kBlockSize; ++n) {
        const float phased =
            phaserStep(phaser, block[n], fx.lfoCoef, fx.sweepMin, range, fx.feedback, fx.mix);
        block[n] = phased;
        // A drive of exactly 1 bypasses the shaper, and shaperPrev then keeps its older value.
        if (drive == 1.0f) continue;
        block[n] = shapeThreePoint(fx.shaperPrev, phased, drive);
        // The shaper's history is the phased input, not its shaped output.
        fx.shaperPrev = phased;
    }

    fx.lowPass.process(block);
    fx.highPass.process(block);
}

}  // namespace tessera::testing_support
