// The channel effect chain: the output filters' first blocks, the phaser's resonance, mix
// and sweep, and the waveshaper's gain, saturation and bypass.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "dsp/channel_fx.h"
#include "support/biquad_coefs.h"

using namespace tessera;

namespace {

using testing_support::Coefs;
using testing_support::coefsFor;
using testing_support::coefsOf;

constexpr float kLoadDamping = 1.4132135f;  // what both output filters start with

class ChannelFxTest : public ::testing::Test {
protected:
    ChannelFxTest() {
        // Patch bytes 0 for drive, phaser mix and the filters' dampings and high-pass,
        // 127 for the low-pass: a chain that colours the sound as little as it can.
        settings.drive = 1.0f;
        settings.phaserRate = 0.0f;
        settings.phaserMix = 0.0f;
        settings.lowpassCutoff = 23741.0f;
        settings.lowpassDamping = kLoadDamping;
        settings.highpassCutoff = 1.0f;
        settings.highpassDamping = kLoadDamping;
    }

    // A sine of the given amplitude at 1000 Hz, block b of it.
    static void sineBlock(float* block, int b, double amplitude) {
        for (int i = 0; i < kBlockSize; ++i)
            block[i] = float(amplitude * std::sin(2.0 * M_PI * 1000.0 * (b * kBlockSize + i) / kSampleRate));
    }

    // Peak output level of a 1000 Hz sine through the chain, after it settles.
    double peakGain(double amplitude) {
        double peak = 0.0;
        for (int b = 0; b < 60; ++b) {
            float block[kBlockSize];
            sineBlock(block, b, amplitude);
            fx.process(block, settings);
            if (b >= 30)
                for (float s : block) peak = std::max(peak, std::fabs(double(s)));
        }
        return peak / amplitude;
    }

    ChannelFxSettings settings;
    ChannelFx fx;
};

// The phaser's feedback makes it resonate: with the sweep frozen, the wet part's gain runs from
// 1 / (1 + 0.7) in the notches to 1 / (1 - 0.7) on the peaks (-4.6 dB to +10.5 dB) across the band.
TEST_F(ChannelFxTest, FeedbackMakesThePhaserPeakAndNotch) {
    settings.phaserRate = 0.0f;
    ChannelFxSettings drySettings = settings;
    settings.phaserMix = 1.0f;
    double lowest = 1e9, highest = 0.0;
    for (double hz = 100.0; hz < 20000.0; hz *= 1.02) {
        ChannelFx wet, dry;
        double peak = 0.0;
        for (int b = 0; b < 150; ++b) {
            float x[kBlockSize], y[kBlockSize];
            for (int i = 0; i < kBlockSize; ++i)
                x[i] = y[i] = float(0.1 * std::sin(2.0 * M_PI * hz * (b * kBlockSize + i) / kSampleRate));
            wet.process(x, settings);
            dry.process(y, drySettings);
            if (b >= 100)
                for (int i = 0; i < kBlockSize; ++i) peak = std::max(peak, std::fabs(double(x[i]) - y[i]));
        }
        lowest = std::min(lowest, peak / 0.1);
        highest = std::max(highest, peak / 0.1);
    }
    EXPECT_NEAR(lowest, 1.0 / 1.7, 0.02);
    EXPECT_NEAR(highest, 1.0 / 0.3, 0.1);
}

TEST_F(ChannelFxTest, PatchDampingShapesTheFiltersFromTheSecondBlock) {
    settings.lowpassCutoff = 0.0f;       // acts as 10 Hz
    settings.highpassCutoff = 30000.0f;  // acts as 23900 Hz
    settings.lowpassDamping = 0.5f;
    settings.highpassDamping = 0.25f;
    float block[kBlockSize] = {};

    fx.process(block, settings);
    // The first block fades from 23900 Hz (low-pass) and 10 Hz (high-pass), every set
    // computed with the load damping.
    EXPECT_EQ(coefsOf(fx.lowPass.prevCoef), coefsFor(0, kLoadDamping, 23900.0f));
    EXPECT_EQ(coefsOf(fx.highPass.prevCoef), coefsFor(1, kLoadDamping, 10.0f));
    EXPECT_EQ(coefsOf(fx.lowPass.coef), coefsFor(0, kLoadDamping, 10.0f));
    EXPECT_EQ(coefsOf(fx.highPass.coef), coefsFor(1, kLoadDamping, 23900.0f));

    fx.process(block, settings);
    EXPECT_EQ(coefsOf(fx.lowPass.coef), coefsFor(0, 0.5f, 10.0f));
    EXPECT_EQ(coefsOf(fx.highPass.coef), coefsFor(1, 0.25f, 23900.0f));
}

TEST_F(ChannelFxTest, WithoutMixOrDriveOnlyTheFiltersShapeTheSound) {
    settings.phaserRate = 1.0f;
    Biquad lowPass = fx.lowPass;
    Biquad highPass = fx.highPass;
    for (int b = 0; b < 20; ++b) {
        float block[kBlockSize], reference[kBlockSize];
        sineBlock(block, b, 0.8);
        sineBlock(reference, b, 0.8);
        fx.process(block, settings);
        lowPass.setCutoff(settings.lowpassCutoff);
        lowPass.damping = settings.lowpassDamping;
        highPass.setCutoff(settings.highpassCutoff);
        highPass.damping = settings.highpassDamping;
        lowPass.process(reference);
        highPass.process(reference);
        for (int i = 0; i < kBlockSize; ++i)
            ASSERT_EQ(block[i], reference[i]) << "block " << b << ", sample " << i;
    }
    // The phaser ran all the same: its sweep turned and its stages hold signal.
    EXPECT_NE(fx.lfoX, 0.5f);
    EXPECT_NE(fx.allpass[5], 0.0f);
    EXPECT_NE(fx.feedbackState, 0.0f);
}

TEST_F(ChannelFxTest, PhaserOutputIsAddedInProportionToTheMix) {
    // The mix scales only what is added to the dry signal, never what is fed back, so the
    // wet part of the output is linear in the mix.
    settings.phaserRate = 0.7f;
    // A 10 Hz high-pass in float amplifies rounding differences a hundredfold; at 300 Hz
    // the three chains agree to float precision.
    settings.highpassCutoff = 300.0f;
    ChannelFx chains[3];
    const float mixes[3] = {0.0f, 1.0f, 2.0f};
    ChannelFxSettings patches[3] = {settings, settings, settings};
    for (int k = 0; k < 3; ++k) patches[k].phaserMix = mixes[k];
    double largest = 0.0;
    for (int b = 0; b < 100; ++b) {
        float blocks[3][kBlockSize];
        for (int k = 0; k < 3; ++k) {
            sineBlock(blocks[k], b, 0.3);
            chains[k].process(blocks[k], patches[k]);
        }
        for (int i = 0; i < kBlockSize; ++i) {
            const double wet1 = double(blocks[1][i]) - blocks[0][i];
            const double wet2 = double(blocks[2][i]) - blocks[0][i];
            ASSERT_NEAR(wet2, 2.0 * wet1, 2e-5) << "block " << b << ", sample " << i;
            largest = std::max(largest, std::fabs(wet1));
        }
    }
    EXPECT_GT(largest, 0.1);  // the phaser does add something
}

TEST_F(ChannelFxTest, SweepTurnsAtThePhaserRate) {
    settings.phaserRate = 1.2271846f;  // the fastest a patch byte gives
    std::vector<double> lfo;
    double lowCoef = 1.0, highCoef = 0.0;
    float block[kBlockSize] = {};
    for (int b = 0; b < 750 * 10; ++b) {
        fx.process(block, settings);
        lfo.push_back(fx.lfoX);
        lowCoef = std::min(lowCoef, double(fx.allpassCoef));
        highCoef = std::max(highCoef, double(fx.allpassCoef));
    }
    const auto [low, high] = std::minmax_element(lfo.begin(), lfo.end());
    EXPECT_NEAR(*low, -0.5, 0.01);
    EXPECT_NEAR(*high, 0.5, 0.01);
    // d runs between about 0.029 and 0.054, the coefficient (1 - d) / (1 + d) with it.
    EXPECT_NEAR(lowCoef, (1 - 0.0542) / (1 + 0.0542), 0.002);
    EXPECT_NEAR(highCoef, (1 - 0.0292) / (1 + 0.0292), 0.002);

    // Period from the downward zero crossings, interpolated between blocks.
    std::vector<double> crossings;
    for (std::size_t b = 1; b < lfo.size(); ++b)
        if (lfo[b - 1] > 0.0 && lfo[b] <= 0.0)
            crossings.push_back(double(b - 1) + lfo[b - 1] / (lfo[b - 1] - lfo[b]));
    ASSERT_GE(crossings.size(), 10u);
    const double blocksPerCycle = (crossings.back() - crossings.front()) / double(crossings.size() - 1);
    EXPECT_NEAR(750.0 / blocksPerCycle, 1.2271846, 0.002);
}

TEST_F(ChannelFxTest, ZeroRateFreezesTheSweep) {
    settings.phaserRate = 0.0f;
    float block[kBlockSize];
    for (int b = 0; b < 10; ++b) {
        sineBlock(block, b, 0.5);
        fx.process(block, settings);
    }
    EXPECT_EQ(fx.lfoCoef, 0.0f);
    EXPECT_EQ(fx.lfoX, 0.5f);
    EXPECT_EQ(fx.lfoY, 0.0f);
}

TEST_F(ChannelFxTest, WaveshaperGainsByTheDriveAndSaturates) {
    struct Case {
        float drive;
        double amplitude;
        double lowGain;
        double highGain;
    };
    // For small inputs the curve's slope is the drive; for large ones it flattens near 1.
    const Case cases[] = {
        {1.0f, 0.001, 0.995, 1.005}, {1.0f, 50.0, 0.995, 1.005},       {2.0f, 0.001, 1.97, 2.02},
        {11.0f, 0.001, 10.7, 11.1},  {2.0f, 50.0, 1.0 / 50, 1.2 / 50}, {11.0f, 50.0, 1.0 / 50, 1.1 / 50},
    };
    for (const Case& c : cases) {
        settings.drive = c.drive;
        fx = ChannelFx();
        const double gain = peakGain(c.amplitude);
        EXPECT_GT(gain, c.lowGain) << "drive " << c.drive << ", amplitude " << c.amplitude;
        EXPECT_LT(gain, c.highGain) << "drive " << c.drive << ", amplitude " << c.amplitude;
    }
}

TEST_F(ChannelFxTest, BypassKeepsTheShapersMemory) {
    float block[kBlockSize];
    settings.drive = 3.0f;
    sineBlock(block, 0, 0.5);
    const float lastInput = block[kBlockSize - 1];
    fx.process(block, settings);
    EXPECT_EQ(fx.shaperPrev, lastInput);  // with mix 0 the shaper sees the input itself

    settings.drive = 1.0f;
    sineBlock(block, 1, 0.5);
    const float bypassedLast = block[kBlockSize - 1];
    fx.process(block, settings);
    EXPECT_EQ(fx.shaperPrev, lastInput);

    // The first shaped sample after the bypass interpolates from that old input: a chain
    // that remembered the bypassed one instead sounds different there.
    settings.drive = 3.0f;
    ChannelFx other = fx;
    other.shaperPrev = bypassedLast;
    float a[kBlockSize], b[kBlockSize];
    sineBlock(a, 2, 0.5);
    sineBlock(b, 2, 0.5);
    fx.process(a, settings);
    other.process(b, settings);
    EXPECT_NE(a[0], b[0]);
}

}  // namespace
