// An instrument channel: its patch, wavetable bank, effect chain and pool of 16 voices.
#pragma once

#include <cstdint>

#include "common/constants.h"
#include "common/zeroed_allocation.h"
#include "dsp/channel_fx.h"
#include "instrument/patch.h"
#include "instrument/voice.h"
#include "wavetable/wave_table.h"

namespace tessera {

// Its storage comes zeroed (see ZeroedAllocation): the constructor sets the voices, the
// patch defaults and the note table, and leaves the wavetable bank unwritten until a build.
struct Channel : ZeroedAllocation {
    bool active = false;  // some voice sounded in the last render, or a note just started
    Voice voices[kVoices];
    Patch patch;
    WaveTableBank bank;
    ChannelFx fx;
    std::int32_t noteVoice[256];  // voice playing each note, or -1
    std::int32_t nextVoice = 0;   // voice started most recently
    // The block being rendered (written by prepareBlock before anything reads them): the
    // voices that sounded at its start, in voice order, and the amplitude each one's
    // oscillators ramp to.
    std::int32_t soundingVoices[kVoices];
    float soundingTargets[kVoices];
    std::int32_t sounding;

    Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // A note start draws the voice's unison detunes and levels from random.
    void noteOn(std::int32_t note, float velocity, Random& random);
    void noteOff(std::int32_t note);
    // Overwrites block with the sum of the sounding voices and runs the effect chain;
    // returns the new active flag. Streaming thread.
    bool renderChannel(float* block, const BlockContext& context);
    // renderChannel in two parts, so that the numbers a block draws can be known before it
    // renders: prepareBlock steps the controls of the voices sounding now, noiseDraws then
    // tells how many numbers their oscillators will draw, renderPrepared renders them.
    // renderVoices is renderPrepared without the effect chain (the chains of several
    // channels then run side by side).
    void prepareBlock(float stepSamples);
    int noiseDraws() const;
    bool renderPrepared(float* block, Random& random);
    bool renderVoices(float* block, Random& random);
    void killAll();
    // The voices read this bank from now on (the channel's own, or one built elsewhere).
    void useBank(const WaveTableBank& tables);
    // After a block that was not finite: cuts every voice and clears the voice filters' and
    // the effect chain's histories, so the channel's next note starts from rest.
    void silenceAfterFault();
};

}  // namespace tessera
