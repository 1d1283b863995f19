// The master effects: the delay line's echoes, countdown and length limits, the ducker's
// gain follower, and the reverb's first echoes, decay time, darkening tail and denormal-free decay.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "dsp/delay_line.h"
#include "dsp/ducker.h"
#include "dsp/reverb.h"

using namespace tessera;

namespace {

// Steps for the reverb's tail to fall from full scale to the smallest normal floats.
constexpr int kTailSteps = 4000000;

// The flush snaps tiny values to multiples of 2^-126 or to 0, with one exception: just
// below 2^-103 the float grid is twice as fine, so a value a hair below 0 comes back as
// -2^-127. That lone value is the only subnormal a line or comb state may hold.
bool flushedOrNormal(float v) { return std::fpclassify(v) != FP_SUBNORMAL || v == -std::ldexp(1.0f, -127); }

// Each DelayLine holds a million bytes, so the fixtures keep them on the heap.
class DelayLineTest : public ::testing::Test {
protected:
    std::unique_ptr<DelayLine> line = std::make_unique<DelayLine>();
};

TEST_F(DelayLineTest, EchoesFallByTheFeedbackEveryLengthSteps) {
    line->length = 1000;
    line->feedback = 0.5f;
    for (int step = 0; step <= 12000; ++step) {
        const float y = line->process(step == 0 ? 1.0f : 0.0f);
        if (step > 0 && step % 1000 == 0)
            EXPECT_EQ(y, std::ldexp(1.0f, -step / 1000)) << "step " << step;
        else
            EXPECT_EQ(y, 0.0f) << "step " << step;
    }
}

TEST_F(DelayLineTest, SilenceCountdownFollowsTheLastAudibleEcho) {
    line->length = 1000;
    line->feedback = 0.5f;
    // Countdown after each step: a fresh line starts at 10000; each echo of 0.001 or more
    // sets it back to the length, the last being 0.5^9 at step 9000; 0.5^10 is too quiet.
    struct Case {
        int step;
        int countdown;
    };
    const Case cases[] = {{0, 9999},   {999, 9000}, {1000, 999}, {1001, 998}, {1999, 0},     {2000, 999},
                          {9000, 999}, {9500, 499}, {9999, 0},   {10000, -1}, {12000, -2001}};
    int next = 0;
    for (int step = 0; step <= 12000; ++step) {
        line->process(step == 0 ? 1.0f : 0.0f);
        if (next < int(std::size(cases)) && step == cases[next].step) {
            EXPECT_EQ(line->silenceCountdown, cases[next].countdown) << "step " << step;
            ++next;
        }
    }
}

TEST_F(DelayLineTest, NegativeEchoesDoNotCountAsSound) {
    line->length = 1000;
    line->feedback = 0.5f;
    for (int step = 0; step <= 1000; ++step) {
        const float y = line->process(step == 0 ? -1.0f : 0.0f);
        if (step == 1000) {
            EXPECT_EQ(y, -0.5f);
        }
    }
    EXPECT_EQ(line->silenceCountdown, 10000 - 1001);
}

TEST_F(DelayLineTest, ZeroLengthIsAOneSampleDelay) {
    line->length = 0;
    line->feedback = 0.5f;
    // y[n] = stored[n-1] = (y[n-1] + x[n-1]) * 0.5
    const float in[] = {1.0f, 0.0f, 2.0f, 0.0f, 0.0f};
    const float out[] = {0.0f, 0.5f, 0.25f, 1.125f, 0.5625f};
    for (int n = 0; n < 5; ++n) EXPECT_EQ(line->process(in[n]), out[n]) << n;
    EXPECT_EQ(line->pos, 0);
}

TEST_F(DelayLineTest, SetLengthClampsAndKeepsThePosition) {
    struct Case {
        std::int64_t asked;
        std::int32_t kept;
    };
    const Case cases[] = {{-5, 0},          {0, 0},           {1000, 1000},
                          {240000, 240000}, {255000, 240000}, {1LL << 40, 240000}};
    for (const Case& c : cases) {
        line->setLength(c.asked);
        EXPECT_EQ(line->length, c.kept) << c.asked;
    }

    // Shortened below the position: the slot at pos is still used once, then the
    // position wraps to 0.
    line->setLength(1000);
    line->feedback = 1.0f;
    for (int step = 0; step < 500; ++step) line->process(0.0f);
    ASSERT_EQ(line->pos, 500);
    line->setLength(100);
    line->process(0.25f);
    EXPECT_EQ(line->pos, 0);
    EXPECT_EQ(line->line[500], 0.25f);
}

TEST_F(DelayLineTest, DecayingEchoesNeverLeaveDenormalsInTheLine) {
    line->length = 7;
    line->feedback = 0.9f;
    line->process(1.0f);
    line->process(-0.7f);
    for (int step = 0; step < 20000; ++step) {
        line->process(0.0f);
        for (int i = 0; i < line->length; ++i) ASSERT_TRUE(flushedOrNormal(line->line[i])) << "step " << step;
    }
    // The echoes have gone all the way down to the smallest normal floats.
    for (int i = 0; i < line->length; ++i) EXPECT_LE(std::fabs(line->line[i]), 1e-36f);
}

std::vector<float> constantBlock(float value) { return std::vector<float>(kBlockSize, value); }

TEST(Ducker, FirstBlockAboveThresholdRampsFromOneToward099) {
    Ducker ducker;
    const std::vector<float> loud = constantBlock(-4.0f);  // the level is the mean |x|
    float curve[kBlockSize];
    ducker.process(loud.data(), curve);
    EXPECT_EQ(ducker.gain, 0.99f);
    EXPECT_EQ(curve[0], 1.0f);
    for (int i = 0; i < kBlockSize; ++i) EXPECT_NEAR(curve[i], 1.0 - 0.01 * i / 64, 1e-7) << i;
    EXPECT_GT(curve[kBlockSize - 1], ducker.gain);  // the new gain is reached a block later
}

TEST(Ducker, ConstantLevelOfFourHoversAroundAQuarter) {
    // The detector compares level x gain with the threshold of 1, so the gain settles
    // where 4 x gain = 1 and never sticks at 0.
    Ducker ducker;
    std::vector<float> input(kBlockSize);
    for (int i = 0; i < kBlockSize; ++i) input[i] = i % 2 ? 4.0f : -4.0f;
    float curve[kBlockSize];
    for (int block = 0; block < 75; ++block) {
        ducker.process(input.data(), curve);
        EXPECT_NEAR(ducker.gain, 1.0 - 0.01 * (block + 1), 1e-5) << "block " << block;
    }
    float low = 1.0f, high = 0.0f;
    for (int block = 0; block < 2000; ++block) {
        ducker.process(input.data(), curve);
        low = std::min(low, ducker.gain);
        high = std::max(high, ducker.gain);
    }
    // Falls to about 0.24, climbs by 0.001 until 4 x gain passes 1 again, and so on.
    EXPECT_GT(low, 0.2395f);
    EXPECT_LT(high, 0.2515f);
}

TEST(Ducker, SilenceReleasesToExactlyOne) {
    Ducker ducker;
    ducker.gain = 0.0f;
    const std::vector<float> silence = constantBlock(0.0f);
    float curve[kBlockSize];
    for (int block = 0; block < 1005; ++block) ducker.process(silence.data(), curve);
    EXPECT_EQ(ducker.gain, 1.0f);
    for (float c : curve) EXPECT_EQ(c, 1.0f);
}

TEST(Ducker, GainStaysWithinZeroAndOne) {
    Ducker ducker;
    ducker.attackStep = 0.3f;
    ducker.releaseStep = 0.3f;
    const std::vector<float> huge = constantBlock(1e6f);
    const std::vector<float> silence = constantBlock(0.0f);
    float curve[kBlockSize];
    for (int block = 0; block < 10; ++block) ducker.process(huge.data(), curve);
    EXPECT_EQ(ducker.gain, 0.0f);
    for (int block = 0; block < 10; ++block) ducker.process(silence.data(), curve);
    EXPECT_EQ(ducker.gain, 1.0f);
}

class ReverbTest : public ::testing::Test {
protected:
    std::unique_ptr<Reverb> reverb = std::make_unique<Reverb>();
};

// An impulse rings for about 1.8 s (the time to fall 60 dB, from the slope between -5 and -35 dB
// of the backward-integrated energy), and the tail darkens: the combs' damping takes the highs
// away ten times faster than the lows.
TEST_F(ReverbTest, ImpulseRingsAboutTwoSecondsAndDarkens) {
    constexpr int kWindow = 960;  // 20 ms
    std::vector<double> energy(48000 * 4 / kWindow), slope(energy.size());
    double previous = 0.0;
    for (int frame = 0; frame < 48000 * 4; ++frame) {
        const double left = reverb->process(frame == 0 ? 1.0f : 0.0f);
        const double right = reverb->process(0.0f);
        energy[frame / kWindow] += left * left + right * right;
        slope[frame / kWindow] += (left - previous) * (left - previous);
        previous = left;
    }
    std::vector<double> remaining(energy.size());
    double sum = 0.0;
    for (std::size_t w = energy.size(); w-- > 0;) remaining[w] = sum += energy[w];
    const auto firstBelow = [&](double db) {
        std::size_t w = 0;
        while (w < remaining.size() && 10.0 * std::log10(remaining[w] / remaining[0]) > db) ++w;
        return double(w) * kWindow / kSampleRate;
    };
    const double decayTime = 2.0 * (firstBelow(-35.0) - firstBelow(-5.0));
    EXPECT_GT(decayTime, 1.6);
    EXPECT_LT(decayTime, 2.1);

    // Brightness: the energy of the sample-to-sample steps against the energy itself.
    const auto brightness = [&](int from, int to) {
        double steps = 0.0, level = 0.0;
        for (int w = from; w < to; ++w) steps += slope[w], level += energy[w];
        return steps / level;
    };
    EXPECT_LT(brightness(50, 60), brightness(5, 15) / 4) << "after 1 s against after 0.1 s";
}

TEST_F(ReverbTest, FirstEchoesArriveAtTheShortestCombsLengths) {
    // Fed 1.0 as the left sample of frame 0, driven left then right as the mixer does.
    std::vector<float> left, right;
    for (int frame = 0; frame < 700; ++frame) {
        left.push_back(reverb->process(frame == 0 ? 1.0f : 0.0f));
        right.push_back(reverb->process(0.0f));
    }
    // Comb 0 (1214 steps): left of frame 607, the sign restored by the four allpasses.
    for (int frame = 0; frame < 607; ++frame) {
        ASSERT_EQ(left[frame], 0.0f) << frame;
        ASSERT_EQ(right[frame], 0.0f) << frame;
    }
    EXPECT_EQ(left[607], 0.015f);
    // Comb 1 (1293 steps): right of frame 646, with nothing in between.
    for (int frame = 607; frame < 646; ++frame) {
        if (frame > 607) {
            EXPECT_EQ(left[frame], 0.0f) << frame;
        }
        EXPECT_EQ(right[frame], 0.0f) << frame;
    }
    EXPECT_EQ(left[646], 0.0f);
    EXPECT_EQ(right[646], 0.015f);
}

TEST_F(ReverbTest, SilenceGivesExactZeros) {
    for (int step = 0; step < 10000; ++step) ASSERT_EQ(reverb->process(0.0f), 0.0f) << step;
}

TEST_F(ReverbTest, TailDecaysWithoutDenormalsInLinesOrCombStates) {
    for (int step = 0; step < 64; ++step) reverb->process(step % 2 ? -1.0f : 1.0f);
    // Every stored value is checked right after the step that wrote it.
    auto written = [](const DelayLine& line) {
        return line.line[line.pos == 0 ? line.length - 1 : line.pos - 1];
    };
    for (int step = 0; step < kTailSteps; ++step) {
        reverb->process(0.0f);
        for (const DelayLine& comb : reverb->combs) {
            ASSERT_TRUE(flushedOrNormal(comb.filterState)) << "step " << step;
            ASSERT_TRUE(flushedOrNormal(written(comb))) << "step " << step;
        }
        for (const DelayLine& allpass : reverb->allpasses)
            ASSERT_TRUE(flushedOrNormal(written(allpass))) << "step " << step;
    }
    // By now the tail has gone all the way down to the smallest normal floats.
    for (const DelayLine* group : {reverb->combs, reverb->allpasses})
        for (int k = 0; k < (group == reverb->combs ? 8 : 4); ++k)
            for (int i = 0; i < group[k].length; ++i) EXPECT_LE(std::fabs(group[k].line[i]), 1e-35f);
}

}  // namespace
