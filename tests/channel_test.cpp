// The channel: round-robin voice allocation, stealing, the note table, legato glides and
// the block render.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/random.h"
#include "instrument/channel.h"

using namespace tessera;

namespace {

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        random = Random();
        channel = std::make_unique<Channel>();
        buildSineTables(channel->bank);
        Patch& p = channel->patch;
        p.waveformKind = WaveformKind::Sine;
        p.gain = 1.0f;
        p.filterType = FilterType::Fixed;
        p.glide = false;
        p.fx.lowpassCutoff = 24000.0f;  // an open output low-pass; the rest of the chain is neutral
        p.fx.lowpassDamping = 1.4142135f;
        p.fx.highpassDamping = 1.4142135f;
        p.ampEnv = {0.5f, 0.5f, 0.5f, 1.0f, 1.0f, 3.0f, true};  // held at 1; 3 blocks of release
        for (float& step : p.gateSteps) step = 1.0f;
    }

    int voiceOf(int note) const { return channel->noteVoice[note]; }
    bool sounding(int v) const { return channel->voices[v].ampEnv.isActive(); }
    std::int32_t stage(int v) const { return channel->voices[v].ampEnv.stage; }

    std::unique_ptr<Channel> channel;
    Random random;
    BlockContext context{random, 0.0f};  // no tempo: the step gate advances every block
};

TEST_F(ChannelTest, IdleVoicesAreTakenRoundRobin) {
    for (int k = 0; k < 18; ++k) {
        channel->noteOn(40 + k, 0.5f, random);
        const int expected = (k + 1) % 16;
        EXPECT_EQ(channel->nextVoice, expected) << k;
        EXPECT_EQ(voiceOf(40 + k), expected) << k;
        EXPECT_EQ(channel->voices[expected].note, 40 + k);
        EXPECT_TRUE(channel->active);
        channel->killAll();
    }
}

// With every voice sounding the most recent one is restarted; the note it played keeps
// its stale entry, so that note's note-off releases the new note.
TEST_F(ChannelTest, FullPoolStealsTheMostRecentVoice) {
    for (int k = 0; k < 16; ++k) channel->noteOn(60 + k, 0.5f, random);
    ASSERT_EQ(voiceOf(75), 0);
    channel->noteOn(90, 0.5f, random);
    EXPECT_EQ(voiceOf(90), 0);
    EXPECT_EQ(voiceOf(75), 0);
    EXPECT_EQ(channel->voices[0].note, 90);
    channel->noteOff(75);
    EXPECT_EQ(stage(0), Envelope::Release);
    EXPECT_EQ(voiceOf(75), -1);
    EXPECT_EQ(voiceOf(90), 0);

    // The search passes over sounding voices to the first idle one after the latest.
    channel->voices[4].kill();
    channel->voices[9].kill();
    channel->noteOn(91, 0.5f, random);
    EXPECT_EQ(voiceOf(91), 4);
    channel->noteOn(92, 0.5f, random);
    EXPECT_EQ(voiceOf(92), 9);
}

TEST_F(ChannelTest, RetriggeredNoteMovesToAnotherVoice) {
    channel->noteOn(60, 0.5f, random);
    channel->noteOn(60, 0.9f, random);
    EXPECT_EQ(stage(1), Envelope::Release);  // the old voice rings out
    EXPECT_EQ(voiceOf(60), 2);
    EXPECT_TRUE(channel->voices[2].ampEnv.holding);
    channel->noteOff(60);
    EXPECT_EQ(stage(2), Envelope::Release);
    EXPECT_EQ(voiceOf(60), -1);
    // A second note-off finds no voice and changes nothing.
    const Envelope before = channel->voices[2].ampEnv;
    channel->noteOff(60);
    EXPECT_EQ(channel->voices[2].ampEnv.progress, before.progress);
    EXPECT_EQ(channel->voices[2].ampEnv.startLevel, before.startLevel);
}

// A second note glides the most recent voice only when glide is on and that voice is held.
TEST_F(ChannelTest, LegatoNeedsGlideAndAHeldVoice) {
    struct Case {
        const char* what;
        bool glide, hold, releaseFirst;
        int voiceOfB;
        float pitchOfB;
    };
    const Case cases[] = {
        {"legato", true, true, false, 1, 60.0f},
        {"sustain not held", true, false, false, 2, 67.0f},
        {"glide off", false, true, false, 2, 67.0f},
        {"first note released", true, true, true, 2, 67.0f},
    };
    for (const Case& c : cases) {
        SetUp();
        channel->patch.glide = c.glide;
        channel->patch.ampEnv.sustainHold = c.hold;
        channel->noteOn(60, 0.5f, random);
        if (c.releaseFirst) channel->noteOff(60);
        channel->noteOn(67, 0.8f, random);
        EXPECT_EQ(voiceOf(67), c.voiceOfB) << c.what;
        EXPECT_EQ(channel->nextVoice, c.voiceOfB) << c.what;
        EXPECT_EQ(channel->voices[c.voiceOfB].pitch, c.pitchOfB) << c.what;
        EXPECT_EQ(channel->voices[c.voiceOfB].note, 67) << c.what;
    }
}

TEST_F(ChannelTest, LegatoNoteOffs) {
    channel->patch.glide = true;
    channel->patch.glideTime = 7.0f;
    channel->noteOn(60, 0.5f, random);
    channel->noteOn(67, 0.8f, random);
    const Voice& v = channel->voices[1];
    EXPECT_EQ(voiceOf(60), -1);
    EXPECT_EQ(v.velocity, 0.5f);  // not restarted
    EXPECT_EQ(v.glideStep, 1.0f);
    channel->noteOff(60);  // its voice moved on: nothing happens
    EXPECT_TRUE(v.ampEnv.holding);
    channel->noteOn(72, 0.8f, random);  // glides on from wherever the pitch stands
    EXPECT_EQ(voiceOf(67), -1);
    EXPECT_EQ(voiceOf(72), 1);
    channel->noteOff(72);
    EXPECT_EQ(v.ampEnv.stage, Envelope::Release);
}

TEST_F(ChannelTest, RenderWithoutVoicesClearsTheBlockAndSkipsEffects) {
    std::vector<float> block(kBlockSize, 7.0f);
    const ChannelFx fxBefore = channel->fx;
    EXPECT_FALSE(channel->renderChannel(block.data(), context));
    EXPECT_FALSE(channel->active);
    EXPECT_EQ(block, std::vector<float>(kBlockSize, 0.0f));
    EXPECT_EQ(channel->fx.lfoX, fxBefore.lfoX);
    EXPECT_EQ(channel->fx.lfoY, fxBefore.lfoY);
}

// killAll silences at once; a late note-off then releases the idle voice, which is
// active, at level 0, for its release time, and the channel renders silence meanwhile.
// The block in which the release ends still counts.
TEST_F(ChannelTest, NoteOffAfterKillAll) {
    std::vector<float> block(kBlockSize);
    channel->noteOn(60, 0.5f, random);
    channel->killAll();
    EXPECT_FALSE(sounding(1));
    EXPECT_FALSE(channel->renderChannel(block.data(), context));
    channel->noteOff(60);
    EXPECT_EQ(stage(1), Envelope::Release);
    for (bool expected : {true, true, true, false}) {
        EXPECT_EQ(channel->renderChannel(block.data(), context), expected);
        EXPECT_EQ(block, std::vector<float>(kBlockSize, 0.0f));
    }
}

TEST_F(ChannelTest, RenderAddsEverySoundingVoice) {
    std::vector<float> block(kBlockSize);
    channel->noteOn(45, 1.0f, random);
    channel->noteOn(57, 1.0f, random);
    double energy = 0;
    for (int b = 0; b < 10; ++b) {
        EXPECT_TRUE(channel->renderChannel(block.data(), context));
        for (float s : block) energy += double(s) * s;
    }
    EXPECT_GT(energy, 10.0);
    // Both voices rendered, so both advanced their envelopes to the sustain.
    EXPECT_EQ(stage(1), Envelope::Sustain);
    EXPECT_EQ(stage(2), Envelope::Sustain);
}

}  // namespace
