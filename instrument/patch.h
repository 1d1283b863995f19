// The instrument settings a channel's 62 patch bytes turn into, read directly by the voices,
// envelopes and effect chain. Which byte sets which member: engine/patch_params.cpp.
#pragma once

#include <cstdint>

#include "common/patch_layout.h"
#include "dsp/channel_fx.h"

namespace tessera {

// One envelope's stage lengths (in blocks of 64 samples) and sustain behaviour.
struct EnvelopeSettings {
    float delayTime = 0.0f;
    float attackTime = 0.0f;
    float decayTime = 0.0f;
    float sustainTime = 0.0f;
    float sustainLevel = 0.0f;
    float releaseTime = 0.0f;
    bool sustainHold = false;  // the sustain holds until the note is released
};

// The pitch modulator: sine vibrato, rise or fall; other modes are off.
struct PitchModSettings {
    PitchModMode mode = PitchModMode::Vibrato;
    float depth = 0.0f;         // size of the modulation
    float rate = 0.0f;          // starting speed per block
    float acceleration = 0.0f;  // change of the speed per block
};

// How a voice reads them: a vibrato turns its phase by the rate every block, sways the pitch
// by sin(40 phase) x depth x 0.01 semitones and adds the acceleration x 0.001 to its rate; a
// rise or fall adds the acceleration itself.
inline constexpr double kVibratoRadians = 40.0;      // radians of vibrato phase per unit
inline constexpr float kVibratoSemitones = 0.01f;    // semitones of vibrato per unit of depth
inline constexpr float kVibratoAccelScale = 0.001f;  // share of the acceleration a vibrato takes

struct Patch {
    EnvelopeSettings ampEnv;                                 // bytes 3-9
    EnvelopeSettings filterEnv;                              // bytes 11-17
    PitchModSettings pitchMod;                               // bytes 21-24
    WaveformKind waveformKind = WaveformKind::SpectralPure;  // byte 54; Noise: the noise oscillator
    float filterEnvAmount = 0.0f;                            // byte 18
    FilterType filterType = FilterType::Lowpass;  // byte 19; other than low- or high-pass: cutoff frozen
    float pitchOffset = 0.0f;                     // bytes 25-27, semitones
    std::int32_t unisonCount = 0;                 // byte 28; above 16 plays as 16
    float unisonSpread = 0.0f;                    // byte 30, semitones
    bool glide = false;                           // byte 31
    float glideTime = 0.0f;                       // byte 32, blocks
    std::int32_t unisonMode = 0;                  // byte 29
    float gain = 0.0f;                            // byte 10, per-oscillator gain
    ChannelFxSettings fx;                         // bytes 35-41: the effect chain
    float gateSteps[32] = {};                     // bytes 50-53, each 1.0 or 0.0
    // The channel's pitch bend in semitones, added to every oscillator's pitch: no patch
    // byte sets it, only bend events of the song and live control. 0 leaves the pitch
    // computed exactly as without it.
    double pitchBend = 0.0;
};

// Transposition in semitones from octave, semitone and fine bytes (each a signed byte, see
// patch::signedValue; a fine step is 1/15 semitone).
float patchPitch(std::uint8_t octave, std::uint8_t semitone, std::uint8_t fine);

// The number of oscillators a voice runs for a patch: unisonCount, used as 16 above 16.
inline int activeUnison(const Patch& patch) {
    return patch.unisonCount > 16 ? 16 : (patch.unisonCount < 0 ? 0 : patch.unisonCount);
}

}  // namespace tessera
