// Mono reverb network: eight damped feedback combs in parallel, four allpasses in series.
#include "dsp/reverb.h"

#include <cstddef>
#include <cstring>

#include "common/constants.h"
#include "common/denormal.h"

namespace tessera {

namespace {

// Stage delays in seconds, single-precision constants. Their lengths in samples are
// time x 48000 truncated, so 0.036666665 s gives 1759 samples and 0.01 s gives 479.
constexpr float kCombTimes[8] = {0.025306122f, 0.026938776f, 0.028956916f, 0.030748298f,
                                 0.0322449f,   0.033809524f, 0.035306122f, 0.036666665f};
constexpr float kAllpassTimes[4] = {0.0126077095f, 0.01f, 0.0077324263f, 0.0051020407f};

constexpr float kCombFeedback = 0.95f;
constexpr float kCombDamp = 0.5f;  // one-pole low-pass in the loop: half old, half new
constexpr float kAllpassFeedback = 0.5f;
constexpr float kInputGain = 0.015f;

constexpr int kSteps = 2 * kBlockSize;  // steps of one processBlock: left and right in turn

std::int32_t stageLength(float seconds) { return std::int32_t(double(seconds) * kSampleRate); }

}  // namespace

Reverb::Reverb() {
    for (int k = 0; k < 8; ++k) {
        combs[k].length = stageLength(kCombTimes[k]);
        combs[k].feedback = kCombFeedback;
        combs[k].inputDamp = kCombDamp;
        combs[k].stateDamp = kCombDamp;
    }
    for (int k = 0; k < 4; ++k) {
        allpasses[k].length = stageLength(kAllpassTimes[k]);
        allpasses[k].feedback = kAllpassFeedback;
    }
}

void Reverb::clear() {
    for (DelayLine& comb : combs) comb.clear();
    for (DelayLine& stage : allpasses) stage.clear();
}

// Combs: y = line[pos]; state = state * stateDamp + y * inputDamp; line[pos] = in + state
// * feedback; the outputs y are summed. Allpasses: v = input, b = line[pos], out = b - v,
// line[pos] = v + b * feedback. Every stored value and comb state is flushed of tiny
// values; the sum and the allpass chain run in double between the stages.
float Reverb::process(float x) {
    const double in = double(x) * double(kInputGain);

    double sum = 0.0;
    for (DelayLine& comb : combs) {
        const std::int32_t pos = comb.pos;
        const float y = comb.line[pos];
        comb.filterState =
            flushDenormal(double(comb.filterState) * comb.stateDamp + double(y) * comb.inputDamp);
        comb.line[pos] = flushDenormal(in + double(comb.filterState) * comb.feedback);
        comb.pos = pos + 1 >= comb.length ? 0 : pos + 1;
        sum += y;
    }

    double s = sum;
    for (DelayLine& stage : allpasses) {
        const std::int32_t pos = stage.pos;
        const float v = flushDenormal(s);
        const float b = stage.line[pos];
        const double out = double(b) - v;
        stage.line[pos] = flushDenormal(double(v) + double(b) * stage.feedback);
        stage.pos = pos + 1 >= stage.length ? 0 : pos + 1;
        s = out;
    }
    return float(s);
}

// Every line is at least as long as the block's steps (the stage delays are 244 samples and
// up), so no slot is read twice in a block and no read sees this block's writes: each comb's
// outputs for the block are known before it runs, and each allpass can take the whole block
// before the next one does. The combs' damping states still run step by step, the eight side
// by side; the sums and the allpasses are loops without carried state.
void Reverb::processBlock(const float* left, const float* right, float* wetLeft, float* wetRight) {
    bool blockWise = true;
    for (const DelayLine& comb : combs) blockWise = blockWise && comb.length >= kSteps;
    for (const DelayLine& stage : allpasses) blockWise = blockWise && stage.length >= kSteps;
    if (!blockWise) {
        for (int i = 0; i < kBlockSize; ++i) {
            wetLeft[i] = process(left[i]);
            wetRight[i] = process(right[i]);
        }
        return;
    }

    double in[kSteps];
    for (int i = 0; i < kBlockSize; ++i) {
        in[2 * i] = double(left[i]) * double(kInputGain);
        in[2 * i + 1] = double(right[i]) * double(kInputGain);
    }

    // The combs' outputs for the block, summed in comb order.
    alignas(64) float read[8][kSteps];
    for (int k = 0; k < 8; ++k) {
        const std::int32_t start = combs[k].pos;
        combs[k].forEachRun(kSteps, [&](const float* slot, int first, std::int32_t run) {
            std::memcpy(read[k] + first, slot, sizeof(float) * std::size_t(run));
        });
        combs[k].pos = start;
    }
    double s[kSteps];
    for (int t = 0; t < kSteps; ++t) s[t] = 0.0;
    for (int k = 0; k < 8; ++k) {
        for (int t = 0; t < kSteps; ++t) s[t] += read[k][t];
    }

    // The damping states, step by step, and what goes back into the combs' slots.
    alignas(64) float written[8][kSteps];
    double state[8], stateDamp[8], inputDamp[8], feedback[8];
    for (int k = 0; k < 8; ++k) {
        state[k] = combs[k].filterState;
        stateDamp[k] = combs[k].stateDamp;
        inputDamp[k] = combs[k].inputDamp;
        feedback[k] = combs[k].feedback;
    }
    for (int t = 0; t < kSteps; ++t) {
        for (int k = 0; k < 8; ++k) {
            state[k] = flushDenormal(state[k] * stateDamp[k] + double(read[k][t]) * inputDamp[k]);
            written[k][t] = flushDenormal(in[t] + state[k] * feedback[k]);
        }
    }
    for (int k = 0; k < 8; ++k) {
        combs[k].filterState = float(state[k]);
        combs[k].forEachRun(kSteps, [&](float* slot, int first, std::int32_t run) {
            std::memcpy(slot, written[k] + first, sizeof(float) * std::size_t(run));
        });
    }

    // The allpasses, each over the whole block in turn.
    for (DelayLine& stage : allpasses) {
        const double gain = stage.feedback;
        stage.forEachRun(kSteps, [&](float* slot, int first, std::int32_t run) {
            for (int j = 0; j < run; ++j) {
                const float v = flushDenormal(s[first + j]);
                const float b = slot[j];
                slot[j] = flushDenormal(double(v) + double(b) * gain);
                s[first + j] = double(b) - v;
            }
        });
    }

    for (int i = 0; i < kBlockSize; ++i) {
        wetLeft[i] = float(s[2 * i]);
        wetRight[i] = float(s[2 * i + 1]);
    }
}

}  // namespace tessera
