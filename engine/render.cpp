// The block renderer: events, channels, ducking, pan and delays, reverb.
#include <cstring>

#include "common/finite.h"
#include "engine/synth.h"

namespace tessera {

void Synth::renderBlock() {
    // 1. Every event due in this block changes the state before its first sample.
    pumpEvents();

    // 2. Channels, and the ducker's detector from their unducked blocks. (The detector
    // takes any value: an infinite level only lowers the gain, a NaN one leaves it rising.)
    const BlockContext context{random, stepSamples};
    std::memset(duckSum, 0, sizeof duckSum);
    for (int c = 0; c < kChannels; ++c) {
        Channel& channel = channels[c];
        if (!channel.active) continue;
        float* row = channelBlocks[c];
        channel.active = channel.renderChannel(row, context);
        if (duckSend[c] != 0.0f) {
            for (int i = 0; i < kBlockSize; ++i)
                duckSum[i] = float(double(duckSum[i]) + double(duckSend[c]) * row[i]);
        }
    }

    // 3-4. One gain update per block, applied to the sounding channels marked for ducking.
    ducker.process(duckSum, duckGain);
    for (int c = 0; c < kChannels; ++c) {
        if (!channels[c].active || duckTarget[c] == 0) continue;
        float* row = channelBlocks[c];
        for (int i = 0; i < kBlockSize; ++i) row[i] = float(double(row[i]) * duckGain[i]);
    }

    // 5-6. Pan each channel through its delay lines into the mix and the reverb sends. A
    // silent channel whose delays still ring feeds them its zero row, so the echoes play out.
    // A channel whose sound is not finite here (an unstable filter setting, or echoes grown
    // past the float range by a feedback of 1 or more) adds nothing to this block and falls
    // silent with its echoes, so that the value reaches neither the mix nor the reverb.
    std::memset(mixLeft, 0, sizeof mixLeft);
    std::memset(mixRight, 0, sizeof mixRight);
    std::memset(reverbInLeft, 0, sizeof reverbInLeft);
    std::memset(reverbInRight, 0, sizeof reverbInRight);
    for (int c = 0; c < kChannels; ++c) {
        DelayLine& lineL = delayLeft[c];
        DelayLine& lineR = delayRight[c];
        if (!channels[c].active && lineL.silenceCountdown <= 0 && lineR.silenceCountdown <= 0) continue;
        const float* row = channelBlocks[c];
        const double gainL = panLeft[c], gainR = panRight[c], send = reverbSend[c];
        float sentL[kBlockSize], sentR[kBlockSize], echoL[kBlockSize], echoR[kBlockSize];
        for (int i = 0; i < kBlockSize; ++i) {
            sentL[i] = float(gainL * row[i]);
            sentR[i] = float(double(row[i]) * gainR);
        }
        lineL.processBlock(sentL, echoL);
        lineR.processBlock(sentR, echoR);
        double left[kBlockSize], right[kBlockSize];
        for (int i = 0; i < kBlockSize; ++i) {
            const double x = row[i];
            left[i] = double(echoL[i]) + gainL * x;
            right[i] = double(echoR[i]) + x * gainR;
        }
        if (!allFinite(left, kBlockSize) || !allFinite(right, kBlockSize)) {
            silenceChannel(c);
            continue;
        }
        for (int i = 0; i < kBlockSize; ++i) {
            mixLeft[i] = float(double(mixLeft[i]) + left[i]);
            mixRight[i] = float(double(mixRight[i]) + right[i]);
            reverbInLeft[i] = float(double(reverbInLeft[i]) + send * left[i]);
            reverbInRight[i] = float(double(reverbInRight[i]) + send * right[i]);
        }
    }

    // 7. The one reverb takes the left and the right bus in turn, left first. Finite
    // channels can still add up past the float range; such a bus is not fed to the reverb,
    // and a block that is still not finite is published as silence, the reverb emptied.
    if (!allFinite(reverbInLeft, kBlockSize) || !allFinite(reverbInRight, kBlockSize)) {
        std::memset(reverbInLeft, 0, sizeof reverbInLeft);
        std::memset(reverbInRight, 0, sizeof reverbInRight);
    }
    float wetLeft[kBlockSize], wetRight[kBlockSize];
    reverb.processBlock(reverbInLeft, reverbInRight, wetLeft, wetRight);
    for (int i = 0; i < kBlockSize; ++i) {
        mixLeft[i] = float(double(mixLeft[i]) + double(wetLeft[i]));
        mixRight[i] = float(double(mixRight[i]) + double(wetRight[i]));
    }
    if (!allFinite(mixLeft, kBlockSize) || !allFinite(mixRight, kBlockSize)) {
        reverb.clear();
        std::memset(mixLeft, 0, sizeof mixLeft);
        std::memset(mixRight, 0, sizeof mixRight);
    }

    // 8. Publish.
    std::memcpy(blockLeft, mixLeft, sizeof blockLeft);
    std::memcpy(blockRight, mixRight, sizeof blockRight);
}

void Synth::silenceChannel(int c) {
    channels[c].silenceAfterFault();
    std::memset(channelBlocks[c], 0, sizeof channelBlocks[c]);
    delayLeft[c].clear();
    delayRight[c].clear();
}

}  // namespace tessera
