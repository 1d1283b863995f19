// The block renderer: events, channels, ducking, pan and delays, reverb; the channels on the
// calling thread or spread over a pool of workers, with the same bits.
#include <algorithm>
#include <cstring>

#include "common/finite.h"
#include "engine/synth.h"
#include "instrument/patch.h"

namespace tessera {

void Synth::renderBlock() {
    // 1. Every event due in this block changes the state before its first sample.
    pumpEvents();

    // 2-6. Channels, ducking, pan and delays into the mix and the reverb sends.
    std::memset(mixLeft, 0, sizeof mixLeft);
    std::memset(mixRight, 0, sizeof mixRight);
    std::memset(reverbInLeft, 0, sizeof reverbInLeft);
    std::memset(reverbInRight, 0, sizeof reverbInRight);
    if (pool && (parallelFrom <= 0 || soundingOscillators() >= parallelFrom))
        renderChannelsOnPool();
    else
        renderChannelsInTurn();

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

int Synth::channelOscillators(int c) const {
    int voices = 0;
    for (const Voice& v : channels[c].voices) voices += v.ampEnv.isActive() ? 1 : 0;
    return voices * activeUnison(channels[c].patch);
}

int Synth::soundingOscillators() const {
    int oscillators = 0;
    for (int c = 0; c < kChannels; ++c) oscillators += channels[c].active ? channelOscillators(c) : 0;
    return oscillators;
}

void Synth::renderChannelsInTurn() {
    // 2. Channels, and the ducker's detector from their unducked blocks. (The detector
    // takes any value: an infinite level only lowers the gain, a NaN one leaves it rising.)
    const BlockContext context{random, stepSamples};
    std::memset(duckSum, 0, sizeof duckSum);
    for (int c = 0; c < kChannels; ++c) {
        Channel& channel = channels[c];
        if (!channel.active) continue;
        channel.active = channel.renderChannel(channelBlocks[c], context);
        addDuckSend(c);
    }

    // 3-4. One gain update per block, applied to the sounding channels marked for ducking.
    ducker.process(duckSum, duckGain);
    for (int c = 0; c < kChannels; ++c) duckChannel(c);

    // 5-6. Pan each channel through its delay lines into the mix and the reverb sends.
    for (int c = 0; c < kChannels; ++c) {
        double left[kBlockSize], right[kBlockSize];
        if (panChannel(c, left, right)) addToMix(c, left, right);
    }
}

void Synth::addDuckSend(int c) {
    if (duckSend[c] == 0.0f) return;
    const float* row = channelBlocks[c];
    for (int i = 0; i < kBlockSize; ++i)
        duckSum[i] = float(double(duckSum[i]) + double(duckSend[c]) * row[i]);
}

void Synth::duckChannel(int c) {
    if (!channels[c].active || duckTarget[c] == 0) return;
    float* row = channelBlocks[c];
    for (int i = 0; i < kBlockSize; ++i) row[i] = float(double(row[i]) * duckGain[i]);
}

// A silent channel whose delays still ring feeds them its zero row, so the echoes play out.
// A channel whose sound is not finite here (an unstable filter setting, or echoes grown past
// the float range by a feedback of 1 or more) adds nothing to this block and falls silent
// with its echoes, so that the value reaches neither the mix nor the reverb.
bool Synth::panChannel(int c, double* left, double* right) {
    DelayLine& lineL = delayLeft[c];
    DelayLine& lineR = delayRight[c];
    if (!channels[c].active && lineL.silenceCountdown <= 0 && lineR.silenceCountdown <= 0) return false;
    const float* row = channelBlocks[c];
    const double gainL = panLeft[c], gainR = panRight[c];
    float sentL[kBlockSize], sentR[kBlockSize], echoL[kBlockSize], echoR[kBlockSize];
    for (int i = 0; i < kBlockSize; ++i) {
        sentL[i] = float(gainL * row[i]);
        sentR[i] = float(double(row[i]) * gainR);
    }
    lineL.processBlock(sentL, echoL);
    lineR.processBlock(sentR, echoR);
    for (int i = 0; i < kBlockSize; ++i) {
        const double x = row[i];
        left[i] = double(echoL[i]) + gainL * x;
        right[i] = double(echoR[i]) + x * gainR;
    }
    if (!allFinite(left, kBlockSize) || !allFinite(right, kBlockSize)) {
        silenceChannel(c);
        return false;
    }
    return true;
}

void Synth::addToMix(int c, const double* left, const double* right) {
    const double send = reverbSend[c];
    for (int i = 0; i < kBlockSize; ++i) {
        mixLeft[i] = float(double(mixLeft[i]) + left[i]);
        mixRight[i] = float(double(mixRight[i]) + right[i]);
        reverbInLeft[i] = float(double(reverbInLeft[i]) + send * left[i]);
        reverbInRight[i] = float(double(reverbInRight[i]) + send * right[i]);
    }
}

// The same steps as renderChannelsInTurn, as tasks of one batch on the pool:
//   - prepare each sounding channel of noise oscillators: its voices' controls, and the
//     numbers its oscillators will draw;
//   - render each other sounding channel, then each noise channel, which draws from a
//     generator of its own seeded past the draws of the noise channels before it (so the
//     numbers come out as in a render in turn); a channel the ducker neither hears nor
//     ducks goes on through its delay lines;
//   - the delay lines of the silent channels that still ring;
//   - the ducker, once every channel has rendered, from their blocks in channel order;
//   - the delay lines of the channels it hears or ducks, once it has its gain.
// Tasks wait only for tasks of lower numbers. The calling thread then adds the channels to
// the mix in channel order, as a render in turn does.
void Synth::renderChannelsOnPool() {
    int drawing[kChannels], direct[kChannels], ringing[kChannels], late[kChannels];
    int drawingOrder[kChannels], draws[kChannels], weight[kChannels];
    int drawingCount = 0, directCount = 0, ringingCount = 0, lateCount = 0;
    int sounding[kChannels], soundingCount = 0;  // the channels sounding at the start, in order
    bool lateDelays[kChannels] = {}, mixes[kChannels] = {};
    for (int c = 0; c < kChannels; ++c) {
        Channel& channel = channels[c];
        if (!channel.active) {
            if (delayLeft[c].silenceCountdown > 0 || delayRight[c].silenceCountdown > 0)
                ringing[ringingCount++] = c;
            continue;
        }
        sounding[soundingCount++] = c;
        weight[c] = channelOscillators(c);
        if (channel.patch.waveformKind == WaveformKind::Noise)
            drawing[drawingCount++] = c;
        else
            direct[directCount++] = c;
        if (duckSend[c] != 0.0f || duckTarget[c] != 0) {
            lateDelays[c] = true;
            late[lateCount++] = c;
        }
    }
    // The heaviest channels first, so that the last task to finish is a light one.
    const auto heavierFirst = [&](int a, int b) { return weight[a] > weight[b]; };
    std::copy(drawing, drawing + drawingCount, drawingOrder);
    std::stable_sort(direct, direct + directCount, heavierFirst);
    std::stable_sort(drawingOrder, drawingOrder + drawingCount, heavierFirst);
    int drawingIndex[kChannels];  // position of each noise channel in channel order
    for (int k = 0; k < drawingCount; ++k) drawingIndex[drawing[k]] = k;

    const std::uint32_t firstSeed = random.seed();
    const float step = stepSamples;
    WaitCount prepared, rendered, duckReady;
    const int renderCount = directCount + drawingCount;
    const int firstRender = drawingCount, firstDrawingRender = firstRender + directCount;
    const int firstRinging = firstRender + renderCount, duckTask = firstRinging + ringingCount;
    const int firstLate = duckTask + 1, taskCount = firstLate + lateCount;

    const auto pan = [&](int c) { mixes[c] = panChannel(c, channelOut[c][0], channelOut[c][1]); };
    const auto render = [&](int c, Random& generator) {
        channels[c].active = channels[c].renderPrepared(channelBlocks[c], generator);
        rendered.add(1);
        if (!lateDelays[c]) pan(c);
    };

    auto task = [&](int t) {
        if (t < firstRender) {
            const int c = drawing[t];
            channels[c].prepareBlock(step);
            draws[t] = channels[c].noiseDraws();
            prepared.add(1);
        } else if (t < firstDrawingRender) {
            const int c = direct[t - firstRender];
            channels[c].prepareBlock(step);
            Random unused;  // draws nothing: no noise oscillators
            render(c, unused);
        } else if (t < firstRinging) {
            const int c = drawingOrder[t - firstDrawingRender];
            prepared.waitForAtLeast(std::uint32_t(drawingCount));
            int before = 0;
            for (int k = 0; k < drawingIndex[c]; ++k) before += draws[k];
            Random generator(seedAfterDraws(firstSeed, before));
            render(c, generator);
        } else if (t < duckTask) {
            pan(ringing[t - firstRinging]);
        } else if (t == duckTask) {
            rendered.waitForAtLeast(std::uint32_t(renderCount));
            std::memset(duckSum, 0, sizeof duckSum);
            for (int k = 0; k < soundingCount; ++k) addDuckSend(sounding[k]);
            ducker.process(duckSum, duckGain);
            duckReady.add(1);
        } else {
            const int c = late[t - firstLate];
            duckReady.waitForAtLeast(1);
            duckChannel(c);
            pan(c);
        }
    };
    pool->run(taskCount, task);

    int allDraws = 0;
    for (int k = 0; k < drawingCount; ++k) allDraws += draws[k];
    random.setSeed(seedAfterDraws(firstSeed, allDraws));
    for (int c = 0; c < kChannels; ++c) {
        if (mixes[c]) addToMix(c, channelOut[c][0], channelOut[c][1]);
    }
}

void Synth::silenceChannel(int c) {
    channels[c].silenceAfterFault();
    std::memset(channelBlocks[c], 0, sizeof channelBlocks[c]);
    delayLeft[c].clear();
    delayRight[c].clear();
}

}  // namespace tessera
