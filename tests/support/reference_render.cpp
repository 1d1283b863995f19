// The plain voice and channel renders used as references by the tests.
#include "support/reference_render.h"

#include "common/constants.h"
#include "instrument/channel.h"
#include "instrument/oscillator.h"
#include "instrument/patch.h"
#include "instrument/voice.h"

namespace tessera {

namespace testing_support {

// Adds the voice into block rather than overwriting it. All oscillators are summed into a zeroed
// local block, which is filtered once and then added.
void renderVoiceReference(Voice& voice, float* block, const BlockContext& context) {
    float voiceBlock[kBlockSize] = {};
    // Advances the voice's controls by the step length; the returned target is handed to every
    // oscillator.
    const float target = voice.stepControls(context.stepSamples);
    // Only the first n entries of osc and oscFreq are rendered.
    const int n = activeUnison(*voice.patch);
    float gains[kUnison];
    voice.oscillatorGains(gains, n);
    const bool noise = voice.patch->waveformKind == WaveformKind::Noise;
    // Oscillators add into voiceBlock in ascending k, and that order fixes the float rounding of
    // the sum.
    for (int k = 0; k < n; ++k) {
        if (noise)
            renderNoise(voice.osc[k], voiceBlock, target, voice.oscFreq[k], gains[k], context.random);
        else
            renderWavetable(voice.osc[k], voiceBlock, target, voice.oscFreq[k], gains[k]);
    }
    voice.filter.process(voiceBlock);
    // Each sample is added in double and rounded to float once.
    for (int i = 0; i < kBlockSize; ++i) block[i] = float(double(block[i]) + voiceBlock[i]);
}

// Starts from silence. Voices whose amplitude envelope is inactive are skipped, and the effects
// run only if at least one voice sounded, so a silent channel's effect state stays untouched.
bool renderChannelReference(Channel& channel, float* block, const BlockContext& context) {
    for (int i = 0; i < kBlockSize; ++i) block[i] = 0.0f;
    channel.active = false;
    for (Voice& v : channel.voices) {
        if (!v.ampEnv.isActive()) continue;
        renderVoiceReference(v, block, context);
        channel.active = true;
    }
    if (channel.active) channel.fx.process(block, channel.patch.fx);
    return channel.active;
}

}  // namespace testing_support

}  // namespace tessera
