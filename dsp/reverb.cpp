// Mono reverb network: eight damped feedback combs in parallel, four allpasses in series.
#include "dsp/reverb.h"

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

}  // namespace tessera
