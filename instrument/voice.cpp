// One note of a channel: pitch with glide and modulation, unison layouts, envelopes, the
// step gate and the swept voice filter, all updated once per 64-sample block.
#include "instrument/voice.h"

#include <cmath>

#include "common/constants.h"
#include "common/pitch.h"
#include "common/random.h"
#include "instrument/patch.h"
#include "instrument/unison.h"
#include "wavetable/wave_table.h"

namespace tessera {

namespace {

// 1/(e - 1) with e in single precision: scales e^(i/n) - 1 to reach 1 at i = n.
constexpr double kExpCurveScale = 0.5819767348282141;
// Damping of every voice filter, 1/Q (slightly below sqrt(2)).
constexpr float kVoiceDamping = 1.4132135f;
// Cutoff in Hz a voice filter starts at, and the top of the high-pass sweep.
constexpr double kNyquist = 24000.0;

}  // namespace

// Vibrato turns its phase by rate (kVibratoRadians per unit) and returns sin(40 value) x
// depth x 0.01 semitones. Rise and fall ramp value towards +1 / -1 and return depth x value;
// their acceleration is added unscaled, also after the ramp ends.
double PitchMod::step(const PitchModSettings& s) {
    switch (s.mode) {
    case PitchModMode::Vibrato:
        value = float(double(value) + rate);
        rate = float(double(rate) + double(s.acceleration) * double(kVibratoAccelScale));
        return std::sin(kVibratoRadians * double(value)) * double(s.depth) * double(kVibratoSemitones);
    case PitchModMode::Rise:
        if (value < 1.0f) value = float(double(value) + rate);
        rate = float(double(rate) + s.acceleration);
        return double(s.depth) * value;
    case PitchModMode::Fall:
        if (value > -1.0f) value = float(double(value) - rate);
        rate = float(double(rate) + s.acceleration);
        return double(s.depth) * value;
    default: return 0.0;
    }
}

Voice::Voice() {
    ampEnv.reset();
    filterEnv.reset();
}

void Voice::initVoice(const Patch& p, const WaveTableBank& b) { initVoice(p, b, findTable(b, 400.0f)); }

void Voice::initVoice(const Patch& p, const WaveTableBank& b, const WaveTable& start) {
    patch = &p;
    bank = &b;
    filter.setMode(0);
    filter.damping = kVoiceDamping;
    filter.setCutoff(float(kNyquist));
    ampEnv.settings = &p.ampEnv;
    filterEnv.settings = &p.filterEnv;
    for (int k = 0; k < kUnison; ++k) {
        oscFreq[k] = 400.0f;
        osc[k].bank = &b;
        osc[k].table = &start;
        detuneRandom[k] = 0.0f;
        unisonAmp[k] = 0.0f;
    }
    setNote(20);
    pitch = targetPitch;
    glideCount = 100000;  // a voice that has never played does not glide
    glideStep = 0.0f;
}

void Voice::useBank(const WaveTableBank& b) {
    for (int k = 0; k < kUnison; ++k) {
        osc[k].table = &b.tables[osc[k].table - bank->tables];
        osc[k].bank = &b;
    }
    bank = &b;
}

// A held voice glides from its current pitch to n over glideTime blocks; any other voice
// jumps. The glide runs in updatePitch, and only while the patch's glide is on.
void Voice::setNote(std::int32_t n) {
    glideCount = 0;
    targetPitch = float(n);
    if (ampEnv.holding) {
        glideStep = float((double(n) - double(pitch)) / double(patch->glideTime));
    } else {
        pitch = float(n);
        glideStep = 0.0f;
    }
    note = n;
}

void Voice::noteStart(float vel, Random& random) {
    pitch = targetPitch;
    velocity = vel;
    ampEnv.trigger();
    filterEnv.trigger();
    pitchMod.value = 0.0f;
    pitchMod.rate = patch->pitchMod.rate;

    const int n = activeUnison(*patch);
    for (int i = 0; i < n; ++i) detuneRandom[i] = random.next();

    switch (patch->unisonMode) {
    case 0:
    case 1:
        for (int i = 0; i < n; ++i) unisonAmp[i] = 1.0f;
        break;
    case 2:
        // Random levels under the curve (e^(i/n) - 1) / (e - 1); e in single precision.
        for (int i = 1; i < n; ++i) {
            const double r = random.next();
            unisonAmp[i] = float((std::pow(double(2.7182817f), i / double(n)) - 1.0) * kExpCurveScale * r);
        }
        unisonAmp[0] = 1.0f;
        break;
    case 3:
        // Harmonic-like fall-off 1/i^2, with the fundamental and first partner both at 1.
        unisonAmp[0] = 1.0f;
        for (int i = 1; i < n; ++i) unisonAmp[i] = float(1.0 / (double(i) * i));
        break;
    default: break;  // the amplitudes of the previous note stay
    }

    updatePitch();

    for (int k = 0; k < n; ++k) {
        osc[k].table = &findTable(*bank, oscFreq[k]);
        osc[k].phase = 0.0f;
        osc[k].noisePos = 0.0f;
        osc[k].noiseSlope = 0.0f;
        osc[k].noiseStart = 0.0f;
    }
    gateIndex = 0;
    gateAccum = 0.0f;
}

// One glide step, one modulator step, then the oscillator frequencies in Hz for the
// pitch p = m + pitch + pitchOffset (semitones, rounded once to float), plus the channel's
// pitch bend when it has one (without, the sums are term for term those of an unbent voice).
void Voice::updatePitch() {
    if (patch->glide && double(glideCount) < double(patch->glideTime)) {
        pitch = float(double(pitch) + glideStep);
        ++glideCount;
    }
    const double m = pitchMod.step(patch->pitchMod);
    const double bend = patch->pitchBend;
    const float p = bend == 0.0 ? float(m + double(pitch) + double(patch->pitchOffset))
                                : float(m + double(pitch) + double(patch->pitchOffset) + bend);

    const int n = activeUnison(*patch);
    const double spread = patch->unisonSpread;
    switch (patch->unisonMode) {
    case 0:
        // Even detunes from -spread/2 up to spread/2 - spread/n.
        for (int i = 0; i < n; ++i)
            oscFreq[i] = float(pitchToFrequency(double(p) + (double(i) / n - 0.5) * spread));
        break;
    case 1:
        // Oscillator 0 on the bare pitch (bent too); the others randomly within +-spread of p.
        oscFreq[0] = float(pitchToFrequency(bend == 0.0 ? double(pitch) : double(pitch) + bend));
        for (int i = 1; i < n; ++i)
            oscFreq[i] = float(pitchToFrequency(double(p) + (double(detuneRandom[i]) - 0.5) * spread * 2.0));
        break;
    case 2: {
        // Harmonic stack on p.
        const double base = pitchToFrequency(double(p));
        for (int k = 0; k < n; ++k) oscFreq[k] = float((k + 1) * base);
        break;
    }
    case 3: {
        // Harmonic stack raised by e = 1 + p/1270, which grows with the pitch.
        const float e = float(double(p) * double(0.007874016f) * 0.1 + 1.0);
        const double base = pitchToFrequency(double(p));
        for (int k = 0; k < n; ++k) oscFreq[k] = float((k + 1) * base * e);
        break;
    }
    default: break;  // the frequencies stay
    }
}

float Voice::stepControls(float stepSamples) {
    updatePitch();
    const float a = ampEnv.step();
    const float f = filterEnv.step();
    // Envelope sweep 0..1 mapped to 0..24000 Hz x filterEnvAmount, exponentially.
    const float cutoff =
        float((std::pow(2.0, double(f)) - 1.0) * double(kSampleRate) * 0.5 * double(patch->filterEnvAmount));

    // Step gate: at most one step per block, one step every stepSamples samples.
    gateAccum = float(double(gateAccum) + kBlockSize);
    if (double(stepSamples) <= double(gateAccum)) {
        ++gateIndex;
        gateAccum = float(double(gateAccum) - double(stepSamples));
        if (gateIndex >= 32) gateIndex = 0;
    }
    const float target = float(double(patch->gateSteps[gateIndex]) * a);

    if (patch->filterType == FilterType::Lowpass) {
        filter.setMode(0);
        filter.setCutoff(cutoff);
    } else if (patch->filterType == FilterType::Highpass) {
        filter.setMode(1);
        filter.setCutoff(float(kNyquist - double(cutoff)));
    }
    return target;
}

void Voice::oscillatorGains(float* gains, int count) const {
    for (int k = 0; k < count; ++k) gains[k] = float(double(unisonAmp[k]) * velocity * patch->gain);
}

void Voice::renderSource(float* out, const BlockContext& context) {
    renderOscillators(out, stepControls(context.stepSamples), context.random);
}

void Voice::renderOscillators(float* out, float target, Random& random) {
    for (int i = 0; i < kBlockSize; ++i) out[i] = 0.0f;
    const int n = activeUnison(*patch);
    float gains[kUnison];
    oscillatorGains(gains, n);
    renderUnison(osc, n, out, target, oscFreq, gains, patch->waveformKind == WaveformKind::Noise, random);
}

int Voice::noiseDraws() const {
    if (patch->waveformKind != WaveformKind::Noise) return 0;
    int draws = 0;
    for (int k = 0, n = activeUnison(*patch); k < n; ++k) draws += tessera::noiseDraws(osc[k], oscFreq[k]);
    return draws;
}

void Voice::renderVoice(float* block, const BlockContext& context) {
    float voiceBlock[kBlockSize];
    renderSource(voiceBlock, context);
    filter.process(voiceBlock);
    for (int i = 0; i < kBlockSize; ++i) block[i] = float(double(block[i]) + voiceBlock[i]);
}

void Voice::release() {
    ampEnv.release();
    filterEnv.release();
}

void Voice::kill() {
    ampEnv.reset();
    filterEnv.reset();
}

}  // namespace tessera
