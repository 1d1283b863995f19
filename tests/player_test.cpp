// The player's parts without a device: start positions through a song's tempo map, the
// status line's texts, and the stream the player hands out (start, end of a song file, loop,
// pause, seek, volume, mutes and overloads, and a reload swapped in at a block boundary) against plain
// renders of the same songs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/player_options.h"
#include "app/song_stream.h"
#include "app/status_line.h"
#include "engine/engine.h"
#include "engine/song_end.h"
#include "engine/synth.h"
#include "song/song_text.h"
#include "support/test_support.h"

using namespace tessera;
using testing_support::loadedEngine;
using testing_support::readFile;
using testing_support::renderFrames;

namespace {

// Bars of three beats, 120 bpm for bars 1 and 2, then 60 bpm: beats of 375 ticks, then 750.
constexpr const char* kTempoMap =
    "tempo 120\ntempo 60 from 3\nmeter 3/4\n"
    "track 1\n  at 1 C4 1/4\n  at 4 C4 1/4\nend\n";

SongTextFacts beatsOf(const char* text) {
    std::vector<std::uint8_t> image;
    SongTextFacts beats;
    std::string error;
    EXPECT_TRUE(compileSongText(text, "map.song", image, error, &beats)) << error;
    return beats;
}

std::vector<std::uint8_t> duet(const std::string& from = "", const std::string& to = "") {
    const std::vector<std::uint8_t> bytes = readFile(std::string(TESSERA_TEST_DATA) + "/player/duet.song");
    std::string text(bytes.begin(), bytes.end());
    if (!from.empty()) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos);
        text.replace(at, from.size(), to);
    }
    std::vector<std::uint8_t> image;
    std::string error;
    EXPECT_TRUE(compileSongText(text, "duet.song", image, error)) << error;
    return image;
}

// The song as a plain render from frame 0 to its end (2 s into the final silence).
std::vector<std::int16_t> wholeSong(const std::vector<std::uint8_t>& image) {
    auto engine = loadedEngine(image);
    std::vector<std::int16_t> frames = renderFrames(*engine, 12 * kSampleRate);
    SongEnd end(engine->sequencer);
    frames.resize(std::size_t(2 * end.take(frames.data(), std::int64_t(frames.size() / 2))));
    return frames;
}

// Pulls frames from the player as the streaming thread does, in requests of `chunk` frames,
// with the main thread's poll between them; `pace` sleeps after each request.
std::vector<std::int16_t> pull(SongStream& player, long frames, int chunk,
                               std::chrono::microseconds pace = std::chrono::microseconds(0)) {
    std::vector<std::int16_t> out(std::size_t(2 * frames));
    for (long done = 0; done < frames; done += chunk) {
        const int n = int(std::min<long>(chunk, frames - done));
        player.fillFrames(out.data() + 2 * done, 2 * n);
        player.poll();
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
    }
    return out;
}

std::vector<std::int16_t> slice(const std::vector<std::int16_t>& v, long from, long to) {
    return {v.begin() + 2 * from, v.begin() + 2 * to};
}

bool allZero(const std::vector<std::int16_t>& v, long from, long to) {
    return std::all_of(v.begin() + 2 * from, v.begin() + 2 * to, [](std::int16_t x) { return x == 0; });
}

}  // namespace

TEST(PlayerStart, PositionsGoThroughTheTempoMap) {
    const SongTextFacts beats = beatsOf(kTempoMap);
    ASSERT_EQ(beats.beatsPerBar, 3);
    struct Case {
        const char* text;
        long frame;  // -1: refused by startFrame
    };
    const Case cases[] = {
        {"0", 0},
        {"1.5", 72000},
        {"1.5s", 72000},
        {"0.00001", 0},  // nearest frame
        {"b1", 0},
        {"b2", 1125 * 64},
        {"2:2", 1500 * 64},
        {"b3:1", 2250 * 64},
        {"3:2", 3000 * 64},  // a beat at 60 bpm lasts 750 ticks
        {"5:1", (2250 + 2 * 2250) * 64},
        {"b6", -1},   // beyond the bar after the last event
        {"2:4", -1},  // three beats to the bar
    };
    for (const Case& c : cases) {
        StartPosition position;
        ASSERT_TRUE(parseStartPosition(c.text, position)) << c.text;
        std::string error;
        const auto frame = startFrame(position, beats, error);
        if (c.frame < 0) {
            EXPECT_FALSE(frame) << c.text;
            EXPECT_FALSE(error.empty()) << c.text;
        } else {
            ASSERT_TRUE(frame) << c.text << ": " << error;
            EXPECT_EQ(*frame, c.frame) << c.text;
        }
    }
    for (const char* bad :
         {"", "s", "-1", "1e3", "b", "b0", "0:1", "2:", "2:0", "b2:x", "1:2:3", "12x", "inf"}) {
        StartPosition position;
        EXPECT_FALSE(parseStartPosition(bad, position)) << bad;
    }
    StartPosition bar;
    ASSERT_TRUE(parseStartPosition("b2", bar));
    std::string error;
    EXPECT_FALSE(startFrame(bar, SongTextFacts{}, error)) << "an image has no bars";
}

TEST(PlayerStatus, TextsOfPositionBarAndLevel) {
    const SongTextFacts beats = beatsOf(kTempoMap);
    struct BarCase {
        long frame;
        const char* text;
    };
    for (const BarCase& c : std::initializer_list<BarCase>{
             {0, "1:1"},
             {375 * 64 - 1, "1:1"},
             {375 * 64, "1:2"},
             {2250 * 64 - 1, "2:3"},
             {3000 * 64, "3:2"},
             {100000 * 64, "46:2"},  // past the map the last beat length goes on
         })
        EXPECT_EQ(barText(c.frame, beats), c.text) << c.frame;

    struct MeterCase {
        int peak;
        const char* text;
    };
    for (const MeterCase& c : std::initializer_list<MeterCase>{
             {0, "............"},
             {1, "............"},      // -90 dB
             {131, "#..........."},    // just above -48 dB
             {130, "............"},    // just below
             {16384, "###########."},  // -6 dB
             {32767, "############"},
         })
        EXPECT_EQ(meterText(c.peak, 12), c.text) << c.peak;

    for (const auto& [frames, text] :
         std::initializer_list<std::pair<long, const char*>>{{0, "0:00.0"},
                                                             {4799, "0:00.0"},
                                                             {4800, "0:00.1"},
                                                             {48000 * 75 + 24000, "1:15.5"},
                                                             {48000L * 3725, "1:02:05.0"}})
        EXPECT_EQ(clockText(frames), text);

    PlayerStatus status;
    status.position = 3000 * 64;
    status.length = 48000 * 8;
    status.beats = &beats;
    status.peakLeft = 32767;
    EXPECT_EQ(statusLine(status), "0:04.0 / 0:08.0  bar 3:2  L ############  R ............");
}

// A song file from a start frame: exactly the plain render from there, up to 2 s into the
// final silence, then silence and the end.
TEST(SongStream, StartsWhereAskedAndEndsWithTheSong) {
    const auto image = duet();
    const auto song = wholeSong(image);
    const long end = long(song.size() / 2);
    struct Case {
        long start;
        int chunk;
    };
    for (const Case& c : {Case{0, 960}, Case{96000, 1000}, Case{100001, 37}}) {
        StreamSettings settings;
        settings.startFrame = c.start;
        settings.stopAtEnd = true;
        SongStream player(settings, image);
        EXPECT_EQ(player.position(), c.start);
        const auto stream = pull(player, end - c.start + 5000, c.chunk);
        EXPECT_TRUE(player.finished());
        EXPECT_EQ(slice(stream, 0, end - c.start), slice(song, c.start, end)) << c.start;
        EXPECT_TRUE(allZero(stream, end - c.start, end - c.start + 5000));
    }
}

// The song through the engine's front door, with its volume and mutes, from frame 0.
std::vector<std::int16_t> engineRender(const std::vector<std::uint8_t>& image, long frames,
                                       double gainDb = 0.0, std::uint32_t muted = 0) {
    Engine engine;
    engine.loadImage(image);
    engine.setGain(gainDb);
    for (int c = 0; c < kChannels; ++c) engine.setChannelMuted(c, (muted >> c & 1u) != 0);
    std::vector<std::int16_t> out(std::size_t(2 * frames));
    engine.renderS16(out.data(), std::size_t(frames));
    return out;
}

SongTextFacts duetBeats() {
    const std::vector<std::uint8_t> bytes = readFile(std::string(TESSERA_TEST_DATA) + "/player/duet.song");
    return beatsOf(std::string(bytes.begin(), bytes.end()).c_str());
}

// --loop: at the loop point the stream goes on with the song's frame 0 at once, as exactly
// as the first time, whatever the start frame: at the bar end after the last event for a
// song text, at the end of the final sound (the measured end less its 2 s of silence) for an
// image without bars.
TEST(SongStream, LoopsBackToTheStartWithoutTheTail) {
    const auto image = duet();
    const auto song = wholeSong(image);
    const long end = long(song.size() / 2);
    const long lastBar = loopFrameOf(duetBeats(), long(Engine::lastEventFrameOf(image)));
    ASSERT_EQ(lastBar, 4 * 96000) << "four bars of 2 s";
    struct Case {
        long start;
        long loopFrame;  // StreamSettings::loopFrame
        long loopAt;     // where the stream goes back to frame 0
    };
    for (const Case& c : {Case{288000, lastBar, lastBar}, Case{0, -1, end - Engine::kEndSilenceFrames},
                          Case{100001, lastBar, lastBar}}) {
        StreamSettings settings;
        settings.startFrame = c.start;
        settings.stopAtEnd = true;
        settings.loop = true;
        settings.loopFrame = c.loopFrame;
        SongStream player(settings, image);
        const long first = c.loopAt - c.start, pass = c.loopAt;
        // About three times real time, so that the next loop is ready when it is due.
        const auto stream = pull(player, first + 2 * pass + 4800, 960, std::chrono::microseconds(4000));
        EXPECT_FALSE(player.finished());
        EXPECT_EQ(slice(stream, 0, first), slice(song, c.start, c.loopAt)) << c.start;
        EXPECT_EQ(slice(stream, first, first + pass), slice(song, 0, pass)) << c.start << ": second pass";
        EXPECT_EQ(slice(stream, first + pass, first + 2 * pass), slice(song, 0, pass))
            << c.start << ": third pass";
    }
}

// Paused, the stream hands out silence and stands; resumed, it goes on with the next frame.
TEST(SongStream, PauseStandsAndResumesAtTheNextFrame) {
    const auto image = duet();
    const auto song = engineRender(image, 3 * 48000);
    StreamSettings settings;
    settings.stopAtEnd = true;
    SongStream player(settings, image);
    std::vector<std::int16_t> heard = pull(player, 30001, 333);
    player.setPaused(true);
    const auto paused = pull(player, 20000, 960);
    EXPECT_TRUE(allZero(paused, 0, 20000));
    EXPECT_EQ(player.position(), 30001);
    player.setPaused(false);
    const auto after = pull(player, 40000, 777);
    heard.insert(heard.end(), after.begin(), after.end());
    EXPECT_EQ(heard, slice(song, 0, 70001));
}

// A seek lands on the frame asked for: after the switch the stream is the song from there;
// seekBy counts from a seek still on its way; a seek is kept within the song.
TEST(SongStream, SeeksLandOnTheRequestedFrame) {
    const auto image = duet();
    const auto song = wholeSong(image);
    const long last = long(Engine::lastEventFrameOf(image));
    struct Case {
        long at;                  // frames pulled before the seek
        std::vector<long> seeks;  // seekBy steps, given at once
        long target;
        bool paused;
    };
    for (const Case& c : {Case{48000, {150000 - 48000}, 150000, false},
                          Case{200000, {-5 * 48000, 48000}, 48000, false}, Case{24000, {-48000}, 0, false},
                          Case{10000, {5 * 48000}, 250000, true}, Case{0, {100 * 48000}, last, false}}) {
        StreamSettings settings;
        settings.stopAtEnd = true;
        settings.startFrame = c.at;
        SongStream player(settings, image);
        if (c.paused) player.setPaused(true);
        long expected = c.at;
        for (const long step : c.seeks) {
            player.seekBy(step);
            expected = std::clamp(expected + step, 0L, last);
        }
        ASSERT_EQ(expected, c.target);
        // Pulled about in real time until the seek has landed, then 0.2 s more.
        std::vector<std::int16_t> heard;
        for (int i = 0; i < 3000 && player.seeking(); ++i) {
            const auto part = pull(player, 960, 960, std::chrono::milliseconds(5));
            heard.insert(heard.end(), part.begin(), part.end());
        }
        ASSERT_FALSE(player.seeking()) << c.target;
        if (c.paused) {
            EXPECT_TRUE(allZero(heard, 0, long(heard.size() / 2)));
            EXPECT_EQ(player.position(), c.target);
            player.setPaused(false);
            heard.clear();
        }
        const auto rest = pull(player, 9600, 960);
        heard.insert(heard.end(), rest.begin(), rest.end());
        // The song from the old place up to the switch, then the song from the target on.
        const long total = long(heard.size() / 2);
        long same = 0;
        if (!c.paused)
            while (same < total && heard[2 * same] == song[2 * (c.at + same)] &&
                   heard[2 * same + 1] == song[2 * (c.at + same) + 1])
                ++same;
        ASSERT_GE(total - same, 9600) << c.target;
        EXPECT_EQ(slice(heard, same, total), slice(song, c.target, c.target + total - same)) << c.target;
    }
}

// Volume and mutes reach the playing engine at a block boundary: 0 dB gives the engine's
// bits, a step gives what the engine gives at that gain (1 dB apart in level), a muted
// channel what the engine gives with it muted.
TEST(SongStream, VolumeAndMutesReachThePlayingEngine) {
    const auto image = duet();
    const long frames = 96000;
    const auto plain = engineRender(image, frames);
    struct Case {
        double gainDb;
        std::uint32_t muted;
    };
    auto rms = [](const std::vector<std::int16_t>& v) {
        double sum = 0;
        for (const std::int16_t x : v) sum += double(x) * x;
        return std::sqrt(sum / double(v.size()));
    };
    for (const Case& c :
         {Case{0, 0}, Case{-1, 0}, Case{1, 0}, Case{-12, 0}, Case{0, 1u << 2}, Case{-1, 1u << 1}}) {
        const auto reference = engineRender(image, frames, c.gainDb, c.muted);
        StreamSettings settings;
        SongStream player(settings, image);
        // Changed after 10000 frames: the stream is plain up to the next block boundary.
        auto heard = pull(player, 10000, 1000);
        player.setGain(c.gainDb);
        player.setMutedChannels(c.muted);
        const auto after = pull(player, frames - 10000, 960);
        heard.insert(heard.end(), after.begin(), after.end());
        const long boundary = (10000 + kBlockSize - 1) / kBlockSize * kBlockSize;
        const std::string name = std::to_string(c.gainDb) + " dB, mutes " + std::to_string(c.muted);
        EXPECT_EQ(slice(heard, 0, boundary), slice(plain, 0, boundary)) << name;
        EXPECT_EQ(slice(heard, boundary, frames), slice(reference, boundary, frames)) << name;
        if (c.muted == 0 && c.gainDb != 0) {
            EXPECT_NEAR(20 * std::log10(rms(slice(heard, 48000, frames)) / rms(slice(plain, 48000, frames))),
                        c.gainDb, 0.01)
                << name;
        }
    }
}

// A reload takes over at a block boundary at the same song position: the stream is the old
// version up to there and the new version (rendered from its start) from there on.
TEST(SongStream, ReloadTakesOverAtTheSamePosition) {
    const auto oldImage = duet();
    const auto newImage = duet("pan 40", "pan 100");
    const auto oldSong = wholeSong(oldImage), newSong = wholeSong(newImage);
    ASSERT_NE(oldSong, newSong);
    StreamSettings settings;
    settings.stopAtEnd = true;
    SongStream player(settings, oldImage);
    // About real time: 960 frames (20 ms) per request.
    const auto before = pull(player, 48000, 960, std::chrono::milliseconds(10));
    player.reload(newImage);
    const auto after = pull(player, 4 * 48000, 960, std::chrono::milliseconds(10));
    std::vector<std::int16_t> stream = before;
    stream.insert(stream.end(), after.begin(), after.end());
    const long frames = long(stream.size() / 2);

    long differs = 0;
    while (differs < frames && stream[2 * differs] == oldSong[2 * differs] &&
           stream[2 * differs + 1] == oldSong[2 * differs + 1])
        ++differs;
    ASSERT_LT(differs, frames) << "the new version never took over";
    const long swap = differs / kBlockSize * kBlockSize;
    EXPECT_GE(swap, 48000) << "it took over before the reload";
    EXPECT_EQ(slice(stream, swap, frames), slice(newSong, swap, frames)) << "swapped at " << swap;
}

// A mix too loud for 16 bits: the stream counts the values that left the range and names
// the loudest channel; with clip they saturate, as the engine's own clipped render does.
TEST(SongStream, OverloadsAreCountedAndClipSaturates) {
    const auto image = duet();
    const long frames = 96000;
    for (const bool clip : {false, true}) {
        Engine engine;
        engine.loadImage(image);
        engine.setGain(24);
        engine.setClip(clip);
        std::vector<std::int16_t> reference(2 * frames);
        engine.renderS16(reference.data(), std::size_t(frames));
        StreamSettings settings;
        settings.clip = clip;
        SongStream player(settings, image);
        EXPECT_EQ(player.overloads(), 0);
        EXPECT_EQ(player.overloadChannel(), -1);
        player.setGain(24);
        const auto heard = pull(player, frames, 960);
        EXPECT_EQ(heard, reference) << (clip ? "clipped" : "wrapped");
        EXPECT_EQ(player.overloads(), engine.overloads());
        EXPECT_GT(player.overloads(), 0);
        EXPECT_EQ(player.overloadChannel(), engine.overloadChannel());
        EXPECT_TRUE(player.overloadChannel() == 1 || player.overloadChannel() == 2)
            << player.overloadChannel();
    }
}

namespace {

// The song as an engine at that output rate renders it, from `from` (an output frame).
std::vector<std::int16_t> renderAt(const std::vector<std::uint8_t>& image, int rate, long from, long frames) {
    Engine engine;
    EXPECT_TRUE(engine.setSampleRate(rate));
    engine.loadImage(image);
    if (from > 0) engine.seek(from);
    std::vector<std::int16_t> out(std::size_t(2 * frames));
    engine.renderS16(out.data(), std::size_t(frames));
    return out;
}

}  // namespace

// At another output rate (an output that runs at its own), the stream is the engine's own
// render at that rate, its position counts song frames, and a reload takes over only where
// an output frame falls on an engine block boundary, as an engine at that rate from there.
TEST(SongStream, OtherRatesAreTheEnginesOwnRender) {
    const auto oldImage = duet();
    const auto newImage = duet("pan 40", "pan 100");
    for (const int rate : {44100, 22050, 96000}) {
        SCOPED_TRACE(rate);
        const long period = SongStream::swapPeriod(rate);
        // Whole engine blocks: the period's 48 kHz length is a multiple of 64 frames.
        EXPECT_EQ(std::int64_t(period) * Engine::kEngineRate % (std::int64_t(rate) * kBlockSize), 0);
        StreamSettings settings;
        settings.stopAtEnd = true;
        settings.rate = rate;
        SongStream player(settings, oldImage);
        const long second = rate;
        const auto before = pull(player, second, 441, std::chrono::milliseconds(4));
        EXPECT_EQ(before, renderAt(oldImage, rate, 0, second));
        EXPECT_EQ(player.position(), SongStream::songFrameOf(second, rate));
        EXPECT_EQ(SongStream::outputFrameOf(player.position(), rate), second);

        player.reload(newImage);
        const long more = 3 * rate;
        const auto after = pull(player, more, 441, std::chrono::milliseconds(4));
        const auto oldRest = renderAt(oldImage, rate, 0, second + more);
        long differs = 0;
        while (differs < more && after[2 * differs] == oldRest[2 * (second + differs)] &&
               after[2 * differs + 1] == oldRest[2 * (second + differs) + 1])
            ++differs;
        ASSERT_LT(differs, more) << "the new version never took over";
        // The first frame that differs lies in the swap's period (the new version may sound
        // the same for a while).
        const long swap = (second + differs) / period * period;
        EXPECT_GE(swap, second);
        const auto newRest = renderAt(newImage, rate, swap, second + more - swap);
        EXPECT_EQ(slice(after, swap - second, more), slice(newRest, 0, second + more - swap))
            << "at " << swap;
    }
}

// An output that comes back at another rate: the stream is silent and stands until an engine
// at the new rate takes over where the song stood, on a whole engine frame.
TEST(SongStream, ARateChangeGoesOnWhereTheSongStood) {
    const auto image = duet();
    StreamSettings settings;
    settings.stopAtEnd = true;
    SongStream player(settings, image);
    const auto before = pull(player, 24000, 960);
    EXPECT_EQ(before, renderAt(image, 48000, 0, 24000));
    player.setRate(44100);
    std::vector<std::int16_t> heard;
    for (int i = 0; i < 3000 && heard.size() < std::size_t(2 * 44100); ++i) {
        auto part = pull(player, 441, 441, std::chrono::milliseconds(2));
        heard.insert(heard.end(), part.begin(), part.end());
        if (allZero(heard, 0, long(heard.size() / 2))) heard.clear();  // silent until the swap
    }
    ASSERT_EQ(heard.size(), std::size_t(2 * 44100));
    // Song frame 24000 is output frame 22050 at 44100 Hz: a whole engine frame (150 * 147).
    EXPECT_EQ(heard, renderAt(image, 44100, 22050, 44100));
}
