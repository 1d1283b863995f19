// The biquad: cutoff clamps, the crossfade after a coefficient change, mode and damping
// changes, the measured frequency response, and the flush of decaying states.
#include <array>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "dsp/biquad.h"
#include "support/biquad_coefs.h"

using namespace tessera;

namespace {

using testing_support::Coefs;
using testing_support::coefsFor;
using testing_support::coefsOf;

// Drives a sine of freq Hz through the filter for one second after a settling second and
// returns the output amplitude, from its correlation with sine and cosine over a whole
// number of cycles.
double gainAt(Biquad& filter, double freq) {
    const double w = 2.0 * M_PI * freq / kSampleRate;
    double si = 0.0, co = 0.0;
    float block[kBlockSize];
    const int blocks = 2 * kSampleRate / kBlockSize;
    for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < kBlockSize; ++i) block[i] = float(std::sin(w * (b * kBlockSize + i)));
        filter.process(block);
        if (b < blocks / 2) continue;
        for (int i = 0; i < kBlockSize; ++i) {
            const double n = b * kBlockSize + i;
            si += block[i] * std::sin(w * n);
            co += block[i] * std::cos(w * n);
        }
    }
    return 2.0 * std::hypot(si, co) / kSampleRate;
}

TEST(Biquad, CutoffIsClampedTo10Through23900Hz) {
    struct Case {
        float asked;
        float used;
    };
    const Case cases[] = {{0.0f, 10.0f},        {-300.0f, 10.0f}, {9.99f, 10.0f},
                          {24000.0f, 23900.0f}, {1e9f, 23900.0f}, {23899.0f, 23899.0f}};
    for (int mode : {0, 1}) {
        for (const Case& c : cases) {
            EXPECT_EQ(coefsFor(mode, 1.4142135f, c.asked), coefsFor(mode, 1.4142135f, c.used))
                << "mode " << mode << ", cutoff " << c.asked;
        }
        // Inside the range the cutoff matters.
        EXPECT_NE(coefsFor(mode, 1.4142135f, 23899.0f), coefsFor(mode, 1.4142135f, 23900.0f));
    }
}

TEST(Biquad, ConstructionAndResetUseTheResetCutoffWithoutAStep) {
    Biquad b;
    EXPECT_EQ(b.mode, 0);
    EXPECT_EQ(b.damping, 1.4142135f);
    EXPECT_EQ(coefsOf(b.coef), coefsFor(0, 1.4142135f, 23900.0f));
    EXPECT_EQ(coefsOf(b.prevCoef), coefsOf(b.coef));
    EXPECT_EQ(b.fadePending, 1);

    // After some filtering at another cutoff, reset clears the history and goes back.
    b.setCutoff(500.0f);
    float block[kBlockSize];
    for (float& s : block) s = 0.7f;
    b.process(block);
    b.reset();
    EXPECT_EQ(b.x1, 0.0f);
    EXPECT_EQ(b.x2, 0.0f);
    EXPECT_EQ(b.y1, 0.0f);
    EXPECT_EQ(b.y2, 0.0f);
    EXPECT_EQ(coefsOf(b.coef), coefsFor(0, 1.4142135f, 24000.0f));
    EXPECT_EQ(coefsOf(b.prevCoef), coefsOf(b.coef));
}

TEST(Biquad, ModeChangeResetsToTheResetCutoffAndTheSameModeChangesNothing) {
    Biquad b;
    b.setCutoff(800.0f);
    float block[kBlockSize];
    for (int i = 0; i < kBlockSize; ++i) block[i] = float(i % 7) - 3.0f;
    b.process(block);

    const Biquad before = b;
    b.setMode(0);
    EXPECT_EQ(coefsOf(b.coef), coefsOf(before.coef));
    EXPECT_EQ(b.y1, before.y1);
    EXPECT_EQ(b.x1, before.x1);
    EXPECT_EQ(b.fadePending, 0);

    b.resetCutoff = 3000.0f;
    b.setMode(1);
    EXPECT_EQ(b.mode, 1);
    EXPECT_EQ(b.y1, 0.0f);
    EXPECT_EQ(b.y2, 0.0f);
    EXPECT_EQ(b.x1, 0.0f);
    EXPECT_EQ(b.x2, 0.0f);
    EXPECT_EQ(coefsOf(b.coef), coefsFor(1, 1.4142135f, 3000.0f));  // not 800 Hz
}

TEST(Biquad, NewDampingWaitsForTheNextCutoff) {
    Biquad b;
    b.setCutoff(2000.0f);
    const Coefs flat = coefsOf(b.coef);
    b.damping = 0.3f;
    EXPECT_EQ(coefsOf(b.coef), flat);
    b.setCutoff(2000.0f);
    EXPECT_EQ(coefsOf(b.coef), coefsFor(0, 0.3f, 2000.0f));
    EXPECT_NE(coefsOf(b.coef), flat);
}

// A filter warmed up at 1000 Hz, so the crossfade has a history to work on.
class BiquadFade : public ::testing::Test {
protected:
    void SetUp() override {
        filter.setCutoff(1000.0f);
        for (int b = 0; b < 4; ++b) {
            float block[kBlockSize];
            fillInput(block, b);
            filter.process(block);
        }
    }
    static void fillInput(float* block, int b) {
        for (int i = 0; i < kBlockSize; ++i)
            block[i] = float(std::sin(0.05 * (b * kBlockSize + i)) + 0.3 * std::sin(0.31 * i));
    }
    Biquad filter;
};

TEST_F(BiquadFade, FirstSampleIsTheOldSetAloneAndTheFadeEndsWithTheBlock) {
    Biquad old = filter;  // keeps the 1000 Hz set and no fade
    Biquad fresh = filter;
    fresh.setCutoff(6000.0f);
    for (int i = 0; i < 5; ++i) fresh.prevCoef[i] = fresh.coef[i];  // the new set alone

    filter.setCutoff(6000.0f);
    float faded[kBlockSize], viaOld[kBlockSize], viaNew[kBlockSize];
    fillInput(faded, 4);
    fillInput(viaOld, 4);
    fillInput(viaNew, 4);
    filter.process(faded);
    old.process(viaOld);
    fresh.process(viaNew);

    EXPECT_EQ(faded[0], viaOld[0]);
    EXPECT_NE(faded[0], viaNew[0]);
    // The second sample already carries 1/64 of the new set, computed on the shared history.
    EXPECT_NE(faded[1], viaOld[1]);
    EXPECT_EQ(filter.fadePending, 0);
    EXPECT_EQ(filter.y1, faded[kBlockSize - 1]);  // the history holds the faded output

    // The next block without a new cutoff filters with the new set only: a copy of the
    // filter whose fade is switched off gives the same samples.
    Biquad noFade = filter;
    noFade.fadePending = 0;
    float next[kBlockSize], nextNoFade[kBlockSize];
    fillInput(next, 5);
    fillInput(nextNoFade, 5);
    filter.process(next);
    noFade.process(nextNoFade);
    for (int i = 0; i < kBlockSize; ++i) EXPECT_EQ(next[i], nextNoFade[i]) << i;
}

TEST_F(BiquadFade, TwoCutoffsBeforeABlockFadeFromTheFirst) {
    filter.setCutoff(3000.0f);
    filter.setCutoff(9000.0f);
    EXPECT_EQ(coefsOf(filter.prevCoef), coefsFor(0, 1.4142135f, 3000.0f));
    EXPECT_EQ(coefsOf(filter.coef), coefsFor(0, 1.4142135f, 9000.0f));

    // The first sample comes from the 3000 Hz set, not from the 1000 Hz set last used.
    Biquad at3000 = filter;
    for (int i = 0; i < 5; ++i) at3000.coef[i] = at3000.prevCoef[i];
    at3000.fadePending = 0;
    float a[kBlockSize], b[kBlockSize];
    fillInput(a, 4);
    fillInput(b, 4);
    filter.process(a);
    at3000.process(b);
    EXPECT_EQ(a[0], b[0]);
}

TEST_F(BiquadFade, UnchangedCutoffFadesBetweenEqualSets) {
    Biquad noFade = filter;  // its last process cleared the fade
    filter.setCutoff(1000.0f);
    float a[kBlockSize], b[kBlockSize];
    fillInput(a, 4);
    fillInput(b, 4);
    filter.process(a);
    noFade.process(b);
    for (int i = 0; i < kBlockSize; ++i) EXPECT_NEAR(a[i], b[i], 1e-6f) << i;
}

TEST(Biquad, GainAtTheCutoffIsOneOverDamping) {
    // The prewarped bilinear transform puts the analogue response at the cutoff exactly:
    // |H| = 1/d there, so 1/sqrt(2) (3 dB down) for the flat damping.
    struct Case {
        int mode;
        float damping;
        float cutoff;
    };
    const Case cases[] = {{0, 1.4142135f, 1000.0f}, {1, 1.4142135f, 1000.0f}, {0, 1.4142135f, 15000.0f},
                          {1, 1.4142135f, 150.0f},  {0, 0.5f, 3000.0f},       {1, 0.25f, 400.0f}};
    for (const Case& c : cases) {
        Biquad b;
        b.setMode(c.mode);
        b.damping = c.damping;
        b.setCutoff(c.cutoff);
        EXPECT_NEAR(gainAt(b, c.cutoff), 1.0 / c.damping, 0.004 / c.damping)
            << "mode " << c.mode << ", damping " << c.damping << ", cutoff " << c.cutoff;
    }
}

TEST(Biquad, PassAndStopBands) {
    struct Case {
        int mode;
        float cutoff;
        double probe;
        double gain;
        double tolerance;
    };
    const Case cases[] = {
        {0, 2000.0f, 100.0, 1.0, 0.002},    // low-pass passes far below the cutoff
        {0, 2000.0f, 16000.0, 0.0, 0.02},   // and stops far above it (12 dB per octave)
        {1, 2000.0f, 16000.0, 1.0, 0.002},  // high-pass passes far above
        {1, 2000.0f, 100.0, 0.0, 0.004},    // and stops far below
    };
    for (const Case& c : cases) {
        Biquad b;
        b.setMode(c.mode);
        b.setCutoff(c.cutoff);
        EXPECT_NEAR(gainAt(b, c.probe), c.gain, c.tolerance) << "mode " << c.mode << ", probe " << c.probe;
    }
}

TEST(Biquad, DirectCurrentGainIsOneForLowPassAndZeroForHighPass) {
    for (int mode : {0, 1}) {
        Biquad b;
        b.setMode(mode);
        b.setCutoff(1000.0f);
        float block[kBlockSize];
        for (int n = 0; n < 200; ++n) {
            for (float& s : block) s = 1.0f;
            b.process(block);
        }
        for (float s : block) EXPECT_NEAR(s, mode == 0 ? 1.0f : 0.0f, 1e-5f) << "mode " << mode;
    }
}

// The flush snaps tiny values to multiples of 2^-126 or to 0, with one exception: just
// below 2^-103 the float grid is twice as fine, so a value a hair below 0 comes back as
// -2^-127. That lone value is the only subnormal any state may hold.
bool flushedOrNormal(float v) { return std::fpclassify(v) != FP_SUBNORMAL || v == -std::ldexp(1.0f, -127); }

TEST(Biquad, DecayingStatesNeverHoldDenormals) {
    // Resonant and slow filters ring down from an impulse through the whole float range.
    struct Case {
        int mode;
        float damping;
        float cutoff;
    };
    const Case cases[] = {{0, 0.2f, 10.0f}, {0, 1.4142135f, 40.0f}, {1, 0.05f, 23900.0f}, {1, 0.1f, 30.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << c.mode << ", damping " << c.damping << ", cutoff " << c.cutoff);
        Biquad b;
        b.setMode(c.mode);
        b.damping = c.damping;
        b.setCutoff(c.cutoff);
        for (float coef : b.coef) EXPECT_TRUE(flushedOrNormal(coef));
        float block[kBlockSize] = {1.0f};
        for (int n = 0; n < 20000; ++n) {
            b.process(block);
            for (float s : block) ASSERT_TRUE(flushedOrNormal(s)) << "block " << n << ": " << s;
            for (float s : {b.x1, b.x2, b.y1, b.y2})
                ASSERT_TRUE(flushedOrNormal(s)) << "block " << n << ": " << s;
            for (float& s : block) s = 0.0f;
        }
        // The ring has gone down to the floor that the flush's grid of 2^-126 sets for
        // the recursion's rounding (without the flush it would go on into the subnormals).
        EXPECT_LE(std::fabs(b.y1), 1e-32f);
        EXPECT_LE(std::fabs(b.y2), 1e-32f);
    }
}

}  // namespace
