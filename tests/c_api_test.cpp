// The C interface: the frames it renders against the engine's own hand-out, failures that
// leave the engine as it was, bad arguments that do nothing, rewinding and loading again,
// and live control from the next block on.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tessera/tessera.h>

#include "common/patch_layout.h"
#include "engine/pcm_frames.h"
#include "engine/synth.h"
#include "song/midi_import.h"
#include "support/test_support.h"

using namespace tessera;

namespace {

using testing::HasSubstr;
using testing_support::loadedEngine;
using testing_support::readFile;
using testing_support::renderFrames;

using Engine = std::unique_ptr<tessera_engine, decltype(&tessera_destroy)>;

Engine makeEngine() {
    Engine engine(tessera_create(), &tessera_destroy);
    EXPECT_NE(engine.get(), nullptr);
    return engine;
}

std::vector<std::int16_t> render(tessera_engine* engine, std::size_t frames) {
    std::vector<std::int16_t> values(2 * frames);
    tessera_render_s16(engine, values.data(), frames);
    return values;
}

const std::string kSongA = std::string(TESSERA_TEST_DATA) + "/song-a.img";

// Channel 1 plays a sine at full gain; no track holds a note, so only live notes sound.
constexpr const char* kLiveSong =
    "instrument 1 waveform sine unison 1 gain 100 gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx amp-attack 0 "
    "amp-sustain 128 amp-hold on filter-type fixed pan 64 lowpass 127 end\n";

std::string scratch(const std::string& name) {
    return testing::TempDir() + "c_api_" + std::to_string(getpid()) + "_" + name;
}

bool allZero(const std::vector<std::int16_t>& values, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (values[i] != 0) return false;
    return true;
}

TEST(CApi, FramesAreThePlayersFramesInEveryForm) {
    const int frames = 3 * kSampleRate;
    const auto expected = renderFrames(*loadedEngine(readFile(kSongA)), frames);

    auto engine = makeEngine();
    ASSERT_EQ(tessera_load_file(engine.get(), kSongA.c_str()), TESSERA_OK);
    EXPECT_STREQ(tessera_last_error(engine.get()), "");
    // Uneven requests, 16-bit and float requests mixed: one stream.
    std::vector<std::int16_t> got;
    std::size_t done = 0;
    for (std::size_t n = 1; done < std::size_t(frames); n = n * 3 + 7) {
        n = std::min(n, std::size_t(frames) - done);
        if (n % 2 == 0) {
            const auto part = render(engine.get(), n);
            got.insert(got.end(), part.begin(), part.end());
        } else {
            std::vector<float> floats(2 * n);
            tessera_render_f32(engine.get(), floats.data(), n);
            for (const float f : floats) got.push_back(toPcm16(f));
        }
        done += n;
    }
    ASSERT_EQ(got, expected);

    // The same bytes given from memory give the same frames.
    const auto bytes = readFile(kSongA);
    ASSERT_EQ(tessera_load(engine.get(), bytes.data(), bytes.size()), TESSERA_OK);
    EXPECT_EQ(render(engine.get(), frames), expected);
}

// Every failing call, one after another on one engine that holds song A: each gives its code
// and message, and the engine plays on as if the call had not been made.
TEST(CApi, FailuresLeaveTheEngineAsItWas) {
    const std::string folder = scratch("folder");
    const std::string badText = scratch("bad.song");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    if (FILE* f = std::fopen(badText.c_str(), "w")) {
        std::fputs("instrument 1\n  gain loud\nend\n", f);
        std::fclose(f);
    }
    const auto image = readFile(kSongA);
    const std::vector<std::uint8_t> truncated(image.begin(), image.begin() + 1000);
    const std::string text = "tempo fast\n";
    const std::string nul("title \"x\"\0", 10);

    struct Case {
        const char* what;
        std::function<int(tessera_engine*)> call;
        int result;
        std::string message;  // a part of the message
    };
    const std::vector<Case> cases = {
        {"load without data", [](tessera_engine* e) { return tessera_load(e, nullptr, 10); },
         TESSERA_ERROR_ARGUMENT, "no data"},
        {"load a truncated image",
         [&](tessera_engine* e) { return tessera_load(e, truncated.data(), truncated.size()); },
         TESSERA_ERROR_INVALID, "<memory>: not a valid song image"},
        {"load broken song text",
         [&](tessera_engine* e) { return tessera_load(e, text.data(), text.size()); }, TESSERA_ERROR_INVALID,
         "<memory>:1:"},
        {"load text with a zero byte",
         [&](tessera_engine* e) { return tessera_load(e, nul.data(), nul.size()); }, TESSERA_ERROR_INVALID,
         "<memory>:1:"},
        {"load a file without a name", [](tessera_engine* e) { return tessera_load_file(e, nullptr); },
         TESSERA_ERROR_ARGUMENT, "no file name"},
        {"load a missing file",
         [&](tessera_engine* e) { return tessera_load_file(e, (folder + "/none").c_str()); },
         TESSERA_ERROR_READ, folder + "/none: cannot open"},
        {"load a folder", [&](tessera_engine* e) { return tessera_load_file(e, folder.c_str()); },
         TESSERA_ERROR_READ, folder + ": cannot read"},
        {"load a broken song file", [&](tessera_engine* e) { return tessera_load_file(e, badText.c_str()); },
         TESSERA_ERROR_INVALID, badText + ":2:"},
        {"seek to a negative frame", [](tessera_engine* e) { return tessera_seek_frames(e, -1); },
         TESSERA_ERROR_ARGUMENT, "negative"},
        {"an output rate below 8000", [](tessera_engine* e) { return tessera_set_sample_rate(e, 7999); },
         TESSERA_ERROR_ARGUMENT, "8000..192000"},
        {"an output rate above 192000", [](tessera_engine* e) { return tessera_set_sample_rate(e, 192001); },
         TESSERA_ERROR_ARGUMENT, "8000..192000"},
    };

    // The frames of song A, rendered whole before the engine under test starts.
    const std::size_t step = 1000;
    auto reference = makeEngine();
    ASSERT_EQ(tessera_load_file(reference.get(), kSongA.c_str()), TESSERA_OK);
    const auto expected = render(reference.get(), step * (cases.size() + 1));
    auto slice = [&](std::size_t k) {
        return std::vector<std::int16_t>(expected.begin() + 2 * step * k,
                                         expected.begin() + 2 * step * (k + 1));
    };

    auto engine = makeEngine();
    ASSERT_EQ(tessera_load_file(engine.get(), kSongA.c_str()), TESSERA_OK);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        EXPECT_EQ(render(engine.get(), step), slice(k)) << "before: " << c.what;
        EXPECT_EQ(c.call(engine.get()), c.result) << c.what;
        EXPECT_THAT(tessera_last_error(engine.get()), HasSubstr(c.message)) << c.what;
        EXPECT_EQ(std::strchr(tessera_last_error(engine.get()), '\n'), nullptr) << c.what;
    }
    EXPECT_EQ(render(engine.get(), step), slice(cases.size())) << "after the last case";
    std::remove(badText.c_str());
    ::rmdir(folder.c_str());

    // Without an engine there is nothing to keep a message in.
    EXPECT_EQ(tessera_load(nullptr, image.data(), image.size()), TESSERA_ERROR_ARGUMENT);
    EXPECT_EQ(tessera_load_file(nullptr, kSongA.c_str()), TESSERA_ERROR_ARGUMENT);
    EXPECT_EQ(tessera_load_builtin(nullptr), TESSERA_ERROR_ARGUMENT);
    EXPECT_STRNE(tessera_last_error(nullptr), "");
    EXPECT_EQ(tessera_length_frames(nullptr), -1);
    EXPECT_EQ(tessera_length_frames_if_known(nullptr), -1);
    EXPECT_EQ(tessera_seek_frames(nullptr, 0), TESSERA_ERROR_ARGUMENT);
    EXPECT_EQ(tessera_set_sample_rate(nullptr, 44100), TESSERA_ERROR_ARGUMENT);
    EXPECT_EQ(tessera_position_frames(nullptr), -1);
    EXPECT_EQ(tessera_sample_rate(nullptr), -1);
    EXPECT_EQ(tessera_at_end(nullptr), 0);
    EXPECT_STREQ(tessera_load_warnings(nullptr), "");
}

// Calls without a result ignore bad arguments: the engine's frames stay those of the song.
TEST(CApi, BadArgumentsDoNothing) {
    const int gain = patch::Gain;
    struct Case {
        const char* what;
        std::function<void(tessera_engine*)> call;
    };
    const Case cases[] = {
        {"render 16-bit into no buffer", [](tessera_engine* e) { tessera_render_s16(e, nullptr, 100); }},
        {"render floats into no buffer", [](tessera_engine* e) { tessera_render_f32(e, nullptr, 100); }},
        {"render unit floats into no buffer",
         [](tessera_engine* e) { tessera_render_f32_unit(e, nullptr, 100); }},
        {"note on, channel -1", [](tessera_engine* e) { tessera_note_on(e, -1, 40, 100); }},
        {"note on, channel 24", [](tessera_engine* e) { tessera_note_on(e, 24, 40, 100); }},
        {"note on, note -1", [](tessera_engine* e) { tessera_note_on(e, 1, -1, 100); }},
        {"note on, note 256", [](tessera_engine* e) { tessera_note_on(e, 1, 256, 100); }},
        {"note on, velocity -1", [](tessera_engine* e) { tessera_note_on(e, 1, 40, -1); }},
        {"note on, velocity 256", [](tessera_engine* e) { tessera_note_on(e, 1, 40, 256); }},
        {"note off, channel 24", [](tessera_engine* e) { tessera_note_off(e, 24, 40); }},
        {"note off, note 256", [](tessera_engine* e) { tessera_note_off(e, 1, 256); }},
        {"parameter, channel -1", [=](tessera_engine* e) { tessera_set_param(e, -1, gain, 0); }},
        {"parameter, index 62", [](tessera_engine* e) { tessera_set_param(e, 1, 62, 0); }},
        {"parameter, index -1", [](tessera_engine* e) { tessera_set_param(e, 1, -1, 0); }},
        {"parameter, value 256", [=](tessera_engine* e) { tessera_set_param(e, 1, gain, 256); }},
        {"parameter, value -1", [=](tessera_engine* e) { tessera_set_param(e, 1, gain, -1); }},
        {"pitch bend, channel 24", [](tessera_engine* e) { tessera_set_pitch_bend(e, 24, 1.0); }},
        {"pitch bend, 257 semitones", [](tessera_engine* e) { tessera_set_pitch_bend(e, 1, 257.0); }},
        {"pitch bend, not a number", [](tessera_engine* e) { tessera_set_pitch_bend(e, 1, std::nan("")); }},
    };
    const std::size_t step = 500;
    auto reference = makeEngine();
    ASSERT_EQ(tessera_load_file(reference.get(), kSongA.c_str()), TESSERA_OK);
    const auto expected = render(reference.get(), step * std::size(cases));
    auto engine = makeEngine();
    ASSERT_EQ(tessera_load_file(engine.get(), kSongA.c_str()), TESSERA_OK);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        cases[k].call(engine.get());
        cases[k].call(nullptr);
        const auto got = render(engine.get(), step);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + 2 * step * k)) << cases[k].what;
    }
    tessera_note_on(nullptr, 1, 40, 100);
    tessera_note_off(nullptr, 1, 40);
    tessera_set_param(nullptr, 1, gain, 0);
    tessera_set_pitch_bend(nullptr, 1, 1.0);
    tessera_render_s16(nullptr, nullptr, 10);
    tessera_render_f32(nullptr, nullptr, 10);
    tessera_render_f32_unit(nullptr, nullptr, 10);
    tessera_rewind(nullptr);
    tessera_destroy(nullptr);
}

TEST(CApi, AnEngineWithoutASongIsSilentAndIgnoresLiveControl) {
    auto engine = makeEngine();
    tessera_note_on(engine.get(), 1, 45, 128);
    tessera_set_param(engine.get(), 1, patch::Gain, 100);
    const auto values = render(engine.get(), 2000);
    EXPECT_TRUE(allZero(values, 0, values.size()));
    EXPECT_EQ(tessera_length_frames(engine.get()), 0);
    EXPECT_STREQ(tessera_last_error(engine.get()), "");

    // Text without a song loads as the empty song: silence, ending 2 s in as the tools end it.
    ASSERT_EQ(tessera_load(engine.get(), "// nothing\n", 11), TESSERA_OK);
    const auto empty = render(engine.get(), 2000);
    EXPECT_TRUE(allZero(empty, 0, empty.size()));
    EXPECT_EQ(tessera_length_frames(engine.get()), 2 * kSampleRate);
}

// Rewinding, loading again and measuring the length all leave an engine that plays exactly as
// a fresh one would: nothing of what it played before remains (voices, echoes, the reverb's
// tail, random draws).
TEST(CApi, RewindAndReloadStartAfresh) {
    const int frames = 2 * kSampleRate;
    auto fresh = makeEngine();
    ASSERT_EQ(tessera_load_file(fresh.get(), kSongA.c_str()), TESSERA_OK);
    const auto start = render(fresh.get(), frames);

    auto engine = makeEngine();
    ASSERT_EQ(tessera_load(engine.get(), kLiveSong, std::strlen(kLiveSong)), TESSERA_OK);
    tessera_note_on(engine.get(), 1, 45, 128);
    render(engine.get(), 1000);
    ASSERT_EQ(tessera_load_file(engine.get(), kSongA.c_str()), TESSERA_OK);
    EXPECT_EQ(render(engine.get(), frames), start) << "load after play";

    tessera_note_on(engine.get(), 0, 30, 200);
    render(engine.get(), 777);
    tessera_rewind(engine.get());
    EXPECT_EQ(render(engine.get(), frames), start) << "rewind";

    tessera_rewind(engine.get());
    const auto half = render(engine.get(), frames / 2);
    const std::int64_t length = tessera_length_frames(engine.get());
    EXPECT_GT(length, frames);
    const auto rest = render(engine.get(), frames / 2);
    EXPECT_TRUE(std::equal(half.begin(), half.end(), start.begin()) &&
                std::equal(rest.begin(), rest.end(), start.begin() + half.size()))
        << "the length measurement moved the engine";
    EXPECT_EQ(tessera_length_frames(engine.get()), length);
}

// A Standard MIDI File loads from memory and from a file as the song text it imports to; a
// format the importer refuses is invalid.
TEST(CApi, AMidiFileLoadsAsItsImportedSongText) {
    auto midiFile = [](std::uint8_t format) {
        // One track of 15 bytes at 96 ticks per quarter: a piano program, middle C for a
        // quarter, the end.
        return std::vector<std::uint8_t>{'M',  'T',  'h',  'd',  0,    0,    0,    6,    0,    format,
                                         0,    1,    0,    96,   'M',  'T',  'r',  'k',  0,    0,
                                         0,    15,   0x00, 0xC0, 0x00, 0x00, 0x90, 0x3C, 0x64, 0x60,
                                         0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};
    };
    const auto midi = midiFile(0);
    MidiImport imported;
    std::string error;
    ASSERT_TRUE(importMidi(midi.data(), midi.size(), "tune.mid", imported, error)) << error;

    const std::size_t frames = kSampleRate;
    auto fromText = makeEngine();
    ASSERT_EQ(tessera_load(fromText.get(), imported.text.data(), imported.text.size()), TESSERA_OK)
        << tessera_last_error(fromText.get());
    const auto expected = render(fromText.get(), frames);
    ASSERT_FALSE(allZero(expected, 0, expected.size())) << "the imported note is silent";

    auto engine = makeEngine();
    ASSERT_EQ(tessera_load(engine.get(), midi.data(), midi.size()), TESSERA_OK)
        << tessera_last_error(engine.get());
    EXPECT_EQ(render(engine.get(), frames), expected) << "from memory";

    const std::string path = scratch("tune.mid");
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(midi.data(), 1, midi.size(), f);
        std::fclose(f);
    }
    ASSERT_EQ(tessera_load_file(engine.get(), path.c_str()), TESSERA_OK) << tessera_last_error(engine.get());
    EXPECT_EQ(render(engine.get(), frames), expected) << "from a file";
    std::remove(path.c_str());

    EXPECT_STREQ(tessera_load_warnings(engine.get()), "") << "nothing left out";

    // What an import leaves out is told until the next load.
    auto modulated = midi;
    const std::uint8_t modulation[] = {0x00, 0xB0, 0x01, 0x40};
    modulated.insert(modulated.begin() + 25, std::begin(modulation), std::end(modulation));
    modulated[21] = std::uint8_t(modulated[21] + sizeof modulation);
    ASSERT_EQ(tessera_load(engine.get(), modulated.data(), modulated.size()), TESSERA_OK)
        << tessera_last_error(engine.get());
    EXPECT_THAT(tessera_load_warnings(engine.get()), HasSubstr("\n"));
    ASSERT_EQ(tessera_load_file(engine.get(), kSongA.c_str()), TESSERA_OK);
    EXPECT_STREQ(tessera_load_warnings(engine.get()), "");

    const auto format3 = midiFile(3);  // no such format
    EXPECT_EQ(tessera_load(engine.get(), format3.data(), format3.size()), TESSERA_ERROR_INVALID);
    EXPECT_THAT(tessera_last_error(engine.get()), HasSubstr("<memory>"));
}

// Helper threads change nothing: an engine that renders on several (set before or after the
// load, changed on the way, kept through a rewind) gives the frames of one that does not.
TEST(CApi, ThreadCountsGiveTheSameFrames) {
    const std::size_t frames = 2 * kSampleRate, step = frames / 4;
    auto single = makeEngine();
    ASSERT_EQ(tessera_load_file(single.get(), kSongA.c_str()), TESSERA_OK);
    const auto expected = render(single.get(), frames);

    auto engine = makeEngine();
    EXPECT_EQ(tessera_set_threads(engine.get(), 3), TESSERA_OK);
    ASSERT_EQ(tessera_load_file(engine.get(), kSongA.c_str()), TESSERA_OK);
    const int counts[] = {3, 2, 0, 1};
    for (int round = 0; round < 2; ++round) {
        for (std::size_t k = 0; k < 4; ++k) {
            ASSERT_EQ(tessera_set_threads(engine.get(), counts[k]), TESSERA_OK);
            const auto got = render(engine.get(), step);
            ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + 2 * step * k))
                << "round " << round << ", " << counts[k] << " threads";
        }
        tessera_set_threads(engine.get(), 4);
        tessera_rewind(engine.get());
    }
    EXPECT_EQ(tessera_set_threads(engine.get(), -1), TESSERA_ERROR_ARGUMENT);
    EXPECT_THAT(tessera_last_error(engine.get()), HasSubstr("tessera_set_threads"));
    EXPECT_EQ(tessera_set_threads(nullptr, 2), TESSERA_ERROR_ARGUMENT);
}

// A live note starts at the next block boundary, however far into a block the request
// stands; a parameter change takes effect there too.
TEST(CApi, LiveControlTakesEffectAtTheNextBlock) {
    auto engine = makeEngine();
    ASSERT_EQ(tessera_load(engine.get(), kLiveSong, std::strlen(kLiveSong)), TESSERA_OK);
    const auto before = render(engine.get(), 70);  // one block and 6 frames of the next
    tessera_note_on(engine.get(), 1, 45, 128);
    const auto after = render(engine.get(), 64 + 200);
    EXPECT_TRUE(allZero(before, 0, before.size()));
    EXPECT_TRUE(allZero(after, 0, 2 * 58)) << "sound before the block boundary";
    EXPECT_FALSE(allZero(after, 2 * 58, after.size())) << "no sound from the live note";

    // A parameter change or a bend mid-block: the rest of the block under way plays as before,
    // the next block is the first to change.
    const int gain = patch::Gain;
    auto play = [&](const std::function<void()>& change) {
        tessera_rewind(engine.get());
        tessera_note_on(engine.get(), 1, 45, 128);
        auto values = render(engine.get(), 1000);  // 15 blocks and 40 frames
        if (change) change();
        const auto rest = render(engine.get(), 24 + 1000);
        values.insert(values.end(), rest.begin(), rest.end());
        return values;
    };
    const auto unchanged = play(nullptr);
    EXPECT_FALSE(allZero(unchanged, 2 * 1000, 2 * 1024)) << "the note should sound by then";
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"parameter", [&] { tessera_set_param(engine.get(), 1, gain, 20); }},
        {"pitch bend", [&] { tessera_set_pitch_bend(engine.get(), 1, 1.0); }},
    };
    for (const auto& [what, change] : changes) {
        const auto changed = play(change);
        EXPECT_TRUE(std::equal(changed.begin(), changed.begin() + 2 * 1024, unchanged.begin())) << what;
        EXPECT_FALSE(std::equal(changed.begin() + 2 * 1024, changed.end(), unchanged.begin() + 2 * 1024))
            << what;
    }
}

// Engines share nothing: two engines with different songs, rendered by turns in one thread
// and at the same time in two threads (one of them measuring its song's length on the way),
// each give exactly the frames it gives alone.
TEST(CApi, EnginesShareNothing) {
    const std::string songs[2] = {kSongA, std::string(TESSERA_TEST_DATA) + "/song-b.img"};
    const std::size_t frames = 2 * kSampleRate, step = 1000;
    std::vector<std::int16_t> alone[2];
    for (int k = 0; k < 2; ++k) {
        auto engine = makeEngine();
        ASSERT_EQ(tessera_load_file(engine.get(), songs[k].c_str()), TESSERA_OK);
        alone[k] = render(engine.get(), frames);
    }

    Engine engines[2] = {makeEngine(), makeEngine()};
    for (int k = 0; k < 2; ++k) ASSERT_EQ(tessera_load_file(engines[k].get(), songs[k].c_str()), TESSERA_OK);
    std::vector<std::int16_t> byTurns[2];
    for (std::size_t done = 0; done < frames; done += step)
        for (int k = 0; k < 2; ++k) {
            const auto part = render(engines[k].get(), step);
            byTurns[k].insert(byTurns[k].end(), part.begin(), part.end());
        }
    for (int k = 0; k < 2; ++k) EXPECT_EQ(byTurns[k], alone[k]) << "by turns, song " << k;

    std::vector<std::int16_t> threaded[2];
    std::thread threads[2];
    for (int k = 0; k < 2; ++k)
        threads[k] = std::thread([&, k] {
            tessera_rewind(engines[k].get());
            if (k == 1) tessera_length_frames(engines[k].get());
            for (std::size_t done = 0; done < frames; done += step) {
                const auto part = render(engines[k].get(), step);
                threaded[k].insert(threaded[k].end(), part.begin(), part.end());
            }
        });
    for (auto& thread : threads) thread.join();
    for (int k = 0; k < 2; ++k) EXPECT_EQ(threaded[k], alone[k]) << "in two threads, song " << k;
}

}  // namespace
