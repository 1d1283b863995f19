// MIDI import: small synthetic files for the corners of the file format and of the mapping,
// each imported, compiled and read back as the sequencer plays it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/midi_velocity.h"
#include "song/midi_import.h"
#include "song/sequencer.h"
#include "song/song_text.h"
#include "support/midi_file_writer.h"

namespace tessera {
namespace {

// ---------------------------------------------------------------------------------------
// Writing Standard MIDI Files.

using midi_file::Bytes;
using midi_file::midiFile;
using midi_file::putVarLen;

// One track: events with their delta times, written as given (so running status can be
// written by leaving the status byte out); an end-of-track meta event closes it.
struct Track {
    // The track's events so far, each a variable-length delta followed by its bytes, without the
    // MTrk header or the closing event; chunk() adds both.
    Bytes body;
    // Appends one event after `delta` ticks and returns the track so calls chain; an event given
    // without a status byte is written as is, which is how the cases produce running status.
    Track& at(std::uint32_t delta, Bytes event) {
        putVarLen(body, delta);
        body.insert(body.end(), event.begin(), event.end());
        return *this;
    }
    // A Set Tempo meta event, FF 51 03, carrying the microseconds per quarter as three big-endian
    // bytes: 500000 is written 0x07 0xA1 0x20, and bits above the 24th are dropped by the casts.
    Track& tempo(std::uint32_t delta, std::uint32_t microsPerQuarter) {
        return at(delta, {0xFF, 0x51, 0x03, std::uint8_t(microsPerQuarter >> 16),
                          std::uint8_t(microsPerQuarter >> 8), std::uint8_t(microsPerQuarter)});
    }
    // A Time Signature meta event, FF 58 04: the numerator, the denominator as a power of two (2
    // gives a quarter), then 24 MIDI clocks per click and 8 thirty-seconds per quarter.
    Track& meter(std::uint32_t delta, int beats, int unitPower) {
        return at(delta, {0xFF, 0x58, 0x04, std::uint8_t(beats), std::uint8_t(unitPower), 24, 8});
    }
    // `endDelta` places the end of the track after its last event; note_still_held_at_the_end
    // passes 192 ticks, two quarters at 96 per quarter, which is 1 s at the default 120 bpm.
    Bytes chunk(std::uint32_t endDelta = 0) const { return midi_file::trackChunk(body, endDelta); }
};

// Note-on and note-off status bytes, with the channel (0 to 15) in the low nibble; channel 9 is
// the one the drum cases use as MIDI channel 10.
std::uint8_t on(int channel) { return std::uint8_t(0x90 | channel); }
std::uint8_t off(int channel) { return std::uint8_t(0x80 | channel); }

// ---------------------------------------------------------------------------------------
// Reading the import back.

struct Played {
    // Taken from the first channel the note's sequencer track is routed to, so notes folded onto
    // one track report the same channel.
    int channel;  // song channel the note reaches
    int note;     // engine note number
    int velocity;
    std::int32_t on;  // ticks
    // Stays -1 when importBytes finds no note-off for the note.
    std::int32_t off;
};

// What one import produced; when `ok` is false only `error` is filled and `notes` stays empty.
struct Imported {
    bool ok = false;
    std::string error;
    MidiImport import;
    std::unique_ptr<Sequencer> sequencer = std::make_unique<Sequencer>();
    std::vector<Played> notes;  // by on time, then channel and note
};

// Runs the whole path a MIDI file takes: importMidi, compileSongText on the generated text,
// loading the image into a Sequencer, then reading each routed track's note-on and note-off lists
// back as Played notes.
Imported importBytes(const Bytes& file) {
    Imported result;
    result.ok = importMidi(file.data(), file.size(), "test.mid", result.import, result.error);
    if (!result.ok) return result;
    std::vector<std::uint8_t> image;
    std::string error;
    // A compile failure is recorded with the song text but does not stop the load, so the case's
    // own checks still run and report.
    EXPECT_TRUE(compileSongText(result.import.text, "test.song", image, error)) << error << "\n"
                                                                                << result.import.text;
    result.sequencer->load(image.data(), image.size());
    const Sequencer& s = *result.sequencer;
    for (int t = 0; t < kRoutedTracks; ++t) {
        // Pair each note-on with the first later note-off of its note (lists are sorted).
        std::vector<bool> used(std::size_t(s.eventCount[NoteOffList][t]), false);
        for (int k = 0; k < s.eventCount[NoteOnList][t]; ++k) {
            const TrackEvent& e = s.events[NoteOnList][t][k];
            std::int32_t end = -1;
            for (int j = 0; j < s.eventCount[NoteOffList][t]; ++j) {
                const TrackEvent& o = s.events[NoteOffList][t][j];
                // Equal times are accepted here, so zero_length_note_still_sounds_for_a_block
                // tests the importer's own spacing rather than this pairing.
                if (!used[std::size_t(j)] && o.data0 == e.data0 && o.time >= e.time) {
                    used[std::size_t(j)] = true;
                    end = o.time;
                    break;
                }
            }
            // data0 holds the engine note and data1 the velocity.
            result.notes.push_back({s.routing[t][0], e.data0, e.data1, e.time, end});
        }
    }
    // Gives the checks fixed indices: notes struck together are ordered by channel, then note, so
    // the first case's 36 and 40, both at tick 1, come in that order.
    std::sort(result.notes.begin(), result.notes.end(), [](const Played& a, const Played& b) {
        return a.on != b.on ? a.on < b.on : a.channel != b.channel ? a.channel < b.channel : a.note < b.note;
    });
    return result;
}

// The block where a time in seconds falls, as the song clock counts it (bar 1 at tick 1).
std::int32_t tickOf(double seconds) { return 1 + std::int32_t(std::floor(seconds * 750.0 + 0.5)); }

// Matches a substring, so a check can name just the distinctive part of a warning.
bool hasWarning(const Imported& r, const std::string& part) {
    return std::any_of(r.import.warnings.begin(), r.import.warnings.end(),
                       [&](const std::string& w) { return w.find(part) != std::string::npos; });
}

// ---------------------------------------------------------------------------------------
// The cases.

struct Case {
    const char* name;
    // Built lazily by the test, so each case writes its file only when it runs.
    std::function<Bytes()> file;
    std::function<void(const Imported&)> check;
};

// Lets GoogleTest print a case by its name instead of the bytes of its std::function members.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A quarter at 120 bpm and 96 ticks per quarter: 0.5 s, 375 song ticks.
constexpr int kPpq = 96;

const Case kCases[] = {
    {"running_status_and_velocity_zero_note_offs",
     [] {
         Track t;
         // After the first note-on, 64 90, 60 0 and 64 0 reuse status 0x90, and velocity 0 turns
         // the last two into note-offs; 96 ticks make 0.5 s.
         t.at(0, {on(0), 60, 100}).at(0, {64, 90}).at(96, {60, 0}).at(0, {64, 0});  // running status
         // The leading 0x80 67 64 ends a note that never started; it must vanish without a
         // warning, and 67 then sounds for 48 ticks, 0.5 s to 0.75 s.
         t.at(0, {0x80, 67, 64}).at(0, {on(0), 67, 80}).at(48, {off(0), 67, 0});    // an off with no on first
         return midiFile(0, kPpq, {t.chunk()});
     },
     [](const Imported& r) {
         ASSERT_EQ(r.notes.size(), 3u);
         // Engine notes are the MIDI notes minus 24: 60, 64 and 67 become 36, 40 and 43.
         EXPECT_EQ(r.notes[0].note, 36);                     // MIDI 60 is the engine's C4
         EXPECT_EQ(r.notes[0].velocity, midiVelocity(100));  // General MIDI's velocity curve
         EXPECT_EQ(r.notes[1].note, 40);
         EXPECT_EQ(r.notes[1].velocity, midiVelocity(90));
         for (int k = 0; k < 2; ++k) {
             // Tick 1 is time zero, as tickOf(0) gives.
             EXPECT_EQ(r.notes[k].on, 1);
             EXPECT_EQ(r.notes[k].off, tickOf(0.5));
         }
         EXPECT_EQ(r.notes[2].note, 43);
         EXPECT_EQ(r.notes[2].on, tickOf(0.5));
         EXPECT_EQ(r.notes[2].off, tickOf(0.75));
         EXPECT_TRUE(r.import.warnings.empty());
     }},
    {"tempo_change_in_the_middle_of_a_note",
     [] {
         Track t;
         t.tempo(0, 500000);         // 120 bpm
         t.at(0, {on(0), 60, 100});  // from 0 s
         t.tempo(72, 1000000);       // 60 bpm from the third sixteenth (0.375 s)
         t.at(0, {on(0), 62, 100});  // starts at 0.375 s
         t.at(24, {off(0), 60, 0});  // a sixteenth later at 60 bpm: 0.625 s
         t.tempo(13, 400000);        // 150 bpm at 0.625 + 13/96 s
         t.at(11, {off(0), 62, 0});  // 11 ticks later at 150 bpm
         return midiFile(0, kPpq, {t.chunk()});
     },
     [](const Imported& r) {
         ASSERT_EQ(r.notes.size(), 2u);
         EXPECT_EQ(r.notes[0].on, 1);
         EXPECT_EQ(r.notes[0].off, tickOf(0.625));
         EXPECT_EQ(r.notes[1].on, tickOf(0.375));
         // 13 ticks at 60 bpm take 13/96 s and 11 ticks at 150 bpm take 11/96 of 0.4 s, so the
         // note ends at 0.80625 s, tick 1 + floor(604.6875 + 0.5) = 606.
         EXPECT_EQ(r.notes[1].off, tickOf(0.625 + 13.0 / 96.0 + 11.0 / 96.0 * 0.4));
     }},
    {"zero_length_note_still_sounds_for_a_block",
     [] {
         Track t;
         // At 960 ticks per quarter the first note lasts no time and the second one tick, about
         // 0.52 ms, less than one 1/750 s block, so both would otherwise end in the block they
         // start.
         t.at(96, {on(0), 60, 100}).at(0, {off(0), 60, 0}).at(96, {on(0), 64, 100}).at(1, {off(0), 64, 0});
         return midiFile(0, 960, {t.chunk()});
     },
     [](const Imported& r) {
         ASSERT_EQ(r.notes.size(), 2u);
         for (const Played& p : r.notes) EXPECT_GT(p.off, p.on) << "the note-off must come in a later block";
     }},
    {"sysex_and_meta_events_are_skipped",
     [] {
         Track t;
         t.at(0, {0xFF, 0x01, 0x04, 't', 'e', 'x', 't'});      // text
         t.at(0, {0xFF, 0x03, 0x04, 'L', 'e', 'a', 'd'});      // track name
         t.at(0, {0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7});  // SysEx (GM on)
         t.at(0, {on(0), 60, 100});
         t.at(48, {0xF7, 0x02, 0x01, 0x02});             // SysEx continuation
         t.at(0, {0xFF, 0x06, 0x03, 'b', 'a', 'r'});     // marker
         t.at(0, {0xFF, 0x7F, 0x03, 0x00, 0x00, 0x41});  // sequencer specific
         t.at(48, {off(0), 60, 0});
         return midiFile(0, kPpq, {t.chunk()});
     },
     [](const Imported& r) {
         ASSERT_EQ(r.notes.size(), 1u);
         // The skipped events' deltas still count: 48 + 48 ticks put the note-off at 0.5 s.
         EXPECT_EQ(r.notes[0].off, tickOf(0.5));
         EXPECT_TRUE(r.import.warnings.empty());
         EXPECT_NE(r.import.text.find("\"Lead\""), std::string::npos) << "the track name is kept";
     }},
    {"note_still_held_at_the_end",
     [] {
         Track t;
         t.at(0, {on(0), 60, 100});
         return midiFile(0, kPpq, {t.chunk(192)});
     },
     [](const Imported& r) {
         ASSERT_EQ(r.notes.size(), 1u);
         EXPECT_EQ(r.notes[0].off, tickOf(1.0)) << "ended where the file ends";
         EXPECT_TRUE(hasWarning(r, "still held"));
     }},
    {"format_0_channels_become_song_channels",
     [] {
         Track t;
         // Programs 0, 33 and 40 are checked below as the song instruments grand-piano,
         // finger-bass and strings.
         t.at(0, {0xC0, 0}).at(0, {0xC1, 33}).at(0, {0xC2, 40});  // piano, bass, violin
         t.at(0, {on(0), 60, 100}).at(0, {on(1), 36, 90}).at(0, {on(2), 72, 80});
         t.at(96, {off(0), 60, 0}).at(0, {off(1), 36, 0}).at(0, {off(2), 72, 0});
         return midiFile(0, kPpq, {t.chunk()});
     },
     [](const Imported& r) {
         ASSERT_EQ(r.notes.size(), 3u);
         // All three notes start at tick 1, so adjacent pairs in channel order are enough to show
         // three distinct channels.
         EXPECT_NE(r.notes[0].channel, r.notes[1].channel);
         EXPECT_NE(r.notes[1].channel, r.notes[2].channel);
         EXPECT_NE(r.import.text.find("use grand-piano"), std::string::npos);
         EXPECT_NE(r.import.text.find("use finger-bass"), std::string::npos);
         EXPECT_NE(r.import.text.find("use strings"), std::string::npos);
         for (const Played& p : r.notes) EXPECT_EQ(p.off, tickOf(0.5));
     }},
    {"format_1_with_a_conductor_track",
     [] {
         Track conductor;
         // Numerator 3 over 2 to the power 2 is 3/4; 60,000,000 / 600000 µs per quarter is 100
         // bpm, which the other tracks follow too.
         conductor.meter(0, 3, 2).tempo(0, 600000);  // 3/4 at 100 bpm
         Track a, b;
         a.at(0, {on(0), 60, 100}).at(96, {off(0), 60, 0});
         // Track b waits 96 ticks, 0.6 s at 100 bpm, then holds 192 ticks, 1.2 s, ending at 1.8 s.
         b.at(96, {on(1), 67, 100}).at(192, {off(1), 67, 0});
         return midiFile(1, kPpq, {conductor.chunk(), a.chunk(), b.chunk()});
     },
     [](const Imported& r) {
         EXPECT_NE(r.import.text.find("meter 3/4"), std::string::npos);
         // The newline shows a whole bpm is written with no decimals.
         EXPECT_NE(r.import.text.find("tempo 100\n"), std::string::npos);
         ASSERT_EQ(r.notes.size(), 2u);
         EXPECT_EQ(r.notes[0].off, tickOf(0.6));
         EXPECT_EQ(r.notes[1].on, tickOf(0.6));
         EXPECT_EQ(r.notes[1].off, tickOf(1.8));
     }},
    {"tempo_with_a_fraction_of_a_bpm_is_rounded",
     [] {
         Track t;
         // 60,000,000 / 700000 = 85.7142857..., written with six decimals as 85.714286.
         t.tempo(0, 700000);  // 85.7142857... bpm: the sixth decimal rounds up
         t.at(0, {on(0), 60, 100}).at(kPpq, {off(0), 60, 0});
         // The first note ends one quarter in, so this waits seven more: on at 8 × 0.7 s = 5.6 s,
         // off a quarter later at 6.3 s.
         t.at(7 * kPpq, {on(0), 62, 100}).at(kPpq, {off(0), 62, 0});  // eight quarters in: 5.6 s
         return midiFile(0, kPpq, {t.chunk()});
     },
     [](const Imported& r) {
         EXPECT_NE(r.import.text.find("tempo 85.714286\n"), std::string::npos) << r.import.text;
         ASSERT_EQ(r.notes.size(), 2u);
         EXPECT_EQ(r.notes[0].off, tickOf(0.7));
         EXPECT_EQ(r.notes[1].on, tickOf(5.6));
         EXPECT_EQ(r.notes[1].off, tickOf(6.3));
     }},
    {"tempos_beyond_what_a_song_takes_are_clamped_with_a_warning",
     [] {
         Track t;
         // Each tempo applies to the one-quarter note after it: 5000 µs gives 12000 bpm, 6000
         // gives 10000 and 1 gives 60 million, so two exceed the limit.
         t.tempo(0, 5000);  // 12000 bpm
         t.at(0, {on(0), 60, 100}).at(kPpq, {off(0), 60, 0});
         t.tempo(0, 6000);  // 10000 bpm: the most a song takes, no warning of its own
         t.at(0, {on(0), 62, 100}).at(kPpq, {off(0), 62, 0});
         t.tempo(0, 1);  // 60 million bpm
         t.at(0, {on(0), 64, 100}).at(kPpq, {off(0), 64, 0});
         return midiFile(0, kPpq, {t.chunk()});
     },
     [](const Imported& r) {
         EXPECT_TRUE(hasWarning(r, "2 tempos above 10000 bpm slowed to 10000 bpm")) << r.import.text;
         EXPECT_EQ(r.import.text.find("tempo 12000"), std::string::npos) << r.import.text;
     }},
    {"overlapping_notes_of_one_pitch",
     [] {
         Track t;
         // Pitch 60 is struck at 0 and again at 48 ticks (0.25 s), with note-offs at 0.5 s and
         // 0.75 s.
         t.at(0, {on(0), 60, 100}).at(48, {on(0), 60, 70}).at(48, {off(0), 60, 0}).at(48, {off(0), 60, 0});
         return midiFile(0, kPpq, {t.chunk()});
     },
     [](const Imported& r) {
         ASSERT_EQ(r.notes.size(), 2u);
         EXPECT_EQ(r.notes[0].off, tickOf(0.25)) << "the first ends where it is struck again";
         EXPECT_EQ(r.notes[1].on, tickOf(0.25));
         EXPECT_EQ(r.notes[1].velocity, midiVelocity(70));
         EXPECT_EQ(r.notes[1].off, tickOf(0.75)) << "the second lasts to the last note-off";
     }},
    {"drums_one_channel_per_piece_and_ignored_messages_counted",
     [] {
         Track t;
         // Controllers on channel 1: 7 volume 100, 10 pan 20, 1 modulation 64 and 64 sustain fully
         // down.
         t.at(0, {0xB0, 7, 100}).at(0, {0xB0, 10, 20}).at(0, {0xB0, 1, 64}).at(0, {0xB0, 64, 127});
         // Two pitch bends, the second back at the centre (MSB 64, LSB 0), and one channel
         // aftertouch.
         t.at(0, {0xE0, 0, 80}).at(0, {0xE0, 0, 64}).at(0, {0xD0, 10});
         t.at(0, {on(9), 36, 120}).at(0, {on(9), 42, 80}).at(0, {on(9), 38, 100}).at(0, {on(9), 44, 60});
         t.at(0, {on(0), 60, 100});
         t.at(48, {off(9), 36, 0}).at(0, {off(9), 42, 0}).at(0, {off(9), 38, 0}).at(0, {off(9), 44, 0});
         t.at(0, {off(0), 60, 0});
         return midiFile(0, kPpq, {t.chunk()});
     },
     [](const Imported& r) {
         // Notes 42 and 44 struck together are one closed hi-hat note on one channel.
         ASSERT_EQ(r.notes.size(), 4u);
         std::vector<int> channels;
         for (const Played& p : r.notes) channels.push_back(p.channel);
         std::sort(channels.begin(), channels.end());
         // After sorting, std::unique leaves one entry per channel, so this counts distinct
         // channels.
         EXPECT_EQ(std::unique(channels.begin(), channels.end()) - channels.begin(), 4)
             << "kick, snare, one hi-hat for notes 42 and 44, the piano";
         for (const char* piece : {"use kick", "use snare", "use closed-hat"})
             EXPECT_NE(r.import.text.find(piece), std::string::npos) << piece;
         // The bends and the pedal play; modulation and aftertouch are left out, by name.
         EXPECT_FALSE(hasWarning(r, "pitch bend"));
         EXPECT_TRUE(hasWarning(r, "CC 1 modulation: 1 change ignored"));
         // Only modulation and aftertouch are reported; volume, pan, sustain and the bends raise
         // no warning.
         EXPECT_EQ(r.import.warnings.size(), 2u);
         EXPECT_TRUE(hasWarning(r, "1 aftertouch message ignored"));
         EXPECT_NE(r.import.text.find("pan 20"), std::string::npos) << "the piano keeps its pan";
     }},
    {"more_parts_than_tracks_are_folded_onto_the_nearest",
     [] {
         Track t;
         // Fifteen melodic channels with programs of different families, one more note
         // each, and four drum pieces: nineteen parts for sixteen tracks.
         const int programs[15] = {0, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 8, 4, 33, 57};
         int channel = 0;
         for (int k = 0; k < 15; ++k, ++channel) {
             // Skips MIDI channel 10, so the fifteen melodic parts use channels 0 to 8 and 10 to
             // 15.
             if (channel == 9) ++channel;
             t.at(0, {std::uint8_t(0xC0 | (channel & 15)), std::uint8_t(programs[k])});
             // Channel number k plays k + 1 notes of 8 ticks each, one after another, for 120
             // melodic notes in all.
             for (int n = 0; n <= k; ++n)
                 t.at(0, {on(channel & 15), std::uint8_t(60 + n), 100})
                     .at(8, {off(channel & 15), std::uint8_t(60 + n), 0});
         }
         // Four kit pieces, one note each, make nineteen parts for sixteen tracks.
         for (const int drum : {36, 38, 42, 46})
             t.at(0, {on(9), std::uint8_t(drum), 100}).at(8, {off(9), std::uint8_t(drum), 0});
         return midiFile(0, kPpq, {t.chunk()});
     },
     [](const Imported& r) {
         // Nineteen parts on sixteen tracks need exactly three folds, each reported with "now
         // plays on".
         EXPECT_EQ(
             std::count_if(r.import.warnings.begin(), r.import.warnings.end(),
                           [](const std::string& w) { return w.find("now plays on") != std::string::npos; }),
             3);
         EXPECT_TRUE(hasWarning(r, "MIDI channel 10, kit notes 46 (open-hat")) << "the least used drum";
         // 120 melodic notes and 4 drum notes still arrive after folding.
         EXPECT_EQ(r.notes.size(), std::size_t(15 * 16 / 2 + 4)) << "no note is lost";
         EXPECT_NE(r.import.text.find("folded onto this channel"), std::string::npos);
     }},
};

class MidiImportCase : public ::testing::TestWithParam<Case> {};

TEST_P(MidiImportCase, ImportsAndPlaysAsTheFileSays) {
    const Case& c = GetParam();
    // The check runs only after the import is known to have succeeded, since most checks index
    // `notes` directly.
    const Imported result = importBytes(c.file());
    ASSERT_TRUE(result.ok) << result.error;
    c.check(result);
}

// Case names become test names, so each must be unique and contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Files, MidiImportCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Files that cannot be imported are refused with one line that names the file.
TEST(MidiImport, RefusesWhatItCannotReadWithOneLine) {
    Track t;
    t.at(0, {on(0), 60, 100}).at(96, {off(0), 60, 0});
    // A valid one-track file that each refusal below alters in a single way.
    const Bytes good = midiFile(1, kPpq, {t.chunk()});
    Bytes truncated = good;
    // Cutting 6 bytes leaves the track chunk's declared length running past the end of the data.
    truncated.resize(truncated.size() - 6);
    Bytes badLength = good;
    // Byte 7 is the low byte of the header's big-endian 32-bit length, normally 6.
    badLength[7] = 2;  // header length 2
    Bytes format3 = good;
    // Byte 9 is the low byte of the format word, whose defined values are 0, 1 and 2.
    format3[9] = 3;
    Bytes smpte = good;
    // With the top bit of the division's high byte set, that byte is read as negative frames per
    // second.
    smpte[12] = 0xE9;  // -23 frames per second: no such rate
    Bytes wrongChunk = good;
    wrongChunk[14] = 'X';  // "MXrk"
    struct Refused {
        const char* what;
        Bytes file;
        const char* says;
    };
    const Refused cases[] = {
        {"an empty file", {}, "no MThd header"},
        {"a song text", {'t', 'i', 't', 'l', 'e'}, "no MThd header"},
        {"a truncated chunk", truncated, "not a readable MIDI file"},
        {"a wrong header length", badLength, "not a readable MIDI file"},
        {"format 3", format3, "format 3"},
        {"SMPTE timing at a rate that does not exist", smpte, "SMPTE"},
        {"a track chunk with a wrong name", wrongChunk, "not a readable MIDI file"},
    };
    for (const Refused& c : cases) {
        MidiImport result;
        std::string error;
        EXPECT_FALSE(importMidi(c.file.data(), c.file.size(), "x.mid", result, error)) << c.what;
        // rfind from position 0 succeeds only when the error starts with the file name and a
        // colon.
        EXPECT_EQ(error.rfind("x.mid: ", 0), 0u) << c.what << ": " << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
        // The refusal must fit on a single line.
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": " << error;
    }
    MidiImport result;
    std::string error;
    // The unaltered file imports, so each refusal above comes from its own change alone.
    EXPECT_TRUE(importMidi(good.data(), good.size(), "x.mid", result, error)) << error;
}

}  // namespace
}  // namespace tessera
