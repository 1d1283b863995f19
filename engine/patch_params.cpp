// The patch parameter table: how each of a channel's 62 patch bytes becomes a setting of
// its Patch or of the engine's per-channel mixer and delays, and the load of all rows.
#include <cmath>
#include <cstdint>

#include "common/constants.h"
#include "common/patch_layout.h"
#include "engine/synth.h"

namespace tessera {

namespace {

// v/128, exact.
double unit(std::uint8_t v) { return v * kByteUnit; }

// Stage times in blocks: 1.07^(v+1), the base in single precision.
float stageTime(std::uint8_t v) { return float(std::pow(double(1.07f), v + 1)); }

// Cutoff in Hz, exponential in the byte: (2^(v/128) - 1) x 24000.
double cutoffCurve(std::uint8_t v) { return (std::pow(2.0, unit(v)) - 1.0) * double(kSampleRate) * 0.5; }

// Filter damping (1/Q) from a resonance byte: 0 is flat, 128 no damping.
float damping(std::uint8_t v) { return float((1.0 - unit(v)) * double(1.4132135f)); }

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

// Patch bytes are never written here: the pitch and gate bytes combine the new value
// with the row as loaded, whatever earlier parameter changes said. Every byte of the
// layout has its case (the compiler checks that); indices 62..255 match none.
void Synth::applyPatchParam(int c, std::uint8_t index, std::uint8_t v) {
    Patch& p = channels[c].patch;
    const std::uint8_t* row = sequencer.patchRow(c);
    switch (patch::Byte(index)) {
    case patch::AmpDelay: p.ampEnv.delayTime = stageTime(v); break;
    case patch::AmpAttack:
        p.filterEnv.delayTime = 0.0f;  // until FilterDelay sets it again
        p.ampEnv.attackTime = stageTime(v);
        break;
    case patch::AmpDecay: p.ampEnv.decayTime = stageTime(v); break;
    case patch::AmpSustainTime: p.ampEnv.sustainTime = stageTime(v); break;
    case patch::AmpRelease: p.ampEnv.releaseTime = stageTime(v); break;
    case patch::AmpSustain: p.ampEnv.sustainLevel = float(unit(v)); break;
    case patch::AmpHold: p.ampEnv.sustainHold = v != 0; break;
    case patch::Gain: p.gain = float(std::pow(double(1.01f), v + 1) - 1.0); break;
    case patch::FilterDelay: p.filterEnv.delayTime = stageTime(v); break;
    case patch::FilterAttack: p.filterEnv.attackTime = stageTime(v); break;
    case patch::FilterDecay: p.filterEnv.decayTime = stageTime(v); break;
    case patch::FilterSustainTime: p.filterEnv.sustainTime = stageTime(v); break;
    case patch::FilterRelease: p.filterEnv.releaseTime = stageTime(v); break;
    case patch::FilterSustain: p.filterEnv.sustainLevel = float(unit(v)); break;
    case patch::FilterHold: p.filterEnv.sustainHold = v != 0; break;
    case patch::FilterAmount: p.filterEnvAmount = float(unit(v)); break;
    case patch::FilterType: p.filterType = FilterType(v); break;
    case patch::Pan:
        panLeft[c] = float(1.0 - unit(v));
        panRight[c] = float(unit(v));
        break;
    case patch::PitchMod: p.pitchMod.mode = PitchModMode(v); break;
    case patch::PitchModDepth: p.pitchMod.depth = float(unit(v) * 32.0); break;
    // Speeds per block: v/128 x the block length in seconds (64/48000 in single precision).
    case patch::PitchModRate: p.pitchMod.rate = float(unit(v) * double(kBlockPeriod)); break;
    case patch::PitchModAccel: p.pitchMod.acceleration = float(unit(v) * double(kBlockPeriod)); break;
    case patch::Octave: p.pitchOffset = patchPitch(v, row[patch::Semitone], row[patch::Fine]); break;
    case patch::Semitone: p.pitchOffset = patchPitch(row[patch::Octave], v, row[patch::Fine]); break;
    case patch::Fine: p.pitchOffset = patchPitch(row[patch::Octave], row[patch::Semitone], v); break;
    case patch::Unison: p.unisonCount = v; break;
    case patch::UnisonMode: p.unisonMode = v; break;
    case patch::UnisonSpread: p.unisonSpread = float(unit(v) * 2.0); break;
    case patch::Glide: p.glide = v != 0; break;
    case patch::GlideTime: p.glideTime = float((v + 1) * 5); break;
    case patch::Drive: p.fx.drive = float(unit(v) * 10.0 + 1.0); break;
    case patch::PhaserRate: p.fx.phaserRate = float(unit(v) * double(1.2271846f)); break;
    case patch::PhaserMix: p.fx.phaserMix = float(unit(v) * 2.0); break;
    case patch::Highpass: p.fx.highpassCutoff = float(cutoffCurve(v) + 1.0); break;
    case patch::HighpassDamping: p.fx.highpassDamping = damping(v); break;
    case patch::Lowpass: p.fx.lowpassCutoff = float(cutoffCurve(v)); break;
    case patch::LowpassDamping: p.fx.lowpassDamping = damping(v); break;
    case patch::Reverb: reverbSend[c] = float(unit(v)); break;
    case patch::DuckSend: duckSend[c] = float(unit(v)); break;
    case patch::Ducked: duckTarget[c] = v; break;
    // Delay lengths: sequencer steps when synced, else thousands of samples.
    case patch::DelayLeft:
        delayLeft[c].setLength(delaySync[c] ? syncedDelayLength(v, stepSamples) : v * 1000);
        break;
    case patch::DelayRight:
        delayRight[c].setLength(delaySync[c] ? syncedDelayLength(v, stepSamples) : v * 1000);
        break;
    case patch::DelayLeftFeedback: delayLeft[c].feedback = float(unit(v)); break;
    case patch::DelayRightFeedback: delayRight[c].feedback = float(unit(v)); break;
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
