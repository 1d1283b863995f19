// The songs in songs/, rendered whole and offline as the player would play them: the
// built-in song and the short examples never reach the 16-bit wrap, stay finite, sound on
// every channel their notes reach, fall silent at the end, and keep their spectral
// instruments in tune. The built-in song also shows every instrument feature.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pcm_frames.h"
#include "engine/synth.h"
#include "instrument/patch.h"
#include "song/sequencer.h"
#include "support/test_support.h"

using namespace tessera;

namespace {

// The 16-bit output wraps where |sample| x 12000 passes 32767, at about 2.73; the songs keep
// a margin below that.
constexpr float kWrapMargin = 2.5f;
// A channel counts as sounding when its block peak over the song reaches this (about -26 dB).
constexpr float kAudiblePeak = 0.05f;
// The transposition that puts the spectral tables in tune: they sound 12 x log2(48000 / 44100),
// about 1.47, semitones above the note.
const double kSpectralOffset = -12.0 * std::log2(48000.0 / 44100.0);

struct SongCase {
    const char* file;        // in songs/
    double shortestSeconds;  // bounds of the time until the output falls silent
    double longestSeconds;
};

void PrintTo(const SongCase& song, std::ostream* out) { *out << song.file; }

const SongCase kSongs[] = {
    {"tessera.song", 120.0, 180.0},      {"spectral-pads.song", 10.0, 45.0},
    {"noise-drums.song", 10.0, 45.0},    {"legato-lead.song", 10.0, 45.0},
    {"library-tour-1.song", 60.0, 80.0}, {"library-tour-2.song", 60.0, 80.0},
};

std::unique_ptr<Sequencer> loadedSequencer(const std::vector<std::uint8_t>& image) {
    auto sequencer = std::make_unique<Sequencer>();
    sequencer->load(image.data(), image.size());
    return sequencer;
}

// Channels that the notes of some track reach through its routing row.
std::set<int> playedChannels(const Sequencer& sequencer) {
    std::set<int> channels;
    for (int t = 0; t < kRoutedTracks; ++t) {
        if (sequencer.eventCount[NoteOnList][t] <= 0) continue;
        for (const std::uint8_t c : sequencer.routing[t]) {
            if (c > 0 && c < kChannels) channels.insert(c);
        }
    }
    return channels;
}

std::int32_t lastEventTick(const Sequencer& sequencer) {
    std::int32_t last = 0;
    for (int list = 0; list < kEventLists; ++list) {
        for (int t = 0; t < kTracks; ++t) {
            for (int k = 0; k < sequencer.eventCount[list][t]; ++k)
                last = std::max(last, sequencer.events[list][t][k].time);
        }
    }
    return last;
}

// What one whole render showed.
struct RenderSummary {
    float peak = 0;  // largest |blockLeft|, |blockRight|
    long peakFrame = 0;
    long firstNonFiniteFrame = -1;
    float channelPeak[kChannels] = {};  // largest |channelBlocks[c]|
    long lastSoundFrame = -1;           // last frame with a nonzero 16-bit value
    long frames = 0;
};

// Renders from the start until tailSeconds after the last event, one block per request,
// looking at the float block, every channel's row and the 16-bit values handed out.
RenderSummary renderWhole(const std::vector<std::uint8_t>& image, double tailSeconds) {
    auto synth = testing_support::loadedEngine(image);
    const long frames = long(lastEventTick(synth->sequencer)) * kBlockSize + long(tailSeconds * kSampleRate);
    RenderSummary summary;
    PcmFrames source(*synth);
    std::int16_t pcm[2 * kBlockSize];
    for (long frame = 0; frame < frames; frame += kBlockSize) {
        source.fill(pcm, 2 * kBlockSize);  // exactly one new block
        for (int i = 0; i < kBlockSize; ++i) {
            for (const float x : {synth->blockLeft[i], synth->blockRight[i]}) {
                if (!std::isfinite(x) && summary.firstNonFiniteFrame < 0)
                    summary.firstNonFiniteFrame = frame + i;
                if (std::fabs(x) > summary.peak) {
                    summary.peak = std::fabs(x);
                    summary.peakFrame = frame + i;
                }
            }
            if (pcm[2 * i] != 0 || pcm[2 * i + 1] != 0) summary.lastSoundFrame = frame + i;
        }
        for (int c = 0; c < kChannels; ++c) {
            for (const float x : synth->channelBlocks[c])
                summary.channelPeak[c] = std::max(summary.channelPeak[c], std::fabs(x));
        }
    }
    summary.frames = frames;
    return summary;
}

double seconds(long frame) { return double(frame) / kSampleRate; }

class SongRender : public ::testing::TestWithParam<SongCase> {};

TEST_P(SongRender, WholeRenderStaysBelowTheWrapSoundsOnEveryPlayedChannelAndEndsInSilence) {
    const SongCase song = GetParam();
    const auto image = testing_support::compiledSong(song.file);
    ASSERT_FALSE(image.empty());
    const std::set<int> played = playedChannels(*loadedSequencer(image));
    ASSERT_FALSE(played.empty());

    constexpr double kTailSeconds = 15.0;
    const RenderSummary render = renderWhole(image, kTailSeconds);

    EXPECT_EQ(render.firstNonFiniteFrame, -1)
        << "NaN or infinity at " << seconds(render.firstNonFiniteFrame) << " s";
    EXPECT_LT(render.peak, kWrapMargin) << "mix peak at " << seconds(render.peakFrame) << " s";
    for (const int c : played) {
        EXPECT_GE(render.channelPeak[c], kAudiblePeak)
            << "channel " << c << " plays notes but is barely audible";
    }

    ASSERT_GE(render.lastSoundFrame, 0) << "the song never sounds";
    EXPECT_LE(render.lastSoundFrame + 2 * kSampleRate, render.frames)
        << "no 2 s of silence at the end: the output sounds until " << seconds(render.lastSoundFrame)
        << " s of a " << seconds(render.frames) << " s render (" << kTailSeconds << " s past the last event)";
    const double length = seconds(render.lastSoundFrame + 1);
    EXPECT_GE(length, song.shortestSeconds);
    EXPECT_LE(length, song.longestSeconds);
}

// The spectral waveforms sound about 1.47 semitones sharp; every channel
// that plays them must be transposed back by that much (give or take whole octaves).
TEST_P(SongRender, SpectralChannelsAreTransposedIntoTune) {
    const auto image = testing_support::compiledSong(GetParam().file);
    const auto sequencer = loadedSequencer(image);
    for (const int c : playedChannels(*sequencer)) {
        const std::uint8_t* row = sequencer->patchRow(c);
        const WaveformKind kind = WaveformKind(row[patch::Waveform]);
        if (!isSpectral(kind)) continue;
        const double offset = patchPitch(row[patch::Octave], row[patch::Semitone], row[patch::Fine]);
        const double fromOctave =
            offset - kSpectralOffset - 12.0 * std::round((offset - kSpectralOffset) / 12.0);
        EXPECT_NEAR(fromOctave, 0.0, 0.05) << "channel " << c << " (waveform " << int(kind)
                                           << ") is transposed by " << offset << " semitones";
    }
}

INSTANTIATE_TEST_SUITE_P(Songs, SongRender, ::testing::ValuesIn(kSongs), [](const auto& info) {
    std::string name = info.param.file;
    name = name.substr(0, name.find('.'));
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

// The built-in song is the showcase: each feature below appears on a channel that plays notes
// (or, for automation, in a track's parameter changes).
TEST(BuiltInSong, ShowsEveryInstrumentFeature) {
    const auto image = testing_support::compiledSong("tessera.song");
    const auto sequencer = loadedSequencer(image);
    const std::set<int> played = playedChannels(*sequencer);

    const auto onSomeChannel = [&](const std::function<bool(const std::uint8_t*)>& has) {
        return std::any_of(played.begin(), played.end(), [&](int c) { return has(sequencer->patchRow(c)); });
    };
    const auto automates = [&](std::initializer_list<int> indices) {
        for (int t = 0; t < kTracks; ++t) {
            for (int k = 0; k < sequencer->eventCount[ParamList][t]; ++k) {
                const int index = sequencer->events[ParamList][t][k].data0;
                if (std::find(indices.begin(), indices.end(), index) != indices.end()) return true;
            }
        }
        return false;
    };
    const auto gateHasRests = [](const std::uint8_t* p) {
        return p[patch::Gate1] != 0xFF || p[patch::Gate2] != 0xFF || p[patch::Gate3] != 0xFF ||
               p[patch::Gate4] != 0xFF;
    };

    struct Feature {
        std::string name;
        bool present;
    };
    std::vector<Feature> features;
    for (const patch::ValueName& kind : patch::kWaveformNames) {
        features.push_back({std::string("waveform ") + kind.name,
                            onSomeChannel([=](auto p) { return p[patch::Waveform] == kind.value; })});
    }
    for (int mode = 0; mode <= 3; ++mode) {
        features.push_back(
            {"unison mode " + std::to_string(mode) + " with several oscillators",
             onSomeChannel([=](auto p) { return p[patch::UnisonMode] == mode && p[patch::Unison] >= 2; })});
    }
    for (const PitchModMode mode : {PitchModMode::Vibrato, PitchModMode::Rise, PitchModMode::Fall}) {
        features.push_back({std::string("pitch ") + patch::valueName(patch::PitchMod, byteOf(mode)),
                            onSomeChannel([=](auto p) {
                                return p[patch::PitchMod] == byteOf(mode) && p[patch::PitchModDepth] > 0 &&
                                       p[patch::PitchModRate] > 0;
                            })});
    }
    features.push_back({"low-pass voice filter swept by its envelope", onSomeChannel([](auto p) {
                            return p[patch::FilterType] == byteOf(FilterType::Lowpass) &&
                                   p[patch::FilterAmount] > 0;
                        })});
    features.push_back({"high-pass voice filter swept by its envelope", onSomeChannel([](auto p) {
                            return p[patch::FilterType] == byteOf(FilterType::Highpass) &&
                                   p[patch::FilterAmount] > 0;
                        })});
    features.push_back({"glide with a held sustain", onSomeChannel([](auto p) {
                            return p[patch::Glide] != 0 && p[patch::AmpHold] != 0;
                        })});
    features.push_back({"a gate pattern with rests", onSomeChannel(gateHasRests)});
    features.push_back({"drive", onSomeChannel([](auto p) { return p[patch::Drive] > 0; })});
    features.push_back({"phaser", onSomeChannel([](auto p) { return p[patch::PhaserMix] > 0; })});
    features.push_back({"channel high-pass and low-pass", onSomeChannel([](auto p) {
                            return p[patch::Highpass] > 0 && p[patch::Lowpass] < 127;
                        })});
    features.push_back({"pan off centre", onSomeChannel([](auto p) { return p[patch::Pan] != 64; })});
    features.push_back({"reverb send", onSomeChannel([](auto p) { return p[patch::Reverb] > 0; })});
    features.push_back({"a ducking source", onSomeChannel([](auto p) { return p[patch::DuckSend] > 0; })});
    features.push_back({"a ducked channel", onSomeChannel([](auto p) { return p[patch::Ducked] != 0; })});
    features.push_back({"a delay with feedback", onSomeChannel([](auto p) {
                            return (p[patch::DelayLeft] > 0 && p[patch::DelayLeftFeedback] > 0) ||
                                   (p[patch::DelayRight] > 0 && p[patch::DelayRightFeedback] > 0);
                        })});
    bool fannedOut = false;
    for (int t = 0; t < kRoutedTracks; ++t) {
        const auto& r = sequencer->routing[t];
        const int targets = (r[0] != 0) + (r[1] != 0) + (r[2] != 0);
        fannedOut = fannedOut || (sequencer->eventCount[NoteOnList][t] > 0 && targets >= 2);
    }
    features.push_back({"a track routed to several channels", fannedOut});
    features.push_back({"filter automation", automates({patch::Highpass, patch::Lowpass})});
    features.push_back({"phaser automation", automates({patch::PhaserRate, patch::PhaserMix})});
    features.push_back({"pan automation", automates({patch::Pan})});
    features.push_back({"pitch automation", automates({patch::Octave, patch::Semitone, patch::Fine})});

    for (const Feature& f : features) EXPECT_TRUE(f.present) << "the built-in song lacks " << f.name;
}

}  // namespace
