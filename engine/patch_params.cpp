// The patch parameter table: how each of a channel's 62 patch bytes becomes a setting of
// its Patch or of the engine's per-channel mixer and delays, and the load of all rows.
#include <cmath>
#include <cstdint>

#include "common/constants.h"
#include "common/step_samples.h"
#include "engine/synth.h"
#include "wavetable/instrument_tables.h"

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
std::int64_t syncedDelayLength(std::uint8_t v) {
    const double samples = v * double(stepSamples);
    if (!(samples > 0.0)) return 0;
    if (samples >= double(kDelayCapacity)) return kDelayCapacity;
    return std::int64_t(samples);
}

// The 32 gate steps from the stored bytes 50..53: step k is bit 31 - k of the big-endian
// word, so step 0 is the top bit of byte 50.
void rebuildGateSteps(float* steps, const std::uint8_t* row) {
    const std::uint32_t word = std::uint32_t(row[50]) << 24 | std::uint32_t(row[51]) << 16 |
                               std::uint32_t(row[52]) << 8 | std::uint32_t(row[53]);
    for (int k = 0; k < 32; ++k) steps[k] = (word >> (31 - k)) & 1u ? 1.0f : 0.0f;
}

}  // namespace

// Patch bytes are never written here: the pitch and gate bytes combine the new value
// with the row as loaded, whatever earlier parameter changes said.
void Synth::applyPatchParam(int c, std::uint8_t index, std::uint8_t v) {
    Patch& p = channels[c].patch;
    const std::uint8_t* row = sequencer.patchRow(c);
    switch (index) {
    case 3: p.ampEnv.delayTime = stageTime(v); break;
    case 4:
        p.filterEnv.delayTime = 0.0f;  // until byte 11 sets it again
        p.ampEnv.attackTime = stageTime(v);
        break;
    case 5: p.ampEnv.decayTime = stageTime(v); break;
    case 6: p.ampEnv.sustainTime = stageTime(v); break;
    case 7: p.ampEnv.releaseTime = stageTime(v); break;
    case 8: p.ampEnv.sustainLevel = float(unit(v)); break;
    case 9: p.ampEnv.sustainHold = v != 0; break;
    case 10: p.gain = float(std::pow(double(1.01f), v + 1) - 1.0); break;
    case 11: p.filterEnv.delayTime = stageTime(v); break;
    case 12: p.filterEnv.attackTime = stageTime(v); break;
    case 13: p.filterEnv.decayTime = stageTime(v); break;
    case 14: p.filterEnv.sustainTime = stageTime(v); break;
    case 15: p.filterEnv.releaseTime = stageTime(v); break;
    case 16: p.filterEnv.sustainLevel = float(unit(v)); break;
    case 17: p.filterEnv.sustainHold = v != 0; break;
    case 18: p.filterEnvAmount = float(unit(v)); break;
    case 19: p.filterType = v; break;
    case 20:
        panLeft[c] = float(1.0 - unit(v));
        panRight[c] = float(unit(v));
        break;
    case 21: p.pitchMod.mode = v; break;
    case 22: p.pitchMod.depth = float(unit(v) * 32.0); break;
    // Speeds per block: v/128 x the block length in seconds (64/48000 in single precision).
    case 23: p.pitchMod.rate = float(unit(v) * double(kBlockPeriod)); break;
    case 24: p.pitchMod.acceleration = float(unit(v) * double(kBlockPeriod)); break;
    case 25: p.pitchOffset = patchPitch(v, row[26], row[27]); break;
    case 26: p.pitchOffset = patchPitch(row[25], v, row[27]); break;
    case 27: p.pitchOffset = patchPitch(row[25], row[26], v); break;
    case 28: p.unisonCount = v; break;
    case 29: p.unisonMode = v; break;
    case 30: p.unisonSpread = float(unit(v) * 2.0); break;
    case 31: p.glide = v != 0; break;
    case 32: p.glideTime = float((v + 1) * 5); break;
    case 35: p.drive = float(unit(v) * 10.0 + 1.0); break;
    case 36: p.phaserRate = float(unit(v) * double(1.2271846f)); break;
    case 37: p.phaserMix = float(unit(v) * 2.0); break;
    case 38: p.highpassCutoff = float(cutoffCurve(v) + 1.0); break;
    case 39: p.highpassDamping = damping(v); break;
    case 40: p.lowpassCutoff = float(cutoffCurve(v)); break;
    case 41: p.lowpassDamping = damping(v); break;
    case 42: reverbSend[c] = float(unit(v)); break;
    case 43: duckSend[c] = float(unit(v)); break;
    case 44: duckTarget[c] = v; break;
    // Delay lengths: sequencer steps when synced, else thousands of samples.
    case 45: delayLeft[c].setLength(delaySync[c] ? syncedDelayLength(v) : v * 1000); break;
    case 46: delayRight[c].setLength(delaySync[c] ? syncedDelayLength(v) : v * 1000); break;
    case 47: delayLeft[c].feedback = float(unit(v)); break;
    case 48: delayRight[c].feedback = float(unit(v)); break;
    case 49: delaySync[c] = v != 0; break;
    case 50:
    case 51:
    case 52:
    case 53: rebuildGateSteps(p.gateSteps, row); break;
    case 54: p.waveformKind = v; break;
    default: break;  // 0-2, 33, 34, 55-61 (57-60 are read by the table build), 62 up
    }
}

// Each channel's row in index order, then its wavetables from the same row.
void Synth::applyAllPatches() {
    for (int c = 0; c < kChannels; ++c) {
        for (int k = 0; k < kPatchBytes; ++k) applyPatchParam(c, std::uint8_t(k), sequencer.patchBytes[c][k]);
        buildChannelTables(channels[c].bank, sequencer.patchRow(c), spectral);
    }
}

}  // namespace tessera
