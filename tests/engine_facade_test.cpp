// The engine's front door: seek gives the frames of an uninterrupted render, position and end
// after requests of any size, the length without a second render on the caller's thread, and
// the output scales.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/patch_layout.h"
#include "song/image_codec.h"
#include "support/test_support.h"

namespace tessera {
namespace {

// A MIDI file of two quarter notes (piano, then a string part over it) at 96 ticks per
// quarter, so that the import's mapping takes part too.
std::vector<std::uint8_t> twoNoteMidi() {
    return {'M',  'T',  'h',  'd',  0,    0,    0,    6,    0,    0,    0,    1,    0,    96,   'M',  'T',
            'r',  'k',  0,    0,    0,    26,   0x00, 0xC0, 0x00, 0x00, 0xC1, 0x30, 0x00, 0x90, 0x3C, 0x64,
            0x30, 0x91, 0x43, 0x50, 0x30, 0x80, 0x3C, 0x40, 0x60, 0x81, 0x43, 0x40, 0x00, 0xFF, 0x2F, 0x00};
}

std::unique_ptr<Engine> loaded(const std::string& song, int threads) {
    auto engine = std::make_unique<Engine>();
    engine->setThreads(threads);
    std::string error;
    if (song == "built-in") {
        engine->loadBuiltin();
    } else if (song == "midi") {
        const auto midi = twoNoteMidi();
        EXPECT_EQ(engine->loadBytes(midi.data(), midi.size(), "two.mid", error), Engine::Load::Ok) << error;
    } else {
        EXPECT_EQ(engine->loadFile(TESSERA_TEST_DATA "/" + song, error), Engine::Load::Ok) << error;
    }
    return engine;
}

std::vector<std::int16_t> render(Engine& engine, std::int64_t frames) {
    std::vector<std::int16_t> values(std::size_t(2 * frames));
    engine.renderS16(values.data(), std::size_t(frames));
    return values;
}

std::vector<std::int16_t> slice(const std::vector<std::int16_t>& values, std::int64_t from,
                                std::int64_t frames) {
    return {values.begin() + 2 * from, values.begin() + 2 * (from + frames)};
}

// Songs x seek paths x thread counts: after each seek the engine gives what the
// uninterrupted render gives from that frame.
class Seek : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(Seek, GivesTheFramesOfAnUninterruptedRender) {
    const auto& [song, threads] = GetParam();
    constexpr std::int64_t kSpan = 150000, kCheck = 5000;
    const auto whole = render(*loaded(song, 1), kSpan + kCheck);

    auto engine = loaded(song, threads);
    struct Step {
        const char* what;
        std::int64_t renderFirst;  // frames rendered before the seek
        std::int64_t target;
    };
    const Step steps[] = {
        {"to 0 at once", 0, 0},
        {"inside a block", 0, 1000},
        {"to a block boundary", 0, 64 * 700},
        {"forward from where it stands", 333, 90011},
        {"backward", 0, 20000},
        {"forward again, past a backward one", 17, kSpan},
        {"to 0 after playing", 2000, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        render(*engine, step.renderFirst);
        ASSERT_TRUE(engine->seek(step.target));
        EXPECT_EQ(engine->position(), step.target);
        EXPECT_EQ(render(*engine, kCheck), slice(whole, step.target, kCheck));
        EXPECT_EQ(engine->position(), step.target + kCheck);
    }
    EXPECT_FALSE(engine->seek(-1));
    EXPECT_EQ(engine->position(), kCheck) << "a refused seek moves nothing";
}

INSTANTIATE_TEST_SUITE_P(Songs, Seek,
                         ::testing::Combine(::testing::Values("built-in", "song-a.img", "song-b.img", "midi"),
                                            ::testing::Values(1, 3)));

// Requests of many sizes: the position counts them, the end is found on the way (no second
// render), and it is where the background measurement puts it; past it comes silence, and a
// seek past it stands there at once.
TEST(EngineEnd, FoundWhileRenderingAndMeasuredAlike) {
    auto measured = loaded("midi", 1);
    EXPECT_EQ(measured->endFrame(), -1) << "nothing rendered or measured yet";
    EXPECT_GT(measured->lastEventFrame(), 0);
    const std::int64_t length = measured->length();
    ASSERT_GT(length, measured->lastEventFrame() + Engine::kEndSilenceFrames - 1);
    EXPECT_EQ(measured->position(), 0) << "measuring does not move the engine";

    auto engine = loaded("midi", 1);
    const std::size_t sizes[] = {1, 100, 333, 960, 1024, 64, 4097};
    std::int64_t position = 0;
    std::vector<std::int16_t> values;
    for (int k = 0; !engine->atEnd(); ++k) {
        const std::size_t n = sizes[k % std::size(sizes)];
        std::vector<std::int16_t> chunk(2 * n);
        engine->renderS16(chunk.data(), n);
        values.insert(values.end(), chunk.begin(), chunk.end());
        position += std::int64_t(n);
        ASSERT_EQ(engine->position(), position);
        ASSERT_EQ(engine->atEnd(), position >= length) << "at " << position;
    }
    EXPECT_EQ(engine->endFrame(), length);
    EXPECT_EQ(engine->lengthIfKnown(), length);
    EXPECT_FALSE(engine->endCutOff());
    for (std::int64_t f = length; f < position; ++f) ASSERT_EQ(values[2 * f] | values[2 * f + 1], 0) << f;
    // The song's last two seconds before the end are its final silence, and something sounded.
    bool sounded = false;
    for (std::int64_t f = 0; f < length - Engine::kEndSilenceFrames; ++f)
        sounded = sounded || values[2 * f] != 0 || values[2 * f + 1] != 0;
    EXPECT_TRUE(sounded);

    // Past the end: silence on and on; a seek there and back again.
    EXPECT_EQ(render(*engine, 5000), std::vector<std::int16_t>(10000, 0));
    ASSERT_TRUE(engine->seek(length + 48000 * 600));
    EXPECT_TRUE(engine->atEnd());
    EXPECT_EQ(render(*engine, 100), std::vector<std::int16_t>(200, 0));
    ASSERT_TRUE(engine->seek(0));
    EXPECT_FALSE(engine->atEnd());
    EXPECT_EQ(render(*engine, 20000), slice(values, 0, 20000));
}

// Without a song the engine is silent and at its end; a song loaded later starts at frame 0.
TEST(EngineEnd, WithoutASongIsAtItsEnd) {
    Engine engine;
    EXPECT_TRUE(engine.atEnd());
    EXPECT_EQ(engine.length(), 0);
    EXPECT_EQ(render(engine, 1000), std::vector<std::int16_t>(2000, 0));
    engine.loadBuiltin();
    EXPECT_EQ(engine.position(), 0);
    EXPECT_FALSE(engine.atEnd());
}

// The unit-scale float output is the float mix times 12000 / 32768, so a 16-bit full scale is
// 1.0, with no wrap; the three outputs share one stream.
TEST(EngineOutput, UnitFloatsAreTheMixAtSixteenBitScale) {
    auto floats = loaded("song-a.img", 1);
    auto units = loaded("song-a.img", 1);
    auto mixed = loaded("song-a.img", 1);
    constexpr std::size_t kFrames = 48000;
    std::vector<float> mix(2 * kFrames), unit(2 * kFrames);
    floats->renderFloat(mix.data(), kFrames);
    units->renderUnit(unit.data(), kFrames);
    double peak = 0.0;
    for (std::size_t i = 0; i < mix.size(); ++i) {
        ASSERT_EQ(unit[i], float(double(mix[i]) * 12000.0 / 32768.0)) << i;
        peak = std::max(peak, std::abs(double(unit[i])));
    }
    EXPECT_GT(peak, 0.01);
    // Mixed hand-outs go on from the same frame.
    std::vector<std::int16_t> pcm(2 * 100);
    std::vector<float> part(2 * 100);
    mixed->renderUnit(part.data(), 100);
    mixed->renderS16(pcm.data(), 100);
    mixed->renderFloat(part.data(), 100);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(part[std::size_t(i)], mix[std::size_t(400 + i)]);
}

// Gain scales the float mix before every output; 0 dB leaves the frames as they are.
// Overflowing 16-bit values are counted with the loudest channel, and wrap or, asked, clip.
TEST(EngineLevel, GainOverloadAndClip) {
    auto plain = loaded("song-a.img", 1);
    auto louder = loaded("song-a.img", 1);
    auto zero = loaded("song-a.img", 1);
    zero->setGain(0.0);
    louder->setGain(40.0);
    constexpr std::size_t kFrames = 48000;
    std::vector<float> mix(2 * kFrames), loud(2 * kFrames);
    plain->renderFloat(mix.data(), kFrames);
    louder->renderFloat(loud.data(), kFrames);
    for (std::size_t i = 0; i < mix.size(); ++i) ASSERT_EQ(loud[i], float(double(mix[i]) * 100.0)) << i;
    EXPECT_EQ(plain->overloads(), 0);
    EXPECT_EQ(plain->overloadChannel(), -1);
    EXPECT_EQ(render(*zero, kFrames), render(*loaded("song-a.img", 1), kFrames));

    EXPECT_GT(louder->overloads(), 0);
    EXPECT_GE(louder->overloadChannel(), 1);
    EXPECT_LT(louder->overloadChannel(), kChannels);

    auto wrapped = loaded("song-a.img", 1);
    auto clipped = loaded("song-a.img", 1);
    wrapped->setGain(40.0);
    clipped->setGain(40.0);
    clipped->setClip(true);
    const auto wraps = render(*wrapped, kFrames), clips = render(*clipped, kFrames);
    int saturated = 0;
    for (std::size_t i = 0; i < loud.size(); ++i) {
        const double scaled = double(loud[i]) * 12000.0;
        if (scaled >= 32768.0 || scaled <= -32769.0) {
            ASSERT_EQ(clips[i], scaled > 0 ? 32767 : -32768) << i;
            ++saturated;
        } else {
            ASSERT_EQ(clips[i], wraps[i]) << i;
        }
    }
    EXPECT_EQ(saturated, wrapped->overloads());
}

// Each channel rendered alone (the others muted) adds up to the mix, within the rounding of
// the float sums: a muted channel still renders and still ducks the others.
TEST(EngineLevel, MutedChannelsLeaveStemsThatAddUpToTheMix) {
    constexpr std::size_t kFrames = 96000;
    std::vector<float> mix(2 * kFrames), sum(2 * kFrames, 0.0f);
    loaded("song-a.img", 2)->renderFloat(mix.data(), kFrames);
    double peak = 0.0;
    for (const float x : mix) peak = std::max(peak, std::abs(double(x)));
    int sounding = 0;
    for (int solo = 0; solo < kChannels; ++solo) {
        auto engine = loaded("song-a.img", 2);
        for (int c = 0; c < kChannels; ++c) engine->setChannelMuted(c, c != solo);
        EXPECT_EQ(engine->channelMuted(solo), false);
        std::vector<float> stem(2 * kFrames);
        engine->renderFloat(stem.data(), kFrames);
        bool any = false;
        for (std::size_t i = 0; i < stem.size(); ++i) {
            sum[i] = float(double(sum[i]) + stem[i]);
            any = any || stem[i] != 0.0f;
        }
        sounding += any ? 1 : 0;
    }
    EXPECT_GE(sounding, 3) << "too few channels sound to show the sum";
    double worst = 0.0;
    for (std::size_t i = 0; i < mix.size(); ++i) worst = std::max(worst, std::abs(double(sum[i]) - mix[i]));
    EXPECT_LT(worst, 1e-4 * peak) << "peak " << peak;
}

// Tables built away from the audio thread and installed in the block they were ordered give
// the frames of setParam with the same byte there: for the note sounding across the change and
// for the notes after it, whose starts draw from the generator the build moved on. A second
// install hands back the tables the first put in; a setParam afterwards builds the record's own
// again; an order from before a rewind is refused.
TEST(EngineLive, BuiltTablesPlayAsSetParamsTables) {
    const std::string text = testing_support::organSongText();
    auto engineFor = [&] {
        auto engine = std::make_unique<Engine>();
        std::string error;
        EXPECT_EQ(engine->loadBytes(text.data(), text.size(), "tables", error), Engine::Load::Ok) << error;
        engine->stop();
        engine->noteOn(1, 48, 200);
        return engine;
    };
    auto render = [](Engine& engine) {
        std::vector<float> frames(2 * 4800);
        engine.renderFloat(frames.data(), 2400);
        engine.noteOn(1, 55, 200);
        engine.renderFloat(frames.data() + 2 * 2400, 2400);
        return frames;
    };
    auto direct = engineFor(), built = engineFor(), unchanged = engineFor();
    std::uint8_t row[kPatchBytes];
    std::memcpy(row, built->image().data() + image::kPatchOffset + kPatchBytes, kPatchBytes);
    const auto install = [&](int waveform) {
        row[patch::Waveform] = std::uint8_t(waveform);
        Engine::TableOrder order;
        EXPECT_TRUE(built->orderTables(1, row, order));
        auto tables = Engine::buildTables(order);
        EXPECT_TRUE(built->installTables(tables));
        direct->setParam(1, patch::Waveform, waveform);
        return tables;
    };

    EXPECT_EQ(install(int(WaveformKind::SpectralSaw)), nullptr);  // the record's own were playing
    const std::vector<float> saw = render(*built);
    EXPECT_EQ(saw, render(*direct));
    EXPECT_NE(saw, render(*unchanged));

    const auto first = install(int(WaveformKind::Sine));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->order().row[patch::Waveform], int(WaveformKind::SpectralSaw));
    EXPECT_EQ(render(*built), render(*direct));

    built->setParam(1, patch::Waveform, int(WaveformKind::SpectralThirds));
    direct->setParam(1, patch::Waveform, int(WaveformKind::SpectralThirds));
    EXPECT_EQ(render(*built), render(*direct));

    Engine::TableOrder order;
    ASSERT_TRUE(built->orderTables(1, row, order));
    auto stale = Engine::buildTables(order);
    built->rewind();
    EXPECT_FALSE(built->installTables(stale));
    EXPECT_NE(stale, nullptr);
    EXPECT_FALSE(Engine().orderTables(1, row, order));  // no song
    EXPECT_FALSE(built->orderTables(kChannels, row, order));
}

// Live changes of the bytes read together (octave, semitone and fine; the four gate bytes)
// combine with the live row: afterwards the channel plays as a song that loads those bytes.
TEST(EngineLive, BytesReadTogetherTakeTheLiveRow) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> base, live;  // bytes set at load, then live
    };
    const Case cases[] = {
        {"gate steps opened byte by byte",
         {{patch::Gate1, 0}, {patch::Gate2, 0}, {patch::Gate3, 0}, {patch::Gate4, 0}},
         {{patch::Gate1, 0xF0}, {patch::Gate2, 0x0F}, {patch::Gate3, 0xAA}, {patch::Gate4, 255}}},
        {"octave, semitone and fine one after the other",
         {},
         {{patch::Octave, 3}, {patch::Semitone, 7}, {patch::Fine, 90}}},
    };
    const auto textWith = [](const std::vector<std::pair<int, int>>& bytes) {
        std::string text;  // channel 1 an organ, the others building no tables
        for (int c = 0; c < kChannels; ++c) {
            if (c != 1) {
                text += "instrument " + std::to_string(c) + " waveform 8 end\n";
                continue;
            }
            text += "instrument 1 use organ";
            for (const auto& [index, value] : bytes)
                text += " " + std::string(patch::kLayout[index].name) + " " + std::to_string(value);
            text += " end\n";
        }
        return text;
    };
    const auto render = [](const std::string& text, const std::vector<std::pair<int, int>>& live) {
        Engine engine;
        std::string error;
        EXPECT_EQ(engine.loadBytes(text.data(), text.size(), "bytes", error), Engine::Load::Ok) << error;
        engine.stop();
        for (const auto& [index, value] : live) engine.setParam(1, index, value);
        engine.noteOn(1, 48, 200);
        std::vector<float> frames(2 * 4800);
        engine.renderFloat(frames.data(), 4800);
        return frames;
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, int>> loaded = c.base;
        loaded.insert(loaded.end(), c.live.begin(), c.live.end());
        const std::vector<float> got = render(textWith(c.base), c.live);
        EXPECT_EQ(got, render(textWith(loaded), {})) << c.what;
        EXPECT_NE(got, render(textWith(c.base), {})) << c.what;
    }
}

}  // namespace
}  // namespace tessera
