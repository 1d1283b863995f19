// The player's parts without a device: start positions through a song's tempo map, the
// status line's texts, and the stream the player hands out (start, end of a song file, loop,
// and a reload swapped in at a block boundary) against plain renders of the same songs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/player_options.h"
#include "app/song_stream.h"
#include "app/status_line.h"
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

// --loop: after the end the song starts again at the start frame, as exactly as the first
// time; only silence (while the next loop is made ready) lies between.
TEST(SongStream, LoopsFromTheStartFrame) {
    const auto image = duet();
    const auto song = wholeSong(image);
    const long end = long(song.size() / 2), start = 288000;  // bar 4
    StreamSettings settings;
    settings.startFrame = start;
    settings.stopAtEnd = true;
    settings.loop = true;
    SongStream player(settings, image);
    const long pass = end - start;
    // Faster than real time, but slow enough for the next loop to be ready in a few passes.
    const auto stream = pull(player, 8 * pass, 960, std::chrono::milliseconds(2));
    EXPECT_FALSE(player.finished());
    EXPECT_EQ(slice(stream, 0, pass), slice(song, start, end));
    // The second pass begins after some silence: at the first offset where it matches.
    const auto first = slice(song, start, start + 9600);
    long at = pass;
    while (at < 7 * pass && slice(stream, at, at + 9600) != first) ++at;
    ASSERT_LT(at, 7 * pass) << "the song does not start again";
    EXPECT_TRUE(allZero(stream, pass, at));
    EXPECT_EQ(slice(stream, at, at + pass), slice(song, start, end));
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
