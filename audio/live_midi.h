// Live MIDI: channel messages handed from an input thread to the audio thread through a
// lock-free queue, and the rules that turn them into an engine's live notes and channel settings
// (the same for the player's live input and the LV2 instrument). Header-only; knows no engine,
// only a target (see MidiNotes).
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/constants.h"
#include "common/midi_channel_bytes.h"
#include "common/midi_velocity.h"
#include "common/patch_layout.h"
#include "common/spsc_ring.h"

namespace tessera {

// One channel message: a status byte 0x80..0xEF and its data bytes (0 where it has fewer).
struct LiveMidi {
    std::uint8_t status = 0, data1 = 0, data2 = 0;
};

// The queue from the input thread to the audio thread (see SpscRing). A full queue drops what
// is pushed, and counts it.
class LiveMidiQueue {
public:
    static constexpr std::size_t kCapacity = 4096;

    bool push(const LiveMidi& message) {
        if (ring_.push(message)) return true;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    bool pop(LiveMidi& message) { return ring_.pop(message); }
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    SpscRing<LiveMidi, kCapacity> ring_;
    std::atomic<std::uint64_t> dropped_{0};
};

// The engine's note for a MIDI note, as the MIDI import plays it: MIDI numbers A4 (440 Hz) as
// 69, the engine's scale as 45 (common/pitch.h); notes below the scale's C1 are raised by whole
// octaves into it.
inline constexpr int kMidiNoteOffset = 24;
constexpr int engineNote(int midiNote) {
    int note = midiNote - kMidiNoteOffset;
    if (note < 0) note += 12 * ((-note + 11) / 12);
    return note;
}

// The velocity a MIDI note-on plays at: the MIDI import's curve (common/midi_velocity.h).
constexpr int liveVelocity(int velocity) { return midiVelocity(velocity); }

// The gain byte for a channel whose own gain byte is `base`, scaled by MIDI volume (controller 7)
// and expression (11) together, as the MIDI import scales an instrument's gain
// (common/midi_channel_bytes.h). Both at 127 give `base`.
inline int liveGainByte(int base, int volume, int expression) {
    if (volume == 127 && expression == 127) return base;
    return gainByteOf(midiChannelLevel(base, volume, expression));
}

using patch::buildsWavetables;

// A patch row for each of the 128 General MIDI programs (MIDI's program 1 at index 0).
using ProgramRows = std::array<std::array<std::uint8_t, kPatchBytes>, 128>;

// Turns MIDI messages into live notes and channel settings. MIDI channel c (0..15 on the wire,
// 1..16 to people) plays song channel c + 1. A target has
//   noteOn(channel, note, velocity), noteOff(channel, note),
//   setParam(channel, patch byte, value), setPitchBend(channel, semitones) and
//   setTables(channel, row)
// (a target without setPitchBend leaves bends out; one without setTables keeps the channel's
// wavetables on a program change). The rules:
//  - note-on with the velocity through the MIDI import's curve; at velocity 0 a note-off;
//  - the sustain pedal (controller 64) holds released notes until it goes up;
//  - all-sound-off and all-notes-off (120, 123) release every note of the channel;
//  - volume (7) and expression (11) scale the channel's gain byte together, pan (10) sets its
//    pan byte (liveGainByte, midiPanByte), against the channel's row (setChannelRow);
//  - pitch bend over the range that RPN 0 sets (controllers 101/100 choose it, 6 and 38 give
//    semitones and cents; 2 semitones until then);
//  - reset-all-controllers (121): expression 127, no bend, pedal up;
//  - program change: the channel takes the program's row (setPrograms), each byte that differs
//    through setParam, with the volume, expression and pan in force; MIDI channel 10 (drums)
//    keeps its instrument. The wavetable bytes (buildsWavetables) are not set one by one on
//    the audio thread: when they differ, setTables gets the whole new row, for a target that
//    can build the tables elsewhere and hand them over; a target without it keeps the
//    channel's tables (the program's envelopes, filter and effects on the old waveform).
// Running status (a message without its status byte), SysEx, system and truncated messages are
// ignored. No allocation: it may run on the audio thread.
class MidiNotes {
public:
    static constexpr int kMidiChannels = 16, kMidiNotes = 128;
    static constexpr int kDrumChannel = 9;
    static constexpr double kDefaultBendRange = 2.0;  // semitones each way

    // The row song channel midiChannel + 1 has now (the song's, or its instrument's): the
    // base that volume, expression and pan change, and what a program change is told apart
    // from. Not while another thread handles messages.
    void setChannelRow(int midiChannel, const std::uint8_t* row) {
        if (midiChannel < 0 || midiChannel >= kMidiChannels || row == nullptr) return;
        std::memcpy(row_[midiChannel], row, kPatchBytes);
        base_[midiChannel] = {row[patch::Gain], row[patch::Pan]};
    }
    // The rows program changes select (nullptr: program changes are ignored). The rows must
    // outlive the handling.
    void setPrograms(const ProgramRows* programs) { programs_ = programs; }

    template <class Target>
    void handle(Target& target, const std::uint8_t* msg, std::size_t size) {
        if (size < 2 || msg[0] < 0x80 || msg[0] >= 0xF0) return;
        const int type = msg[0] & 0xF0;
        const int channel = msg[0] & 0x0F;
        const int data1 = msg[1] & 0x7F;
        const int data2 = size >= 3 ? msg[2] & 0x7F : 0;
        const bool threeBytes = type != 0xC0 && type != 0xD0;
        if (threeBytes && size < 3) return;
        Channel& state = channels_[channel];
        const int songChannel = channel + 1;
        if (type == 0x90 && data2 > 0) {
            held_[channel][data1] = false;
            target.noteOn(songChannel, engineNote(data1), liveVelocity(data2));
        } else if (type == 0x80 || type == 0x90) {
            if (state.pedal) {
                held_[channel][data1] = true;
            } else {
                target.noteOff(songChannel, engineNote(data1));
            }
        } else if (type == 0xE0) {
            state.bend = data1 | data2 << 7;
            sendBend(target, channel);
        } else if (type == 0xC0) {
            programChange(target, channel, data1);
        } else if (type == 0xB0) {
            controller(target, channel, data1, data2);
        }
    }
    template <class Target>
    void handle(Target& target, const LiveMidi& message) {
        const std::uint8_t bytes[3] = {message.status, message.data1, message.data2};
        handle(target, bytes, 3);
    }

    // Forgets the pedals, the notes they hold and the controllers (a new engine took over);
    // the channels' rows and the programs stay.
    void reset() {
        std::memset(held_, 0, sizeof held_);
        for (Channel& channel : channels_) channel = Channel{};
    }

private:
    struct Channel {
        bool pedal = false;
        int volume = 127, expression = 127;
        int pan = -1;      // -1: the row's own
        int bend = 8192;   // 14 bits, 8192 the middle
        int rpn = 0x3FFF;  // the registered parameter chosen (0x3FFF: none)
        int rangeSemitones = 2, rangeCents = 0;
    };
    struct Base {
        int gain = 0, pan = 64;
    };

    int gainOf(int channel) const {
        const Channel& state = channels_[channel];
        return liveGainByte(base_[channel].gain, state.volume, state.expression);
    }
    int panOf(int channel) const {
        return channels_[channel].pan >= 0 ? midiPanByte(channels_[channel].pan) : base_[channel].pan;
    }
    template <class Target>
    void setByte(Target& target, int channel, int index, int value) {
        row_[channel][index] = std::uint8_t(value);
        target.setParam(channel + 1, index, value);
    }
    template <class Target>
    void sendBend(Target& target, int channel) {
        const Channel& state = channels_[channel];
        const double range = double(state.rangeSemitones) + double(state.rangeCents) / 100.0;
        const double semitones = double(state.bend - 8192) / 8192.0 * range;
        if constexpr (requires { target.setPitchBend(channel + 1, semitones); })
            target.setPitchBend(channel + 1, semitones);
    }
    template <class Target>
    void releaseAll(Target& target, int channel) {
        for (int note = 0; note < kMidiNotes; ++note) target.noteOff(channel + 1, engineNote(note));
        std::memset(held_[channel], 0, sizeof held_[channel]);
    }
    template <class Target>
    void controller(Target& target, int channel, int number, int value) {
        Channel& state = channels_[channel];
        switch (number) {
        case 64:
            state.pedal = value >= 64;
            if (state.pedal) return;
            for (int note = 0; note < kMidiNotes; ++note) {
                if (held_[channel][note]) target.noteOff(channel + 1, engineNote(note));
                held_[channel][note] = false;
            }
            return;
        case 120:
        case 123: releaseAll(target, channel); return;
        case 7:
        case 11: {
            (number == 7 ? state.volume : state.expression) = value;
            const int gain = gainOf(channel);
            if (gain != row_[channel][patch::Gain]) setByte(target, channel, patch::Gain, gain);
            return;
        }
        case 10:
            state.pan = value;
            if (panOf(channel) != row_[channel][patch::Pan])
                setByte(target, channel, patch::Pan, panOf(channel));
            return;
        case 101: state.rpn = (state.rpn & 0x7F) | value << 7; return;
        case 100: state.rpn = (state.rpn & 0x3F80) | value; return;
        case 6:
        case 38:
            if (state.rpn != 0) return;  // only the bend range is known
            (number == 6 ? state.rangeSemitones : state.rangeCents) = value;
            sendBend(target, channel);
            return;
        case 121: {
            const bool wasHeld = state.pedal;
            state.expression = 127;
            state.bend = 8192;
            state.rpn = 0x3FFF;
            if (wasHeld) controller(target, channel, 64, 0);
            const int gain = gainOf(channel);
            if (gain != row_[channel][patch::Gain]) setByte(target, channel, patch::Gain, gain);
            sendBend(target, channel);
            return;
        }
        default: return;
        }
    }
    template <class Target>
    void programChange(Target& target, int channel, int program) {
        if (programs_ == nullptr || channel == kDrumChannel) return;
        const std::uint8_t* row = (*programs_)[std::size_t(program)].data();
        base_[channel] = {row[patch::Gain], row[patch::Pan]};
        bool tables = false;
        for (int index = 0; index < kPatchBytes; ++index) {
            const int value = index == patch::Gain  ? gainOf(channel)
                              : index == patch::Pan ? panOf(channel)
                                                    : row[index];
            if (value == row_[channel][index]) continue;
            if (buildsWavetables(index)) {
                tables = true;
            } else {
                setByte(target, channel, index, value);
            }
        }
        if constexpr (requires { target.setTables(channel + 1, row); }) {
            if (!tables) return;
            for (int index = 0; index < kPatchBytes; ++index)
                if (buildsWavetables(index)) row_[channel][index] = row[index];
            target.setTables(channel + 1, row_[channel]);
        }
    }

    Channel channels_[kMidiChannels];
    Base base_[kMidiChannels];
    std::uint8_t row_[kMidiChannels][kPatchBytes] = {};
    bool held_[kMidiChannels][kMidiNotes] = {};
    const ProgramRows* programs_ = nullptr;
};

}  // namespace tessera
