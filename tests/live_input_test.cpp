// Live MIDI into the player: sequencer events as channel messages, the rules that turn them
// into live notes, the sequencer input driven through a stand-in for ALSA's calls, and the
// player's frames with live notes against the engine given the same notes at the same block.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count/counting_new.h"
#include "app/player.h"
#include "audio/alsa_seq_input.h"
#include "audio/live_midi.h"
#include "engine/engine.h"
#include "song/general_midi_rows.h"
#include "song/image_codec.h"
#include "song/song_text.h"
#include "support/table_ordering.h"
#include "support/test_support.h"

namespace tessera {
namespace {

snd_seq_event_t noteEvent(int type, int channel, int note, int velocity) {
    snd_seq_event_t event{};
    event.type = snd_seq_event_type_t(type);
    event.data.note.channel = std::uint8_t(channel);
    event.data.note.note = std::uint8_t(note);
    event.data.note.velocity = std::uint8_t(velocity);
    return event;
}
snd_seq_event_t controlEvent(int type, int channel, int param, int value) {
    snd_seq_event_t event{};
    event.type = snd_seq_event_type_t(type);
    event.data.control.channel = std::uint8_t(channel);
    event.data.control.param = unsigned(param);
    event.data.control.value = value;
    return event;
}

TEST(LiveMidi, SequencerEventsBecomeChannelMessages) {
    struct Case {
        snd_seq_event_t event;
        bool taken;
        LiveMidi message;
    };
    const Case cases[] = {
        {noteEvent(SND_SEQ_EVENT_NOTEON, 0, 69, 100), true, {0x90, 69, 100}},
        {noteEvent(SND_SEQ_EVENT_NOTEOFF, 15, 60, 0), true, {0x8F, 60, 0}},
        {controlEvent(SND_SEQ_EVENT_CONTROLLER, 3, 64, 127), true, {0xB3, 64, 127}},
        {controlEvent(SND_SEQ_EVENT_PGMCHANGE, 9, 0, 40), true, {0xC9, 40, 0}},
        {controlEvent(SND_SEQ_EVENT_PITCHBEND, 1, 0, 0), true, {0xE1, 0, 64}},
        {controlEvent(SND_SEQ_EVENT_PITCHBEND, 1, 0, -8192), true, {0xE1, 0, 0}},
        {controlEvent(SND_SEQ_EVENT_PITCHBEND, 1, 0, 8191), true, {0xE1, 127, 127}},
        {controlEvent(SND_SEQ_EVENT_CLOCK, 0, 0, 0), false, {}},
        {controlEvent(SND_SEQ_EVENT_SYSEX, 0, 0, 0), false, {}},
        {controlEvent(SND_SEQ_EVENT_PORT_SUBSCRIBED, 0, 0, 0), false, {}},
    };
    for (const Case& c : cases) {
        LiveMidi got;
        EXPECT_EQ(liveMidiOf(c.event, got), c.taken) << int(c.event.type);
        if (!c.taken) continue;
        EXPECT_EQ(got.status, c.message.status) << int(c.event.type);
        EXPECT_EQ(got.data1, c.message.data1) << int(c.event.type);
        EXPECT_EQ(got.data2, c.message.data2) << int(c.event.type);
    }
}

// What a target was asked to do, as text: "on 1 45 79", "off 1 45", "set 1 10 62" (a patch
// byte), "bend 1 -2.0000" (semitones); and the patch rows as the sets left them.
struct Recorder {
    std::vector<std::string> calls;
    std::uint8_t rows[kChannels][kPatchBytes] = {};
    void setParam(int channel, int index, int value) {
        calls.push_back("set " + std::to_string(channel) + " " + std::to_string(index) + " " +
                        std::to_string(value));
        rows[channel][index] = std::uint8_t(value);
    }
    void setTables(int channel, const std::uint8_t* row) {
        calls.push_back("tables " + std::to_string(channel));
        for (int index = 0; index < kPatchBytes; ++index)
            if (buildsWavetables(index)) rows[channel][index] = row[index];
    }
    void setPitchBend(int channel, double semitones) {
        char text[32];
        std::snprintf(text, sizeof text, "bend %d %.4f", channel, semitones);
        calls.push_back(text);
    }
    void noteOn(int channel, int note, int velocity) {
        calls.push_back("on " + std::to_string(channel) + " " + std::to_string(note) + " " +
                        std::to_string(velocity));
    }
    void noteOff(int channel, int note) {
        calls.push_back("off " + std::to_string(channel) + " " + std::to_string(note));
    }
};

TEST(LiveMidi, MessagesBecomeLiveNotes) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> messages;
        std::vector<std::string> calls;  // the notes that are not released by all-notes-off
    };
    const Case cases[] = {
        {"MIDI channel n plays song channel n; MIDI 69 is the engine's A4 (45)",
         {{0x90, 69, 100}, {0x8F, 60, 0}},
         {"on 1 45 79", "off 16 36"}},
        {"velocity through the import's curve: 127 full, 64 about -12 dB, 1 still sounds",
         {{0x90, 60, 127}, {0x90, 62, 64}, {0x90, 64, 1}},
         {"on 1 36 127", "on 1 38 32", "on 1 40 1"}},
        {"velocity 0 releases", {{0x93, 48, 0}}, {"off 4 24"}},
        {"notes below C1 are raised by octaves", {{0x90, 0, 10}, {0x90, 13, 10}}, {"on 1 0 1", "on 1 1 1"}},
        {"running status, truncated, SysEx, clock and a program change without programs are ignored",
         {{0x40, 0x40}, {0x3C, 0x40, 0x3E}, {0x90, 60}, {0xF0, 1, 2}, {0xF8, 0, 0}, {0xC0}, {0xC0, 5}},
         {}},
        {"the pedal holds released notes until it goes up",
         {{0xB0, 64, 127}, {0x90, 60, 90}, {0x80, 60, 0}, {0x90, 62, 90}, {0xB0, 64, 0}},
         {"on 1 36 64", "on 1 38 64", "off 1 36"}},
        {"a note struck again under the pedal is not released by it",
         {{0xB0, 64, 127}, {0x90, 60, 90}, {0x80, 60, 0}, {0x90, 60, 80}, {0xB0, 64, 0}},
         {"on 1 36 64", "on 1 36 50"}},
    };
    for (const Case& c : cases) {
        Recorder target;
        MidiNotes notes;
        for (const auto& message : c.messages) notes.handle(target, message.data(), message.size());
        EXPECT_EQ(target.calls, c.calls) << c.what;
    }
    // All notes off and all sound off release every note of their channel, pedal or not.
    for (std::uint8_t controller : {120, 123}) {
        Recorder target;
        MidiNotes notes;
        const std::uint8_t pedal[] = {0xB2, 64, 127}, off[] = {0xB2, controller, 0};
        notes.handle(target, pedal, 3);
        notes.handle(target, off, 3);
        ASSERT_EQ(target.calls.size(), 128u);
        EXPECT_EQ(target.calls.front(), "off 3 0");  // MIDI note 0, raised two octaves into the scale
        EXPECT_EQ(target.calls.back(), "off 3 103");
    }
}

// Volume, expression, pan and bend: what reaches the target, from channel rows whose gain and
// pan bytes are 100 and 64 (MIDI channel 1) and 40 and 64 (MIDI channel 2). Gain bytes as
// the MIDI import computes them (volume a plain factor, expression squared): volume 64 of 127
// on gain 100 is 62, on gain 40 is 22; volume 100 is 85; expression 64 is 36; volume and
// expression at 64 together 19; volume 100 and expression 64 together 29.
TEST(LiveMidi, ControllersSetTheChannelsBytes) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> messages;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"volume scales the gain byte", {{0xB0, 7, 64}}, {"set 1 10 62"}},
        {"expression scales it by its square", {{0xB0, 11, 64}}, {"set 1 10 36"}},
        {"volume and expression multiply", {{0xB0, 7, 64}, {0xB0, 11, 64}}, {"set 1 10 62", "set 1 10 19"}},
        {"volume 100, where a General MIDI channel starts", {{0xB0, 7, 100}}, {"set 1 10 85"}},
        {"full volume again gives the row's own gain",
         {{0xB0, 7, 64}, {0xB0, 7, 127}},
         {"set 1 10 62", "set 1 10 100"}},
        {"a byte that does not change is not sent", {{0xB0, 7, 127}, {0xB0, 10, 64}}, {}},
        {"MIDI channel 2 scales song channel 2's own gain", {{0xB1, 7, 64}}, {"set 2 10 22"}},
        {"pan: left, right (128 on the byte's scale), middle",
         {{0xB0, 10, 0}, {0xB0, 10, 127}, {0xB0, 10, 64}},
         {"set 1 20 0", "set 1 20 128", "set 1 20 64"}},
        {"bend over the default two semitones",
         {{0xE0, 0, 0}, {0xE0, 127, 127}, {0xE0, 0, 64}},
         {"bend 1 -2.0000", "bend 1 1.9998", "bend 1 0.0000"}},
        {"RPN 0 sets the range in semitones and cents; the bend in force is sent again",
         {{0xB0, 101, 0}, {0xB0, 100, 0}, {0xB0, 6, 12}, {0xB0, 38, 50}, {0xE1, 0, 0}, {0xE0, 0, 0}},
         {"bend 1 0.0000", "bend 1 0.0000", "bend 2 -2.0000", "bend 1 -12.5000"}},
        {"data entry for another parameter leaves the range",
         {{0xB0, 101, 0}, {0xB0, 100, 1}, {0xB0, 6, 12}, {0xE0, 0, 0}},
         {"bend 1 -2.0000"}},
        {"reset-all-controllers: expression, bend and pedal; volume and pan stay",
         {{0xB0, 7, 100},
          {0xB0, 11, 64},
          {0xE0, 0, 0},
          {0xB0, 64, 127},
          {0x90, 60, 90},
          {0x80, 60, 0},
          {0xB0, 121, 0}},
         {"set 1 10 85", "set 1 10 29", "bend 1 -2.0000", "on 1 36 64", "off 1 36", "set 1 10 85",
          "bend 1 0.0000"}},
        {"a message without its status byte (running status) and long SysEx change nothing",
         {{0xB0, 7, 64}, {0x07, 0x20}, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {0xF7, 7, 0}},
         {"set 1 10 62"}},
    };
    std::uint8_t first[kPatchBytes] = {}, second[kPatchBytes] = {};
    first[patch::Gain] = 100;
    second[patch::Gain] = 40;
    first[patch::Pan] = second[patch::Pan] = 64;
    for (const Case& c : cases) {
        Recorder target;
        MidiNotes notes;
        notes.setChannelRow(0, first);
        notes.setChannelRow(1, second);
        for (const auto& message : c.messages) notes.handle(target, message.data(), message.size());
        EXPECT_EQ(target.calls, c.calls) << c.what;
    }
}

// A program change gives the channel the program's row, byte by byte where it differs, with
// the volume and pan in force, and the wavetable bytes at once through setTables (a target
// without it keeps its tables); MIDI channel 10 (drums) keeps its instrument.
TEST(LiveMidi, ProgramChangeTakesTheProgramsRow) {
    auto programs = std::make_unique<ProgramRows>();
    std::array<std::uint8_t, kPatchBytes>& five = (*programs)[5];
    five.fill(7);
    five[patch::Gain] = 50;
    five[patch::Pan] = 30;
    (*programs)[6] = five;
    (*programs)[6][patch::Stretch] = 9;
    (*programs)[7] = five;
    (*programs)[7][patch::Lowpass] = 9;
    std::uint8_t start[kPatchBytes] = {};
    start[patch::Gain] = 100;
    start[patch::Pan] = 64;
    constexpr std::size_t kPlainBytes = kPatchBytes - 5;  // all but the wavetable bytes

    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> messages;
        std::size_t sets, tables;  // setParam and setTables calls
        int gain, pan, stretch;    // song channel 1's bytes afterwards
    };
    const Case cases[] = {
        {"every byte that differs", {{0xC0, 5}}, kPlainBytes, 1, 50, 30, 7},
        {"the same program again sends nothing", {{0xC0, 5}, {0xC0, 5}}, kPlainBytes, 1, 50, 30, 7},
        {"a program that differs in a wavetable byte: the tables only",
         {{0xC0, 5}, {0xC0, 6}},
         kPlainBytes,
         2,
         50,
         30,
         9},
        {"a program that differs in another byte: that byte only",
         {{0xC0, 5}, {0xC0, 7}},
         kPlainBytes + 1,
         1,
         50,
         30,
         7},
        {"volume and pan in force apply to the new row",
         {{0xB0, 7, 64}, {0xB0, 10, 0}, {0xC0, 5}},
         2 + kPlainBytes - 1,
         1,
         28,
         0,
         7},
        {"volume after the change scales the program's gain",
         {{0xC0, 5}, {0xB0, 7, 64}},
         kPlainBytes + 1,
         1,
         28,
         30,
         7},
        {"MIDI channel 10 keeps its instrument", {{0xC9, 5}}, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Recorder target;
        MidiNotes notes;
        notes.setPrograms(programs.get());
        for (int channel = 0; channel < MidiNotes::kMidiChannels; ++channel)
            notes.setChannelRow(channel, start);
        for (const auto& message : c.messages) notes.handle(target, message.data(), message.size());
        const auto tables =
            std::count_if(target.calls.begin(), target.calls.end(),
                          [](const std::string& call) { return call.starts_with("tables 1"); });
        EXPECT_EQ(target.calls.size() - std::size_t(tables), c.sets) << c.what;
        EXPECT_EQ(std::size_t(tables), c.tables) << c.what;
        EXPECT_EQ(target.rows[1][patch::Gain], c.gain) << c.what;
        EXPECT_EQ(target.rows[1][patch::Pan], c.pan) << c.what;
        EXPECT_EQ(target.rows[1][patch::Stretch], c.stretch) << c.what;
        EXPECT_EQ(target.rows[10][patch::Waveform], 0) << c.what;
    }

    // A target that cannot build tables elsewhere gets every other byte and keeps its tables.
    struct Plain {
        Recorder recorder;
        void noteOn(int channel, int note, int velocity) { recorder.noteOn(channel, note, velocity); }
        void noteOff(int channel, int note) { recorder.noteOff(channel, note); }
        void setParam(int channel, int index, int value) { recorder.setParam(channel, index, value); }
    } plain;
    MidiNotes notes;
    notes.setPrograms(programs.get());
    notes.setChannelRow(0, start);
    const std::uint8_t change[] = {0xC0, 5};
    notes.handle(plain, change, 2);
    EXPECT_EQ(plain.recorder.calls.size(), kPlainBytes);
    EXPECT_EQ(plain.recorder.rows[1][patch::Lowpass], 7);
    for (int index = 0; index < kPatchBytes; ++index) {
        if (buildsWavetables(index)) {
            EXPECT_EQ(plain.recorder.rows[1][index], 0) << index;
        }
    }
}

// Bends reach an engine given as the target, over the range RPN 0 set: the same frames as the
// engine bent directly by as many semitones, and not those of the unbent note.
TEST(LiveMidi, BendsReachTheEngine) {
    const std::string text = testing_support::organSongText();
    auto engineFor = [&] {
        auto engine = std::make_unique<Engine>();
        std::string error;
        EXPECT_EQ(engine->loadBytes(text.data(), text.size(), "bend", error), Engine::Load::Ok) << error;
        engine->stop();
        return engine;
    };
    auto render = [](Engine& engine) {
        std::vector<float> frames(2 * 4800);
        engine.renderFloat(frames.data(), 4800);
        return frames;
    };
    auto live = engineFor();
    MidiNotes notes;
    const std::uint8_t messages[][3] = {
        {0xB0, 101, 0}, {0xB0, 100, 0}, {0xB0, 6, 12}, {0xE0, 0, 0}, {0x90, 69, 100}};
    for (const auto& message : messages) notes.handle(*live, message, 3);
    auto bent = engineFor();
    bent->setPitchBend(1, -12.0);
    bent->noteOn(1, engineNote(69), midiVelocity(100));
    auto plain = engineFor();
    plain->noteOn(1, engineNote(69), midiVelocity(100));
    const std::vector<float> got = render(*live);
    EXPECT_EQ(got, render(*bent));
    EXPECT_NE(got, render(*plain));
}

// The rows program changes select are the library instruments the MIDI import picks, at their
// own gain: a grand piano for program 1, strings for the violin (41), a synth bass for 39.
TEST(LiveMidi, GeneralMidiRowsAreTheImportsInstruments) {
    auto rows = std::make_unique<GeneralMidiRows>();
    ASSERT_TRUE(generalMidiRows(*rows));
    auto rowOf = [](const std::string& name) {
        std::vector<std::uint8_t> image;
        std::string error;
        EXPECT_TRUE(compileSongText("instrument 1 use " + name + " end", "library", image, error)) << error;
        std::array<std::uint8_t, kPatchBytes> row{};
        std::memcpy(row.data(), image.data() + image::kPatchOffset + kPatchBytes, kPatchBytes);
        return row;
    };
    // The import sets each program's level in its gain byte: every other byte is the instrument's.
    auto withoutGain = [](std::array<std::uint8_t, kPatchBytes> row) {
        row[patch::Gain] = 0;
        return row;
    };
    EXPECT_EQ(withoutGain((*rows)[0]), withoutGain(rowOf("grand-piano")));
    EXPECT_EQ(withoutGain((*rows)[40]), withoutGain(rowOf("strings")));
    EXPECT_EQ(withoutGain((*rows)[38]), withoutGain(rowOf("synth-bass")));
    EXPECT_NE((*rows)[0], (*rows)[40]);
}

// Bad input on a real engine: a flood of 10,000 note-ons in one block, controllers, bends,
// program changes, running status and SysEx, then the block rendered: no allocation, and the
// sound stays finite.
TEST(LiveMidi, FloodOnTheEngineAllocatesNothing) {
    std::string text;
    for (int c = 1; c <= 16; ++c) text += "instrument " + std::to_string(c) + " use organ end\n";
    Engine engine;
    std::string error;
    ASSERT_EQ(engine.loadBytes(text.data(), text.size(), "flood", error), Engine::Load::Ok) << error;
    engine.stop();
    MidiNotes notes;
    for (int c = 0; c < MidiNotes::kMidiChannels; ++c)
        notes.setChannelRow(c,
                            engine.image().data() + image::kPatchOffset + std::size_t(c + 1) * kPatchBytes);
    auto programs = std::make_unique<GeneralMidiRows>();
    ASSERT_TRUE(generalMidiRows(*programs));
    notes.setPrograms(programs.get());
    std::vector<float> frames(2 * 4800);

    const long before = testing_support::allocationCount();
    for (int i = 0; i < 10000; ++i) {
        const std::uint8_t on[] = {std::uint8_t(0x90 | (i % 16)), std::uint8_t(i % 128),
                                   std::uint8_t(1 + i % 127)};
        notes.handle(engine, on, 3);
    }
    const std::uint8_t others[][6] = {{0xB0, 7, 90},   {0xB3, 10, 0},  {0xB4, 11, 30},
                                      {0xE5, 0, 127},  {0x40, 0x40},   {0xF0, 1, 2, 3, 4, 0xF7},
                                      {0xB6, 64, 127}, {0xB7, 121, 0}, {0xC2, 40},
                                      {0xC8, 0}};
    for (const auto& message : others) notes.handle(engine, message, 6);
    engine.renderFloat(frames.data(), 4800);
    EXPECT_EQ(testing_support::allocationCount() - before, 0);

    float loudest = 0.0f;
    for (float v : frames) {
        ASSERT_TRUE(std::isfinite(v));
        loudest = std::max(loudest, std::abs(v));
    }
    EXPECT_GT(loudest, 0.0f);
}

TEST(LiveMidi, QueueHandsOverInOrderAndDropsWhenFull) {
    LiveMidiQueue queue;
    for (std::size_t i = 0; i < LiveMidiQueue::kCapacity + 10; ++i)
        queue.push({0x90, std::uint8_t(i & 0x7F), std::uint8_t(1 + i % 100)});
    EXPECT_EQ(queue.dropped(), 10u);
    LiveMidi m;
    for (std::size_t i = 0; i < LiveMidiQueue::kCapacity; ++i) {
        ASSERT_TRUE(queue.pop(m));
        ASSERT_EQ(m.data1, i & 0x7F);
    }
    EXPECT_FALSE(queue.pop(m));
}

// A stand-in for the sequencer: a script of events handed out one call at a time, -EAGAIN
// when it is used up; what was asked of it is noted.
struct FakeSequencer {
    std::vector<snd_seq_event_t> events;
    std::size_t next = 0;
    int openResult = 0;
    std::string clientName, portName;
    unsigned caps = 0;
    bool closed = false;
};
FakeSequencer* fake = nullptr;
snd_seq_t* const kFakeHandle = reinterpret_cast<snd_seq_t*>(&fake);

const SeqCalls kFakeCalls = {
    [](snd_seq_t** handle, const char*, int, int) {
        *handle = fake->openResult < 0 ? nullptr : kFakeHandle;
        return fake->openResult;
    },
    [](snd_seq_t*, const char* name) {
        fake->clientName = name;
        return 0;
    },
    [](snd_seq_t*, const char* name, unsigned caps, unsigned) {
        fake->portName = name;
        fake->caps = caps;
        return 0;
    },
    [](snd_seq_t*) { return 128; },
    [](snd_seq_t*, short) { return 0; },
    [](snd_seq_t*, pollfd*, unsigned, short) { return 0; },
    [](snd_seq_t*, snd_seq_event_t** event) {
        if (fake->next >= fake->events.size()) return -EAGAIN;
        *event = &fake->events[fake->next++];
        return 1;
    },
    [](snd_seq_t*) {
        if (fake != nullptr) fake->closed = true;
        return 0;
    },
};

bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

TEST(AlsaSeqInput, ReadsTheSequencerIntoTheQueue) {
    FakeSequencer sequencer;
    fake = &sequencer;
    for (int i = 0; i < 300; ++i) {
        sequencer.events.push_back(noteEvent(SND_SEQ_EVENT_NOTEON, i % 16, i % 128, 1 + i % 127));
        sequencer.events.push_back(controlEvent(SND_SEQ_EVENT_CLOCK, 0, 0, 0));  // dropped
    }
    LiveMidiQueue queue;
    {
        AlsaSeqInput input(kFakeCalls);
        std::string error;
        ASSERT_TRUE(input.open("Tessera", error)) << error;
        EXPECT_EQ(sequencer.clientName, "Tessera");
        EXPECT_EQ(sequencer.portName, "Tessera");
        EXPECT_NE(sequencer.caps & SND_SEQ_PORT_CAP_SUBS_WRITE, 0u);  // others can connect to it
        EXPECT_EQ(input.client(), 128);
        input.start(queue);
        ASSERT_TRUE(waitFor([&] { return input.received() == 300; }));
        input.stop();
    }
    EXPECT_TRUE(sequencer.closed);
    LiveMidi m;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(queue.pop(m));
        EXPECT_EQ(m.status, 0x90 | (i % 16));
        EXPECT_EQ(m.data1, i % 128);
    }
    EXPECT_FALSE(queue.pop(m));

    sequencer.openResult = -ENOENT;
    AlsaSeqInput missing(kFakeCalls);
    std::string error;
    EXPECT_FALSE(missing.open("Tessera", error));
    EXPECT_NE(error.find("cannot open the ALSA sequencer"), std::string::npos) << error;
    fake = nullptr;
}

// The player with live notes: its frames are the engine's given the same notes at the first
// block, MIDI channel 1 on song channel 1, the song's own events stopped.
TEST(PlayerLiveInput, LiveNotesGiveTheEnginesFrames) {
    std::string text = testing_support::organSongText();
    text += "track 1\n  at 1\n  C4 1/4  E4 1/4\nend\n";  // the song's own notes, which --live stops
    Engine reference;
    std::string error;
    ASSERT_EQ(reference.loadBytes(text.data(), text.size(), "live", error), Engine::Load::Ok) << error;
    reference.stop();
    reference.noteOn(1, engineNote(69), midiVelocity(100));
    reference.noteOn(2, engineNote(60), midiVelocity(100));  // channel 2 builds no tables: silent
    const int frames = 9600;
    std::vector<std::int16_t> expected(2 * frames);
    reference.renderS16(expected.data(), frames);

    FakeSequencer sequencer;
    fake = &sequencer;
    sequencer.events = {noteEvent(SND_SEQ_EVENT_NOTEON, 0, 69, 100),
                        noteEvent(SND_SEQ_EVENT_NOTEON, 1, 60, 100)};
    Player player;
    ASSERT_TRUE(player.openLiveInput("Tessera", false, error, kFakeCalls)) << error;
    player.load(StreamSettings{}, reference.image());
    ASSERT_TRUE(player.start(error)) << error;
    ASSERT_TRUE(waitFor([&] { return player.liveInput()->received() == 2; }));
    std::vector<std::int16_t> got(2 * frames);
    for (int done = 0; done < frames; done += 480) Player::fill(&player, got.data() + 2 * done, 2 * 480);
    player.stop();
    fake = nullptr;
    int loudest = 0;
    for (std::int16_t v : got) loudest = std::max(loudest, std::abs(int(v)));
    EXPECT_GT(loudest, 100);
    EXPECT_EQ(got, expected);
}

// A program change on the player's live input builds the program's wavetables on the builder
// thread and installs them between two passes of the streaming thread: the frames are those of
// an engine given the same messages whose tables were built and installed at that place.
TEST(PlayerLiveInput, ProgramChangeBuildsTheTablesOffTheStreamingThread) {
    std::string text = testing_support::organSongText();
    Engine reference;
    std::string error;
    ASSERT_EQ(reference.loadBytes(text.data(), text.size(), "live", error), Engine::Load::Ok) << error;
    reference.stop();
    const std::uint8_t* organ = reference.image().data() + image::kPatchOffset + kPatchBytes;
    auto programs = std::make_unique<GeneralMidiRows>();
    ASSERT_TRUE(generalMidiRows(*programs));
    int program = 0;
    while (program < 127 && (*programs)[std::size_t(program)][patch::Waveform] == organ[patch::Waveform])
        ++program;
    ASSERT_NE((*programs)[std::size_t(program)][patch::Waveform], organ[patch::Waveform]);

    // The reference: the messages handled at once, the tables built and installed after the
    // first pass of 480 frames.
    testing_support::TableOrdering ordering{reference, {}};
    MidiNotes notes;
    notes.setChannelRow(0, organ);
    notes.setPrograms(programs.get());
    const std::uint8_t change[] = {0xC0, std::uint8_t(program)}, note[] = {0x90, 57, 100};
    notes.handle(ordering, change, 2);
    notes.handle(ordering, note, 3);
    const int frames = 9600, first = 480;
    std::vector<std::int16_t> expected(2 * frames);
    reference.renderS16(expected.data(), first);
    auto tables = Engine::buildTables(ordering.order);
    ASSERT_TRUE(reference.installTables(tables));
    reference.renderS16(expected.data() + 2 * first, frames - first);

    FakeSequencer sequencer;
    fake = &sequencer;
    snd_seq_event_t programEvent{};
    programEvent.type = SND_SEQ_EVENT_PGMCHANGE;
    programEvent.data.control.value = program;
    sequencer.events = {programEvent, noteEvent(SND_SEQ_EVENT_NOTEON, 0, 57, 100)};
    Player player;
    ASSERT_TRUE(player.openLiveInput("Tessera", false, error, kFakeCalls)) << error;
    player.load(StreamSettings{}, reference.image());
    ASSERT_TRUE(player.start(error)) << error;
    ASSERT_TRUE(waitFor([&] { return player.liveInput()->received() == 2; }));
    std::vector<std::int16_t> got(2 * frames);
    Player::fill(&player, got.data(), 2 * first);
    ASSERT_TRUE(waitFor([&] { return player.liveTables()->built() == 1; }));
    for (int done = first; done < frames; done += 480) Player::fill(&player, got.data() + 2 * done, 2 * 480);
    player.stop();
    fake = nullptr;
    EXPECT_EQ(got, expected);

    // The organ's own tables would have given other frames after the change.
    Engine unchanged;
    ASSERT_EQ(unchanged.loadBytes(text.data(), text.size(), "live", error), Engine::Load::Ok) << error;
    unchanged.stop();
    MidiNotes plain;
    plain.setChannelRow(0, organ);
    plain.setPrograms(programs.get());
    plain.handle(unchanged, change, 2);
    plain.handle(unchanged, note, 3);
    std::vector<std::int16_t> old(2 * frames);
    unchanged.renderS16(old.data(), frames);
    EXPECT_TRUE(std::equal(old.begin(), old.begin() + 2 * first, got.begin()));
    EXPECT_FALSE(std::equal(old.begin() + 2 * first, old.end(), got.begin() + 2 * first));
}

}  // namespace
}  // namespace tessera
