// The player's keys and its status line as tables: terminal bytes to keys (escape sequences,
// a lone Esc), keys to transport actions (channel numbers after m and s), the status line at
// every terminal width, and the loop point from a song's bars.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/song_stream.h"
#include "app/status_line.h"
#include "app/transport_keys.h"
#include "song/song_text.h"

using namespace tessera;

namespace {

std::vector<KeyPress> decode(const std::string& bytes, bool idleAtEnd = true) {
    KeyDecoder decoder;
    std::vector<KeyPress> keys;
    for (const char byte : bytes) decoder.feed(static_cast<unsigned char>(byte), keys);
    if (idleAtEnd) decoder.idle(keys);
    return keys;
}

std::string names(const std::vector<KeyPress>& keys) {
    static const char* const kNames[] = {"space", "left", "right", "up", "down", "pgup",  "pgdn", "+",    "-",
                                         "m",     "s",    "l",     "q",  "esc",  "enter", "",     "other"};
    std::string text;
    for (const KeyPress& key : keys) {
        if (!text.empty()) text += " ";
        text += key.key == Key::Digit ? std::to_string(key.digit) : kNames[int(key.key)];
    }
    return text;
}

}  // namespace

TEST(PlayerKeys, TerminalBytesToKeys) {
    struct Case {
        std::string bytes;
        const char* keys;
    };
    const Case cases[] = {
        {" +-=mslqQ\n\r", "space + - + m s l q q enter enter"},
        {"\x1b[A\x1b[B\x1b[C\x1b[D", "up down right left"},
        {"\x1bOA\x1bOD", "up left"},  // application cursor mode
        {"\x1b[5~\x1b[6~", "pgup pgdn"},
        {"\x1b[1;5C", "other"},       // ctrl+right: a sequence we do not use, swallowed whole
        {"\x1b[3~x", "other other"},  // delete, then a plain key
        {"\x1b", "esc"},              // alone, then nothing: the Esc key
        {"\x1bq", "esc q"},           // Esc, then a key of its own
        {"\x1b\x1b[A", "esc up"},
        {"m12\n", "m 1 2 enter"},
        {"\x1b[", ""},  // cut short: dropped
    };
    for (const Case& c : cases) EXPECT_EQ(names(decode(c.bytes)), c.keys) << testing::PrintToString(c.bytes);

    // A sequence split across reads is one key; the Esc key waits for the pause.
    KeyDecoder decoder;
    std::vector<KeyPress> keys;
    decoder.feed(0x1b, keys);
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(decoder.pending());
    decoder.feed('[', keys);
    decoder.feed('C', keys);
    EXPECT_EQ(names(keys), "right");
    EXPECT_FALSE(decoder.pending());
}

TEST(PlayerKeys, KeysToTransportActions) {
    using Kind = TransportAction::Kind;
    struct Step {
        std::string bytes;  // decoded and pressed at time ms
        long ms;
        std::vector<TransportAction> actions;  // what the presses and a tick at ms give
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const long pause = TransportKeys::kEntryPauseMs;
    const std::vector<Case> cases = {
        {"transport",
         {{" ", 0, {{Kind::TogglePause}}},
          {"\x1b[D\x1b[C", 0, {{Kind::Seek, -5}, {Kind::Seek, 5}}},
          {"\x1b[B\x1b[A\x1b[6~\x1b[5~",
           0,
           {{Kind::Seek, -30}, {Kind::Seek, 30}, {Kind::Seek, -30}, {Kind::Seek, 30}}},
          {"+-", 0, {{Kind::Volume, 1}, {Kind::Volume, -1}}},
          {"l", 0, {{Kind::Loop}}}}},
        {"quit keys", {{"q", 0, {{Kind::Quit}}}, {"\n", 0, {{Kind::Quit}}}, {"\x1b", 0, {{Kind::Quit}}}}},
        {"two digits end the number", {{"m1", 0, {}}, {"2", 10, {{Kind::Mute, 12}}}}},
        {"a first digit above 2 ends it", {{"s7", 0, {{Kind::Solo, 7}}}}},
        {"enter ends it and does not quit", {{"m1\n", 0, {{Kind::Mute, 1}}}}},
        {"a pause ends it", {{"s2", 0, {}}, {"", pause - 1, {}}, {"", pause, {{Kind::Solo, 2}}}}},
        {"channel 0", {{"m0\n", 0, {{Kind::Mute, 0}}}}},
        {"past 23: nothing", {{"m24", 0, {}}, {"m29", 0, {}}}},
        {"esc abandons the number", {{"m1\x1b", 0, {}}, {"", 5 * pause, {}}, {"2", 5 * pause, {}}}},
        {"another key abandons it and acts", {{"m1 ", 0, {{Kind::TogglePause}}}, {"", 5 * pause, {}}}},
        {"m and enter: nothing", {{"m\n", 0, {}}}},
    };
    for (const Case& c : cases) {
        TransportKeys transport;
        for (const Step& step : c.steps) {
            std::vector<TransportAction> actions;
            for (const KeyPress& key : decode(step.bytes)) {
                const TransportAction action = transport.press(key, step.ms);
                if (action.kind != Kind::None) actions.push_back(action);
            }
            const TransportAction ticked = transport.tick(step.ms);
            if (ticked.kind != Kind::None) actions.push_back(ticked);
            EXPECT_EQ(actions, step.actions) << c.name << ", at " << testing::PrintToString(step.bytes);
        }
    }
    TransportKeys transport;
    transport.press({Key::Solo}, 0);
    transport.press({Key::Digit, 1}, 0);
    EXPECT_EQ(transport.prompt(), "solo channel: 1");
    transport.press({Key::Enter}, 0);
    EXPECT_EQ(transport.prompt(), "");
}

TEST(PlayerStatus, FitsTheTerminalWidth) {
    std::vector<std::uint8_t> image;
    SongTextFacts beats;
    std::string error;
    ASSERT_TRUE(compileSongText("tempo 120\nmeter 4/4\ntrack 1\n  at 1 C4 1/4\nend\n", "s.song", image, error,
                                &beats))
        << error;
    PlayerStatus plain;
    plain.position = 48000 * 4;
    plain.length = 48000 * 8;
    plain.beats = &beats;
    plain.peakLeft = 32767;
    PlayerStatus busy = plain;
    busy.paused = true;
    busy.looping = true;
    busy.gainDb = -3;
    busy.muted = 0b1011101;
    busy.overloads = 1234;
    busy.prompt = "mute channel: 1";
    PlayerStatus louder = plain;
    louder.gainDb = 2;
    struct Case {
        const PlayerStatus* status;
        int columns;
        const char* line;
    };
    const Case cases[] = {
        {&plain, 0, "0:04.0 / 0:08.0  bar 3:1  L ############  R ............"},
        {&plain, 80, "0:04.0 / 0:08.0  bar 3:1  L ############  R ............"},
        {&plain, 57, "0:04.0 / 0:08.0  bar 3:1  L ############  R ............"},
        {&plain, 56, "0:04.0 / 0:08.0  bar 3:1  L ###########  R ..........."},
        {&plain, 40, "0:04.0 / 0:08.0  bar 3:1  L ###  R ..."},
        {&plain, 30, "0:04.0 / 0:08.0  bar 3:1"},
        {&plain, 20, "0:04.0 / 0:08.0"},
        {&plain, 8, "0:04.0 "},
        {&louder, 0, "0:04.0 / 0:08.0  bar 3:1  L ############  R ............  vol +2 dB"},
        {&busy, 0,
         "0:04.0 / 0:08.0  bar 3:1  L ############  R ............  paused  loop  vol -3 dB  mute 0,2-4,6  "
         "overload 1234  mute channel: 1"},
        {&busy, 110,
         "0:04.0 / 0:08.0  bar 3:1  L ###  R ...  paused  loop  vol -3 dB  mute 0,2-4,6  overload 1234  "
         "mute channel: 1"},
        {&busy, 60, "0:04.0 / 0:08.0  paused  loop  vol -3 dB  mute 0,2-4,6  ove"},
    };
    for (const Case& c : cases) {
        const std::string line = statusLine(*c.status, c.columns);
        EXPECT_EQ(line, c.line) << c.columns;
        if (c.columns > 0) {
            EXPECT_LT(line.size(), std::size_t(c.columns)) << "wraps at " << c.columns;
        }
    }
    for (const auto& [mask, text] :
         std::initializer_list<std::pair<std::uint32_t, const char*>>{{0, ""},
                                                                      {1, "0"},
                                                                      {0b110, "1,2"},
                                                                      {0b1110, "1-3"},
                                                                      {0xffffffu >> 0, "0-23"},
                                                                      {0b100101, "0,2,5"}})
        EXPECT_EQ(channelsText(mask), text);
}

// The loop point: the first bar line at or after the last event; past the beats of the
// map the bars go on at the last beat's length; without beats there is none.
TEST(PlayerLoop, LoopPointIsTheBarEndOfTheLastEvent) {
    std::vector<std::uint8_t> image;
    SongTextFacts beats;
    std::string error;
    // 120 bpm in 3/4: a beat is 375 ticks of 64 frames, a bar 1125 ticks (72000 frames).
    ASSERT_TRUE(compileSongText("tempo 120\nmeter 3/4\ntrack 1\n  at 1 C4 1/4\nend\n", "s.song", image, error,
                                &beats))
        << error;
    const long bar = 72000;
    struct Case {
        long lastEvent;
        long loop;
    };
    // Engine::lastEventFrame is the end of the block that holds the event: an event in the
    // block that starts at a bar line gives that bar line.
    for (const Case& c : {Case{0, bar}, Case{64, bar}, Case{bar - 64, bar}, Case{bar, bar},
                          Case{bar + 64, bar}, Case{bar + 128, 2 * bar}, Case{40 * bar + 128, 41 * bar}})
        EXPECT_EQ(loopFrameOf(beats, c.lastEvent), c.loop) << c.lastEvent;
    EXPECT_EQ(loopFrameOf(SongTextFacts{}, 1000), -1);
}
