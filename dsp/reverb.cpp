// Mono reverb network: eight damped feedback combs in parallel, four allpasses in series.
#include "dsp/reverb.h"

#include "common/constants.h"
#include "common/denormal.h"
#include "dsp/reverb_lanes.h"

namespace tessera {

namespace {

// The tunings of Jezar's Freeverb (public domain, 2000), a Schroeder-Moorer network of
// low-pass-feedback combs and series allpasses: its stage lengths, given there in samples at
// 44.1 kHz, its allpass feedback of 0.5 and its fixed input gain of 0.015. The comb feedback
// and the damping are as chosen for this reverb.
constexpr int kCombTunings[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr int kAllpassTunings[4] = {556, 441, 341, 225};
constexpr double kTuningRate = 44100.0;  // Hz, the rate the tunings count samples at

// A stage's delay in seconds, a single-precision constant: its tuning's length at 44.1 kHz.
constexpr float stageTime(int tuning) { return float(tuning / kTuningRate); }

constexpr float kCombFeedback = 0.95f;
constexpr float kCombDamp = 0.5f;  // one-pole low-pass in the loop: half old, half new
constexpr float kAllpassFeedback = 0.5f;
constexpr float kInputGain = 0.015f;

static_assert(sizeof(Reverb::combs) / sizeof(DelayLine) == kReverbCombs);

// A stage's length in samples at our rate: its time x 48000, truncated, so the longest comb
// (0.036666665 s) gives 1759 samples and the second allpass (0.01 s) 479.
std::int32_t stageLength(int tuning) { return std::int32_t(double(stageTime(tuning)) * kSampleRate); }

}  // namespace

Reverb::Reverb() {
    for (int k = 0; k < 8; ++k) {
        combs[k].length = combs[k].reach = stageLength(kCombTunings[k]);
        combs[k].feedback = kCombFeedback;
        combs[k].inputDamp = kCombDamp;
        combs[k].stateDamp = kCombDamp;
    }
    for (int k = 0; k < 4; ++k) {
        allpasses[k].length = allpasses[k].reach = stageLength(kAllpassTunings[k]);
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
// by side in lanes (reverb_lanes.h); the sums and the allpasses are loops without carried state.
void Reverb::processBlock(const float* left, const float* right, float* wetLeft, float* wetRight,
                          LaneSet lanes) {
    bool blockWise = true;
    for (const DelayLine& comb : combs) blockWise = blockWise && comb.length >= kReverbSteps;
    for (const DelayLine& stage : allpasses) blockWise = blockWise && stage.length >= kReverbSteps;
    if (!blockWise) {
        for (int i = 0; i < kBlockSize; ++i) {
            wetLeft[i] = process(left[i]);
            wetRight[i] = process(right[i]);
        }
        return;
    }

    CombLanes c;
    for (int i = 0; i < kBlockSize; ++i) {
        c.in[2 * i] = double(left[i]) * double(kInputGain);
        c.in[2 * i + 1] = double(right[i]) * double(kInputGain);
    }

    // The combs' outputs for the block, summed in comb order.
    for (int k = 0; k < kReverbCombs; ++k) {
        const std::int32_t start = combs[k].pos;
        combs[k].forEachRun(kReverbSteps, [&](const float* slot, int first, std::int32_t run) {
            for (int j = 0; j < run; ++j) c.read[first + j][k] = slot[j];
        });
        combs[k].pos = start;
        c.state[k] = combs[k].filterState;
        c.stateDamp[k] = combs[k].stateDamp;
        c.inputDamp[k] = combs[k].inputDamp;
        c.feedback[k] = combs[k].feedback;
    }
    double s[kReverbSteps];
    for (int t = 0; t < kReverbSteps; ++t) {
        double sum = 0.0;
        for (int k = 0; k < kReverbCombs; ++k) sum += c.read[t][k];
        s[t] = sum;
    }

    // The damping states, step by step with the combs side by side, and what goes back into
    // the combs' slots.
    switch (lanes) {
    case LaneSet::Sse2: combLanesSse2(c); break;
    case LaneSet::Avx2: combLanesAvx2(c); break;
    }
    for (int k = 0; k < kReverbCombs; ++k) {
        combs[k].filterState = float(c.state[k]);
        combs[k].forEachRun(kReverbSteps, [&](float* slot, int first, std::int32_t run) {
            for (int j = 0; j < run; ++j) slot[j] = c.written[first + j][k];
        });
    }

    // The allpasses, each over the whole block in turn.
    for (DelayLine& stage : allpasses) {
        const double gain = stage.feedback;
        stage.forEachRun(kReverbSteps, [&](float* slot, int first, std::int32_t run) {
            switch (lanes) {
            case LaneSet::Sse2: allpassLanesSse2(slot, s + first, run, gain); break;
            case LaneSet::Avx2: allpassLanesAvx2(slot, s + first, run, gain); break;
            }
        });
    }

    for (int i = 0; i < kBlockSize; ++i) {
        wetLeft[i] = float(s[2 * i]);
        wetRight[i] = float(s[2 * i + 1]);
    }
}

}  // namespace tessera
