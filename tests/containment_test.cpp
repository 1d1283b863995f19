// A channel whose sound is not finite (an unstable filter or echo setting) must not reach
// the mix: it falls silent and the other channels play on as if it had never sounded.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/synth.h"
#include "song/song_text.h"
#include "support/test_support.h"

using namespace tessera;

namespace {

// Channel 1 holds a note; channel 2, with the given extra settings, holds a note from a
// little later (so that its note start comes after channel 1's) unless it stays quiet.
std::vector<std::uint8_t> twoChannelSong(const std::string& channel2Settings, bool channel2Plays) {
    std::string text = "tempo 120\n";
    for (int c = 3; c < 24; ++c) text += "instrument " + std::to_string(c) + " waveform 8 end\n";
    text += "instrument 0 waveform 8 end\n";
    const std::string common =
        " waveform sine unison 1 unison-spread 0 gain 60 gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
        " amp-attack 0 amp-sustain 128 amp-hold on pan 64 lowpass 127";
    text += "instrument 1" + common + " reverb 40 delay-left 3 delay-left-feedback 40 end\n";
    text += "instrument 2" + common + " " + channel2Settings + " end\n";
    text += "track 1\n  A3 4/1\nend\n";
    text += channel2Plays ? "track 2\n  r 1/64 E4 4/1\nend\n" : "track 2\nend\n";
    std::vector<std::uint8_t> image;
    std::string error;
    EXPECT_TRUE(compileSongText(text, "two-channels.song", image, error)) << error;
    return image;
}

bool blockIsFinite(const Synth& synth) {
    for (int i = 0; i < kBlockSize; ++i)
        if (!std::isfinite(synth.blockLeft[i]) || !std::isfinite(synth.blockRight[i])) return false;
    return true;
}

TEST(Containment, AChannelThatIsNotFiniteFallsSilentAndTheOthersPlayOn) {
    struct Case {
        const char* name;
        const char* settings;  // channel 2's extra settings
    };
    const Case cases[] = {
        {"low-pass damping 255", "lowpass-damping 255"},
        {"high-pass damping 255", "highpass 40 highpass-damping 255"},
        {"echo feedback 255", "delay-left 1 delay-left-feedback 255 delay-right 2 delay-right-feedback 255"},
    };
    constexpr int kBlocks = 6 * 750;  // six seconds, the notes held throughout
    constexpr int kCompared = 750;    // the last second
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto poisoned = testing_support::loadedEngine(twoChannelSong(c.settings, true));
        auto alone = testing_support::loadedEngine(twoChannelSong(c.settings, false));
        bool channel2Sounded = false;
        for (int block = 0; block < kBlocks; ++block) {
            poisoned->renderBlock();
            alone->renderBlock();
            ASSERT_TRUE(blockIsFinite(*poisoned)) << "block " << block;
            channel2Sounded = channel2Sounded || poisoned->channels[2].active;
            if (block < kBlocks - kCompared) continue;
            for (int i = 0; i < kBlockSize; ++i) {
                ASSERT_EQ(poisoned->blockLeft[i], alone->blockLeft[i])
                    << "block " << block << " sample " << i;
                ASSERT_EQ(poisoned->blockRight[i], alone->blockRight[i])
                    << "block " << block << " sample " << i;
            }
        }
        EXPECT_TRUE(channel2Sounded);
        // The held note was cut: the channel is silent until its next note.
        EXPECT_FALSE(poisoned->channels[2].active);
        for (const auto& voice : poisoned->channels[2].voices) EXPECT_FALSE(voice.ampEnv.isActive());
    }
}

// The shared stages after the channels: a reverb that holds a NaN is emptied and that block
// is silence; a reverb bus that sums past the float range is not fed to the reverb, and the
// dry mix is still heard.
TEST(Containment, SharedStagesNeverPublishAValueThatIsNotFinite) {
    struct Case {
        const char* name;
        void (*spoil)(Synth&);
        bool dryHeardInEveryBlock;
    };
    const Case cases[] = {
        {"a NaN in a reverb comb",
         [](Synth& s) {
             for (float& v : s.reverb.combs[3].line) v = std::numeric_limits<float>::quiet_NaN();
         },
         false},
        {"a reverb bus past the float range",
         [](Synth& s) {
             s.panLeft[1] = s.panRight[1] = 1000.0f;
             s.reverbSend[1] = std::numeric_limits<float>::max();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto synth = testing_support::loadedEngine(twoChannelSong("", false));
        for (int block = 0; block < 75; ++block) synth->renderBlock();  // the note sounds
        c.spoil(*synth);
        int silentBlocks = 0;
        for (int block = 0; block < 750; ++block) {
            synth->renderBlock();
            ASSERT_TRUE(blockIsFinite(*synth)) << "block " << block;
            bool silent = true;
            for (int i = 0; i < kBlockSize; ++i) silent = silent && synth->blockLeft[i] == 0.0f;
            silentBlocks += silent;
        }
        if (c.dryHeardInEveryBlock) {
            EXPECT_EQ(silentBlocks, 0);
        }
    }
}

}  // namespace
