// The block-rate envelope: step values through every stage, release from anywhere, idle
// behaviour, zero stage times and settings read at stage entry.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instrument/envelope.h"
#include "instrument/patch.h"

using namespace tessera;

namespace {

EnvelopeSettings makeSettings(float delay, float attack, float decay, float sustain, float level,
                              float release, bool hold) {
    EnvelopeSettings s;
    s.delayTime = delay;
    s.attackTime = attack;
    s.decayTime = decay;
    s.sustainTime = sustain;
    s.sustainLevel = level;
    s.releaseTime = release;
    s.sustainHold = hold;
    return s;
}

class EnvelopeTest : public ::testing::Test {
protected:
    void bind(const EnvelopeSettings& s) {
        settings = s;
        env.settings = &settings;
        env.reset();
    }
    std::vector<float> steps(int n) {
        std::vector<float> out;
        for (int i = 0; i < n; ++i) out.push_back(env.step());
        return out;
    }
    EnvelopeSettings settings;
    Envelope env;
};

TEST_F(EnvelopeTest, StepValuesThroughTheStages) {
    struct Case {
        std::string name;
        EnvelopeSettings settings;
        std::vector<float> levels;  // returned by the steps after trigger
        int finalStage;
    };
    const Case cases[] = {
        // The shortest times patch bytes give: 1.07 blocks, so every stage takes two steps,
        // and the step that ends a stage returns the next stage's start level.
        {"held sustain",
         makeSettings(1.07f, 1.07f, 2.0f, 1.07f, 0.5f, 4.0f, true),
         {0.0f, 0.0f, 0.93457943f, 1.0f, 0.75f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
         Envelope::Sustain},
        // An attack of a block or less completes in one step.
        {"short attack",
         makeSettings(0.0f, 0.5f, 4.0f, 3.0f, 0.0f, 4.0f, true),
         {0.0f, 1.0f, 0.75f},
         Envelope::Decay},
        // Without the hold the sustain ends by itself and the release runs to idle.
        {"free-running",
         makeSettings(0.0f, 1.0f, 2.0f, 2.0f, 0.5f, 4.0f, false),
         {0.0f, 1.0f, 0.75f, 0.5f, 0.5f, 0.5f, 0.375f, 0.25f, 0.125f, 0.0f, 0.0f},
         Envelope::Idle},
        // A sustain level above 1 makes the decay rise.
        {"rising decay",
         makeSettings(0.0f, 1.0f, 2.0f, 9.0f, 1.5f, 4.0f, true),
         {0.0f, 1.0f, 1.25f, 1.5f, 1.5f},
         Envelope::Sustain},
        // Zero times in the decay, sustain and release end them at their first step.
        {"zero decay",
         makeSettings(0.0f, 1.0f, 0.0f, 2.0f, 0.25f, 2.0f, false),
         {0.0f, 1.0f, 0.25f, 0.25f, 0.25f, 0.125f, 0.0f},
         Envelope::Idle},
        {"zero held sustain",
         makeSettings(0.0f, 1.0f, 2.0f, 0.0f, 0.5f, 2.0f, true),
         {0.0f, 1.0f, 0.75f, 0.5f, 0.5f, 0.5f, 0.5f},
         Envelope::Sustain},
        {"zero free sustain and release",
         makeSettings(0.0f, 1.0f, 2.0f, 0.0f, 0.5f, 0.0f, false),
         {0.0f, 1.0f, 0.75f, 0.5f, 0.5f, 0.0f},
         Envelope::Idle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bind(c.settings);
        env.trigger();
        const std::vector<float> got = steps(int(c.levels.size()));
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_FALSE(std::isnan(got[i])) << "step " << i;
            EXPECT_NEAR(got[i], c.levels[i], 2e-7f) << "step " << i;
        }
        EXPECT_EQ(env.stage, c.finalStage);
    }
}

TEST_F(EnvelopeTest, DelayOfZeroEntersTheAttackAtTheFirstStep) {
    bind(makeSettings(0.0f, 4.0f, 2.0f, 2.0f, 0.5f, 2.0f, true));
    env.trigger();
    EXPECT_EQ(env.step(), 0.0f);
    EXPECT_EQ(env.stage, Envelope::Attack);
    EXPECT_EQ(env.step(), 0.25f);
}

TEST_F(EnvelopeTest, HeldSustainLastsUntilRelease) {
    bind(makeSettings(1.07f, 1.07f, 1.07f, 1.07f, 0.625f, 1.07f, true));
    env.trigger();
    steps(6);
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(env.step(), 0.625f) << i;
    EXPECT_EQ(env.stage, Envelope::Sustain);
    EXPECT_EQ(env.rate, 0.0f);
    EXPECT_GE(env.progress, 1.0f);
    env.release();
    EXPECT_FALSE(env.holding);
    EXPECT_EQ(env.stage, Envelope::Release);
    steps(2);
    EXPECT_FALSE(env.isActive());
}

TEST_F(EnvelopeTest, ReleaseFallsFromWhereverTheLevelStands) {
    bind(makeSettings(0.0f, 4.0f, 2.0f, 2.0f, 0.5f, 4.0f, true));
    env.trigger();
    EXPECT_EQ(steps(3), (std::vector<float>{0.0f, 0.25f, 0.5f}));  // half-way up the attack
    env.release();
    EXPECT_EQ(steps(4), (std::vector<float>{0.375f, 0.25f, 0.125f, 0.0f}));
    EXPECT_EQ(env.stage, Envelope::Idle);
}

TEST_F(EnvelopeTest, ReleaseOfAnIdleEnvelopeRunsSilentlyForTheReleaseTime) {
    bind(makeSettings(0.0f, 4.0f, 2.0f, 2.0f, 0.5f, 3.0f, true));
    ASSERT_FALSE(env.isActive());
    env.release();
    EXPECT_TRUE(env.isActive());
    EXPECT_EQ(steps(2), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_TRUE(env.isActive());
    EXPECT_EQ(env.step(), 0.0f);
    EXPECT_FALSE(env.isActive());
}

TEST_F(EnvelopeTest, StepOnIdleChangesNothing) {
    bind(makeSettings(0.0f, 4.0f, 2.0f, 2.0f, 0.5f, 3.0f, true));
    env.trigger();
    steps(3);
    env.reset();
    env.startLevel = 0.3f;  // odd values, so that any write would show
    env.progress = 0.7f;
    const Envelope before = env;
    EXPECT_EQ(env.step(), 0.0f);
    EXPECT_EQ(env.stage, before.stage);
    EXPECT_EQ(env.startLevel, before.startLevel);
    EXPECT_EQ(env.span, before.span);
    EXPECT_EQ(env.progress, before.progress);
    EXPECT_EQ(env.rate, before.rate);
    EXPECT_EQ(env.level, before.level);
    EXPECT_EQ(env.holding, before.holding);
}

TEST_F(EnvelopeTest, SettingsAreReadWhenAStageIsEntered) {
    bind(makeSettings(0.0f, 4.0f, 2.0f, 2.0f, 0.5f, 3.0f, true));
    env.trigger();
    steps(2);                      // in the attack
    settings.attackTime = 100.0f;  // too late for this attack
    settings.sustainLevel = 0.0f;  // in time for the decay
    EXPECT_EQ(steps(5), (std::vector<float>{0.5f, 0.75f, 1.0f, 0.5f, 0.0f}));
    settings.sustainHold = false;  // holding was copied at trigger
    EXPECT_EQ(steps(3), (std::vector<float>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(env.stage, Envelope::Sustain);
}

}  // namespace
