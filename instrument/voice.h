// One note of a channel: unison oscillators with glide and pitch modulation, two envelopes,
// a step gate and a swept filter, rendered once per 64-sample block.
#pragma once

#include <cstdint>

#include "common/constants.h"
#include "dsp/biquad.h"
#include "instrument/envelope.h"
#include "instrument/oscillator.h"

namespace tessera {

class Random;
struct Patch;
struct PitchModSettings;
struct WaveTableBank;

// What a block render reads from its engine: the generator the noise oscillators draw
// from, and the sequencer step length in samples that paces the step gate (0 while no
// tempo is set: the gate then takes a step every block).
struct BlockContext {
    Random& random;
    float stepSamples;
};

struct PitchMod {
    float value = 0.0f;  // vibrato phase, or ramp position
    float rate = 0.0f;   // current change of value per step

    // One step with the patch's current settings; returns the modulation in semitones.
    double step(const PitchModSettings& settings);
};

struct Voice {
    Envelope ampEnv;
    Envelope filterEnv;
    const Patch* patch = nullptr;
    Biquad filter;
    PitchMod pitchMod;
    UnisonOsc osc[kUnison];
    const WaveTableBank* bank = nullptr;
    float detuneRandom[kUnison] = {};
    float unisonAmp[kUnison] = {};
    std::int32_t note = 0;
    float pitch = 0.0f;  // semitones, before pitchOffset and modulation
    float targetPitch = 0.0f;
    float glideStep = 0.0f;
    std::int32_t glideCount = 0;
    std::int32_t gateIndex = 0;
    float gateAccum = 0.0f;
    float velocity = 0.0f;
    float oscFreq[kUnison] = {};  // Hz, recomputed every block

    Voice();
    // Binds the voice to its channel's patch and bank, its oscillators to the bank's table
    // for 400 Hz (findTable), or to startTable when the caller knows it.
    void initVoice(const Patch& patch, const WaveTableBank& bank);
    void initVoice(const Patch& patch, const WaveTableBank& bank, const WaveTable& startTable);
    // Reads another bank from now on: each oscillator the table of the same place in it.
    void useBank(const WaveTableBank& bank);
    void setNote(std::int32_t n);
    // Starts the note; the unison detunes and levels draw from random.
    void noteStart(float velocity, Random& random);
    void updatePitch();
    // Renders one block and adds it into block.
    void renderVoice(float* block, const BlockContext& context);
    // The first part of renderVoice: the block's pitch, envelope, gate and filter cutoff
    // steps, then the oscillators into out (64 floats, overwritten), unfiltered. The
    // channel filters the blocks of all its voices together and adds them in voice order.
    void renderSource(float* out, const BlockContext& context);
    // The second part of renderSource, after stepControls returned target: the oscillators
    // into out (64 floats, overwritten), unfiltered.
    void renderOscillators(float* out, float target, Random& random);
    // How many numbers the next renderOscillators draws: its noise oscillators' segment
    // ends at this block's frequencies. Between stepControls and renderOscillators.
    int noiseDraws() const;
    void release();
    void kill();

    // The steps of renderSource before the oscillators, for renders that run them their own
    // way. Pitch, envelopes, gate and filter cutoff for the next block; returns the target
    // amplitude of the oscillators.
    float stepControls(float stepSamples);
    // This block's gain of each oscillator: unisonAmp x velocity x the patch's gain.
    void oscillatorGains(float* gains, int count) const;
};

}  // namespace tessera
