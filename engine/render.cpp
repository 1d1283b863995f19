// The block renderer: events, channels, ducking, pan and delays, reverb. The channels' work is
// one list of tasks, run in order on the calling thread or spread over a pool of workers,
// with the same bits.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "dsp/channel_fx_lockstep.h"
#include "engine/runaway.h"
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
    renderChannels();

    // 7. The one reverb takes the left and the right bus in turn, left first. Channels within
    // the runaway level can still add up past it (or past the float range); such a bus is not
    // fed to the reverb. A reverb whose state has passed that level anyway shows it in its
    // wet output within a comb's length: it is emptied and adds nothing to the block. A block
    // whose mix still reaches the runaway level (channels just below it, with the reverb's
    // return) or is not finite is published as silence, the reverb emptied: its 16-bit values
    // would mean nothing.
    if (!allWithinRunawayLevel(reverbInLeft, kBlockSize) ||
        !allWithinRunawayLevel(reverbInRight, kBlockSize)) {
        std::memset(reverbInLeft, 0, sizeof reverbInLeft);
        std::memset(reverbInRight, 0, sizeof reverbInRight);
    }
    float wetLeft[kBlockSize], wetRight[kBlockSize];
    reverb.processBlock(reverbInLeft, reverbInRight, wetLeft, wetRight);
    if (!allWithinRunawayLevel(wetLeft, kBlockSize) || !allWithinRunawayLevel(wetRight, kBlockSize)) {
        reverb.clear();
        std::memset(wetLeft, 0, sizeof wetLeft);
        std::memset(wetRight, 0, sizeof wetRight);
    }
    for (int i = 0; i < kBlockSize; ++i) {
        mixLeft[i] = float(double(mixLeft[i]) + double(wetLeft[i]));
        mixRight[i] = float(double(mixRight[i]) + double(wetRight[i]));
    }
    if (!allWithinRunawayLevel(mixLeft, kBlockSize) || !allWithinRunawayLevel(mixRight, kBlockSize)) {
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
// A channel whose sound here, on either side, is not finite or has reached the runaway level
// (an unstable filter setting, or echoes grown by a feedback of 1 or more) adds nothing to
// this block and falls silent with its echoes, so that the value reaches neither the mix nor
// the reverb. The check runs on the panned block, which holds the delays' outputs.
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
    if (!allWithinRunawayLevel(left, kBlockSize) || !allWithinRunawayLevel(right, kBlockSize)) {
        silenceChannel(c);
        channelContained[c] = true;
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

namespace {

// Sounding channels per task of the Chains stage: the lanes of one kernel call on one thread,
// half of them when the pool shares the work.
constexpr int kChainsAlone = 8;
constexpr int kChainsShared = 4;

}  // namespace

// The channels' work in a block, as one list of tasks in named stages:
//   PrepareNoise  each sounding channel of noise oscillators steps its voices' controls and
//                 counts the numbers its oscillators will draw;
//   Direct        each other sounding channel steps its controls and renders its voices (it
//                 draws nothing);
//   Noise         each noise channel renders its voices with a generator of its own, seeded
//                 past the draws of the noise channels before it in channel order (the
//                 numbers come out as if the channels drew in turn from one generator);
//   Chains        once every channel's voices are summed, the effect chains of a few
//                 channels at a time run side by side, one per lane (the same bits as one by
//                 one); a channel the ducker neither hears nor ducks goes on through its delay
//                 lines;
//   Ringing       the delay lines of the silent channels that still ring;
//   Ducker        once every chain has run, the ducker hears the channels' blocks in channel
//                 order and sets its gain;
//   Ducked        the channels it hears or ducks take the gain and go through their delays.
// A task waits only for tasks of lower numbers, so the list runs in order on one thread or
// on the pool's threads at once. Then the calling thread adds the channels to the mix in
// channel order. The pool takes a block only when it has at least parallelFrom sounding
// oscillators: a lighter one costs less on the calling thread than waking the workers. With
// autoThreads, the blocks' measured costs choose (ThreadChoice).
void Synth::renderChannels() {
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
    std::copy(drawing, drawing + drawingCount, drawingOrder);
    int oscillators = 0;
    for (int k = 0; k < soundingCount; ++k) oscillators += weight[sounding[k]];
    const bool poolMayTake = pool && (parallelFrom <= 0 || oscillators >= parallelFrom);
    const bool measured = poolMayTake && autoThreads;
    const bool spread = poolMayTake && (!autoThreads || threadChoice.usePool());
    if (spread) {
        // The heaviest channels first, so that the last task to finish is a light one.
        const auto heavierFirst = [&](int a, int b) { return weight[a] > weight[b]; };
        std::stable_sort(direct, direct + directCount, heavierFirst);
        std::stable_sort(drawingOrder, drawingOrder + drawingCount, heavierFirst);
    }
    int drawingIndex[kChannels];  // position of each noise channel in channel order
    for (int k = 0; k < drawingCount; ++k) drawingIndex[drawing[k]] = k;

    const int chainsPerTask = spread ? kChainsShared : kChainsAlone;
    const int chainTasks = (soundingCount + chainsPerTask - 1) / chainsPerTask;

    // Where each stage's tasks start; the last entry is the task count.
    enum Stage { PrepareNoise, Direct, Noise, Chains, Ringing, Ducker, Ducked, kStages };
    int first[kStages + 1];
    first[PrepareNoise] = 0;
    first[Direct] = first[PrepareNoise] + drawingCount;
    first[Noise] = first[Direct] + directCount;
    first[Chains] = first[Noise] + drawingCount;
    first[Ringing] = first[Chains] + chainTasks;
    first[Ducker] = first[Ringing] + ringingCount;
    first[Ducked] = first[Ducker] + 1;
    first[kStages] = first[Ducked] + lateCount;

    const std::uint32_t firstSeed = random.seed();
    const float step = stepSamples;
    const int renderCount = directCount + drawingCount;
    WaitCount prepared, rendered, chained, duckReady;

    const auto pan = [&](int c) { mixes[c] = panChannel(c, channelOut[c][0], channelOut[c][1]); };
    const auto render = [&](int c, Random& generator) {
        channels[c].renderVoices(channelBlocks[c], generator);
        rendered.add(1);
    };
    // The chains of sounding channels from..to - 1 (in channel order) whose voices sounded.
    const auto runChains = [&](int from, int to) {
        ChannelFx* chains[kChannels];
        float* blocks[kChannels];
        const ChannelFxSettings* settings[kChannels];
        int count = 0;
        for (int k = from; k < to; ++k) {
            Channel& channel = channels[sounding[k]];
            if (!channel.active) continue;
            chains[count] = &channel.fx;
            blocks[count] = channelBlocks[sounding[k]];
            settings[count] = &channel.patch.fx;
            ++count;
        }
        processChannelFxLockstep(chains, blocks, settings, count);
        for (int k = from; k < to; ++k) {
            if (!lateDelays[sounding[k]]) pan(sounding[k]);
        }
    };

    auto task = [&](int t) {
        if (t < first[Direct]) {
            const int c = drawing[t - first[PrepareNoise]];
            channels[c].prepareBlock(step);
            draws[t - first[PrepareNoise]] = channels[c].noiseDraws();
            prepared.add(1);
        } else if (t < first[Noise]) {
            const int c = direct[t - first[Direct]];
            channels[c].prepareBlock(step);
            Random unused;  // draws nothing: no noise oscillators
            render(c, unused);
        } else if (t < first[Chains]) {
            const int c = drawingOrder[t - first[Noise]];
            prepared.waitForAtLeast(std::uint32_t(drawingCount));
            int before = 0;
            for (int k = 0; k < drawingIndex[c]; ++k) before += draws[k];
            Random generator(seedAfterDraws(firstSeed, before));
            render(c, generator);
        } else if (t < first[Ringing]) {
            rendered.waitForAtLeast(std::uint32_t(renderCount));
            const int from = (t - first[Chains]) * chainsPerTask;
            runChains(from, std::min(from + chainsPerTask, soundingCount));
            chained.add(1);
        } else if (t < first[Ducker]) {
            pan(ringing[t - first[Ringing]]);
        } else if (t < first[Ducked]) {
            chained.waitForAtLeast(std::uint32_t(chainTasks));
            std::memset(duckSum, 0, sizeof duckSum);
            for (int k = 0; k < soundingCount; ++k) addDuckSend(sounding[k]);
            ducker.process(duckSum, duckGain);
            duckReady.add(1);
        } else {
            const int c = late[t - first[Ducked]];
            duckReady.waitForAtLeast(1);
            duckChannel(c);
            pan(c);
        }
    };
    const auto start = measured ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    if (spread)
        pool->run(first[kStages], task);
    else
        for (int t = 0; t < first[kStages]; ++t) task(t);
    if (measured) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        threadChoice.record(spread, took.count(), ThreadChoice::workOf(oscillators, soundingCount));
    }

    // Mix: the generator moves on past every noise channel's draws, and the channels join
    // the mix and the reverb sends in channel order.
    int allDraws = 0;
    for (int k = 0; k < drawingCount; ++k) allDraws += draws[k];
    random.setSeed(seedAfterDraws(firstSeed, allDraws));
    for (int c = 0; c < kChannels; ++c) {
        if (channelContained[c]) {
            // What it sent the reverb on its way up is still there, far louder than the rest
            // of the song: that goes too (once: a channel held silent sends nothing).
            if (reverbSend[c] != 0.0f && !(heldSilent >> c & 1u)) reverb.clear();
            containedChannels |= 1u << c;
            heldSilent |= 1u << c;
            channelContained[c] = false;
        }
        channelMixed[c] = mixes[c] && !((mutedChannels | heldSilent) >> c & 1u);
        if (channelMixed[c]) addToMix(c, channelOut[c][0], channelOut[c][1]);
    }
}

void Synth::silenceChannel(int c) {
    channels[c].silenceAfterFault();
    std::memset(channelBlocks[c], 0, sizeof channelBlocks[c]);
    delayLeft[c].clear();
    delayRight[c].clear();
}

}  // namespace tessera
