// Standard MIDI File import: a reader for the file's chunks and events (running status,
// variable-length numbers, SysEx and meta events), and the import that turns the events into
// song text.
//
// Time: every position is written as bar.beat.step with the smallest number of steps per
// beat that holds every event of the file exactly (one MIDI tick at most), and the tempo map
// is written with six decimals, so each event lands in the block where the MIDI file puts it.
#include "song/midi_import.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <set>

#include "song/instrument_library.h"
#include "song/sequencer.h"
#include "song/song_text.h"

namespace tessera {

namespace {

// Song tracks 0..15 carry notes; song channel k + 1 plays stream k (stream 15 through track 0).
constexpr int kNoteTracks = kRoutedTracks;
constexpr std::int64_t kMaxStepsPerBeat = 3840;
constexpr std::int64_t kMaxLengthSteps = 100000;
constexpr std::int64_t kMaxBars = 1000000;            // bars of song text
constexpr long double kMaxSongTicks = 2000000000.0L;  // event times, below 2^31 blocks
constexpr int kDrumChannel = 9;                       // MIDI channel 10, counted from 0
constexpr int kEngineNoteOffset = 24;                 // MIDI note 69 (A4) is the engine's note 45

// General MIDI programs, eight to a family, played by library instruments.
constexpr const char* kFamilyNames[16] = {
    "piano",         "chromatic percussion",
    "organ",         "guitar",
    "bass",          "strings",
    "ensemble",      "brass",
    "reed",          "pipe",
    "synth lead",    "synth pad",
    "synth effects", "ethnic",
    "percussive",    "sound effects",
};
constexpr const char* kProgramInstrument[128] = {
    // piano: grand, bright, electric grand, honky-tonk, two electric pianos, harpsichord, clavinet
    // (a plucked string through a pickup: the electric guitar's pluck)
    "grand-piano",
    "grand-piano",
    "grand-piano",
    "grand-piano",
    "electric-piano",
    "electric-piano",
    "harpsichord",
    "clean-guitar",
    // chromatic percussion: celesta, glockenspiel, music box, vibraphone, marimba, xylophone,
    // tubular bells, dulcimer
    "bells",
    "bells",
    "bells",
    "electric-piano",
    "marimba",
    "marimba",
    "bells",
    "harp",
    // organ: drawbar, percussive, rock, church, reed; accordion, harmonica, tango accordion
    "organ",
    "organ",
    "organ",
    "organ",
    "organ",
    "accordion",
    "accordion",
    "accordion",
    // guitar: nylon, steel, jazz, clean, muted, overdriven, distortion, harmonics
    "nylon-guitar",
    "nylon-guitar",
    "clean-guitar",
    "clean-guitar",
    "clean-guitar",
    "overdrive-guitar",
    "overdrive-guitar",
    "clean-guitar",
    // bass: acoustic, finger, pick, fretless, two slap basses, two synth basses
    "finger-bass",
    "finger-bass",
    "finger-bass",
    "finger-bass",
    "finger-bass",
    "finger-bass",
    "synth-bass",
    "synth-bass",
    // strings: violin, viola, cello, contrabass, tremolo, pizzicato, harp, timpani
    "strings",
    "strings",
    "strings",
    "strings",
    "strings",
    "pizzicato",
    "harp",
    "tom",
    // ensemble: two string ensembles, two synth strings, choir, voice, synth voice, orchestra hit
    "strings",
    "strings",
    "warm-pad",
    "warm-pad",
    "choir",
    "choir",
    "choir",
    "brass",
    // brass: trumpet, trombone, tuba, muted trumpet, horn, section, two synth brasses
    "trumpet",
    "brass",
    "brass",
    "trumpet",
    "brass",
    "brass",
    "brass",
    "brass",
    // reed: four saxophones, oboe, english horn, bassoon, clarinet
    "saxophone",
    "saxophone",
    "saxophone",
    "saxophone",
    "clarinet",
    "clarinet",
    "clarinet",
    "clarinet",
    // pipe: piccolo, flute, recorder, pan flute, bottle, shakuhachi, whistle, ocarina
    "flute",
    "flute",
    "flute",
    "flute",
    "flute",
    "flute",
    "flute",
    "flute",
    // synth lead: square, saw, calliope, chiff, charang, voice, fifths, bass and lead
    "square-lead",
    "saw-lead",
    "square-lead",
    "square-lead",
    "saw-lead",
    "saw-lead",
    "saw-lead",
    "saw-lead",
    // synth pad: new age, warm, polysynth, choir, bowed, metallic, halo, sweep
    "warm-pad",
    "warm-pad",
    "warm-pad",
    "choir",
    "warm-pad",
    "glass-pad",
    "glass-pad",
    "warm-pad",
    // synth effects: rain, soundtrack, crystal, atmosphere, brightness, goblins, echoes, sci-fi
    "glass-pad",
    "glass-pad",
    "bells",
    "glass-pad",
    "glass-pad",
    "glass-pad",
    "glass-pad",
    "glass-pad",
    // ethnic: sitar, banjo, shamisen, koto, kalimba, bagpipe, fiddle, shanai
    "harp",
    "nylon-guitar",
    "harp",
    "harp",
    "marimba",
    "accordion",
    "strings",
    "clarinet",
    // percussive: tinkle bell, agogo, steel drums, woodblock, taiko, melodic tom, synth drum,
    // reverse cymbal
    "bells",
    "marimba",
    "marimba",
    "marimba",
    "tom",
    "tom",
    "tom",
    "crash",
    // sound effects: fret noise, breath, seashore, bird, telephone, helicopter, applause, gunshot
    "glass-pad",
    "glass-pad",
    "glass-pad",
    "glass-pad",
    "glass-pad",
    "glass-pad",
    "glass-pad",
    "glass-pad",
};

// The General MIDI kit on channel 10 (notes 35..81): the library piece that plays each and
// the note it plays (toms, bongos and congas keep their order of pitch).
struct DrumSound {
    const char* piece;
    int note;  // engine note number
};
constexpr int kFirstDrum = 35;
constexpr DrumSound kDrums[] = {
    {"kick", 30},        {"kick", 30},        {"snare", 26},
    {"snare", 26},       {"snare", 26},  // 35-39
    {"snare", 26},       {"tom", 19},         {"closed-hat", 108},
    {"tom", 23},         {"closed-hat", 108},  // 40-44
    {"tom", 26},         {"open-hat", 108},   {"tom", 29},
    {"tom", 33},         {"crash", 36},  // 45-49
    {"tom", 36},         {"ride", 108},       {"crash", 36},
    {"ride", 108},       {"closed-hat", 108},  // 50-54
    {"crash", 36},       {"tom", 43},         {"crash", 36},
    {"crash", 36},       {"ride", 108},  // 55-59
    {"tom", 40},         {"tom", 36},         {"tom", 33},
    {"tom", 33},         {"tom", 28},  // 60-64
    {"tom", 38},         {"tom", 33},         {"tom", 43},
    {"tom", 40},         {"closed-hat", 108},  // 65-69
    {"closed-hat", 108}, {"closed-hat", 108}, {"closed-hat", 108},
    {"closed-hat", 108}, {"closed-hat", 108},  // 70-74
    {"tom", 45},         {"tom", 41},         {"tom", 38},
    {"tom", 36},         {"tom", 31},    // 75-79
    {"ride", 108},       {"ride", 108},  // 80-81
};
constexpr int kLastDrum = kFirstDrum + int(std::size(kDrums)) - 1;

// When streams must be folded: the piece that sounds nearest to each drum piece, and the
// order of the melodic families (neighbours sound alike).
constexpr std::pair<const char*, const char*> kNearestPiece[] = {
    {"open-hat", "closed-hat"}, {"closed-hat", "open-hat"}, {"ride", "crash"}, {"crash", "ride"},
    {"tom", "snare"},           {"snare", "tom"},           {"kick", "tom"},
};
constexpr const char* kFamilyOrder[] = {"keys",  "organ", "bells", "guitar", "bass",       "strings",
                                        "choir", "brass", "reed",  "pipe",   "synth lead", "synth pad"};

struct Note {
    std::int64_t start = 0;  // MIDI ticks
    std::int64_t end = 0;
    int note = 0;  // engine note number
    int velocity = 0;
};

struct Stream {
    bool drums = false;
    int midiChannel = 0;
    int program = 0;
    const LibraryInstrument* instrument = nullptr;
    std::vector<Note> notes;
    std::set<int> midiTracks;
    std::set<int> kitNotes;           // drums: the General MIDI notes it plays
    std::vector<std::string> folded;  // what else was folded onto it
};

struct Controller {
    std::int64_t at = 0;
    int number = 0;  // 7 volume, 10 pan
    int value = 0;
};

struct Tempo {
    std::int64_t at = 0;
    std::int64_t microsPerQuarter = 500000;
};

struct Meter {
    std::int64_t at = 0;
    int beats = 4;
    int unit = 4;
};

std::string plural(std::int64_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

int familyIndex(const char* family) {
    for (std::size_t k = 0; k < std::size(kFamilyOrder); ++k) {
        if (std::string_view(family) == kFamilyOrder[k]) return int(k);
    }
    return int(std::size(kFamilyOrder));
}

// One event of the file, as read: its time, the track chunk it came from (counted from 1),
// the status byte (running status filled in) and its data: one or two data bytes for a
// channel message, the bytes after the length for SysEx and meta events.
struct FileEvent {
    std::int64_t at = 0;  // ticks
    int track = 0;
    std::uint8_t status = 0;
    std::uint8_t metaType = 0;  // meta events (status 0xFF)
    std::uint8_t data1 = 0, data2 = 0;
    const std::uint8_t* data = nullptr;  // SysEx and meta events: within the file's bytes
    std::size_t size = 0;
};

// What the header says and every event of the file, all tracks merged in time order (events
// at the same tick in the order of their tracks, then of the file).
struct FileContents {
    int format = 0;
    int tracks = 0;
    std::int64_t ppq = 0;
    std::vector<FileEvent> events;
};

// Far beyond any song: about 14 hours at 960 ticks per quarter and 120 bpm.
constexpr std::int64_t kMaxFileTicks = std::int64_t(1) << 32;

class FileReader {
public:
    FileReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Fills contents, or returns false with why set to one phrase.
    bool read(FileContents& contents, std::string& why) {
        if (size_ < 14) return fail(why, "the header is cut short");
        const std::uint32_t headerLength = be32(4);
        if (headerLength < 6)
            return fail(why, "a header of " + std::to_string(headerLength) + " bytes, not 6");
        if (headerLength > size_ - 8) return fail(why, "the header is cut short");
        contents.format = be16(8);
        contents.tracks = be16(10);
        contents.ppq = be16(12);
        if (contents.ppq == 0) return fail(why, "0 ticks per quarter note");
        std::size_t at = 8 + std::size_t(headerLength);
        int found = 0;
        while (found < contents.tracks && at < size_) {
            if (size_ - at < 8) return fail(why, "a chunk header is cut short");
            const bool isTrack = std::equal(data_ + at, data_ + at + 4, "MTrk");
            const std::uint32_t length = be32(at + 4);
            at += 8;
            if (length > size_ - at) {
                return fail(why, (isTrack ? "track " + std::to_string(found + 1) : std::string("a chunk")) +
                                     " is cut short");
            }
            if (isTrack && !readTrack(at, at + length, ++found, contents.events, why)) return false;
            at += length;  // chunks of other kinds are skipped
        }
        if (found < contents.tracks) {
            return fail(why, "the header names " + plural(contents.tracks, "track") + ", the file holds " +
                                 std::to_string(found));
        }
        std::stable_sort(contents.events.begin(), contents.events.end(),
                         [](const FileEvent& a, const FileEvent& b) { return a.at < b.at; });
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;

    static bool fail(std::string& why, const std::string& text) {
        why = text;
        return false;
    }
    std::uint32_t be32(std::size_t at) const {
        return std::uint32_t(data_[at]) << 24 | std::uint32_t(data_[at + 1]) << 16 |
               std::uint32_t(data_[at + 2]) << 8 | data_[at + 3];
    }
    int be16(std::size_t at) const { return data_[at] << 8 | data_[at + 1]; }

    // A variable-length number of at most four bytes, before end.
    bool varLen(std::size_t& at, std::size_t end, std::uint32_t& value) const {
        value = 0;
        for (int k = 0; k < 4; ++k) {
            if (at >= end) return false;
            const std::uint8_t b = data_[at++];
            value = value << 7 | (b & 0x7Fu);
            if (!(b & 0x80)) return true;
        }
        return false;
    }

    bool readTrack(std::size_t at, std::size_t end, int track, std::vector<FileEvent>& events,
                   std::string& why) {
        const std::string where = "track " + std::to_string(track);
        std::int64_t time = 0;
        std::uint8_t running = 0;
        while (at < end) {
            std::uint32_t delta = 0;
            if (!varLen(at, end, delta)) return fail(why, where + " is cut short or has a bad delta time");
            time += delta;
            if (time > kMaxFileTicks) return fail(why, where + " is too long");
            if (at >= end) return fail(why, where + " is cut short");
            FileEvent event;
            event.at = time;
            event.track = track;
            std::uint8_t status = data_[at];
            if (status & 0x80) {
                ++at;
            } else if (running == 0) {
                return fail(why, where + " has a data byte where an event should start");
            } else {
                status = running;
            }
            event.status = status;
            if (status < 0xF0) {
                running = status;
                const int kind = status & 0xF0;
                const std::size_t count = kind == 0xC0 || kind == 0xD0 ? 1 : 2;
                if (end - at < count) return fail(why, where + " is cut short");
                event.data1 = data_[at] & 0x7F;
                if (count == 2) event.data2 = data_[at + 1] & 0x7F;
                at += count;
            } else if (status == 0xF0 || status == 0xF7 || status == 0xFF) {
                if (status == 0xFF) {
                    if (at >= end) return fail(why, where + " is cut short");
                    event.metaType = data_[at++];
                }
                std::uint32_t length = 0;
                if (!varLen(at, end, length) || length > end - at) return fail(why, where + " is cut short");
                event.data = data_ + at;
                event.size = length;
                at += length;
                if (status == 0xFF && event.metaType == 0x2F) {  // end of track: what follows is ignored
                    events.push_back(event);
                    return true;
                }
            } else {
                return fail(why, where + " holds a status byte a file cannot hold (0x" + hex(status) + ")");
            }
            events.push_back(event);
        }
        return true;
    }

    static std::string hex(std::uint8_t value) {
        const char* digits = "0123456789ABCDEF";
        return {digits[value >> 4], digits[value & 15]};
    }
};

class Importer {
public:
    Importer(const FileContents& file, std::string name) : file_(file), name_(std::move(name)) {}

    // Fills result, or returns false with why set when the file lasts longer than a song can.
    bool run(MidiImport& result, std::string& why) {
        ppq_ = file_.ppq;
        readEvents();
        assignInstruments();
        fold();
        placeOnGrid();
        const std::int64_t bars = stepsAt(length_) / (steps_ * meter_.beats) + 1;
        if (bars > kMaxBars || songTicks(length_) > kMaxSongTicks) {
            why = "longer than a song can be (" + std::to_string(bars) + " bars, " +
                  std::to_string(std::int64_t(songTicks(length_) / 750.0L)) + " s)";
            return false;
        }
        result.text = writeText();
        result.warnings = std::move(warnings_);
        return true;
    }

private:
    const FileContents& file_;
    std::string name_;
    std::int64_t ppq_ = 96;
    std::int64_t length_ = 0;  // ticks: the time of the file's last event
    std::vector<Stream> streams_;
    std::map<std::array<int, 2>, std::size_t> streamOf_;  // (channel, program or drum piece)
    std::vector<Controller> controllers_[16];
    std::vector<Tempo> tempos_;
    std::vector<Meter> meters_;
    std::map<int, std::string> trackNames_;
    std::vector<std::string> warnings_;

    // The grid: positions in steps of 1 / (unit x steps) whole note.
    Meter meter_;
    std::int64_t steps_ = 4;
    bool exactGrid_ = true;

    std::size_t streamFor(int channel, int key) {
        const std::array<int, 2> id{channel, key};
        if (const auto found = streamOf_.find(id); found != streamOf_.end()) return found->second;
        Stream stream;
        stream.drums = channel == kDrumChannel;
        stream.midiChannel = channel;
        stream.program = stream.drums ? 0 : key;
        stream.instrument = stream.drums ? findLibraryInstrument(kDrums[key - kFirstDrum].piece)
                                         : findLibraryInstrument(kProgramInstrument[key]);
        streams_.push_back(std::move(stream));
        streamOf_[id] = streams_.size() - 1;
        return streams_.size() - 1;
    }

    void readEvents() {
        struct Sounding {
            int depth = 0;  // note-ons not yet matched by a note-off
            Note note;
            std::size_t stream = 0;
        };
        std::vector<Sounding> sounding(16 * 128);
        int program[16] = {};
        std::int64_t pitchBends = 0, otherControllers = 0, pressure = 0, outsideKit = 0, lowNotes = 0;

        const auto finish = [&](Sounding& s, std::int64_t at) {
            s.note.end = at;
            streams_[s.stream].notes.push_back(s.note);
        };

        for (const FileEvent& event : file_.events) {
            const std::int64_t at = event.at;
            length_ = std::max(length_, at);
            if (event.status == 0xFF) {
                const int type = event.metaType;
                const std::size_t size = event.size;
                const std::uint8_t* data = event.data;
                if (type == 0x51 && size >= 3) {
                    const std::int64_t micros = (data[0] << 16) | (data[1] << 8) | data[2];
                    if (micros > 0) tempos_.push_back({at, micros});
                } else if (type == 0x58 && size >= 2 && data[0] >= 1 && data[0] <= 64 &&
                           data[1] <= 6) {  // what a song holds
                    meters_.push_back({at, data[0], 1 << data[1]});
                } else if (type == 0x03 && size > 0 && !trackNames_.count(event.track)) {
                    std::string text;
                    for (std::size_t k = 0; k < size && k < 40; ++k) {
                        const char c = char(data[k]);
                        text += c >= ' ' && c < 0x7F && c != '"' ? c : ' ';
                    }
                    trackNames_[event.track] = text;
                }
                continue;
            }
            if (event.status >= 0xF0) continue;  // SysEx
            const int channel = event.status & 0x0F;
            const int kind = event.status & 0xF0;
            const int data1 = event.data1;
            const int data2 = event.data2;
            if (kind == 0xC0) {
                program[channel] = data1;
            } else if (kind == 0xE0) {
                ++pitchBends;
            } else if (kind == 0xA0 || kind == 0xD0) {
                ++pressure;
            } else if (kind == 0xB0) {
                if (data1 == 7 || data1 == 10) {
                    controllers_[channel].push_back({at, data1, data2});
                } else if (data1 != 0 && data1 != 32) {  // bank select goes with the program
                    ++otherControllers;
                }
            } else if (kind == 0x90 || kind == 0x80) {
                Sounding& s = sounding[std::size_t(channel * 128 + data1)];
                if (kind == 0x90 && data2 > 0) {
                    int note = data1 - kEngineNoteOffset;
                    std::size_t stream;
                    if (channel == kDrumChannel) {
                        if (data1 < kFirstDrum || data1 > kLastDrum) {
                            ++outsideKit;
                            continue;
                        }
                        stream = streamFor(channel, data1);
                        streams_[stream].kitNotes.insert(data1);
                        note = kDrums[data1 - kFirstDrum].note;
                    } else {
                        stream = streamFor(channel, program[channel]);
                        if (note < 0) {
                            ++lowNotes;
                            note += 12 * ((-note + 11) / 12);
                        }
                    }
                    streams_[stream].midiTracks.insert(event.track);
                    // A note struck again while it sounds: the sounding one ends here, the
                    // new one lasts until the last of their note-offs.
                    if (s.depth > 0) finish(s, at);
                    s.note = Note{at, at, note, data2};
                    s.stream = stream;
                    ++s.depth;
                } else if (s.depth > 0 && --s.depth == 0) {
                    finish(s, at);
                }
            }
        }
        std::int64_t held = 0;
        for (Sounding& s : sounding) {
            if (s.depth > 0) {
                finish(s, length_);
                ++held;
            }
        }
        if (pitchBends > 0) warnings_.push_back(plural(pitchBends, "pitch bend") + " ignored");
        if (otherControllers > 0)
            warnings_.push_back(plural(otherControllers, "controller change") +
                                " other than volume and pan ignored");
        if (pressure > 0) warnings_.push_back(plural(pressure, "aftertouch message") + " ignored");
        if (outsideKit > 0)
            warnings_.push_back(plural(outsideKit, "drum note") +
                                " outside the General MIDI kit (35..81) left out");
        if (lowNotes > 0) warnings_.push_back(plural(lowNotes, "note") + " below C1 raised by whole octaves");
        if (held > 0)
            warnings_.push_back(plural(held, "note") + " still held at the end of the file, ended there");
    }

    void assignInstruments() {
        // Melodic streams by MIDI channel and program, then the kit pieces.
        std::stable_sort(streams_.begin(), streams_.end(), [](const Stream& a, const Stream& b) {
            if (a.drums != b.drums) return b.drums;
            if (a.drums) return *a.kitNotes.begin() < *b.kitNotes.begin();
            return a.midiChannel != b.midiChannel ? a.midiChannel < b.midiChannel : a.program < b.program;
        });
        // Drum notes of one piece share a stream.
        std::vector<Stream> merged;
        for (Stream& stream : streams_) {
            if (stream.notes.empty()) continue;
            auto same = std::find_if(merged.begin(), merged.end(), [&](const Stream& m) {
                return stream.drums && m.drums && m.instrument == stream.instrument;
            });
            if (same == merged.end()) {
                merged.push_back(std::move(stream));
                continue;
            }
            same->notes.insert(same->notes.end(), stream.notes.begin(), stream.notes.end());
            same->midiTracks.insert(stream.midiTracks.begin(), stream.midiTracks.end());
            same->kitNotes.insert(stream.kitNotes.begin(), stream.kitNotes.end());
        }
        streams_ = std::move(merged);
    }

    std::string describe(const Stream& stream) const {
        if (stream.drums) {
            std::string notes;
            for (const int n : stream.kitNotes) notes += (notes.empty() ? "" : " ") + std::to_string(n);
            return "MIDI channel 10, kit notes " + notes;
        }
        return "MIDI channel " + std::to_string(stream.midiChannel + 1) + ", program " +
               std::to_string(stream.program) + " (" + kFamilyNames[stream.program / 8] + ")";
    }

    // More streams than note tracks: the least used one joins the nearest of the others.
    void fold() {
        while (int(streams_.size()) > kNoteTracks) {
            const auto least = std::min_element(
                streams_.begin(), streams_.end(),
                [](const Stream& a, const Stream& b) { return a.notes.size() < b.notes.size(); });
            const Stream& from = *least;
            std::size_t best = streams_.size();
            long bestScore = LONG_MAX;
            for (std::size_t k = 0; k < streams_.size(); ++k) {
                const Stream& to = streams_[k];
                if (&to == &from) continue;
                long score;
                if (from.drums != to.drums) {
                    score = 1000000;
                } else if (from.drums) {
                    score = 1000;
                    for (const auto& [piece, nearest] : kNearestPiece) {
                        if (std::string_view(from.instrument->name) == piece &&
                            std::string_view(to.instrument->name) == nearest)
                            score = 0;
                    }
                } else {
                    score = 1000 * std::abs(familyIndex(from.instrument->family) -
                                            familyIndex(to.instrument->family));
                }
                score -= long(std::min<std::size_t>(to.notes.size(), 999));  // busier first
                if (score < bestScore) {
                    bestScore = score;
                    best = k;
                }
            }
            Stream& to = streams_[best];
            warnings_.push_back("more parts than the " + std::to_string(kNoteTracks) +
                                " note tracks of a song: " + describe(from) + " (" +
                                std::string(from.instrument->name) + ", " +
                                plural(std::int64_t(from.notes.size()), "note") + ") now plays on " +
                                describe(to) + " (" + to.instrument->name + ")");
            to.folded.push_back(describe(from) + " (" + from.instrument->name + ")");
            to.notes.insert(to.notes.end(), from.notes.begin(), from.notes.end());
            to.midiTracks.insert(from.midiTracks.begin(), from.midiTracks.end());
            to.kitNotes.insert(from.kitNotes.begin(), from.kitNotes.end());
            streams_.erase(least);
        }
    }

    // --- time

    // Steps per beat that hold every event time exactly: each time t (in MIDI ticks of
    // 1/(4 ppq) whole note) must be a whole number of steps of 1/(unit x steps) whole note.
    void placeOnGrid() {
        if (tempos_.empty() || tempos_.front().at > 0) tempos_.insert(tempos_.begin(), Tempo{0, 500000});
        std::stable_sort(tempos_.begin(), tempos_.end(), [](auto& a, auto& b) { return a.at < b.at; });
        // Tempos set at one tick (by two tracks, or twice in one): the last one holds.
        std::vector<Tempo> distinct;
        for (const Tempo& t : tempos_) {
            if (!distinct.empty() && distinct.back().at == t.at) distinct.pop_back();
            distinct.push_back(t);
        }
        tempos_ = std::move(distinct);
        if (!meters_.empty() && meters_.front().at == 0) meter_ = meters_.front();
        std::int64_t changes = 0;
        for (const Meter& m : meters_)
            changes += m.at > 0 && (m.beats != meter_.beats || m.unit != meter_.unit);
        if (changes > 0) {
            warnings_.push_back(plural(changes, "meter change") + " kept as comments: the song keeps " +
                                std::to_string(meter_.beats) + "/" + std::to_string(meter_.unit) +
                                " bars (times stay exact)");
        }
        const std::int64_t whole = 4 * ppq_;
        std::int64_t g = whole;
        for (const Stream& stream : streams_) {
            for (const Note& note : stream.notes) g = std::gcd(g, std::gcd(note.start, note.end));
        }
        for (const auto& list : controllers_)
            for (const Controller& c : list) g = std::gcd(g, c.at);
        for (const Tempo& t : tempos_) g = std::gcd(g, t.at);
        steps_ = whole / std::gcd(whole, g * meter_.unit);
        if (steps_ > kMaxStepsPerBeat) {
            steps_ = kMaxStepsPerBeat;
            exactGrid_ = false;
        }
    }

    // A time in steps from the start of bar 1.
    std::int64_t stepsAt(std::int64_t ticks) const {
        const __int128 scaled = __int128(ticks) * meter_.unit * steps_;
        return exactGrid_ ? std::int64_t(scaled / (4 * ppq_))
                          : std::int64_t((scaled * 2 + 4 * ppq_) / (8 * ppq_));
    }

    std::string positionText(std::int64_t ticks) const {
        const std::int64_t s = stepsAt(ticks);
        const std::int64_t perBar = meter_.beats * steps_;
        const std::int64_t bar = s / perBar + 1, beat = s % perBar / steps_ + 1, step = s % steps_ + 1;
        std::string text = std::to_string(bar);
        if (beat != 1 || step != 1) text += "." + std::to_string(beat);
        if (step != 1) text += "." + std::to_string(step);
        return text;
    }

    // Beats per minute times a million, as written: a beat is 1/unit whole note.
    std::int64_t microBpm(const Tempo& tempo) const {
        const long double bpm = 60.0e6L * meter_.unit / (4.0L * tempo.microsPerQuarter);
        return std::clamp<std::int64_t>(std::llround(bpm * 1.0e6L), 1000000, 10000000000LL);
    }

    static std::string bpmText(std::int64_t micro) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%lld.%06lld", static_cast<long long>(micro / 1000000),
                      static_cast<long long>(micro % 1000000));
        std::string text = buffer;
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
        return text;
    }

    // Song ticks (blocks) at a MIDI time through the tempo map as written, before rounding.
    long double songTicks(std::int64_t ticks) const {
        long double sum = 0;
        for (std::size_t i = 0; i < tempos_.size() && tempos_[i].at < ticks; ++i) {
            const std::int64_t end = i + 1 < tempos_.size() ? std::min(ticks, tempos_[i + 1].at) : ticks;
            const long double bpm = microBpm(tempos_[i]) / 1.0e6L;
            sum += (end - tempos_[i].at) * 45000.0L * meter_.unit / (bpm * 4.0L * ppq_);
        }
        return sum;
    }

    std::string lengthText(std::int64_t ticks) const {
        const std::int64_t whole = 4 * ppq_;
        const std::int64_t g = std::gcd(ticks, whole);
        if (ticks / g <= 4096 && whole / g <= 4096)
            return std::to_string(ticks / g) + "/" + std::to_string(whole / g);
        return std::to_string(std::min(kMaxLengthSteps, std::max<std::int64_t>(1, stepsAt(ticks)))) + "s";
    }

    // Notes of one stream, ready to write: same-pitch overlaps cut where the next one starts,
    // and every note at least one block long so that its note-off never precedes its note-on.
    std::vector<Note> playable(std::vector<Note> notes) const {
        std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
            return a.start != b.start ? a.start < b.start : a.note < b.note;
        });
        std::map<int, std::size_t> last;  // pitch -> index of its latest note
        std::vector<Note> out;
        for (const Note& note : notes) {
            if (const auto found = last.find(note.note); found != last.end()) {
                Note& before = out[found->second];
                if (before.end > note.start) before.end = note.start;
            }
            last[note.note] = out.size();
            out.push_back(note);
        }
        // Lengthen the shortest notes to a block, never past the next note of their pitch.
        std::map<int, std::int64_t> nextStart;
        for (std::size_t k = out.size(); k-- > 0;) {
            Note& note = out[k];
            const auto next = nextStart.find(note.note);
            const std::int64_t limit = next == nextStart.end() ? LLONG_MAX : next->second;
            const long double begin = songTicks(note.start);
            const std::int64_t perBlock = std::max<std::int64_t>(1, ppq_ / 64);
            while (songTicks(note.end) - begin < 1.001L && note.end < limit) {
                note.end = std::min(limit, note.end + perBlock);
            }
            nextStart[note.note] = note.start;
        }
        out.erase(std::remove_if(out.begin(), out.end(), [](const Note& n) { return n.end <= n.start; }),
                  out.end());
        return out;
    }

    // --- volume and pan

    static int panByte(int value) { return value <= 64 ? value : 64 + (value - 64) * 64 / 63; }

    // The gain byte that scales the instrument's level by volume / 127 and by the headroom
    // that many parts playing at once need (a drum piece, which sounds briefly, counts half).
    // The volume is taken as a plain factor rather than General MIDI's square: the library's
    // instruments are balanced for songs, and the square left soft parts inaudible in a mix.
    int gainByte(int base, int volume) const {
        const double parts = double(std::count_if(streams_.begin(), streams_.end(),
                                                  [](const Stream& s) { return !s.drums; })) +
                             0.5 * double(std::count_if(streams_.begin(), streams_.end(),
                                                        [](const Stream& s) { return s.drums; }));
        const double headroom = std::min(1.0, 6.0 / (parts + 2.0));
        const double level = (std::pow(1.01, base + 1) - 1.0) * (volume / 127.0) * headroom;
        return std::clamp(int(std::lround(std::log(level + 1.0) / std::log(1.01) - 1.0)), 0, 255);
    }

    int baseGain(const Stream& stream) const {
        std::vector<std::uint8_t> image;
        std::string error;
        compileSongText("instrument 1 use " + std::string(stream.instrument->name) + " end", "library", image,
                        error);
        return image.size() > std::size_t(kPatchBytes + 10) ? image[kPatchBytes + 10] : 40;
    }

    // --- the text

    std::string writeText() {
        std::string out;
        const auto line = [&out](const std::string& text) { out += text + "\n"; };
        line("// " + name_ + ", imported by tessera-song import from a Standard MIDI File (format " +
             std::to_string(file_.format) + ", " + plural(file_.tracks, "track") + ", " +
             std::to_string(ppq_) + " ticks per quarter note).");
        line("// Positions are bar.beat.step with " + std::to_string(steps_) +
             " steps per beat; every note keeps the file's own time to the block (1/750 s).");
        for (const std::string& w : warnings_) line("// note: " + w);
        std::string title = name_;
        for (char& c : title) {
            if (c == '"' || c < ' ' || c >= 0x7F) c = ' ';
        }
        line("\ntitle \"" + title + "\"");
        line("meter " + std::to_string(meter_.beats) + "/" + std::to_string(meter_.unit));
        line("steps " + std::to_string(steps_));
        // Tempos whose ticks round to one written position (closer than a step of the grid):
        // the last holds, as for tempos set twice at one tick.
        std::vector<std::pair<std::string, std::string>> tempoLines;  // position ("": the start), bpm
        const std::string start = positionText(0);
        for (const Tempo& tempo : tempos_) {
            std::string where = tempo.at == 0 ? std::string() : positionText(tempo.at);
            if (where == start) where.clear();
            const std::string bpm = bpmText(microBpm(tempo));
            if (!tempoLines.empty() && tempoLines.back().first == where)
                tempoLines.back().second = bpm;
            else
                tempoLines.emplace_back(where, bpm);
        }
        for (const auto& [where, bpm] : tempoLines)
            line(where.empty() ? "tempo " + bpm : "tempo " + bpm + " from " + where);
        for (const Meter& m : meters_) {
            if (m.at > 0 && (m.beats != meter_.beats || m.unit != meter_.unit))
                line("// the file changes to " + std::to_string(m.beats) + "/" + std::to_string(m.unit) +
                     " at " + positionText(m.at));
        }

        bool used[kChannels] = {};
        std::string tracks;
        for (std::size_t k = 0; k < streams_.size(); ++k) {
            const Stream& stream = streams_[k];
            const int channel = int(k) + 1;
            const int track = channel < kNoteTracks ? channel : 0;
            used[channel] = true;

            // Volume and pan of the MIDI channel: the values at the first note go into the
            // instrument, later changes become parameter changes.
            const std::int64_t first =
                stream.notes.empty()
                    ? 0
                    : std::min_element(stream.notes.begin(), stream.notes.end(), [](auto& a, auto& b) {
                          return a.start < b.start;
                      })->start;
            const int base = baseGain(stream);
            int volume = 100, pan = -1;  // a General MIDI channel starts at volume 100
            std::vector<std::pair<std::int64_t, std::string>> sets;
            for (const Controller& c : controllers_[stream.midiChannel]) {
                if (c.number == 10 && stream.drums) continue;
                const bool initial = c.at <= first;
                if (c.number == 7) {
                    if (initial)
                        volume = c.value;
                    else
                        sets.push_back({c.at, "set gain " + std::to_string(gainByte(base, c.value))});
                } else {
                    if (initial)
                        pan = c.value;
                    else
                        sets.push_back({c.at, "set pan " + std::to_string(panByte(c.value))});
                }
            }

            std::string head = "instrument " + std::to_string(channel) + " \"" + stream.instrument->name +
                               "\" use " + stream.instrument->name;
            head += "  gain " + std::to_string(gainByte(base, volume));
            if (pan >= 0) head += "  pan " + std::to_string(panByte(pan));
            out += "\n// " + describe(stream) + ": " + stream.instrument->comment + "\n";
            for (const std::string& f : stream.folded) out += "// also " + f + ", folded onto this channel\n";
            out += head + " end\n";

            std::string from;
            for (const int t : stream.midiTracks) {
                from += (from.empty() ? "" : ", ") + std::to_string(t);
                if (const auto name = trackNames_.find(t); name != trackNames_.end())
                    from += " \"" + name->second + "\"";
            }
            tracks += "\ntrack " + std::to_string(track) + " \"" + stream.instrument->name + "\"   // " +
                      describe(stream) + (from.empty() ? "" : ", MIDI track " + from) + "\n";
            if (track != channel) tracks += "  route " + std::to_string(channel) + "\n";

            // One line per chord: notes that start together with the same length and velocity.
            const std::vector<Note> notes = playable(stream.notes);
            std::size_t s = 0;
            for (std::size_t i = 0; i < notes.size();) {
                while (s < sets.size() && sets[s].first <= notes[i].start && track == channel) {
                    tracks += "  at " + positionText(sets[s].first) + "  " + sets[s].second + "\n";
                    ++s;
                }
                std::size_t j = i + 1;
                std::string chord = noteName(notes[i].note);
                while (j < notes.size() && notes[j].start == notes[i].start && notes[j].end == notes[i].end &&
                       notes[j].velocity == notes[i].velocity) {
                    chord += "+" + noteName(notes[j].note);
                    ++j;
                }
                tracks += "  at " + positionText(notes[i].start) + "  " + chord + " " +
                          lengthText(notes[i].end - notes[i].start) + " v" +
                          std::to_string(notes[i].velocity) + "\n";
                i = j;
            }
            if (track == channel) {
                for (; s < sets.size(); ++s)
                    tracks += "  at " + positionText(sets[s].first) + "  " + sets[s].second + "\n";
            }
            tracks += "end\n";
            if (track != channel && !sets.empty()) {
                tracks += "\ntrack " + std::to_string(channel) + "   // parameter changes of channel " +
                          std::to_string(channel) + "\n";
                for (const auto& [at, text] : sets) tracks += "  at " + positionText(at) + "  " + text + "\n";
                tracks += "end\n";
            }
        }
        out += "\n// Channels without a part build no tables: a shorter load.\n";
        for (int c = 0; c < kChannels; ++c) {
            if (!used[c]) out += "instrument " + std::to_string(c) + " waveform 8 end\n";
        }
        return out + tracks;
    }
};

}  // namespace

bool looksLikeMidi(const std::uint8_t* data, std::size_t size) {
    return size >= 4 && data[0] == 'M' && data[1] == 'T' && data[2] == 'h' && data[3] == 'd';
}

bool importMidi(const std::uint8_t* data, std::size_t size, const std::string& fileName, MidiImport& result,
                std::string& error) {
    const auto refuse = [&](const std::string& why) {
        error = fileName + ": " + why;
        return false;
    };
    if (!looksLikeMidi(data, size)) return refuse("not a Standard MIDI File (no MThd header)");
    if (size < 14) return refuse("not a readable MIDI file: the header is cut short");
    const int format = data[8] << 8 | data[9];
    if (format == 2)
        return refuse("a format 2 MIDI file (independent patterns) cannot be imported; formats 0 and 1 can");
    if (format > 2) return refuse("not a Standard MIDI File (format " + std::to_string(format) + ")");
    if (data[12] & 0x80)
        return refuse("MIDI files timed in SMPTE frames cannot be imported; ticks per quarter note can");

    FileContents file;
    std::string why;
    if (!FileReader(data, size).read(file, why)) return refuse("not a readable MIDI file: " + why);

    std::string name = fileName.substr(fileName.find_last_of('/') + 1);
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    if (!Importer(file, name).run(result, why)) return refuse(why);
    return true;
}

}  // namespace tessera
