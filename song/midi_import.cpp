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

#include "common/midi_channel_bytes.h"
#include "common/midi_velocity.h"
#include "song/image_codec.h"
#include "song/instrument_library.h"
#include "song/midi_roles.h"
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
    int number = 0;  // 7 volume, 10 pan, 11 expression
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

// What a MIDI channel's messages have set so far, as the import reads the file.
struct ChannelState {
    std::int16_t values[128];                // controller values (General MIDI's defaults until set)
    bool pedal = false;                      // sustain pedal (controller 64) down
    int rpn[2] = {127, 127};                 // registered parameter selected (127/127: none)
    bool nrpn = false;                       // a non-registered parameter is selected instead
    int rangeSemitones = 2, rangeCents = 0;  // bend range, registered parameter 0
    int bendRaw = 8192;                      // wheel position, 8192 centred
    std::int32_t bendUnits = 0;              // its bend as last recorded
    int pressure = 0;
    int notePressure[128] = {};

    ChannelState() { resetValues(); }
    void resetValues() {
        for (int k = 0; k < 128; ++k) values[k] = 0;
        values[7] = 100;                                // volume
        values[8] = 64;                                 // balance
        values[10] = 64;                                // pan
        values[11] = 127;                               // expression
        for (int k = 70; k <= 79; ++k) values[k] = 64;  // sound controllers
    }
};

// The names of the controllers the warnings may name.
constexpr std::pair<int, const char*> kControllerNames[] = {
    {1, "modulation"},
    {2, "breath"},
    {4, "foot pedal"},
    {5, "portamento time"},
    {6, "data entry"},
    {8, "balance"},
    {12, "effect 1"},
    {13, "effect 2"},
    {16, "general purpose 1"},
    {17, "general purpose 2"},
    {18, "general purpose 3"},
    {19, "general purpose 4"},
    {38, "data entry LSB"},
    {65, "portamento"},
    {66, "sostenuto"},
    {67, "soft pedal"},
    {68, "legato"},
    {69, "hold 2"},
    {70, "sound variation"},
    {71, "resonance"},
    {72, "release time"},
    {73, "attack time"},
    {74, "brightness"},
    {75, "decay time"},
    {76, "vibrato rate"},
    {77, "vibrato depth"},
    {78, "vibrato delay"},
    {80, "general purpose 5"},
    {81, "general purpose 6"},
    {82, "general purpose 7"},
    {83, "general purpose 8"},
    {84, "portamento control"},
    {88, "high resolution velocity"},
    {91, "reverb"},
    {92, "tremolo"},
    {93, "chorus"},
    {94, "detune"},
    {95, "phaser"},
    {96, "data increment"},
    {97, "data decrement"},
    {122, "local control"},
    {124, "omni off"},
    {125, "omni on"},
    {126, "mono"},
    {127, "poly"},
};

const char* namedController(int number) {
    for (const auto& [n, name] : kControllerNames) {
        if (n == number) return name;
    }
    return nullptr;
}

// The name of a controller number, for the warnings: the least significant byte of a pair
// is named after its most significant one.
std::string controllerName(int number) {
    if (const char* name = namedController(number)) return name;
    if (number >= 33 && number <= 63) {
        if (const char* msb = namedController(number - 32)) return std::string(msb) + " LSB";
        return "LSB of CC " + std::to_string(number - 32);
    }
    return "undefined";
}

struct Bend {
    std::int64_t at = 0;
    std::int32_t units = 0;  // 1/32768 semitone
};

std::string plural(std::int64_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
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
    std::int64_t ppq = 0;     // ticks per quarter note; 0 for a file timed in SMPTE frames
    int framesPerSecond = 0;  // SMPTE timing: 24, 25, 29 (30 drop-frame: 29.97) or 30
    int ticksPerFrame = 0;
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
        if (data_[12] & 0x80) {
            // SMPTE: minus the frames per second, then the ticks per frame.
            contents.framesPerSecond = 256 - data_[12];
            contents.ticksPerFrame = data_[13];
            const int fps = contents.framesPerSecond;
            if (fps != 24 && fps != 25 && fps != 29 && fps != 30)
                return fail(
                    why, "SMPTE timing at " + std::to_string(fps) + " frames per second (24, 25, 29 or 30)");
            if (contents.ticksPerFrame == 0) return fail(why, "0 ticks per SMPTE frame");
        } else {
            contents.ppq = be16(12);
            if (contents.ppq == 0) return fail(why, "0 ticks per quarter note");
        }
        std::size_t at = 8 + std::size_t(headerLength);
        int found = 0;
        std::int64_t start = 0;  // format 2: each track starts where the one before ends
        while (found < contents.tracks && at < size_) {
            if (size_ - at < 8) return fail(why, "a chunk header is cut short");
            const bool isTrack = std::equal(data_ + at, data_ + at + 4, "MTrk");
            const std::uint32_t length = be32(at + 4);
            at += 8;
            if (length > size_ - at) {
                return fail(why, (isTrack ? "track " + std::to_string(found + 1) : std::string("a chunk")) +
                                     " is cut short");
            }
            if (isTrack && !readTrack(at, at + length, ++found, contents.format == 2 ? start : 0, start,
                                      contents.events, why))
                return false;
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

    // Reads one track whose time starts at `start`; `last` becomes the time where it ends.
    bool readTrack(std::size_t at, std::size_t end, int track, std::int64_t start, std::int64_t& last,
                   std::vector<FileEvent>& events, std::string& why) {
        const std::string where = "track " + std::to_string(track);
        std::int64_t time = start;
        last = start;
        std::uint8_t running = 0;
        while (at < end) {
            std::uint32_t delta = 0;
            if (!varLen(at, end, delta)) return fail(why, where + " is cut short or has a bad delta time");
            time += delta;
            last = time;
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
        if (file_.framesPerSecond > 0) {
            // Frames and ticks per frame as quarter notes of one second (1.001 s at 29.97
            // frames per second), so that the tempo map holds the file's time exactly.
            smpte_ = true;
            const int nominal = file_.framesPerSecond == 29 ? 30 : file_.framesPerSecond;
            ppq_ = std::int64_t(nominal) * file_.ticksPerFrame;
            tempos_.push_back({0, file_.framesPerSecond == 29 ? 1001000 : 1000000});
        }
        readEvents();
        assignInstruments();
        fold();
        for (int ch = 0; ch < 16; ++ch) {
            const bool kept = std::any_of(streams_.begin(), streams_.end(),
                                          [ch](const Stream& stream) { return stream.midiChannel == ch; });
            if (!kept && played_[ch] && !bends_[ch].empty()) {
                warnings_.push_back(plural(std::int64_t(bends_[ch].size()), "pitch bend") +
                                    " of MIDI channel " + std::to_string(ch + 1) +
                                    " ignored: its notes play on another channel's part");
            }
        }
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
    std::vector<Controller> controllers_[16];             // volume, pan and expression, as they change
    std::vector<Bend> bends_[16];                         // pitch bends, as they change
    bool played_[16] = {};                                // channels that strike notes
    std::map<int, std::int64_t> ignoredControllers_;      // changes of each controller left out
    std::int64_t pressure_ = 0;                           // aftertouch changes left out
    bool smpte_ = false;                                  // timed in frames: tempo events mean nothing
    std::int64_t smpteTempos_ = 0;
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
            int depth = 0;          // note-ons not yet matched by a note-off
            bool pedalled = false;  // released while the sustain pedal was down: sounds on
            Note note;
            std::size_t stream = 0;
        };
        std::vector<Sounding> sounding(16 * 128);
        int program[16] = {};
        ChannelState state[16];
        std::int64_t outsideKit = 0, lowNotes = 0;

        const auto finish = [&](Sounding& s, std::int64_t at) {
            s.note.end = at;
            streams_[s.stream].notes.push_back(s.note);
            s.pedalled = false;
        };
        // A key let go: the note ends, or sounds on while the pedal is down.
        const auto letGo = [&](int channel, Sounding& s, std::int64_t at) {
            if (state[channel].pedal)
                s.pedalled = true;
            else
                finish(s, at);
        };
        const auto pedalUp = [&](int channel, std::int64_t at) {
            state[channel].pedal = false;
            for (int n = 0; n < 128; ++n) {
                Sounding& s = sounding[std::size_t(channel * 128 + n)];
                if (s.pedalled && s.depth == 0) finish(s, at);
            }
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
                    if (smpte_) {
                        ++smpteTempos_;
                    } else if (micros > 0) {
                        tempos_.push_back({at, micros});
                    }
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
            ChannelState& ch = state[channel];
            if (kind == 0xC0) {
                program[channel] = data1;
            } else if (kind == 0xE0) {
                ch.bendRaw = data1 | data2 << 7;
                bendTo(channel, ch, at);
            } else if (kind == 0xD0) {
                pressure_ += data1 != ch.pressure;
                ch.pressure = data1;
            } else if (kind == 0xA0) {
                int& last = ch.notePressure[data1];
                pressure_ += data2 != last;
                last = data2;
            } else if (kind == 0xB0) {
                controller(
                    channel, ch, data1, data2, at,
                    [&](bool allSoundOff) {
                        // All notes off lets every key go; all sound off ends the pedalled notes too.
                        for (int n = 0; n < 128; ++n) {
                            Sounding& s = sounding[std::size_t(channel * 128 + n)];
                            if (s.depth > 0) {
                                s.depth = 0;
                                letGo(channel, s, at);
                            }
                            if (allSoundOff && s.pedalled) finish(s, at);
                        }
                    },
                    [&] { pedalUp(channel, at); });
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
                    played_[channel] = true;
                    // A note struck again while it sounds (held by its key or by the pedal):
                    // the sounding one ends here, the new one lasts until the last of their
                    // note-offs (and then as long as the pedal holds it).
                    if (s.depth > 0 || s.pedalled) finish(s, at);
                    s.note = Note{at, at, note, data2};
                    s.stream = stream;
                    ++s.depth;
                } else if (s.depth > 0 && --s.depth == 0) {
                    letGo(channel, s, at);
                }
            }
        }
        std::int64_t held = 0;
        for (Sounding& s : sounding) {
            if (s.depth > 0) ++held;
            if (s.depth > 0 || s.pedalled) finish(s, length_);  // a pedal still down ends here too
        }
        for (const auto& [number, count] : ignoredControllers_) {
            warnings_.push_back("CC " + std::to_string(number) + " " + controllerName(number) + ": " +
                                plural(count, "change") + " ignored");
        }
        if (pressure_ > 0) warnings_.push_back(plural(pressure_, "aftertouch message") + " ignored");
        if (smpteTempos_ > 0) {
            warnings_.push_back(plural(smpteTempos_, "tempo") +
                                " ignored: the file is timed in SMPTE frames, not beats");
        }
        if (outsideKit > 0)
            warnings_.push_back(plural(outsideKit, "drum note") +
                                " outside the General MIDI kit (35..81) left out");
        if (lowNotes > 0) warnings_.push_back(plural(lowNotes, "note") + " below C1 raised by whole octaves");
        if (held > 0)
            warnings_.push_back(plural(held, "note") + " still held at the end of the file, ended there");
    }

    // --- controllers and pitch bends

    // The bend of a channel's wheel position with its bend range, in 1/32768 semitone;
    // recorded when it differs from the channel's last.
    void bendTo(int channel, ChannelState& ch, std::int64_t at) {
        const double semitones =
            double(ch.bendRaw - 8192) / 8192.0 * (ch.rangeSemitones + ch.rangeCents / 100.0);
        const std::int64_t units = std::clamp<std::int64_t>(std::llround(semitones * kBendUnitsPerSemitone),
                                                            kMinBendUnits, kMaxBendUnits);
        if (units == ch.bendUnits) return;
        ch.bendUnits = std::int32_t(units);
        bends_[channel].push_back({at, std::int32_t(units)});
    }

    // One controller message. Volume, pan and expression are kept for the gain and pan of the
    // channel's parts; the pedal holds notes (pedalUp lets them go); RPN 0 sets the bend range;
    // bank select goes with the program; what else changes a value is counted as ignored.
    template <class NotesOff, class PedalUp>
    void controller(int channel, ChannelState& ch, int number, int value, std::int64_t at, NotesOff notesOff,
                    PedalUp pedalUp) {
        const auto ignored = [&] {
            // Mode messages change the mode each time; the others only when their value moves.
            if (number < 120 && ch.values[number] == value) return;
            ch.values[number] = std::int16_t(value);
            ++ignoredControllers_[number];
        };
        switch (number) {
        case 0:
        case 32: break;  // bank select: the program names the instrument
        case 7:
        case 10:
        case 11:
            controllers_[channel].push_back({at, number, value});
            ch.values[number] = std::int16_t(value);
            break;
        case 64:
            if (value >= 64)
                ch.pedal = true;
            else if (ch.pedal)
                pedalUp();
            break;
        case 101: ch.rpn[0] = value, ch.nrpn = false; break;
        case 100: ch.rpn[1] = value, ch.nrpn = false; break;
        case 99:
        case 98: ch.nrpn = true; break;
        case 6:
        case 38:
            if (!ch.nrpn && ch.rpn[0] == 0 && ch.rpn[1] == 0) {  // the bend range
                (number == 6 ? ch.rangeSemitones : ch.rangeCents) = value;
                bendTo(channel, ch, at);
            } else {
                ignored();
            }
            break;
        case 120: notesOff(true); break;
        case 123: notesOff(false); break;
        case 121: {
            // Reset all controllers: the wheel centred, expression full, the pedal up, the
            // ignored controllers at their defaults, no parameter selected.
            if (ch.pedal) pedalUp();
            ch.bendRaw = 8192;
            bendTo(channel, ch, at);
            if (ch.values[11] != 127) controllers_[channel].push_back({at, 11, 127});
            const std::int16_t volume = ch.values[7], pan = ch.values[10];
            ch.resetValues();
            ch.values[7] = volume;
            ch.values[10] = pan;
            ch.rpn[0] = ch.rpn[1] = 127;
            ch.nrpn = false;
            break;
        }
        default: ignored(); break;
        }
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

    // More streams than note tracks: the least used one joins the nearest of the others (a drum
    // piece one of its own kind, a melodic part the nearest family and register).
    void fold() {
        while (int(streams_.size()) > kNoteTracks) {
            const auto least = std::min_element(
                streams_.begin(), streams_.end(),
                [](const Stream& a, const Stream& b) { return a.notes.size() < b.notes.size(); });
            const Stream& from = *least;
            std::vector<FoldPart> parts;
            for (const Stream& s : streams_) {
                std::vector<int> pitches;
                for (const Note& n : s.notes) pitches.push_back(n.note);
                std::nth_element(pitches.begin(), pitches.begin() + pitches.size() / 2, pitches.end());
                parts.push_back({s.instrument->name, s.instrument->family,
                                 pitches.empty() ? 0 : pitches[pitches.size() / 2], s.notes.size()});
            }
            const std::size_t best =
                foldTarget(std::size_t(least - streams_.begin()), parts.data(), parts.size());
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
        // Tempos beyond what a song text takes are clamped by microBpm; say how many.
        std::int64_t fast = 0, slow = 0;
        for (const Tempo& t : tempos_) {
            const long double bpm = 60.0e6L * meter_.unit / (4.0L * t.microsPerQuarter);
            fast += std::llround(bpm * 1.0e6L) > 10000000000LL;
            slow += std::llround(bpm * 1.0e6L) < 1000000;
        }
        if (fast > 0) warnings_.push_back(plural(fast, "tempo") + " above 10000 bpm slowed to 10000 bpm");
        if (slow > 0) warnings_.push_back(plural(slow, "tempo") + " below 1 bpm raised to 1 bpm");
        const std::int64_t whole = 4 * ppq_;
        std::int64_t g = whole;
        for (const Stream& stream : streams_) {
            for (const Note& note : stream.notes) g = std::gcd(g, std::gcd(note.start, note.end));
        }
        for (const auto& list : controllers_)
            for (const Controller& c : list) g = std::gcd(g, c.at);
        for (const auto& list : bends_)
            for (const Bend& b : list) g = std::gcd(g, b.at);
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

    // The gain byte that scales the instrument's level by volume / 127, by (expression / 127)
    // squared and by the headroom that many parts playing at once need (a drum piece, which
    // sounds briefly, counts half). The volume is taken as a plain factor rather than General
    // MIDI's square: the library's instruments are balanced for songs, and the square left soft
    // parts inaudible in a mix. Expression, which composers use for swells and fades within a
    // part, keeps the square (40 log10(e/127) dB, as General MIDI players have it), so a fade
    // from 127 to 31 falls by about 24 dB.
    int gainByte(int base, double trimDb, int volume, int expression) const {
        const double parts = double(std::count_if(streams_.begin(), streams_.end(),
                                                  [](const Stream& s) { return !s.drums; })) +
                             0.5 * double(std::count_if(streams_.begin(), streams_.end(),
                                                        [](const Stream& s) { return s.drums; }));
        const double headroom = std::min(1.0, 6.0 / (parts + 2.0));
        return gainByteOf(midiChannelLevel(base, volume, expression) * headroom *
                          std::pow(10.0, trimDb / 20.0));
    }

    // A stream's parameter changes in time order, ready to write: of the changes of one kind
    // that fall in one block only the last is kept (the earlier ones would never be heard), and
    // pitch bends are thinned when there are more than a track's parameter list holds.
    std::vector<std::pair<std::int64_t, std::string>> settled(
        std::vector<std::pair<std::int64_t, std::string>> sets, const Stream& stream) {
        std::stable_sort(sets.begin(), sets.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto kind = [](const std::string& text) { return text.substr(0, text.find(' ', 4)); };
        std::vector<std::pair<std::int64_t, std::string>> kept;
        for (std::size_t k = 0; k < sets.size(); ++k) {
            bool later = false;
            const long double block = std::floor(songTicks(sets[k].first));
            for (std::size_t j = k + 1; j < sets.size() && std::floor(songTicks(sets[j].first)) == block; ++j)
                later = later || kind(sets[j].second) == kind(sets[k].second);
            if (!later) kept.push_back(std::move(sets[k]));
        }
        constexpr std::size_t kBudget = kMaxEvents - 1000;
        std::size_t bends = 0;
        for (const auto& set : kept) bends += set.second.rfind("set bend ", 0) == 0;
        if (kept.size() > kBudget && bends > 0) {
            // Keep every n-th bend, and every return to the centre.
            const std::size_t others = kept.size() - bends;
            const std::size_t room = kBudget > others ? kBudget - others : 1;
            const std::size_t every = (bends + room - 1) / room;
            std::vector<std::pair<std::int64_t, std::string>> thinned;
            std::size_t seen = 0, dropped = 0;
            for (auto& set : kept) {
                const bool bend = set.second.rfind("set bend ", 0) == 0;
                if (bend && seen++ % every != 0 && set.second != "set bend 0") {
                    ++dropped;
                    continue;
                }
                thinned.push_back(std::move(set));
            }
            kept = std::move(thinned);
            warnings_.push_back(plural(std::int64_t(dropped), "pitch bend") + " of " + describe(stream) +
                                " ignored: more than a track holds");
        }
        return kept;
    }

    // A patch byte of the stream's library instrument (fallback when it cannot be read).
    static int patchByte(const Stream& stream, int index, int fallback) {
        std::vector<std::uint8_t> image;
        std::string error;
        compileSongText("instrument 1 use " + std::string(stream.instrument->name) + " end", "library", image,
                        error);
        return image.size() > std::size_t(kPatchBytes + index) ? image[std::size_t(kPatchBytes + index)]
                                                               : fallback;
    }

    int baseGain(const Stream& stream) const { return patchByte(stream, 10, 40); }

    // The median length of a stream's notes in seconds, as the song plays them.
    double typicalNoteSeconds(const Stream& stream) const {
        std::vector<long double> lengths;
        for (const Note& n : stream.notes) lengths.push_back(songTicks(n.end) - songTicks(n.start));
        if (lengths.empty()) return 0.0;
        std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
        return double(lengths[lengths.size() / 2]) * 64.0 / 48000.0;
    }

    // Envelope bytes that fit the part: a melodic instrument whose attack (or filter sweep)
    // takes longer than a quarter of the part's typical note gets a shorter one, so that short
    // notes sound at the instrument's level instead of dying before they open. A part of a
    // few notes has no typical note and keeps the instrument as it is (the one-note files that
    // give live program changes their rows among them).
    std::string roleBytes(const Stream& stream) const {
        if (stream.drums || stream.notes.size() < 4) return {};
        const double note = typicalNoteSeconds(stream);
        std::string out;
        const int attack = patchByte(stream, 4, 0);
        if (const int fitted = attackForNotes(attack, note); fitted != attack)
            out += "  amp-attack " + std::to_string(fitted);
        if (patchByte(stream, 18, 0) > 0) {
            const int sweep = patchByte(stream, 12, 0);
            if (const int fitted = attackForNotes(sweep, note); fitted != sweep)
                out += "  filter-attack " + std::to_string(fitted);
        }
        return out;
    }

    // --- the text

    std::string writeText() {
        std::string out;
        const auto line = [&out](const std::string& text) { out += text + "\n"; };
        line("// " + name_ + ", imported by tessera-song import from a Standard MIDI File (format " +
             std::to_string(file_.format) + ", " + plural(file_.tracks, "track") + ", " +
             (smpte_ ? std::to_string(file_.framesPerSecond) + " frames per second of " +
                           plural(file_.ticksPerFrame, "tick")
                     : std::to_string(ppq_) + " ticks per quarter note") +
             ").");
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
            // Volume and expression make one gain: a change that leaves its byte as it was
            // writes nothing.
            const int base = baseGain(stream);
            const double trim = roleTrimDb(stream.instrument->name, stream.drums ? -1 : stream.program);
            int volume = 100, expression = 127, pan = -1;  // a General MIDI channel's start
            int headGain = -1, lastGain = -1;
            std::vector<std::pair<std::int64_t, std::string>> sets;
            for (const Controller& c : controllers_[stream.midiChannel]) {
                if (c.number == 10 && stream.drums) continue;
                const bool initial = c.at <= first;
                if (c.number == 10) {
                    if (initial)
                        pan = c.value;
                    else
                        sets.push_back({c.at, "set pan " + std::to_string(midiPanByte(c.value))});
                    continue;
                }
                if (!initial && headGain < 0) headGain = lastGain = gainByte(base, trim, volume, expression);
                (c.number == 7 ? volume : expression) = c.value;
                if (initial) continue;
                const int gain = gainByte(base, trim, volume, expression);
                if (gain != lastGain) sets.push_back({c.at, "set gain " + std::to_string(gain)});
                lastGain = gain;
            }
            if (headGain < 0) headGain = gainByte(base, trim, volume, expression);
            for (const Bend& b : bends_[stream.midiChannel])
                sets.push_back({b.at, "set bend " + pitchBendText(b.units)});
            sets = settled(std::move(sets), stream);

            std::string head = "instrument " + std::to_string(channel) + " \"" + stream.instrument->name +
                               "\" use " + stream.instrument->name;
            head += "  gain " + std::to_string(headGain) + roleBytes(stream);
            if (pan >= 0) head += "  pan " + std::to_string(midiPanByte(pan));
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
                          std::to_string(midiVelocity(notes[i].velocity)) + "\n";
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
    if (format > 2) return refuse("not a Standard MIDI File (format " + std::to_string(format) + ")");

    FileContents file;
    std::string why;
    if (!FileReader(data, size).read(file, why)) return refuse("not a readable MIDI file: " + why);

    std::string name = fileName.substr(fileName.find_last_of('/') + 1);
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    if (!Importer(file, name).run(result, why)) return refuse(why);
    return true;
}

}  // namespace tessera
