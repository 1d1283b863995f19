// MIDI files as their composers meant them: pitch bends (with the bend range of RPN 0), the
// sustain pedal, expression, the velocity curve, the warnings for what is left out, SMPTE time
// and format 2. Each probe file is written here, imported, compiled and rendered or read back.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/midi_velocity.h"
#include "engine/engine.h"
#include "engine/synth.h"
#include "song/image_codec.h"
#include "song/midi_import.h"
#include "song/sequencer.h"
#include "song/song_image.h"
#include "song/song_text.h"
#include "support/midi_file_writer.h"
#include "support/test_support.h"

namespace tessera {
namespace {

// ---------------------------------------------------------------------------------------
// Writing Standard MIDI Files.

using midi_file::Bytes;
using midi_file::midiFile;
using midi_file::putVarLen;

// One track, its events given at absolute ticks (in the order written).
struct Track {
    Bytes body;
    std::uint32_t now = 0;
    Track& at(std::uint32_t tick, Bytes event) {
        putVarLen(body, tick - now);
        now = tick;
        body.insert(body.end(), event.begin(), event.end());
        return *this;
    }
    Track& tempo(std::uint32_t tick, std::uint32_t micros) {
        return at(tick, {0xFF, 0x51, 0x03, std::uint8_t(micros >> 16), std::uint8_t(micros >> 8),
                         std::uint8_t(micros)});
    }
    Bytes chunk(std::uint32_t endTick) const { return midi_file::trackChunk(body, endTick - now); }
};

Bytes noteOn(int note, int velocity, int channel = 0) {
    return {std::uint8_t(0x90 | channel), std::uint8_t(note), std::uint8_t(velocity)};
}
Bytes noteOff(int note, int channel = 0) { return {std::uint8_t(0x80 | channel), std::uint8_t(note), 0}; }
Bytes cc(int number, int value, int channel = 0) {
    return {std::uint8_t(0xB0 | channel), std::uint8_t(number), std::uint8_t(value)};
}
Bytes bend(int raw, int channel = 0) {
    return {std::uint8_t(0xE0 | channel), std::uint8_t(raw & 0x7F), std::uint8_t(raw >> 7)};
}
// General MIDI program 72, the clarinet: the library's clarinet is a steady tone without
// drive or vibrato, tuned to the scale, so its level follows the gain and its pitch the note.
Bytes clarinet(int channel = 0) { return {std::uint8_t(0xC0 | channel), 71}; }

// At 1000 ticks per quarter note and the default 120 bpm a tick is half a millisecond; the
// probes count in milliseconds through this.
constexpr int kPpq = 1000;
std::uint32_t ms(double milliseconds) { return std::uint32_t(std::lround(milliseconds * 2.0)); }

// ---------------------------------------------------------------------------------------
// Importing, compiling and rendering.

struct Compiled {
    MidiImport import;
    std::vector<std::uint8_t> image;
};

// With `pure`, the clarinet's narrow bands of partials (whose beating sways its level by
// several dB and its apparent pitch by a few cents) become sine tables at the scale's own
// tuning: one steady partial for the measurements, everything else as imported.
Compiled compile(const Bytes& file, bool pure = false) {
    Compiled out;
    std::string error;
    EXPECT_TRUE(importMidi(file.data(), file.size(), "probe.mid", out.import, error)) << error;
    if (pure) {
        const std::size_t use = out.import.text.find("use clarinet");
        EXPECT_NE(use, std::string::npos);
        if (use != std::string::npos) out.import.text.insert(use + 12, "  waveform sine  semitone 0  fine 0");
    }
    EXPECT_TRUE(compileSongText(out.import.text, "probe.song", out.image, error)) << error << "\n"
                                                                                  << out.import.text;
    return out;
}

// The first `seconds` of song channel 1's own output (before its delays, pan and the reverb,
// whose tails would blur the measurements), block by block.
std::vector<double> render(const std::vector<std::uint8_t>& image, double seconds) {
    const auto synth = testing_support::loadedEngine(image);
    std::vector<double> out;
    while (double(out.size()) < seconds * 48000.0) {
        synth->renderBlock();
        out.insert(out.end(), std::begin(synth->channelBlocks[1]), std::end(synth->channelBlocks[1]));
    }
    return out;
}

double rmsDb(const std::vector<double>& x, double from, double to) {
    const std::size_t a = std::size_t(from * 48000.0), b = std::size_t(to * 48000.0);
    double sum = 0.0;
    for (std::size_t i = a; i < b; ++i) sum += x[i] * x[i];
    return 10.0 * std::log10(sum / double(b - a) + 1e-30);
}

// The frequency of the strongest partial between lo and hi Hz in [from, to) seconds: the
// magnitude of the Hann-windowed spectrum, searched on a grid of 0.2 cent and refined by a
// parabola through the peak and its neighbours.
double peakFrequency(const std::vector<double>& x, double from, double to, double lo, double hi) {
    const std::size_t a = std::size_t(from * 48000.0), n = std::size_t((to - from) * 48000.0);
    const auto magnitude = [&](double f) {
        double re = 0.0, im = 0.0;
        const double w = 2.0 * 3.14159265358979323846 * f / 48000.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * 3.14159265358979323846 * double(i) / double(n));
            re += x[a + i] * hann * std::cos(w * double(i));
            im -= x[a + i] * hann * std::sin(w * double(i));
        }
        return std::hypot(re, im);
    };
    const double step = std::pow(2.0, 0.2 / 1200.0);
    std::vector<double> grid, mags;
    for (double f = lo; f <= hi; f *= step) {
        grid.push_back(f);
        mags.push_back(magnitude(f));
    }
    const std::size_t k = std::size_t(std::max_element(mags.begin(), mags.end()) - mags.begin());
    if (k == 0 || k + 1 == grid.size()) return grid[k];
    const double l = mags[k - 1], c = mags[k], r = mags[k + 1];
    const double offset = 0.5 * (l - r) / (l - 2.0 * c + r);  // in grid steps
    return grid[k] * std::pow(step, offset);
}

double cents(double f, double reference) { return 1200.0 * std::log2(f / reference); }

// The pitch bends of an image's channel in semitones, with their ticks, in list order.
std::vector<std::pair<std::int32_t, double>> bendsOf(const std::vector<std::uint8_t>& image, int track) {
    auto sequencer = std::make_unique<Sequencer>();
    sequencer->load(image.data(), image.size());
    std::vector<std::pair<std::int32_t, double>> out;
    for (int k = 0; k < sequencer->eventCount[ParamList][track]; ++k) {
        const TrackEvent& e = sequencer->events[ParamList][track][k];
        if (e.data0 == kPitchBendParam) out.push_back({e.time, bendSemitones(bendUnitsOf(e))});
    }
    return out;
}

// Song tick (block) of a time in seconds, as the import places an event there.
std::int32_t tickAt(double seconds) { return std::int32_t(std::lround(seconds * 750.0)) + 1; }

// ---------------------------------------------------------------------------------------
// Pitch bends.

// A4 held for 5 s, bent up to the top of the default range (+2 semitones) from 1 s to 2 s in
// steps of 10 ms, held there, and back to the centre from 3 s to 4 s.
Bytes bentNote() {
    Track t;
    t.at(0, clarinet()).at(0, noteOn(69, 100));
    for (int k = 1; k <= 100; ++k) t.at(ms(1000 + 10 * k), bend(8192 + (16383 - 8192) * k / 100));
    for (int k = 1; k <= 100; ++k) t.at(ms(3000 + 10 * k), bend(16383 - (16383 - 8192) * k / 100));
    t.at(ms(5000), noteOff(69));
    return midiFile(0, kPpq, {t.chunk(ms(5200))});
}

TEST(MidiBend, HeldNoteBentUpTwoSemitonesAndBackSoundsAtThosePitches) {
    const Compiled song = compile(bentNote(), true);
    const std::vector<double> out = render(song.image, 5.0);
    const double start = peakFrequency(out, 0.4, 0.9, 400.0, 480.0);
    const double top = peakFrequency(out, 2.3, 2.9, 460.0, 520.0);
    const double end = peakFrequency(out, 4.3, 4.9, 400.0, 480.0);
    EXPECT_NEAR(cents(start, 440.0), 0.0, 5.0) << start << " Hz: A4 before the bend";
    EXPECT_NEAR(cents(top, start), 199.98, 5.0) << top << " Hz at the top of the bend";
    EXPECT_NEAR(cents(end, start), 0.0, 5.0) << end << " Hz back in the centre";
}

// Every block recomputes the voice's pitch: a slow bend moves it in steps no larger than the
// file's own (here 2 cents), never in a jump.
TEST(MidiBend, SlowBendMovesThePitchSmoothlyBlockByBlock) {
    const Compiled song = compile(bentNote());
    const auto synth = testing_support::loadedEngine(song.image);
    Channel& channel = synth->channels[1];
    double previous = 0.0, lowest = 1e9, highest = -1e9, largestStep = 0.0;
    for (int block = 1; block <= 750 * 5 - 10; ++block) {
        synth->renderBlock();
        const int voice = channel.noteVoice[45];
        ASSERT_GE(voice, 0) << "block " << block;
        const double pitch = cents(channel.voices[voice].oscFreq[0], 440.0);
        if (block > 1) largestStep = std::max(largestStep, std::fabs(pitch - previous));
        lowest = std::min(lowest, pitch);
        highest = std::max(highest, pitch);
        previous = pitch;
    }
    EXPECT_LE(largestStep, 5.0) << "cents between two blocks";
    EXPECT_NEAR(highest - lowest, 199.98, 0.5) << "the whole bend is played";
}

// The bend range is RPN 0 (semitones by data entry, cents by its LSB); other parameters'
// data entry leaves it alone.
TEST(MidiBend, RangeFromRegisteredParameterZero) {
    struct Case {
        const char* name;
        std::vector<Bytes> setup;  // before the bend
        int raw;
        double semitones;
    };
    const Case cases[] = {
        {"default range, wheel at the top", {}, 16383, 2.0 * 8191.0 / 8192.0},
        {"default range, wheel at the bottom", {}, 0, -2.0},
        {"default range, a quarter up", {}, 12288, 1.0},
        {"range of 12 semitones", {cc(101, 0), cc(100, 0), cc(6, 12)}, 0, -12.0},
        {"range of 1 semitone 50 cents", {cc(101, 0), cc(100, 0), cc(6, 1), cc(38, 50)}, 12288, 0.75},
        {"data entry for RPN 2 (coarse tuning) is not the range",
         {cc(101, 0), cc(100, 2), cc(6, 12)},
         0,
         -2.0},
        {"data entry for an NRPN is not the range",
         {cc(101, 0), cc(100, 0), cc(99, 1), cc(98, 8), cc(6, 12)},
         0,
         -2.0},
    };
    for (const Case& c : cases) {
        Track t;
        t.at(0, clarinet());
        for (const Bytes& e : c.setup) t.at(0, e);
        t.at(0, noteOn(69, 100)).at(ms(100), bend(c.raw)).at(ms(500), noteOff(69));
        const Compiled song = compile(midiFile(0, kPpq, {t.chunk(ms(600))}));
        const auto bends = bendsOf(song.image, 1);
        ASSERT_EQ(bends.size(), 1u) << c.name << "\n" << song.import.text;
        EXPECT_EQ(bends[0].first, tickAt(0.1)) << c.name;
        EXPECT_NEAR(bends[0].second, c.semitones, 1.0 / 32768) << c.name;
    }
}

// A bend reaches every part of its MIDI channel (here two programs), and no other channel.
TEST(MidiBend, ReachesEveryPartOfItsChannelOnly) {
    Track t;
    t.at(0, {0xC0, 71}).at(0, noteOn(60, 100)).at(0, {0xC1, 0}).at(0, noteOn(64, 100, 1));
    t.at(ms(100), {0xC0, 0}).at(ms(100), noteOn(67, 100));  // a second program on channel 1
    t.at(ms(200), bend(12288));
    t.at(ms(400), noteOff(60)).at(ms(400), noteOff(67)).at(ms(400), noteOff(64, 1));
    const Compiled song = compile(midiFile(0, kPpq, {t.chunk(ms(500))}));
    // Song channels 1 and 2 play MIDI channel 1's two programs, 3 MIDI channel 2.
    for (const int track : {1, 2}) {
        const auto bends = bendsOf(song.image, track);
        ASSERT_EQ(bends.size(), 1u) << "track " << track << "\n" << song.import.text;
        EXPECT_DOUBLE_EQ(bends[0].second, 1.0);
    }
    EXPECT_TRUE(bendsOf(song.image, 3).empty());
}

// A bend in song text plays exactly as the engine's live bend given at the same block.
TEST(EngineBend, SongBendEventAndLiveBendGiveTheSameFrames) {
    const char* head = "instrument 1 use clarinet end\ntrack 1 tick 1 on A4 ";
    std::vector<std::uint8_t> bent, plain;
    std::string error;
    ASSERT_TRUE(compileSongText(std::string(head) + "tick 100 set bend -0.75 tick 300 off A4 end",
                                "bent.song", bent, error))
        << error;
    ASSERT_TRUE(compileSongText(std::string(head) + "tick 300 off A4 end", "plain.song", plain, error))
        << error;
    constexpr std::size_t kFrames = 400 * 64;
    Engine song, live;
    song.loadImage(bent);
    live.loadImage(plain);
    std::vector<float> a(2 * kFrames), b(2 * kFrames);
    song.renderFloat(a.data(), kFrames);
    live.renderFloat(b.data(), 99 * 64);  // blocks 1..99; the event's block 100 is next
    live.setPitchBend(1, -0.75);
    live.renderFloat(b.data() + 2 * 99 * 64, kFrames - 99 * 64);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, [&] {
        Engine unbent;
        unbent.loadImage(plain);
        std::vector<float> c(2 * kFrames);
        unbent.renderFloat(c.data(), kFrames);
        return c;
    }()) << "the bend changes the sound";

    // A rewind plays the song as loaded again: the live bend is gone.
    live.rewind();
    std::vector<float> again(2 * kFrames);
    live.renderFloat(again.data(), kFrames);
    Engine unbent;
    unbent.loadImage(plain);
    std::vector<float> c(2 * kFrames);
    unbent.renderFloat(c.data(), kFrames);
    EXPECT_EQ(again, c);

    // Without the bend mark after its last plane the same image's index-224 event is a
    // parameter event beyond the patch row, which does nothing: an image made before bends
    // (whatever its events' reserved bytes hold) plays as it always has.
    ASSERT_EQ(bent.size(), imageExpectedSize(bent.data()) + sizeof kBendMark);
    std::vector<std::uint8_t> unmarked(bent.begin(), bent.end() - sizeof kBendMark);
    ASSERT_FALSE(validateImage(unmarked.data(), unmarked.size()));
    Engine old;
    old.loadImage(unmarked);
    std::vector<float> d(2 * kFrames);
    old.renderFloat(d.data(), kFrames);
    EXPECT_EQ(d, c);
    std::string dumped;
    ASSERT_TRUE(dumpSongText(unmarked.data(), unmarked.size(), dumped, error)) << error;
    EXPECT_EQ(dumped.find("set bend"), std::string::npos) << dumped;
}

// `set bend` takes semitones as an exact decimal and the dump writes the count back so that
// the text compiles to the same image.
TEST(SongTextBend, CompilesAndDumpsBackToTheSameImage) {
    struct Case {
        const char* value;
        std::int32_t units;
    };
    const Case cases[] = {
        {"2", 65536},
        {"-0.5", -16384},
        {"0.00001", 0},                         // below half a unit
        {"0.0000153", 1},                       // rounds to the nearest unit
        {"-256", -(1 << 23)},                   // the lowest
        {"255.99996948242187", (1 << 23) - 1},  // the highest
        {"+1.25", 40960},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> image;
        std::string error;
        const std::string text = std::string("track 3 tick 5 set bend ") + c.value + " end";
        ASSERT_TRUE(compileSongText(text, "bend.song", image, error)) << c.value << ": " << error;
        const auto bends = bendsOf(image, 3);
        ASSERT_EQ(bends.size(), 1u) << c.value;
        EXPECT_EQ(std::lround(bends[0].second * 32768.0), c.units) << c.value;
        std::string dumped;
        ASSERT_TRUE(dumpSongText(image.data(), image.size(), dumped, error)) << error;
        EXPECT_NE(dumped.find("set bend "), std::string::npos) << dumped;
        std::vector<std::uint8_t> again;
        ASSERT_TRUE(compileSongText(dumped, "dumped.song", again, error)) << error << "\n" << dumped;
        EXPECT_EQ(again, image) << c.value << "\n" << dumped;
    }
    for (const char* wrong : {"256", "-256.0001", "1.", "abc", "1e3", "--1"}) {
        std::vector<std::uint8_t> image;
        std::string error;
        EXPECT_FALSE(compileSongText(std::string("track 3 tick 5 set bend ") + wrong + " end", "bend.song",
                                     image, error))
            << wrong;
        EXPECT_NE(error.find("pitch bend in semitones"), std::string::npos) << error;
    }
}

// ---------------------------------------------------------------------------------------
// Sustain pedal and expression.

// A staccato line under the pedal (C4 D4 E4 F4, 40 ms each, every 250 ms, then C4 again at
// 1 s), the pedal lifted at 2 s.
Bytes pedalledLine(bool pedal) {
    Track t;
    t.at(0, clarinet());
    if (pedal) t.at(0, cc(64, 127));
    const int line[] = {60, 62, 64, 65, 60};
    for (int k = 0; k < 5; ++k) t.at(ms(250 * k), noteOn(line[k], 90)).at(ms(250 * k + 40), noteOff(line[k]));
    if (pedal) t.at(ms(2000), cc(64, 0));
    return midiFile(0, kPpq, {t.chunk(ms(3000))});
}

TEST(MidiPedal, NotesRingUntilThePedalComesUpAndRestrikesRetrigger) {
    const Compiled song = compile(pedalledLine(true));
    auto sequencer = std::make_unique<Sequencer>();
    sequencer->load(song.image.data(), song.image.size());
    std::vector<std::pair<int, std::int32_t>> offs;  // note, tick
    for (int k = 0; k < sequencer->eventCount[NoteOffList][1]; ++k)
        offs.push_back(
            {sequencer->events[NoteOffList][1][k].data0, sequencer->events[NoteOffList][1][k].time});
    std::sort(offs.begin(), offs.end());
    const std::vector<std::pair<int, std::int32_t>> expected = {
        {36, tickAt(1.0)},  // the first C4 ends where it is struck again
        {36, tickAt(2.0)},
        {38, tickAt(2.0)},
        {40, tickAt(2.0)},
        {41, tickAt(2.0)}};
    EXPECT_EQ(offs, expected) << song.import.text;
    EXPECT_TRUE(song.import.warnings.empty());

    // Heard: with the pedal the line still sounds just before it comes up, and dies after.
    const std::vector<double> pedalled = render(compile(pedalledLine(true), true).image, 3.0);
    const std::vector<double> dry = render(compile(pedalledLine(false), true).image, 3.0);
    const double ringing = rmsDb(pedalled, 1.7, 1.95);
    EXPECT_GT(ringing - rmsDb(dry, 1.7, 1.95), 30.0) << "dB: ringing against the dry line";
    EXPECT_GT(ringing - rmsDb(pedalled, 2.7, 2.95), 30.0) << "dB: after the pedal came up";
}

// Expression falls from 127 to 31 over 6 s while volume stays: the level falls by the square
// of the expression, about 24 dB.
TEST(MidiExpression, FadeLowersTheLevelByTheSquareOfTheExpression) {
    Track t;
    t.at(0, clarinet()).at(0, cc(7, 100)).at(0, noteOn(69, 100));
    for (int k = 1; k <= 96; ++k) t.at(ms(1000 + 62.5 * k), cc(11, 127 - k));
    t.at(ms(7500), noteOff(69));
    const Compiled song = compile(midiFile(0, kPpq, {t.chunk(ms(7600))}), true);
    const std::vector<double> out = render(song.image, 7.5);
    const double fall = rmsDb(out, 0.5, 0.95) - rmsDb(out, 7.05, 7.45);
    EXPECT_GE(fall, 20.0) << song.import.text;
    EXPECT_NEAR(fall, -40.0 * std::log10(31.0 / 127.0), 2.0);
}

// ---------------------------------------------------------------------------------------
// Velocity.

// The curve as documented: 127 (v/127)^2, rounded, at least 1.
TEST(MidiVelocity, FollowsFortyLogTenOfTheVelocity) {
    for (int v = 1; v <= 127; ++v) {
        const int value = midiVelocity(v);
        EXPECT_GE(value, 1) << v;
        EXPECT_GE(value, midiVelocity(v - 1)) << "never falls as v rises, at " << v;
        // Whole values: within 1.5 dB of the curve from v16 up, 0.5 dB from v32 up.
        const double error = std::fabs(20.0 * std::log10(value / 127.0) - 40.0 * std::log10(v / 127.0));
        if (v >= 16) {
            EXPECT_LE(error, v >= 32 ? 0.5 : 1.5) << v;
        }
    }
    EXPECT_EQ(midiVelocity(0), 0);
    EXPECT_EQ(midiVelocity(127), 127);
}

// Notes struck at 16, 64 and 127 sound at the curve's levels, within 2 dB.
TEST(MidiVelocity, RenderedLevelsFollowTheCurve) {
    double levels[3];
    const int velocities[3] = {16, 64, 127};
    for (int k = 0; k < 3; ++k) {
        Track t;
        t.at(0, clarinet()).at(0, noteOn(69, velocities[k])).at(ms(1000), noteOff(69));
        levels[k] = rmsDb(render(compile(midiFile(0, kPpq, {t.chunk(ms(1100))}), true).image, 1.0), 0.4, 0.9);
    }
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(levels[k] - levels[2], 40.0 * std::log10(velocities[k] / 127.0), 2.0)
            << "v" << velocities[k] << " against v127";
    }
}

// ---------------------------------------------------------------------------------------
// Warnings.

// What is left out is named by controller and counted by the changes it would have made.
TEST(MidiWarnings, NameEachIgnoredControllerAndCountOnlyChanges) {
    struct Case {
        const char* name;
        std::vector<Bytes> events;  // all at the note's start, channel 1
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"modulation changes counted, repeats not",
         {cc(1, 10), cc(1, 10), cc(1, 20), cc(1, 20), cc(1, 0)},
         {"CC 1 modulation: 3 changes ignored"}},
        {"a controller set to its default changes nothing", {cc(1, 0), cc(8, 64), cc(74, 64)}, {}},
        {"several controllers each by name, by number",
         {cc(91, 40), cc(74, 30), cc(74, 31), cc(93, 10)},
         {"CC 74 brightness: 2 changes ignored", "CC 91 reverb: 1 change ignored",
          "CC 93 chorus: 1 change ignored"}},
        {"a centred bend changes nothing", {bend(8192), bend(8192)}, {}},
        {"handled controllers say nothing",
         {cc(7, 90), cc(10, 30), cc(11, 100), cc(64, 127), cc(64, 0), cc(0, 1), cc(32, 0), cc(101, 0),
          cc(100, 0), cc(6, 4), cc(121, 0), cc(123, 0)},
         {}},
        {"aftertouch counted when it changes",
         {{0xD0, 10}, {0xD0, 10}, {0xD0, 0}, {0xA0, 69, 5}},
         {"3 aftertouch messages ignored"}},
        {"data entry for another parameter",
         {cc(101, 0), cc(100, 1), cc(6, 70)},
         {"CC 6 data entry: 1 change ignored"}},
    };
    for (const Case& c : cases) {
        Track t;
        t.at(0, clarinet());
        for (const Bytes& e : c.events) t.at(0, e);
        t.at(0, noteOn(69, 100)).at(ms(200), noteOff(69));
        const Compiled song = compile(midiFile(0, kPpq, {t.chunk(ms(300))}));
        EXPECT_EQ(song.import.warnings, c.warnings) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// SMPTE time and format 2.

// A file timed in frames is the file timed in ticks at the same seconds, image for image.
TEST(MidiTime, SmpteFilesEqualTheirTickTimedEquivalents) {
    struct Case {
        const char* name;
        int fps, ticksPerFrame;  // SMPTE division
        int ppq;
        std::uint32_t micros;  // the tick-timed file's tempo: one quarter lasts this long
        double ticksPerSecond;
    };
    const Case cases[] = {
        {"25 frames of 40 ticks", 25, 40, 500, 500000, 1000.0},
        {"24 frames of 10 ticks", 24, 10, 240, 1000000, 240.0},
        {"30 frames of 4 ticks", 30, 4, 60, 500000, 120.0},
        {"29.97 frames (drop frame) of 100 ticks", 29, 100, 3000, 1001000, 3000.0 / 1.001},
    };
    for (const Case& c : cases) {
        // Notes at 0.5 s and 1.25 s (tick counts exact in both timings), a bend between.
        const auto at = [&](double seconds) {
            return std::uint32_t(std::lround(seconds * c.ticksPerSecond));
        };
        const auto track = [&](bool smpte) {
            Track t;
            if (smpte) t.tempo(0, 300000);  // means nothing in a frame-timed file
            if (!smpte) t.tempo(0, c.micros);
            t.at(0, clarinet())
                .at(at(0.5), noteOn(60, 100))
                .at(at(1.0), bend(4096))
                .at(at(1.25), noteOff(60));
            t.at(at(1.25), noteOn(64, 80)).at(at(2.0), noteOff(64));
            return t.chunk(at(2.5));
        };
        const Compiled smpte =
            compile(midiFile(0, 0x8000 | (256 - c.fps) << 8 | c.ticksPerFrame, {track(true)}));
        const Compiled ticks = compile(midiFile(0, c.ppq, {track(false)}));
        EXPECT_EQ(smpte.image, ticks.image) << c.name << "\n"
                                            << smpte.import.text << "\n"
                                            << ticks.import.text;
        EXPECT_FALSE(smpte.image.empty());
        ASSERT_EQ(smpte.import.warnings.size(), 1u) << c.name;
        EXPECT_NE(smpte.import.warnings[0].find("1 tempo ignored"), std::string::npos)
            << smpte.import.warnings[0];
    }
}

// Format 2 tracks play one after another: the same as format 1 with each track moved to where
// the one before it ends (its end-of-track event), tempos included.
TEST(MidiTime, FormatTwoPlaysItsTracksOneAfterAnother) {
    const auto pattern = [](int note, std::uint32_t micros, std::uint32_t shift) {
        Track t;
        t.tempo(shift, micros).at(shift, clarinet()).at(shift, noteOn(note, 100));
        t.at(shift + 400, noteOff(note))
            .at(shift + 500, noteOn(note + 2, 90))
            .at(shift + 900, noteOff(note + 2));
        return t.chunk(shift + 1500);  // each pattern lasts 1500 ticks
    };
    const Compiled two =
        compile(midiFile(2, 480, {pattern(60, 500000, 0), pattern(67, 400000, 0), pattern(72, 600000, 0)}));
    const Compiled one = compile(
        midiFile(1, 480, {pattern(60, 500000, 0), pattern(67, 400000, 1500), pattern(72, 600000, 3000)}));
    EXPECT_EQ(two.image, one.image) << two.import.text << "\n" << one.import.text;
    EXPECT_NE(two.import.text.find("format 2"), std::string::npos);
}

// Refused still: a format above 2 and SMPTE rates that do not exist.
TEST(MidiTime, RefusesFormatsAndFrameRatesThatDoNotExist) {
    Track t;
    t.at(0, noteOn(60, 100)).at(96, noteOff(60));
    const struct {
        const char* name;
        Bytes file;
        const char* says;
    } cases[] = {
        {"format 3", midiFile(3, 96, {t.chunk(100)}), "format 3"},
        {"23 frames per second", midiFile(0, 0x8000 | (256 - 23) << 8 | 10, {t.chunk(100)}),
         "23 frames per second"},
        {"0 ticks per frame", midiFile(0, 0x8000 | (256 - 25) << 8, {t.chunk(100)}),
         "0 ticks per SMPTE frame"},
    };
    for (const auto& c : cases) {
        MidiImport result;
        std::string error;
        EXPECT_FALSE(importMidi(c.file.data(), c.file.size(), "x.mid", result, error)) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
}

}  // namespace
}  // namespace tessera
