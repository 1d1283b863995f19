// The engine record: the song, the 24 instrument channels, their stereo delays and mixer
// settings, the master reverb and ducker, the mix buses and the audio output. One
// allocation holds it all; nothing is allocated after the song is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/audio_output.h"
#include "common/constants.h"
#include "common/random.h"
#include "dsp/delay_line.h"
#include "dsp/ducker.h"
#include "dsp/reverb.h"
#include "instrument/channel.h"
#include "song/sequencer.h"
#include "wavetable/spectral.h"

namespace tessera {

struct Synth {
    float blockLeft[kBlockSize] = {};    // left samples of the block last rendered
    float blockRight[kBlockSize] = {};   // right samples
    std::int32_t framePos = kBlockSize;  // frame of the blocks last handed out; 64: none left
    Random random;                       // every table build, note start and noise oscillator draws here
    float stepSamples = 0.0f;            // samples per sequencer step; 0 until a tempo is set
    float channelBlocks[kChannels][kBlockSize] = {};  // row c: the block channel c rendered last
    Sequencer sequencer;
    Reverb reverb;
    Ducker ducker;
    Channel channels[kChannels];
    DelayLine delayLeft[kChannels];
    DelayLine delayRight[kChannels];
    std::uint8_t delaySync[kChannels] = {};  // delay lengths count in sequencer steps
    float panLeft[kChannels] = {};
    float panRight[kChannels] = {};
    float reverbSend[kChannels] = {};
    float duckSend[kChannels] = {};
    std::int32_t duckTarget[kChannels] = {};
    float duckSum[kBlockSize] = {};
    float duckGain[kBlockSize] = {};
    float mixLeft[kBlockSize] = {};
    float mixRight[kBlockSize] = {};
    float reverbInLeft[kBlockSize] = {};
    float reverbInRight[kBlockSize] = {};
    SpectralWork spectral;  // the work area of the spectral table builder, used at load
    AudioOutput output;

    // Builds every member; every patch byte is 0, the generator's seed is 1, no tempo is
    // set and the song is not loaded.
    Synth();
    Synth(const Synth&) = delete;
    Synth& operator=(const Synth&) = delete;

    // Copies a song image into the sequencer, then applies every channel's patch row and
    // builds its wavetables. Main thread, before streaming starts.
    void loadSong(const std::uint8_t* image, std::size_t size);
    // Starts streaming; the song rewinds under the output lock.
    void start();
    // Stops the song and silences every voice. Main thread; takes the output lock.
    void stopAll();

    // Renders the next block into blockLeft/blockRight. Streaming thread, inside a pass.
    void renderBlock();
    // A channel whose block was not finite: the block becomes silence, the channel's voices
    // are cut, and its filters, effect chain and delay lines are emptied.
    void silenceChannel(int c);
    // Writes n 16-bit values, alternating left and right; renders blocks as needed.
    void fillFrames(std::int16_t* dest, int n);
    // Sets the step length from a tempo in beats per minute.
    void setTempo(double bpm);

    // Event dispatch at the start of each block.
    void pumpEvents();
    void trackNoteOn(int track, int note, int velocity);
    void trackNoteOff(int track, int note);

    // Patch parameters: one byte of one channel, and all rows at load.
    void applyPatchParam(int channel, std::uint8_t index, std::uint8_t value);
    void applyAllPatches();
};

// Allocates and builds the engine in one piece. The output is bound to the engine's
// frames but no device is opened.
std::unique_ptr<Synth> createSynth();

}  // namespace tessera
