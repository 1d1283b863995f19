// A channel's effect chain: six-stage phaser with feedback, waveshaper, output low-pass
// and output high-pass, run in place on the channel's block.
#pragma once

#include "dsp/biquad.h"

namespace tessera {

// What the chain reads from its channel's settings every block.
struct ChannelFxSettings {
    float drive = 0.0f;            // waveshaper amount, 1 = bypass
    float phaserRate = 0.0f;       // Hz
    float phaserMix = 0.0f;        // phaser output added to the dry signal
    float lowpassCutoff = 0.0f;    // Hz
    float lowpassDamping = 0.0f;   // 1/Q
    float highpassCutoff = 0.0f;   // Hz
    float highpassDamping = 0.0f;  // 1/Q
};

struct ChannelFx {
    float shaperPrev = 0.0f;        // waveshaper's previous input
    float lfoX = 0.5f;              // sweep oscillator, the value that drives the sweep
    float lfoY = 0.0f;              // sweep oscillator, second state
    float lfoCoef = 0.0f;           // 2 sin(pi rate / 48000), set every block
    float allpass[6] = {};          // allpass stage states
    float sweepMin = 0.016666668f;  // 400 Hz over half the sample rate
    float sweepMax = 0.06666667f;   // 1600 Hz over half the sample rate
    float feedback = 0.7f;          // share of the last phaser output fed back
    float mix = 1.0f;               // phaser output added to the dry signal
    float feedbackState = 0.0f;     // last allpass output of the previous sample
    float allpassCoef = 0.0f;       // allpass coefficient of the current sample
    Biquad lowPass;
    Biquad highPass;

    ChannelFx();
    // Runs the whole chain on 64 samples in place with the channel's current settings, which
    // take effect from this block (a filter damping from the next). Streaming thread.
    void process(float* block, const ChannelFxSettings& settings);
    // The first part of process: takes the channel's settings for the block about to run (the
    // sweep rate, the mix, the filters' new cutoffs and dampings). The lockstep chains
    // (channel_fx_lockstep.h) call it, then run the block as process would.
    void takeSettings(const ChannelFxSettings& settings);
    // Clears what the chain remembers of its input (phaser stages and feedback, waveshaper,
    // filter histories); the sweep and the settings last applied stay.
    void clearHistory();
};

}  // namespace tessera
