// The patch parameter table: how each of a channel's 62 patch bytes becomes a setting of
// its Patch or of the engine's per-channel mixer and delays, and the load of all rows.
#include <cstdint>

#include "common/constants.h"
#include "common/patch_layout.h"
#include "engine/synth.h"

namespace tessera {

namespace {

// A synced delay length: v sequencer steps in samples, truncated, within the line's
// capacity; a negative or undefined product gives 0.
std::int64_t syncedDelayLength(std::uint8_t v, float stepSamples) {
    const double samples = v * double(stepSamples);
    if (!(samples > 0.0)) return 0;
    if (samples >= double(kDelayCapacity)) return kDelayCapacity;
    return std::int64_t(samples);
}

// The gate steps from the stored gate bytes, each 1.0 or 0.0.
void rebuildGateSteps(float* steps, const std::uint8_t* row) {
    for (int k = 0; k < patch::kGateSteps; ++k) steps[k] = patch::gateStep(row, k) ? 1.0f : 0.0f;
}

}  // namespace

// Patch bytes are never written here: for a song's events the pitch and gate bytes combine
// the new value with the row as loaded, whatever earlier parameter changes said (a gate
// byte's value is not read at all: the steps come from that row). Live control passes its own
// row, which holds the new value. Every byte of the layout has its case (the compiler checks
// that); indices 62..255 match none. A byte with a curve (common/patch_curves.h) sets the
// curve's value, rounded to float where stored.
void Synth::applyPatchParam(int c, std::uint8_t index, std::uint8_t v, const std::uint8_t* liveRow) {
    Patch& p = channels[c].patch;
    const std::uint8_t* row = liveRow != nullptr ? liveRow : sequencer.patchRow(c);
    const auto byte = patch::Byte(index);
    const auto setting = [byte, v] { return float(patch::curveValue(byte, v)); };
    switch (byte) {
    case patch::AmpDelay: p.ampEnv.delayTime = setting(); break;
    case patch::AmpAttack:
        p.filterEnv.delayTime = 0.0f;  // until FilterDelay sets it again
        p.ampEnv.attackTime = setting();
        break;
    case patch::AmpDecay: p.ampEnv.decayTime = setting(); break;
    case patch::AmpSustainTime: p.ampEnv.sustainTime = setting(); break;
    case patch::AmpRelease: p.ampEnv.releaseTime = setting(); break;
    case patch::AmpSustain: p.ampEnv.sustainLevel = setting(); break;
    case patch::AmpHold: p.ampEnv.sustainHold = v != 0; break;
    case patch::Gain: p.gain = setting(); break;
    case patch::FilterDelay: p.filterEnv.delayTime = setting(); break;
    case patch::FilterAttack: p.filterEnv.attackTime = setting(); break;
    case patch::FilterDecay: p.filterEnv.decayTime = setting(); break;
    case patch::FilterSustainTime: p.filterEnv.sustainTime = setting(); break;
    case patch::FilterRelease: p.filterEnv.releaseTime = setting(); break;
    case patch::FilterSustain: p.filterEnv.sustainLevel = setting(); break;
    case patch::FilterHold: p.filterEnv.sustainHold = v != 0; break;
    case patch::FilterAmount: p.filterEnvAmount = setting(); break;
    case patch::FilterType: p.filterType = FilterType(v); break;
    case patch::Pan: {
        const double right = patch::curveValue(byte, v);
        panLeft[c] = float(1.0 - right);
        panRight[c] = float(right);
        break;
    }
    case patch::PitchMod: p.pitchMod.mode = PitchModMode(v); break;
    case patch::PitchModDepth: p.pitchMod.depth = setting(); break;
    case patch::PitchModRate: p.pitchMod.rate = setting(); break;
    case patch::PitchModAccel: p.pitchMod.acceleration = setting(); break;
    case patch::Octave: p.pitchOffset = patchPitch(v, row[patch::Semitone], row[patch::Fine]); break;
    case patch::Semitone: p.pitchOffset = patchPitch(row[patch::Octave], v, row[patch::Fine]); break;
    case patch::Fine: p.pitchOffset = patchPitch(row[patch::Octave], row[patch::Semitone], v); break;
    case patch::Unison: p.unisonCount = v; break;
    case patch::UnisonMode: p.unisonMode = v; break;
    case patch::UnisonSpread: p.unisonSpread = setting(); break;
    case patch::Glide: p.glide = v != 0; break;
    case patch::GlideTime: p.glideTime = setting(); break;
    case patch::Drive: p.fx.drive = setting(); break;
    case patch::PhaserRate: p.fx.phaserRate = setting(); break;
    case patch::PhaserMix: p.fx.phaserMix = setting(); break;
    case patch::Highpass: p.fx.highpassCutoff = setting(); break;
    case patch::HighpassDamping: p.fx.highpassDamping = setting(); break;
    case patch::Lowpass: p.fx.lowpassCutoff = setting(); break;
    case patch::LowpassDamping: p.fx.lowpassDamping = setting(); break;
    case patch::Reverb: reverbSend[c] = setting(); break;
    case patch::DuckSend: duckSend[c] = setting(); break;
    case patch::Ducked: duckTarget[c] = v; break;
    // Delay lengths: sequencer steps when synced, else the byte's curve.
    case patch::DelayLeft:
        delayLeft[c].setLength(delaySync[c] ? syncedDelayLength(v, stepSamples)
                                            : std::int64_t(patch::curveValue(byte, v)));
        break;
    case patch::DelayRight:
        delayRight[c].setLength(delaySync[c] ? syncedDelayLength(v, stepSamples)
                                             : std::int64_t(patch::curveValue(byte, v)));
        break;
    case patch::DelayLeftFeedback: delayLeft[c].feedback = setting(); break;
    case patch::DelayRightFeedback: delayRight[c].feedback = setting(); break;
    case patch::DelaySync: delaySync[c] = v != 0; break;
    case patch::Gate1:
    case patch::Gate2:
    case patch::Gate3:
    case patch::Gate4: rebuildGateSteps(p.gateSteps, row); break;
    case patch::Waveform: p.waveformKind = WaveformKind(v); break;
    // Read only when the tables are built at load.
    case patch::Bandwidth:
    case patch::BandwidthExponent:
    case patch::Stretch:
    case patch::Formant: break;
    case patch::Spare0:
    case patch::Spare1:
    case patch::Spare2:
    case patch::Spare33:
    case patch::Spare34:
    case patch::Spare55:
    case patch::Spare56:
    case patch::Spare61: break;
    }
}

// Each channel's row in index order, then the wavetables from the rows. (A table build
// reads only its row, and applying a row draws nothing, so the tables may come after all
// rows instead of after each.)
void Synth::applyAllPatches() {
    for (int c = 0; c < kChannels; ++c) {
        for (int k = 0; k < kPatchBytes; ++k) applyPatchParam(c, std::uint8_t(k), sequencer.patchBytes[c][k]);
    }
    buildAllTables();
}

}  // namespace tessera
