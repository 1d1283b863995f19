// The song text format and the image checks: musical time to ticks, errors with their
// place in the file, the checks of an image, and the round trip text -> image -> text.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/patch_layout.h"
#include "song/sequencer.h"
#include "song/song_file.h"
#include "song/song_image.h"
#include "song/song_text.h"
#include "support/test_support.h"

using namespace tessera;

namespace {

using testing::HasSubstr;

// Compiles the text as if read from "song.txt", so error messages start with that name. On failure
// the check is recorded but the test goes on and gets whatever image the compiler left, which then
// fails the test's own comparison.
std::vector<std::uint8_t> compileOrFail(const std::string& text) {
    std::vector<std::uint8_t> image;
    std::string error;
    EXPECT_TRUE(compileSongText(text, "song.txt", image, error)) << error << "\nin:\n" << text;
    return image;
}

// Mirror of compileOrFail for text that must be rejected. It returns the compiler's message so
// callers can match its start, including the "song.txt:line:column:" prefix.
std::string compileError(const std::string& text) {
    std::vector<std::uint8_t> image;
    std::string error;
    EXPECT_FALSE(compileSongText(text, "song.txt", image, error)) << "accepted:\n" << text;
    return error;
}

using Event = std::tuple<int, int, int, int>;  // list, data0, data1, absolute tick

// The events of one track as the sequencer loads them: list by list, in list order.
std::vector<Event> trackEvents(const std::vector<std::uint8_t>& image, int track) {
    // Loading through the sequencer checks the image as the player itself reads it, not as the
    // compiler meant to write it.
    auto s = std::make_unique<Sequencer>();
    s->load(image.data(), image.size());
    std::vector<Event> out;
    // Events come out grouped by list and then in stored order within each list. So for one chord,
    // every note-on precedes every note-off, whatever their ticks.
    for (int list = 0; list < kEventLists; ++list) {
        for (int k = 0; k < s->eventCount[list][track]; ++k) {
            const TrackEvent& e = s->events[list][track][k];
            out.emplace_back(list, e.data0, e.data1, e.time);
        }
    }
    return out;
}

// The counts table holds one 32-bit value per (list, track), list-major: list 1, track 2 sits at
// kCountOffset + (kTracks + 2) * 4. memcpy writes it in host byte order and needs no alignment.
void setCount(std::vector<std::uint8_t>& image, int list, int track, std::int32_t count) {
    std::memcpy(&image[image::kCountOffset + (list * kTracks + track) * 4], &count, 4);
}

// A valid image with random content everywhere the format allows it: every patch and
// reserved byte, fill bytes in routing rows of tracks without notes, parameter events on
// tracks 16..23, any data byte, any time (out of order, negative, wrapping).
std::vector<std::uint8_t> randomValidImage(unsigned seed) {
    // A fixed seed makes each random image repeatable, so a failing round trip can be rerun by its
    // index.
    std::mt19937 rng(seed);
    auto byte = [&] { return std::uint8_t(rng() & 0xFF); };
    std::vector<std::uint8_t> image(image::kHeaderSize);
    // Every byte before the counts gets random content first. Routing rows of routed tracks are
    // overwritten below once it is known whether the track has notes.
    for (std::size_t i = 0; i < image::kCountOffset; ++i) image[i] = byte();
    std::size_t events = 0;
    for (int t = 0; t < kTracks; ++t) {
        bool notes = false;
        for (int list = 0; list < kEventLists; ++list) {
            // Note-on and note-off lists are legal only on tracks below kRoutedTracks; the
            // parameter list is legal on every track.
            const bool allowed = list == ParamList || t < kRoutedTracks;
            // About two lists in three get 0..5 events; the rest stay empty, so tracks without
            // notes (and their free routing bytes) occur often.
            const int count = allowed && rng() % 3 != 0 ? int(rng() % 6) : 0;
            setCount(image, list, t, count);
            events += std::size_t(count);
            // Only note lists count here: a track with parameter events alone still may carry any
            // fill bytes in its routing row.
            notes = notes || (list != ParamList && count > 0);
        }
        // A track with notes needs every routing entry to name a channel 0..23, hence byte() % 24;
        // without notes any of the 256 values is valid.
        if (t < kRoutedTracks) {
            for (int e = 0; e < 3; ++e)
                image[image::kRoutingOffset + 3 * t + e] = notes ? byte() % 24 : byte();
        }
    }
    // Each event takes 8 bytes, and all of them are random, which covers any data byte and any
    // time, including negative and unsorted ones.
    for (std::size_t i = 0; i < 8 * events; ++i) image.push_back(byte());
    return image;
}

TEST(SongText, MusicalTimeBecomesTicksFromTickOne) {
    struct Case {
        const char* what;
        std::string text;
        int track;
        std::vector<Event> expected;
    };
    // Position bar 1 beat 1 is tick 1, not 0. In the first case A4 starts at 1 and a quarter at
    // 120 bpm is 375 ticks, so C1 starts at 376. Its 1/8 lasts 187.5 ticks and ends at 563.5,
    // stored as 564. The note-offs follow all note-ons because trackEvents lists by list.
    const Case cases[] = {
        {"quarter note at 120 bpm: 375 ticks; A4 is note 45, C1 is 0",
         "track 1 at 1 A4 1/4 C1 1/8 v7 end",
         1,
         {{NoteOnList, 45, 100, 1},
          {NoteOnList, 0, 7, 376},
          {NoteOffList, 45, 0, 376},
          {NoteOffList, 0, 0, 564}}},
        {"bar, beat and step positions in 3/4 with 2 steps per beat, tempo 90",
         "tempo 90\nmeter 3/4\nsteps 2\ntrack 2 at 2.3.2 Bb2 1s end",
         2,
         // bar 2 beat 3 step 2 = 3 + 2 + 0.5 beats = 5.5 x 500 ticks
         {{NoteOnList, 22, 100, 2751}, {NoteOffList, 22, 0, 3001}}},
        {"a tempo change from bar 2 and a dotted length",
         "tempo 120\ntempo 60 from 2\ntrack 3 at 1.4 C#4 1/4. end",
         3,
         // beat 4 at 120 (1125), then 1/4 at 120 and 1/8 at 60 (375 + 375)
         {{NoteOnList, 37, 100, 1126}, {NoteOffList, 37, 0, 1876}}},
        {"a tempo change inside a bar, tempos with six decimals",
         "tempo 69.593943\nsteps 2\ntempo 119.948422 from 1.3\ntrack 9 at 1 A2 3/4 end",
         9,
         // two beats at 69.593943 and one at 119.948422: 1668.377 ticks
         {{NoteOnList, 21, 100, 1}, {NoteOffList, 21, 0, 1669}}},
        {"a chord, a rest, legato and triplets stay exact",
         "track 4 legato 50 C4+E4 1/12 r 1/12 G4 1/12 r 3/4 | end",
         4,
         {{NoteOnList, 36, 100, 1},
          {NoteOnList, 40, 100, 1},
          {NoteOnList, 43, 100, 251},
          {NoteOffList, 36, 0, 64},
          {NoteOffList, 40, 0, 64},
          {NoteOffList, 43, 0, 314}}},
        {"raw ticks, raw lengths, parameters and reserved bytes",
         "track 5 tick -5 on n255 v0 reserved 1 2 tick 10 set p200 9 set waveform sine set octave -1 "
         "D4 96t at 1.2 set pan 64 end",
         5,
         {{NoteOnList, 255, 0, -5},
          {NoteOnList, 38, 100, 10},
          {NoteOffList, 38, 0, 106},
          {ParamList, 200, 9, 10},
          {ParamList, 54, 3, 10},
          {ParamList, 25, 255, 10},
          {ParamList, 20, 64, 376}}},
        {"notes written out of order are sorted by time",
         "track 6 at 2 C4 at 1 D4 E4 end",
         6,
         {{NoteOnList, 38, 100, 1},
          {NoteOnList, 40, 100, 376},
          {NoteOnList, 36, 100, 1501},
          {NoteOffList, 38, 0, 376},
          {NoteOffList, 40, 0, 751},
          {NoteOffList, 36, 0, 1876}}},
        {"unsorted keeps the written order",
         "track 7 unsorted tick 9 on C4 v1 tick 3 on D4 v2 end",
         7,
         {{NoteOnList, 36, 1, 9}, {NoteOnList, 38, 2, 3}}},
        {"velocities take the whole byte, written per note or for the track",
         "track 8 unsorted tick 1 on C4 v255 on D4 v0 velocity 255 on E4 end",
         8,
         {{NoteOnList, 36, 255, 1}, {NoteOnList, 38, 0, 1}, {NoteOnList, 40, 255, 1}}},
    };
    // Each case is compiled and read back through the sequencer. Only the named track is compared,
    // so unrelated tracks in the same text never affect a case.
    for (const Case& c : cases) EXPECT_EQ(trackEvents(compileOrFail(c.text), c.track), c.expected) << c.what;
}

// One text exercises the header: a reserved line, an instrument block with named, numbered and
// out-of-range values, a copy of that block, and three routing forms.
TEST(SongText, InstrumentsRoutingAndHeaderBytes) {
    const auto image = compileOrFail(
        "// comment\nreserved 1 2 3\n"
        "instrument 4 \"organ\"\n  waveform spectral-six amp-attack 0x10 octave -1 semitone 255 fine -129\n"
        "  gate x.......x......xx.......xxxxxxxx p61 7 amp-hold on filter-type highpass\nend\n"
        "instrument 5 copy 4 pan 64 end\n"
        "track 3 route 7 22 end track 9 route none end track 2 route 1 2 end");
    // Patches are stored one after another, kPatchBytes each, so channel 4's patch starts at 4 *
    // kPatchBytes.
    const std::uint8_t* row = image.data() + 4 * kPatchBytes;
    EXPECT_EQ(row[54], 7);
    EXPECT_EQ(row[4], 16);
    EXPECT_EQ(row[25], 255);
    EXPECT_EQ(row[26], 255);
    // fine -129 is stored modulo 256: -129 + 256 = 127. Likewise octave -1 and semitone 255 both
    // land as 255.
    EXPECT_EQ(row[27], 127);
    // The 32-step gate packs eight steps per byte, first step in the high bit. "x......." is 0x80,
    // "x......x" is 0x81, "x......." is 0x80 and "xxxxxxxx" is 0xFF.
    EXPECT_THAT(std::vector<int>(row + 50, row + 54), testing::ElementsAre(0x80, 0x81, 0x80, 0xFF));
    EXPECT_EQ(row[61], 7);
    EXPECT_EQ(row[9], 1);
    EXPECT_EQ(row[19], 1);
    // Channel 5 was written as copy 4 plus a pan, so it carries channel 4's waveform byte (7) and
    // its own pan.
    EXPECT_EQ(image[5 * kPatchBytes + 20], 64);
    EXPECT_EQ(image[5 * kPatchBytes + 54], 7);
    // The three reserved values fill the bytes from kReserved16Offset up to the counts, in written
    // order.
    EXPECT_THAT(
        std::vector<int>(image.begin() + image::kReserved16Offset, image.begin() + image::kCountOffset),
        testing::ElementsAre(1, 2, 3));
    const auto route = [&](int t) {
        return std::vector<int>(image.begin() + image::kRoutingOffset + 3 * t,
                                image.begin() + image::kRoutingOffset + 3 * t + 3);
    };
    // Unwritten routing entries are 0, and "route none" clears the whole row.
    EXPECT_THAT(route(3), testing::ElementsAre(7, 22, 0));
    EXPECT_THAT(route(9), testing::ElementsAre(0, 0, 0));
    EXPECT_THAT(route(2), testing::ElementsAre(1, 2, 0));
    // Track 10 appears nowhere in the text, yet its row reads 10 0 0: a track not written keeps
    // the compiler's default row rather than zeros.
    EXPECT_THAT(route(10), testing::ElementsAre(10, 0, 0));
    // No track has notes or set events, so the image is the header alone with no event bytes.
    EXPECT_EQ(image.size(), image::kHeaderSize);
}

TEST(SongText, ErrorsNameFileLineAndColumnAndWhatWasExpected) {
    std::string manyNotes = "track 1\n";
    for (int k = 0; k <= kMaxEvents; ++k) manyNotes += "C4 1t ";
    manyNotes += "\nend\n";
    const std::pair<std::string, std::string> cases[] = {
        {"tempo 120\nsong 3\n",
         "song.txt:2:1: error: expected tempo, meter, steps, reserved, title, instrument or track, found "
         "'song'"},
        {"instrument 2\n  amp-atack 4\nend", "song.txt:2:3: error: expected a parameter name"},
        {"instrument 2 gain 256 end", "song.txt:1:19: error: expected a value for gain: 0..255, found '256'"},
        {"instrument 2 waveform saw end",
         "song.txt:1:23: error: expected a value for waveform: 0..255, spectral-pure"},
        {"instrument 24 end",
         "song.txt:1:12: error: expected an instrument (channel) number, or a range like 7-23 (0..23), found "
         "'24'"},
        {"track 1\n  C4 H4\nend", "song.txt:2:6: error: expected a note (like C4 or C4+E4+G4)"},
        {"track 1 C4+X4 end", "song.txt:1:9: error: expected a note like C4"},
        {"track 1 C4 1/2 C4 1/2 |\nD4 1/8 | end",
         "song.txt:2:8: error: this bar line is not at the end of a bar: the notes before it reach 1/8 of a "
         "whole note into bar 2"},
        {"track 17\n C4\nend", "song.txt:1:1: error: track 17 has notes, but tracks 16..23"},
        {"track 17 route 1 end", "song.txt:1:10: error: tracks 16..23 have no routing"},
        {"track 4 route 3 200\n C4 end",
         "song.txt:1:9: error: routing entry 200 names no channel (0..23), but this track has notes"},
        {"title \"open\n", "song.txt:1:7: error: this quoted name is not closed"},
        {"track 1 C4 // caf\xC3\xA9\n \xC3\xA9", "song.txt:2:2: error: unexpected character 0xC3"},
        {"track 1 end\ntrack 1 end", "song.txt:2:7: error: track 1 is already defined at line 1"},
        {"track 1 tick 50 C4 1/4 end", "song.txt:1:17: error: after a tick time, lengths are in ticks"},
        {"track 1 end\ntempo 100",
         "song.txt:2:1: error: the song settings (tempo, meter, steps) come before the first track"},
        {"track 1 at 1.5 end",
         "song.txt:1:12: error: expected a position like 5, 5.3 or 5.3.2 (bar, beat, step) with a beat from "
         "1 to 4"},
        {"track 1 tick 2147483647 C4 1t end", "song.txt:1:25: error: this event falls at tick 2147483648"},
        {"track 1 at 1 C4 1/4 v300 end", "song.txt:1:21: error: expected a velocity v0..v255, found 'v300'"},
        {"track 1 at 1 C4 1/4 v256 end", "song.txt:1:21: error: expected a velocity v0..v255, found 'v256'"},
        {"track 1 velocity 256 C4 end", "song.txt:1:18: error: expected a velocity (0..255), found '256'"},
        {"instrument 1\n gain 3",
         "song.txt:2:8: error: expected a parameter name (like amp-attack or p12), copy, use, gate or end, "
         "found "
         "the end of the file"},
        {manyNotes, "song.txt:2:120001: error: track 1 has more than 20000 note-on events"},
    };
    // Only the start of each message is fixed. A message may go on, e.g. with the full list of
    // accepted values or a hint.
    for (const auto& [text, expected] : cases) {
        EXPECT_THAT(compileError(text), testing::StartsWith(expected)) << text.substr(0, 60);
    }
}

// The words a newcomer gets wrong, each with the message that points at the fix: errors with
// a hint (a # comment, names near a parameter's or library instrument's name), and warnings
// for text that compiles but does not do what it says (its image is still built).
TEST(SongText, MistakesGetAHelpfulWord) {
    // Shared message prefixes; each case below adds the word found and, where one is close enough,
    // a "did you mean" suggestion.
    const std::string expectedParam =
        "error: expected a parameter name (like amp-attack or p12), copy, use, gate or end, found ";
    const std::string expectedUse =
        "error: expected the name of a library instrument (tessera-song instruments lists them), found ";
    // Middle part of the unrouted-notes warning; the text in parentheses that follows names why
    // the track reaches no channel.
    const std::string unrouted = " has notes but is routed to no channel (";
    const std::pair<std::string, std::string> cases[] = {
        // Comments.
        {"# my first song\ntempo 90",
         "song.txt:1:1: error: expected tempo, meter, steps, reserved, title, instrument or track, found '#' "
         "(comments start with //, not #)"},
        {"track 1 C4 #chorus\nend",
         "song.txt:1:12: error: expected a note (like C4 or C4+E4+G4), a rest (r), a bar line (|) or one of "
         "route, velocity, length, legato, at, tick, on, off, set, unsorted, end; found '#chorus' (comments "
         "start with //, not #)"},
        // Parameter names: misspelt, another synthesizer's word, a set event, nothing near.
        {"instrument 1 cutoff 40 end", "song.txt:1:14: " + expectedParam + "'cutoff'; did you mean lowpass?"},
        {"instrument 1 cutof 40 end", "song.txt:1:14: " + expectedParam + "'cutof'; did you mean lowpass?"},
        {"instrument 1 amp-atack 4 end",
         "song.txt:1:14: " + expectedParam + "'amp-atack'; did you mean amp-attack?"},
        {"instrument 1 Pan 4 end", "song.txt:1:14: " + expectedParam + "'Pan'; did you mean pan?"},
        {"instrument 1 resonance 90 end",
         "song.txt:1:14: " + expectedParam + "'resonance'; did you mean lowpass-damping?"},
        {"instrument 1 ned", "song.txt:1:14: " + expectedParam + "'ned'; did you mean end?"},
        {"instrument 1 xyzzy 3 end", "song.txt:1:14: " + expectedParam + "'xyzzy'"},
        {"track 1 set cutoff 3 end",
         "song.txt:1:13: error: expected a parameter name (like pan or p20), found 'cutoff'; did you mean "
         "lowpass?"},
        // Library instruments.
        {"instrument 3 use warm-pda end",
         "song.txt:1:18: " + expectedUse + "'warm-pda'; did you mean warm-pad?"},
        {"instrument 3 use piano end",
         "song.txt:1:18: " + expectedUse + "'piano'; did you mean grand-piano?"},
        {"instrument 3 use kazoo end", "song.txt:1:18: " + expectedUse + "'kazoo'"},
        // MIDI note numbers below the engine's lowest note, and ranges of instruments.
        {"track 1 m23 end",
         "song.txt:1:9: error: MIDI note numbers run from m24 (C1, the engine's lowest note, n0) to m127 "
         "(G9, "
         "n103), found 'm23'"},
        {"track 1 C4+m128 end", "song.txt:1:9: error: MIDI note numbers run from m24"},
        {"instrument 7-23 end instrument 9 end", "song.txt:1:32: error: instrument 9 is already defined"},
        {"instrument 5 end instrument 3-7 end", "song.txt:1:29: error: instrument 5 is already defined"},
        {"instrument 9-7 end", "song.txt:1:12: error: expected an instrument (channel) number, or a range"},
        {"instrument 7-24 end", "song.txt:1:12: error: expected an instrument (channel) number, or a range"},
        {"instrument 7--9 end", "song.txt:1:12: error: expected an instrument (channel) number, or a range"},
        // Warnings: bytes beyond what their setting means, notes that play nowhere.
        {"instrument 1 pan 255 end",
         "song.txt:1:18: warning: pan 255 lies beyond 0..128: 0 is full left, 128 full right; above 128 the "
         "left side's gain turns negative"},
        {"track 1 set pan 129 end", "song.txt:1:17: warning: pan 129 lies beyond 0..128"},
        {"instrument 1 lowpass-damping 200 end",
         "song.txt:1:30: warning: lowpass-damping 200 lies beyond 0..128: 128 is no damping; above it the "
         "filter rings louder and louder"},
        {"instrument 1 unison 17 end",
         "song.txt:1:21: warning: unison 17 lies beyond 0..16: above 16 it plays 16 oscillators"},
        {"instrument 1 unison-mode 4 end", "song.txt:1:26: warning: unison-mode 4 lies beyond 0..3"},
        {"instrument 1 stretch 128 end",
         "song.txt:1:22: warning: stretch 128 lies beyond 0..127: 127 is full"},
        {"track 0\n r 1/4 C4 end",
         "song.txt:2:8: warning: track 0" + unrouted +
             "without a route, track 0 plays on none): they play nothing; give it a route, like route 1"},
        {"track 5 route none on C4 end",
         "song.txt:1:20: warning: track 5" + unrouted + "its route names none, and entry 0 is no channel)"},
        {"track 5 route 0 0 0 C4 end", "song.txt:1:21: warning: track 5" + unrouted},
    };
    // A case expecting a warning must compile and report that warning as the first entry of
    // facts.warnings. Any other case must be rejected with its error. Either way at most one
    // warning may be raised.
    for (const auto& [text, expected] : cases) {
        std::vector<std::uint8_t> image;
        std::string error;
        SongTextFacts facts;
        const bool compiled = compileSongText(text, "song.txt", image, error, &facts);
        const bool warning = expected.find(": warning: ") != std::string::npos;
        EXPECT_EQ(compiled, warning) << text;
        // On success the message compared is the first warning, or "" if there is none, which then
        // fails the StartsWith check.
        const std::string said = compiled ? (facts.warnings.empty() ? "" : facts.warnings[0]) : error;
        EXPECT_THAT(said, testing::StartsWith(expected)) << text;
        EXPECT_LE(facts.warnings.size(), 1u) << text;
    }
    // The edges themselves are meant: no warning.
    for (const char* text :
         {"instrument 1 pan 128 unison 16 unison-mode 3 stretch 127 lowpass-damping 128 end", "track 0 end",
          "track 0 route 1 C4 end", "track 5 route none set pan 64 end"}) {
        std::vector<std::uint8_t> image;
        std::string error;
        SongTextFacts facts;
        ASSERT_TRUE(compileSongText(text, "song.txt", image, error, &facts)) << error;
        EXPECT_THAT(facts.warnings, testing::IsEmpty()) << text;
    }
}

// m followed by a MIDI note number is that note (MIDI 24 is C1, the engine's note 0; MIDI 60 is
// middle C, C4 here), in chords and on/off events too; a range of instruments gives each
// channel the same bytes, as single blocks would.
TEST(SongText, MidiNoteNumbersAndInstrumentRanges) {
    // Whole images are compared, so MIDI numbers must give the same notes as names in plain notes,
    // chords and explicit on/off events alike: m60 is C4, m69 is A4, m24 is C1, m127 is G9.
    EXPECT_EQ(compileOrFail("track 1 m60 m69+m24 1/8 m127 on m61 off m61 end"),
              compileOrFail("track 1 C4 A4+C1 1/8 G9 on C#4 off C#4 end"));
    std::string singles,
        ranged = "instrument 2-4 \"pads\" use warm-pad pan 30 end\ninstrument 7-23 waveform 8 end\n";
    for (int c = 2; c <= 4; ++c) singles += "instrument " + std::to_string(c) + " use warm-pad pan 30 end\n";
    for (int c = 7; c <= 23; ++c) singles += "instrument " + std::to_string(c) + " waveform 8 end\n";
    EXPECT_EQ(compileOrFail(ranged), compileOrFail(singles));
    std::vector<std::uint8_t> image;
    std::string error;
    SongTextFacts facts;
    ASSERT_TRUE(compileSongText(ranged, "song.txt", image, error, &facts)) << error;
    EXPECT_EQ(facts.instruments[3].line, 1);
    EXPECT_EQ(facts.instruments[23].line, 2);
    EXPECT_EQ(facts.instruments[5].line, 0);
    // The dump writes each channel on its own.
    std::string text;
    // The dump never writes ranges back, so the text for a ranged song lists channels 7 through 23
    // one by one.
    ASSERT_TRUE(dumpSongText(image.data(), image.size(), text, error)) << error;
    EXPECT_THAT(text, HasSubstr("instrument 7\n"));
    EXPECT_THAT(text, testing::Not(HasSubstr("7-23")));
}

TEST(SongImage, EveryCheckNamesItsFault) {
    // The base image holds one note-on on track 2 and one parameter event on track 20, so it is
    // the header plus 2 * 8 = 16 event bytes. Track 7 has no notes, so 255 in its routing row is a
    // legal fill byte.
    const auto valid = [] {
        auto image = testing_support::emptyImage();
        setCount(image, NoteOnList, 2, 1);
        setCount(image, ParamList, 20, 1);
        image.resize(image.size() + 16, 0);
        image[image::kRoutingOffset + 3 * 7 + 1] = 255;  // fill byte in a row of a track without notes
        return image;
    };
    // Each call of valid() builds a new image, and each lives until the end of the full
    // expression.
    ASSERT_EQ(validateImage(valid().data(), valid().size()), std::nullopt);

    struct Case {
        const char* what;
        void (*change)(std::vector<std::uint8_t>&);
        const char* message;
    };
    // The sizes follow from the base image: 1827 header bytes plus 16 event bytes make 1843. 1826
    // is one short of the header, 1844 one over the total, and 1835 is 8 bytes, one whole event,
    // short.
    const Case cases[] = {
        {"short header", [](auto& i) { i.resize(1826); },
         "the image is 1826 bytes long, shorter than the 1827-byte header"},
        {"count too large", [](auto& i) { setCount(i, ParamList, 23, 20001); },
         "the parameter count of track 23 is 20001"},
        {"one byte too many", [](auto& i) { i.push_back(0); },
         "the image is 1844 bytes long, but its counts call for 1843 bytes"},
        {"events missing", [](auto& i) { i.resize(1835); },
         "the image is 1835 bytes long, but its counts call for 1843 bytes"},
        {"note-ons on track 16",
         [](auto& i) {
             // Track 16 is the first unrouted track; its count is raised and 8 event bytes are
             // added, so the size matches and only the notes-on-unrouted-track rule can fail.
             setCount(i, NoteOnList, 16, 1);
             i.resize(i.size() + 8);
         },
         "track 16 has 1 note-on events, but tracks 16..23 have no routing"},
        {"note-offs on track 23",
         [](auto& i) {
             // Two note-offs need 16 more bytes; the size stays consistent so the message names
             // the track rule, not the length.
             setCount(i, NoteOffList, 23, 2);
             i.resize(i.size() + 16);
         },
         "track 23 has 2 note-off events"},
        {"routing above 23 in a track with notes", [](auto& i) { i[image::kRoutingOffset + 3 * 2 + 2] = 24; },
         "routing entry 3 of track 2 is 24, which names no channel (0..23), and track 2 has note events"},
    };
    // Every case starts from a new copy of the base image, so a change never leaks into the next
    // case.
    for (const Case& c : cases) {
        auto image = valid();
        c.change(image);
        const auto message = validateImage(image.data(), image.size());
        ASSERT_TRUE(message.has_value()) << c.what;
        // Matching a substring lets each message carry further detail around the part that names
        // the fault.
        EXPECT_THAT(*message, HasSubstr(c.message)) << c.what;
    }
}

// The loader reads a count of 0 or less as an empty list; the checks take such an image as
// the loader does, and its dump compiles to the same song with the count written as 0.
TEST(SongImage, ACountOfZeroOrLessIsAnEmptyList) {
    auto image = testing_support::emptyImage();
    setCount(image, NoteOnList, 2, 1);
    // Negative counts, down to INT32_MIN, must neither add bytes to the expected size nor make it
    // overflow.
    setCount(image, NoteOffList, 2, -1);
    setCount(image, NoteOnList, 16, -7);  // a track without routing
    setCount(image, ParamList, 5, INT32_MIN);
    setCount(image, NoteOnList, 9, -1);
    // Track 9's only note count is -1, so it has no notes and 200 is an allowed fill byte in its
    // routing row.
    image[image::kRoutingOffset + 3 * 9 + 2] = 200;  // a fill byte: the track has no notes
    // Only the single note-on of track 2 has bytes: 8 after the header.
    image.resize(image.size() + 8, 0);
    // The first byte of that event is read back as its data0, checked below after loading.
    image[image::kHeaderSize] = 30;  // the note

    ASSERT_EQ(validateImage(image.data(), image.size()), std::nullopt);
    // Only positive counts add to the expected size: one event over the header.
    EXPECT_EQ(imageExpectedSize(image.data()), image::kHeaderSize + 8);
    auto sequencer = std::make_unique<Sequencer>();
    sequencer->load(image.data(), image.size());
    EXPECT_EQ(sequencer->eventCount[NoteOffList][2], 0);
    EXPECT_EQ(sequencer->eventCount[ParamList][5], 0);
    EXPECT_EQ(sequencer->events[NoteOnList][2][0].data0, 30);

    std::string text, error;
    ASSERT_TRUE(dumpSongText(image.data(), image.size(), text, error)) << error;
    // The dump writes empty lists, so recompiling yields the same image but with each non-positive
    // count stored as 0.
    auto expected = image;
    setCount(expected, NoteOffList, 2, 0);
    setCount(expected, NoteOnList, 16, 0);
    setCount(expected, ParamList, 5, 0);
    setCount(expected, NoteOnList, 9, 0);
    EXPECT_EQ(compileOrFail(text), expected) << text;
}

// The fuzz targets' dictionary holds every word of the song text that the patch layout
// defines: each parameter's name and each value name.
TEST(SongText, TheFuzzDictionaryHoldsEveryParameterAndValueName) {
    const auto bytes = testing_support::readFile(TESSERA_SOURCE_DIR "/fuzz/song_text.dict");
    const std::string dictionary(bytes.begin(), bytes.end());
    // An entry counts only as a whole line holding the quoted word, with a newline before and
    // after it.
    const auto has = [&](const char* word) {
        return dictionary.find("\n\"" + std::string(word) + "\"\n") != std::string::npos;
    };
    // Every name in the patch layout, and every value name of each entry, must be present.
    for (const patch::ByteInfo& info : patch::kLayout) {
        EXPECT_TRUE(has(info.name)) << info.name;
        for (const patch::ValueName& value : info.values) EXPECT_TRUE(has(value.name)) << value.name;
    }
}

TEST(RoundTrip, TextToImageToTextToImageKeepsEveryByte) {
    // The images are the bundled song compiled from text, the empty image, and 40 random valid
    // images.
    std::vector<std::vector<std::uint8_t>> images;
    const auto song = testing_support::readFile(TESSERA_SOURCE_DIR "/songs/tessera.song");
    images.push_back(compileOrFail(std::string(song.begin(), song.end())));
    images.push_back(testing_support::emptyImage());
    for (unsigned seed = 1; seed <= 40; ++seed) images.push_back(randomValidImage(seed));

    // Each image must pass the checks. Its dump must compile back to the same bytes, and dumping
    // that result must give the same text, so both directions are stable.
    for (std::size_t i = 0; i < images.size(); ++i) {
        ASSERT_EQ(validateImage(images[i].data(), images[i].size()), std::nullopt) << i;
        std::string text, again, error;
        ASSERT_TRUE(dumpSongText(images[i].data(), images[i].size(), text, error)) << error;
        const auto compiled = compileOrFail(text);
        EXPECT_EQ(compiled, images[i]) << "image " << i << ":\n" << text;
        ASSERT_TRUE(dumpSongText(compiled.data(), compiled.size(), again, error)) << error;
        EXPECT_EQ(again, text) << "image " << i;
    }
}

TEST(SongFile, TellsTextFromImagesAndReportsEachKindOfFailure) {
    const std::string dir = testing::TempDir();
    // Writes the bytes in binary mode into the test's temp directory and returns the full path.
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir + name, std::ios::binary) << bytes;
        return dir + name;
    };
    // The image of "track 1 C4 end", which every readable case below must produce: the text files
    // and the image file alike.
    const auto text = compileOrFail("track 1 C4 end");
    const std::string textPath = write("song_file.song", "track 1 C4 end\n");
    const std::string imagePath = write("song_file.img", std::string(text.begin(), text.end()));
    // One byte short: 1827 header bytes plus a note-on and a note-off (16 bytes) make 1843, so the
    // file is 1842 bytes.
    const std::string badImagePath = write("song_file_bad.img", std::string(text.begin(), text.end() - 1));
    const std::string badTextPath = write("song_file_bad.song", "track 1\n  Q4\nend\n");
    // The UTF-8 byte order mark in front must be skipped, giving the same song as plain text.
    const std::string markedPath = write("song_file_marked.song", "\xEF\xBB\xBFtrack 1 C4 end\n");
    const std::string zeroPath = write("song_file_zero.song", std::string("track 1\n  C4 \0 end\n", 19));
    const std::string emptyPath = write("song_file_empty.song", "");
    // Only whitespace and comments: read as an empty song, not as a syntax error.
    const std::string blankPath =
        write("song_file_blank.song", " \n\t\r\n// only a comment\n  // and another\n");
    const std::string folderPath = dir + "song_file_folder";
    std::filesystem::create_directories(folderPath);
    // One byte past the largest input taken (sparse: nothing is written); /dev/zero never ends.
    const std::string hugePath = write("song_file_huge.song", "");
    // resize_file makes the file 64 MiB plus one byte without writing data, just over the largest
    // input accepted.
    std::filesystem::resize_file(hugePath, (std::uintmax_t(64) << 20) + 1);

    struct Case {
        std::string path;
        SongFileStatus status;
        std::string message;
    };
    const Case cases[] = {
        {textPath, SongFileStatus::Ok, ""},
        {imagePath, SongFileStatus::Ok, ""},
        {badImagePath, SongFileStatus::Invalid,
         badImagePath + ": not a valid song image: the image is 1842 bytes"},
        {badTextPath, SongFileStatus::Invalid, badTextPath + ":2:3: error: expected a note"},
        {markedPath, SongFileStatus::Ok, ""},
        {zeroPath, SongFileStatus::Invalid, zeroPath + ":2:6: error: unexpected character 0x00"},
        {emptyPath, SongFileStatus::Empty, emptyPath + ": empty song"},
        {blankPath, SongFileStatus::Empty, blankPath + ": empty song"},
        {folderPath, SongFileStatus::Unreadable, folderPath + ": cannot read: Is a directory"},
        {dir + "no_such_song", SongFileStatus::Unreadable, dir + "no_such_song: cannot open"},
        {hugePath, SongFileStatus::Unreadable, hugePath + ": too large for a song (more than 64 MiB)"},
        {"/dev/zero", SongFileStatus::Unreadable, "/dev/zero: too large for a song (more than 64 MiB)"},
    };
    // Each path must give its status and a message starting as listed. For readable files the
    // image must equal the one compiled from "track 1 C4 end", whichever form the file took.
    for (const Case& c : cases) {
        std::vector<std::uint8_t> image;
        std::string error;
        EXPECT_EQ(readSong(c.path, image, error), c.status) << c.path;
        EXPECT_THAT(error, testing::StartsWith(c.message)) << c.path;
        if (c.status == SongFileStatus::Ok) {
            EXPECT_EQ(image, text) << c.path;
        }
    }
}

}  // namespace
