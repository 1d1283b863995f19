// Standard MIDI File import. libsmf reads the file (chunks, running status, variable-length
// numbers, SysEx and meta events); this file turns its events into song text.
//
// Time: every position is written as bar.beat.step with the smallest number of steps per
// beat that holds every event of the file exactly (one MIDI tick at most), and the tempo map
// is written with six decimals, so each event lands in the block where the MIDI file puts it.
#include "song/midi_import.h"

// glib first: smf.h includes it inside extern "C", which C++ headers do not allow.
#include <glib.h>
#include <smf.h>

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
constexpr int kDrumChannel = 9;        // MIDI channel 10, counted from 0
constexpr int kEngineNoteOffset = 24;  // MIDI note 69 (A4) is the engine's note 45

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
    "grand-piano",
    "grand-piano",
    "grand-piano",
    "grand-piano",
    "electric-piano",
    "electric-piano",
    "harpsichord",
    "harpsichord",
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

// libsmf reports problems through glib's log; they are collected here while a file loads.
void collectMessage(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
    auto* messages = static_cast<std::vector<std::string>*>(data);
    if (message) messages->push_back(message);
}

struct SmfDeleter {
    void operator()(smf_t* smf) const { smf_delete(smf); }
};

// The data of a meta event: after 0xFF, the type and a variable-length size.
bool metaData(const smf_event_t* event, int& type, const unsigned char*& data, int& size) {
    const unsigned char* b = event->midi_buffer;
    const int n = event->midi_buffer_length;
    if (n < 3 || b[0] != 0xFF) return false;
    type = b[1];
    std::int64_t length = 0;
    int i = 2;
    for (; i < n && i < 6; ++i) {
        length = (length << 7) | (b[i] & 0x7F);
        if (!(b[i] & 0x80)) break;
    }
    if (i >= n || i >= 6) return false;
    ++i;
    if (length > n - i) return false;
    data = b + i;
    size = int(length);
    return true;
}

class Importer {
public:
    Importer(smf_t* smf, std::string name) : smf_(smf), name_(std::move(name)) {}

    MidiImport run() {
        ppq_ = smf_->ppqn;
        readEvents();
        assignInstruments();
        fold();
        placeOnGrid();
        MidiImport result;
        result.text = writeText();
        result.warnings = std::move(warnings_);
        return result;
    }

private:
    smf_t* smf_;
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

        smf_rewind(smf_);
        while (smf_event_t* event = smf_get_next_event(smf_)) {
            const std::int64_t at = event->time_pulses;
            length_ = std::max(length_, at);
            if (smf_event_is_metadata(event)) {
                int type = 0, size = 0;
                const unsigned char* data = nullptr;
                if (!metaData(event, type, data, size)) continue;
                if (type == 0x51 && size >= 3) {
                    const std::int64_t micros = (data[0] << 16) | (data[1] << 8) | data[2];
                    if (micros > 0) tempos_.push_back({at, micros});
                } else if (type == 0x58 && size >= 2 && data[0] >= 1 && data[1] <= 6) {
                    meters_.push_back({at, data[0], 1 << data[1]});
                } else if (type == 0x03 && size > 0 && !trackNames_.count(event->track_number)) {
                    std::string text;
                    for (int k = 0; k < size && k < 40; ++k) {
                        const char c = char(data[k]);
                        text += c >= ' ' && c < 0x7F && c != '"' ? c : ' ';
                    }
                    trackNames_[event->track_number] = text;
                }
                continue;
            }
            const unsigned char* b = event->midi_buffer;
            if (event->midi_buffer_length < 2 || b[0] < 0x80 || b[0] >= 0xF0) continue;  // SysEx, system
            const int channel = b[0] & 0x0F;
            const int kind = b[0] & 0xF0;
            const int data1 = b[1] & 0x7F;
            const int data2 = event->midi_buffer_length >= 3 ? b[2] & 0x7F : 0;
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
                    streams_[stream].midiTracks.insert(event->track_number);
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

    // The gain byte that scales the instrument's level by (volume / 127)^2 and by the
    // headroom that many parts playing at once need.
    int gainByte(int base, int volume) const {
        const double headroom = std::min(1.0, 6.0 / double(streams_.size() + 2));
        const double level = (std::pow(1.01, base + 1) - 1.0) * std::pow(volume / 127.0, 2.0) * headroom;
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
             std::to_string(smf_->format) + ", " + plural(smf_->number_of_tracks, "track") + ", " +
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
        for (const Tempo& tempo : tempos_) {
            const std::string bpm = bpmText(microBpm(tempo));
            if (tempo.at == 0) {
                line("tempo " + bpm);
            } else {
                line("tempo " + bpm + " from " + positionText(tempo.at));
            }
        }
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
    if (!looksLikeMidi(data, size) || size < 14) return refuse("not a Standard MIDI File (no MThd header)");
    const int format = data[8] << 8 | data[9];
    if (format == 2)
        return refuse("a format 2 MIDI file (independent patterns) cannot be imported; formats 0 and 1 can");
    if (format > 2) return refuse("not a Standard MIDI File (format " + std::to_string(format) + ")");
    if (data[12] & 0x80)
        return refuse("MIDI files timed in SMPTE frames cannot be imported; ticks per quarter note can");
    if (size > std::size_t(INT_MAX)) return refuse("too large to be a MIDI file");

    std::vector<std::string> messages;
    const GLogFunc previous = g_log_set_default_handler(collectMessage, &messages);
    std::unique_ptr<smf_t, SmfDeleter> smf(smf_load_from_memory(data, int(size)));
    g_log_set_default_handler(previous, nullptr);
    if (!smf) {
        std::string why = messages.empty() ? "it could not be read" : messages.back();
        while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
        return refuse("not a readable MIDI file: " + why);
    }
    if (smf->ppqn <= 0) return refuse("not a readable MIDI file: no ticks per quarter note");

    std::string name = fileName.substr(fileName.find_last_of('/') + 1);
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    result = Importer(smf.get(), name).run();
    return true;
}

}  // namespace tessera
