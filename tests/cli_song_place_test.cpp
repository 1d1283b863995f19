// The command-line values the player and the renderer share: start positions, channel lists,
// and options whose value may be left out.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/options.h"
#include "cli/song_place.h"
#include "song/song_text.h"

namespace {

using namespace tessera;

TEST(SongPlace, StartPositionsAndTheirFrames) {
    // Beats of a 3/4 song at 500 ticks a beat, two bars (bar 1 starts at tick 1).
    SongTextFacts facts;
    facts.beatsPerBar = 3;
    for (int beat = 0; beat < 6; ++beat) facts.beatTicks.push_back(1 + 500 * beat);
    struct Case {
        const char* text;
        bool parses;
        long long frame;    // -1: no frame (error holds the reason)
        const char* error;  // part of it
    };
    const Case cases[] = {
        {"0", true, 0, ""},
        {"45", true, 45 * 48000, ""},
        {"12.5s", true, 600000, ""},
        {"0.00001", true, 0, ""},  // rounded to the nearest frame
        {"0.00002", true, 1, ""},
        {"b1", true, 0, ""},
        {"b2", true, 1500 * 64, ""},
        {"2:3", true, 2500 * 64, ""},
        {"1:4", true, -1, "bar 1 has 3 beats"},
        {"b3", true, -1, "the song ends before bar 3"},
        {"", false, 0, ""},
        {"-1", false, 0, ""},
        {"1e3", false, 0, ""},
        {"b0", false, 0, ""},
        {"2:0", false, 0, ""},
        {"2:", false, 0, ""},
        {":2", false, 0, ""},
        {"1:65", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        cli::StartPosition position;
        ASSERT_EQ(cli::parseStartPosition(c.text, position), c.parses);
        if (!c.parses) continue;
        std::string error;
        const std::optional<std::int64_t> frame = cli::startFrame(position, facts, error);
        if (c.frame < 0) {
            EXPECT_FALSE(frame);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            ASSERT_TRUE(frame) << error;
            EXPECT_EQ(*frame, c.frame);
        }
    }
    // A bar without a song text's beats (an image, the built-in song as an image) says so.
    cli::StartPosition bar;
    ASSERT_TRUE(cli::parseStartPosition("b2", bar));
    std::string error;
    EXPECT_FALSE(cli::startFrame(bar, SongTextFacts{}, error));
    EXPECT_EQ(error, "a start by bar and beat needs a song text");
}

TEST(SongPlace, ChannelLists) {
    struct Case {
        const char* text;
        bool parses;
        std::vector<int> channels;
    };
    const Case cases[] = {
        {"0", true, {0}},    {"1,5,23", true, {1, 5, 23}},
        {"3,3", true, {3}},  {"24", false, {}},
        {"1,,2", false, {}}, {"1,", false, {}},
        {"", false, {}},     {"-1", false, {}},
        {"1, 2", false, {}}, {"a", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::bitset<kChannels> channels;
        channels.set(7);  // a list adds to what is there, and a bad one changes nothing
        ASSERT_EQ(cli::parseChannelList(c.text, channels), c.parses);
        std::bitset<kChannels> expected;
        expected.set(7);
        for (const int channel : c.channels) expected.set(std::size_t(channel));
        EXPECT_EQ(channels, expected);
    }
}

// An option whose value may be left out takes one only attached ("--level=-3"); the help and
// the synopsis show it in brackets.
TEST(OptionalValue, ReadAttachedOnlyAndShownInBrackets) {
    enum { kLevel = 256 };
    const cli::Option options[] = {
        {0, "level", "DB", "the level", kLevel, false, true},
        {'q', "quiet", nullptr, "say nothing"},
    };
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> read;  // "level=VALUE", "quiet", "operand=WORD", "unknown=WORD"
    };
    const Case cases[] = {
        {{"--level"}, {"level="}},
        {{"--level=-3"}, {"level=-3"}},
        {{"--lev=2", "x"}, {"level=2", "operand=x"}},
        {{"--level", "4"}, {"level=", "operand=4"}},
        {{"--level", "-q"}, {"level=", "quiet"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> storage{"program"};
        storage.insert(storage.end(), c.words.begin(), c.words.end());
        std::vector<char*> argv;
        for (std::string& word : storage) argv.push_back(word.data());
        cli::ArgumentReader reader(options, int(argv.size()), argv.data());
        std::vector<std::string> read;
        for (cli::Argument a = reader.next(); a.kind != cli::Argument::Kind::End; a = reader.next()) {
            switch (a.kind) {
            case cli::Argument::Kind::Option:
                read.push_back(a.key() == kLevel ? "level=" + a.value : "quiet");
                break;
            case cli::Argument::Kind::Operand: read.push_back("operand=" + a.value); break;
            default: read.push_back("unknown=" + a.word); break;
            }
        }
        EXPECT_EQ(read, c.read) << c.words[0];
    }
    EXPECT_EQ(cli::optionTerm(options[0], true), "    --level[=DB]");
    EXPECT_EQ(cli::synopsisWord(options[0]), "[--level[=DB]]");
}

}  // namespace
