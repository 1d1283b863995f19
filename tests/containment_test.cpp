// A channel whose sound is not finite (an unstable filter or echo setting) must not reach
// the mix: it falls silent and the other channels play on as if it had never sounded.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runaway.h"
#include "engine/synth.h"
#include "song/image_codec.h"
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
        {"echo feedback 255 on both sides",
         "delay-left 1 delay-left-feedback 255 delay-right 2 delay-right-feedback 255"},
        // Panned hard to one side with the echo running away on that side only: the other
        // side stays finite, and the channel must still be silenced whole.
        {"echo feedback 255 on the left only, panned hard left",
         "pan 0 delay-left 1 delay-left-feedback 255"},
        {"echo feedback 255 on the right only, panned hard right",
         "pan 128 delay-right 1 delay-right-feedback 255"},
    };
    constexpr int kBlocks = 6 * 750;  // six seconds, the notes held throughout
    constexpr int kCompared = 750;    // the last second
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto poisoned = testing_support::loadedEngine(twoChannelSong(c.settings, true));
        auto alone = testing_support::loadedEngine(twoChannelSong(c.settings, false));
        bool channel2Sounded = false;
        int soundingFrames = 0;  // frames of the last second that are not silence
        for (int block = 0; block < kBlocks; ++block) {
            poisoned->renderBlock();
            alone->renderBlock();
            ASSERT_TRUE(blockIsFinite(*poisoned)) << "block " << block;
            channel2Sounded = channel2Sounded || poisoned->channels[2].active;
            if (block < kBlocks - kCompared) continue;
            for (int i = 0; i < kBlockSize; ++i) {
                soundingFrames += poisoned->blockLeft[i] != 0.0f || poisoned->blockRight[i] != 0.0f;
                ASSERT_EQ(poisoned->blockLeft[i], alone->blockLeft[i])
                    << "block " << block << " sample " << i;
                ASSERT_EQ(poisoned->blockRight[i], alone->blockRight[i])
                    << "block " << block << " sample " << i;
            }
        }
        EXPECT_TRUE(channel2Sounded);
        EXPECT_GT(soundingFrames, kCompared * kBlockSize / 2) << "channel 1 must play on";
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

// One test channel (1) plays a phrase of short notes over and over with ordinary settings
// and both echoes running; one patch byte at a time is set to its lowest and its highest
// value. The channel runs away (the renderer silences it) exactly when the byte is one of the
// settings tessera-song check warns about, so that list leaves none out.
TEST(Containment, EveryPatchByteThatRunsAwayIsKnown) {
    std::string text = "tempo 120\n";
    for (int c = 2; c < 24; ++c) text += "instrument " + std::to_string(c) + " waveform 8 end\n";
    text += "instrument 0 waveform 8 end\n";
    text +=
        "instrument 1 waveform sine unison 3 unison-spread 20 gain 60 gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx "
        "amp-attack 2 amp-decay 20"
        " amp-sustain 90 amp-release 30 filter-attack 4 filter-decay 30 filter-amount 40 pan 64"
        " lowpass 90 lowpass-damping 40 highpass 10 highpass-damping 40 drive 20 phaser-rate 20"
        " phaser-mix 40 reverb 40 delay-left 6 delay-left-feedback 60 delay-right 8"
        " delay-right-feedback 60 end\n";
    text +=
        "track 1\n  A3 1/8 C4 1/8 E4 1/8 r 1/8 A4 1/4 r 1/4 A3 1/8 C4 1/8 E4 1/8 r 1/8 A4 1/4 r 1/4\nend\n";
    std::vector<std::uint8_t> base;
    std::string error;
    ASSERT_TRUE(compileSongText(text, "runaway-bytes.song", base, error)) << error;
    const bool explore = std::getenv("TESSERA_RUNAWAY_EXPLORE") != nullptr;
    constexpr int kBlocks = 4 * 750;  // four seconds: two rounds of the phrase and its echoes
    for (int index = 0; index < kPatchBytes; ++index) {
        for (const int value : {0, 255}) {
            SCOPED_TRACE(std::string("byte ") + std::to_string(index) + " (" + patch::kLayout[index].name +
                         ") " + std::to_string(value));
            std::vector<std::uint8_t> image = base;
            image[image::kPatchOffset + kPatchBytes + std::size_t(index)] = std::uint8_t(value);
            auto synth = testing_support::loadedEngine(image);
            double peak = 0.0;
            int contained = -1;
            for (int block = 0; block < kBlocks && contained < 0; ++block) {
                synth->renderBlock();
                if (synth->containedChannels != 0) contained = block;
                for (int side = 0; side < 2 && synth->channelMixed[1]; ++side)
                    for (int i = 0; i < kBlockSize; ++i)
                        peak = std::max(peak, std::abs(synth->channelOut[1][side][i]));
            }
            if (explore)
                std::printf("byte %2d %-22s %3d  peak %-12g contained at block %d\n", index,
                            patch::kLayout[index].name, value, peak, contained);
            EXPECT_EQ(contained >= 0, runawaySetting(index, value) != nullptr) << "peak " << peak;
        }
    }
}

// Per 0.1 s window and side, the RMS level of a render.
struct WindowLevels {
    std::vector<double> left, right;
};

constexpr int kWindowBlocks = 75;  // 0.1 s

// Renders blocks of a loaded engine, the window levels into levels; with a channel to watch,
// the block where it first sounds and the block where it is first silenced (-1: never).
void renderLevels(Synth& synth, int blocks, WindowLevels& levels, int watched = -1, int* firstSound = nullptr,
                  int* contained = nullptr) {
    double sumL = 0.0, sumR = 0.0;
    for (int block = 0; block < blocks; ++block) {
        synth.renderBlock();
        if (watched >= 0) {
            if (*firstSound < 0 && synth.channels[watched].active) *firstSound = block;
            if (*contained < 0 && (synth.containedChannels >> watched & 1u)) *contained = block;
        }
        for (int i = 0; i < kBlockSize; ++i) {
            sumL += double(synth.blockLeft[i]) * synth.blockLeft[i];
            sumR += double(synth.blockRight[i]) * synth.blockRight[i];
        }
        if ((block + 1) % kWindowBlocks == 0) {
            levels.left.push_back(std::sqrt(sumL / (kWindowBlocks * kBlockSize)));
            levels.right.push_back(std::sqrt(sumR / (kWindowBlocks * kBlockSize)));
            sumL = sumR = 0.0;
        }
    }
}

// A busy song with one channel's patch byte set to its worst value. The channel runs away
// and is silenced; from 1 s after that, every 0.1 s window of the rest of the song holds
// sound wherever the song with that channel routed to no track does, within 1 dB of it, on
// each side.
TEST(Containment, APoisonedChannelLeavesTheRestOfTheSongPlaying) {
    struct Setting {
        int index, value;
    };
    struct Case {
        const char* name;
        int channel;
        std::vector<Setting> settings;  // the poison last
    };
    const Case cases[] = {
        {"low-pass damping 255", 2, {{patch::LowpassDamping, 255}}},
        {"high-pass damping 255", 2, {{patch::Highpass, 20}, {patch::HighpassDamping, 255}}},
        {"left echo feedback 255, left only",
         2,
         {{patch::DelayLeft, 3}, {patch::DelayRightFeedback, 0}, {patch::DelayLeftFeedback, 255}}},
        {"right echo feedback 255, right only",
         2,
         {{patch::DelayRight, 4}, {patch::DelayLeftFeedback, 0}, {patch::DelayRightFeedback, 255}}},
        {"left echo feedback 255, panned hard left",
         2,
         {{patch::Pan, 0}, {patch::DelayLeft, 3}, {patch::DelayLeftFeedback, 255}}},
        {"right echo feedback 255, panned hard right",
         2,
         {{patch::Pan, 128}, {patch::DelayRight, 2}, {patch::DelayRightFeedback, 255}}},
    };
    const std::vector<std::uint8_t> song =
        testing_support::readFile(std::string(TESSERA_SOURCE_DIR) + "/tests/data/song-a.img");
    const int blocks = 40 * 750;  // 40 s: the song and its tail
    const bool explore = std::getenv("TESSERA_RUNAWAY_EXPLORE") != nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> poisoned = song;
        for (const Setting& setting : c.settings)
            poisoned[image::kPatchOffset + std::size_t(c.channel) * kPatchBytes +
                     std::size_t(setting.index)] = std::uint8_t(setting.value);
        // The song without the channel: routed to no track it would take no notes, and the
        // generator's draws at its note starts would go to the other channels' notes
        // instead, so muted (it still takes its notes) is the same song without its sound.
        auto without = testing_support::loadedEngine(song);
        without->mutedChannels = 1u << c.channel;
        WindowLevels heard, expected;
        int firstSound = -1, contained = -1;
        renderLevels(*testing_support::loadedEngine(poisoned), blocks, heard, c.channel, &firstSound,
                     &contained);
        renderLevels(*without, blocks, expected);
        ASSERT_GE(contained, 0) << "the channel must run away and be silenced";
        const int from = (contained + 750) / kWindowBlocks + 1;
        int sounding = 0, playing = 0, late = 0;
        for (std::size_t w = 0; w < expected.left.size(); ++w) {
            for (const auto& [got, want] :
                 {std::pair{heard.left[w], expected.left[w]}, std::pair{heard.right[w], expected.right[w]}}) {
                if (want < 1e-4) continue;  // about one 16-bit step: no sound to keep
                ++sounding;
                const bool within = got > 0.0 && std::abs(20.0 * std::log10(got / want)) <= 1.0;
                playing += within;
                if (int(w) < from) continue;
                ++late;
                EXPECT_TRUE(within) << "window " << w << ": " << got << " against " << want;
            }
        }
        EXPECT_GT(late, sounding / 2) << "the song must go on after the containment";
        if (explore)
            std::printf(
                "%-45s channel %2d: sounds at block %d, silenced at block %d (%d blocks), %.1f %% of the "
                "song's windows play\n",
                c.name, c.channel, firstSound, contained, contained - firstSound,
                100.0 * playing / std::max(sounding, 1));
    }
}

}  // namespace
