// The oscillators: the wavetable reader's read positions, wrap and amplitude ramp, its
// silent cases, and the noise oscillator's segment timing, draws and continuity.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

#include "common/constants.h"
#include "common/random.h"
#include "instrument/oscillator.h"
#include "wavetable/wave_table.h"

using namespace tessera;

namespace {

// A table whose sample j holds j, so that the output shows the read index.
std::unique_ptr<WaveTable> indexTable(int count, float base) {
    auto table = std::make_unique<WaveTable>();
    table->sampleCount = count;
    table->baseFrequency = base;
    // Sample j holds the float j, which is exact for any table length in use, so the tests can
    // compare output to the expected index with EXPECT_EQ and no tolerance.
    for (int j = 0; j < count; ++j) table->samples[j] = float(j);
    return table;
}

// Every sample holds the same value, so the output does not depend on the phase and shows only
// amplitude and gain.
std::unique_ptr<WaveTable> constantTable(float value) {
    auto table = std::make_unique<WaveTable>();
    table->sampleCount = 872;
    table->baseFrequency = 55.0f;
    std::fill_n(table->samples, 872, value);
    return table;
}

using testing_support::drawsBetween;

// Each case renders one block at amplitude 1 and checks sample i against floor((startPhase + (i +
// 1) × inc) mod count), so the phase steps before each read and the read takes the whole part of
// the phase. At 110 Hz over a 55 Hz base inc is 2: from 866 the samples read 868, 870, then 872
// mod 872 = 0. With 95040 / 7040 = 13.5 in a table of 6, sample 0 reads floor(1.5) = 1.
TEST(Wavetable, ReadsTheIndexAfterEachPhaseStep) {
    struct Case {
        std::string name;
        int count;
        float base;
        float frequency;
        float startPhase;
    };
    const Case cases[] = {
        {"one sample per sample from a note start: samples 1 to 64", 872, 55.0f, 55.0f, 0.0f},
        {"two per sample, wrapping from 870 + 2 to 0", 872, 55.0f, 110.0f, 866.0f},
        {"half a sample per sample", 872, 55.0f, 27.5f, 0.0f},
        {"one and a quarter, wrapping by a fraction", 872, 55.0f, 68.75f, 860.0f},
        {"a step of 13.5 in a table of 6 wraps by the remainder", 6, 7040.0f, 95040.0f, 0.0f},
        {"a step of exactly the table length stays on sample 0", 6, 7040.0f, 42240.0f, 0.0f},
        {"a step of many tables", 54, 880.0f, 880.0f * 1000.25f, 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto table = indexTable(c.count, c.base);
        UnisonOsc osc;
        osc.table = table.get();
        osc.amp = 1.0f;
        osc.phase = c.startPhase;
        float block[kBlockSize] = {};
        // Target 1 equals the starting amplitude and gain is 1, so nothing ramps and each output
        // is the table value added to the zeroed block.
        renderWavetable(osc, block, 1.0f, c.frequency, 1.0f);
        const double inc = double(c.frequency) / c.base;  // every step here is exact
        for (int i = 0; i < kBlockSize; ++i) {
            // The expected index is computed from the start phase rather than accumulated, so any
            // drift in the renderer's running phase would show. In the last case inc is 1000.25,
            // so sample 0 reads floor(1003.25 mod 54) = floor(31.25) = 31.
            const double expected = std::floor(std::fmod(c.startPhase + (i + 1) * inc, c.count));
            EXPECT_EQ(block[i], float(expected)) << "sample " << i;
        }
        // The phase kept for the next block has already been wrapped into [0, count).
        EXPECT_GE(osc.phase, 0.0f);
        EXPECT_LT(osc.phase, float(c.count));
    }
}

TEST(Wavetable, HugeStepsStayInsideTheTable) {
    const auto table = indexTable(13, 3520.0f);
    // 3520 × 13 steps exactly one whole table a sample; the larger frequencies give steps far
    // beyond the range where a float holds whole numbers exactly, and every output must still be
    // an index from 0 to 12.
    for (float frequency : {3520.0f * 13.0f, 1e7f, 3.3e9f, 1e30f}) {
        UnisonOsc osc;
        osc.table = table.get();
        osc.amp = 1.0f;
        float block[kBlockSize] = {};
        for (int n = 0; n < 10; ++n) renderWavetable(osc, block, 1.0f, frequency, 0.0f);
        renderWavetable(osc, block, 1.0f, frequency, 1.0f);
        for (float s : block) {
            EXPECT_GE(s, 0.0f) << frequency;
            EXPECT_LT(s, 13.0f) << frequency;
        }
    }
}

TEST(Wavetable, AmplitudeRampsToTheTargetAcrossTheBlock) {
    const auto ones = constantTable(1.0f);
    struct Case {
        float startAmp;
        float target;
        float gain;
        float offset;  // what the block held before
    };
    // The second case adds half of the ramp on top of 10, so sample 0 is 10 + 1/64 × 0.5 =
    // 10.0078125. The last case holds 0.3 and gives −2 + 0.3 = −1.7 in every sample.
    const Case cases[] = {{0.0f, 1.0f, 1.0f, 0.0f},
                          {0.0f, 1.0f, 0.5f, 10.0f},
                          {1.0f, 0.0f, 1.0f, 0.0f},
                          {0.3f, 0.3f, 1.0f, -2.0f}};
    for (const Case& c : cases) {
        UnisonOsc osc;
        osc.table = ones.get();
        osc.amp = c.startAmp;
        float block[kBlockSize];
        std::fill_n(block, kBlockSize, c.offset);
        renderWavetable(osc, block, c.target, 55.0f, c.gain);
        for (int i = 0; i < kBlockSize; ++i) {
            // The amplitude of sample i is the old one plus i + 1 ramps.
            const double amp = c.startAmp + (c.target - double(c.startAmp)) * (i + 1) / 64.0;
            EXPECT_NEAR(block[i], c.offset + amp * c.gain, 1e-6)
                << "from " << c.startAmp << " to " << c.target;
        }
        // After the block the stored amplitude has reached the target, so the next block ramps
        // from there.
        EXPECT_NEAR(osc.amp, c.target, 1e-7);
    }
    // 1/64 steps are exact: a ramp from 0 to 1 gives exactly 1/64, 2/64, ..., 1.
    UnisonOsc osc;
    osc.table = ones.get();
    float block[kBlockSize] = {};
    renderWavetable(osc, block, 1.0f, 55.0f, 1.0f);
    for (int i = 0; i < kBlockSize; ++i) EXPECT_EQ(block[i], float(i + 1) / 64.0f);
    EXPECT_EQ(osc.amp, 1.0f);
}

// The amplitude is left at its default of 0. With gain 0, or with target 0 so that the ramp stays
// at 0, both renderers must leave the 0.25 already in the block.
TEST(Oscillators, SilentInputsLeaveTheBlockUnchanged) {
    const auto ones = constantTable(1.0f);
    const std::pair<float, float> cases[] = {{0.0f, 1.0f}, {1.0f, 0.0f}};  // {gain, target}, amp 0
    for (auto [gain, target] : cases) {
        for (bool noise : {false, true}) {
            UnisonOsc osc;
            osc.table = ones.get();
            float block[kBlockSize];
            std::fill_n(block, kBlockSize, 0.25f);
            Random random;
            if (noise)
                renderNoise(osc, block, target, 3000.0f, gain, random);
            else
                renderWavetable(osc, block, target, 440.0f, gain);
            for (float s : block) EXPECT_EQ(s, 0.25f) << "gain " << gain << ", noise " << noise;
        }
    }
}

TEST(Wavetable, UnfilledTableIsSilentButTheAmplitudeStillRamps) {
    struct Case {
        int count;
        float base;
    };
    const Case cases[] = {{872, 0.0f}, {0, 55.0f}, {-3, 55.0f}};
    for (const Case& c : cases) {
        // The table is filled for max(count, 0) samples, so the fill loop never runs with a
        // negative count. sampleCount is then set to the raw count, so the renderer sees 0 or −3.
        const auto table = indexTable(std::max(c.count, 0), c.base);
        table->sampleCount = c.count;
        UnisonOsc osc;
        osc.table = table.get();
        osc.phase = 3.0f;
        float block[kBlockSize];
        std::fill_n(block, kBlockSize, 0.5f);
        renderWavetable(osc, block, 0.75f, 440.0f, 1.0f);
        for (float s : block) EXPECT_EQ(s, 0.5f);
        // Nothing is read and the phase does not move, but the amplitude still lands on the 0.75
        // target.
        EXPECT_EQ(osc.phase, 3.0f);
        EXPECT_EQ(osc.amp, 0.75f);
    }
}

TEST(Oscillators, EachRendererLeavesTheOthersMembersAlone) {
    const auto table = indexTable(872, 55.0f);
    UnisonOsc osc;
    osc.table = table.get();
    osc.noisePos = 0.125f;
    osc.noiseStart = 0.5f;
    osc.noiseSlope = -0.25f;
    float block[kBlockSize] = {};
    renderWavetable(osc, block, 1.0f, 440.0f, 1.0f);
    EXPECT_EQ(osc.noisePos, 0.125f);
    EXPECT_EQ(osc.noiseStart, 0.5f);
    EXPECT_EQ(osc.noiseSlope, -0.25f);

    // The phase is taken after the wavetable render, so the noise render is checked against the
    // phase that render left.
    const float phase = osc.phase;
    Random random;
    renderNoise(osc, block, 1.0f, 440.0f, 1.0f, random);
    EXPECT_EQ(osc.phase, phase);
    EXPECT_EQ(osc.table, table.get());
}

// At 4800 Hz the segment position grows by 0.1 a sample. It reaches 1 at samples 9, 19, 29, 39, 49
// and 59, which gives six draws. At 0 Hz the position never moves and nothing is drawn.
TEST(Noise, OneDrawPerSegmentEnd) {
    struct Case {
        float frequency;
        int draws;  // in the first block after a note start
    };
    // At 24000 Hz a point every 2 samples; from 48000 Hz on the rate is held just below 1,
    // so every sample but the first ends a segment.
    const Case cases[] = {{0.0f, 0},      {4800.0f, 6}, {24000.0f, 32},
                          {48000.0f, 63}, {1e6f, 63},   {INFINITY, 63}};
    for (const Case& c : cases) {
        Random random(7);
        UnisonOsc osc;
        float block[kBlockSize] = {};
        renderNoise(osc, block, 1.0f, c.frequency, 1.0f, random);
        // drawsBetween counts how many draws take seed 7 to the generator's state after the
        // render.
        EXPECT_EQ(drawsBetween(7, random.seed()), c.draws) << c.frequency;
        // For every case, including an infinite frequency, the position left for the next block is
        // in [0, 1).
        EXPECT_GE(osc.noisePos, 0.0f);
        EXPECT_LT(osc.noisePos, 1.0f);
    }
}

TEST(Noise, FirstSegmentStartsFromZeroTowardTheFirstDraw) {
    // first is what a fresh generator with the same seed gives on its first draw, so it is the
    // first value the render's own generator draws.
    const float first = Random(2024).next();
    Random random(2024);

    UnisonOsc osc;
    osc.amp = 1.0f;
    float block[kBlockSize] = {};
    renderNoise(osc, block, 1.0f, 4800.0f, 1.0f, random);  // 0.1 segments per sample
    // Until the position first reaches 1 at sample 9 the curve holds at 0. From sample 9 it rises
    // by first × 0.1 a sample, starting from 0 at sample 9 itself.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(block[i], 0.0f) << i;
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(block[9 + k], first * 0.1 * k, 1e-6) << k;
    // Sample 17, eight steps into the segment, stands at 0.8 × first.
    EXPECT_GT(block[17], 0.7f * first);
}

TEST(Noise, CurveIsContinuousAndLiesAroundZeroToOne) {
    Random random(99);
    UnisonOsc osc;
    osc.amp = 1.0f;
    const float frequency = 3000.0f;
    // r is the segment position's step per sample, 0.0625 here with a sample rate of 48000.
    const double r = frequency / 48000.0;
    float previous = 0.0f;
    double sum = 0.0, low = 1.0, high = 0.0;
    const int blocks = 200;
    for (int b = 0; b < blocks; ++b) {
        float block[kBlockSize] = {};
        renderNoise(osc, block, 1.0f, frequency, 1.0f, random);
        for (float s : block) {
            // A new segment starts where the old line stands, so no sample jumps by more
            // than two steps of a line of slope at most about 1.
            ASSERT_LE(std::fabs(s - previous), 2.1 * r);
            previous = s;
            sum += s;
            low = std::min(low, double(s));
            high = std::max(high, double(s));
        }
    }
    EXPECT_GT(low, -0.05);
    EXPECT_LT(high, 1.05);
    // The average over every sample rendered must lie within 0.15 of 0.5.
    EXPECT_NEAR(sum / (blocks * kBlockSize), 0.5, 0.15);  // not centred on 0
}

}  // namespace
