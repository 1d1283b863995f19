// The curves of the patch bytes: how a byte's value v becomes the setting it gives, written
// once. Each curve carries the function the engine evaluates and the formula the format's
// documentation prints beside examples computed with that same function
// (tests/patch_doc_test.cpp), so the two cannot disagree. The layout table
// (common/patch_layout.h) names each byte's curve.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/constants.h"
#include "common/filter_damping.h"

namespace tessera::patch {

// The named curves. The ones without a function give a setting the byte's value itself says:
// a switch, a choice, a count, a layout number or gate bits.
enum class Curve : std::uint8_t {
    None,  // spare
    StageTime,
    Level,
    Gain,
    Switch,
    Nonzero,
    Choice,
    Pan,
    ModDepth,
    ModRate,
    ModAccel,
    Octaves,
    Semitones,
    FineSteps,
    Count,
    UnisonMode,
    Spread,
    GlideTime,
    Drive,
    PhaserRate,
    PhaserMix,
    HighCutoff,
    LowCutoff,
    Damping,
    DelayLength,
    Gate,
    Cents,
    BandExponent,
    Fraction,
};

// A Signed byte's value: x below 127, x - 256 from 127 on (so 127 counts as -129).
constexpr int signedValue(std::uint8_t x) { return x < 127 ? int(x) : int(x) - 256; }

namespace curve {

// The functions, each in double; a caller storing a float setting rounds the result there.

// v/128, exact.
inline double unit(std::uint8_t v) { return v * kByteUnit; }
// Stage times in blocks: 1.07^(v+1), the base in single precision.
inline double stageTime(std::uint8_t v) { return std::pow(double(1.07f), v + 1); }
// An oscillator's level: 1.01^(v+1) - 1, the base in single precision.
inline double gain(std::uint8_t v) { return std::pow(double(1.01f), v + 1) - 1.0; }
// Pitch modulation depth: v/128 x 32.
inline double modDepth(std::uint8_t v) { return unit(v) * 32.0; }
// A speed per block: v/128 x the block length in seconds (64/48000 in single precision).
inline double perBlock(std::uint8_t v) { return unit(v) * double(kBlockPeriod); }
// Transposition in semitones: 12 an octave step, 1 a semitone step, 1/15 (the single-precision
// 1/15) a fine step.
inline double octaves(std::uint8_t v) { return 12.0 * signedValue(v); }
inline double semitones(std::uint8_t v) { return signedValue(v); }
inline double fineSteps(std::uint8_t v) { return signedValue(v) * double(0.06666667f); }
// Unison detune width in semitones: v/64.
inline double spread(std::uint8_t v) { return unit(v) * 2.0; }
// Glide length in blocks: (v+1) x 5.
inline double glideTime(std::uint8_t v) { return (v + 1) * 5; }
// Waveshaper drive: v/128 x 10 + 1 (1 bypasses the shaper).
inline double drive(std::uint8_t v) { return unit(v) * 10.0 + 1.0; }
// Phaser sweep rate in Hz: v/128 x 1.2271846, the factor in single precision.
inline double phaserRate(std::uint8_t v) { return unit(v) * double(1.2271846f); }
// Share of the phaser added: v/64.
inline double phaserMix(std::uint8_t v) { return unit(v) * 2.0; }
// Output filter cutoffs in Hz, exponential in the byte: (2^(v/128) - 1) x 24000, the high-pass
// 1 Hz above it.
inline double lowCutoff(std::uint8_t v) { return (std::pow(2.0, unit(v)) - 1.0) * double(kSampleRate) * 0.5; }
inline double highCutoff(std::uint8_t v) { return lowCutoff(v) + 1.0; }
// Output filter damping (1/Q) from a resonance byte: 0 is the channel's load damping, 128 none.
inline double damping(std::uint8_t v) { return (1.0 - unit(v)) * double(kOutputDamping); }
// An echo delay in samples while not synced to the sequencer steps: v x 1000.
inline double delayLength(std::uint8_t v) { return v * 1000.0; }
// Spectral band width in cents: v x 200/127, the factor in single precision.
inline double cents(std::uint8_t v) { return v * double(1.5748031f); }
// Spectral band width exponent: v/127, the factor in single precision.
inline double bandExponent(std::uint8_t v) { return v * double(0.007874016f); }
// Harmonic stretch and formant amount: v/127 in double.
inline double fraction(std::uint8_t v) { return v * (1.0 / 127.0); }

}  // namespace curve

// A curve: its name, its function (nullptr when the byte's value is the setting) and its
// formula as the documentation writes it.
struct CurveInfo {
    Curve curve;
    double (*value)(std::uint8_t v);
    const char* formula;
};

// The curves in the order of their names: kCurves[int(c)].curve == c.
inline constexpr CurveInfo kCurves[] = {
    {Curve::None, nullptr, "not used"},
    {Curve::StageTime, curve::stageTime, "1.07^(v+1) blocks"},
    {Curve::Level, curve::unit, "v/128"},
    {Curve::Gain, curve::gain, "1.01^(v+1) − 1"},
    {Curve::Switch, nullptr, "0 off, any other value on"},
    {Curve::Nonzero, nullptr, "0 no, any other value yes"},
    {Curve::Choice, nullptr, "one of the named values"},
    {Curve::Pan, curve::unit, "left gain 1 − v/128, right v/128"},
    {Curve::ModDepth, curve::modDepth, "depth v/128 × 32"},
    {Curve::ModRate, curve::perBlock, "rate v/128 × 1/750 a block"},
    {Curve::ModAccel, curve::perBlock, "v/128 × 1/750 a block"},
    {Curve::Octaves, curve::octaves, "12 semitones a step"},
    {Curve::Semitones, curve::semitones, "1 semitone a step"},
    {Curve::FineSteps, curve::fineSteps, "1/15 semitone a step"},
    {Curve::Count, nullptr, "1..16 (0 is silent, above 16 plays 16)"},
    {Curve::UnisonMode, nullptr,
     "0 even detune, 1 random detune (oscillator 0 on the note), 2 harmonic stack (1, 2, 3 ... times the "
     "note, random levels), 3 stretched harmonic stack (levels 1, 1, 1/4, 1/9 ...)"},
    {Curve::Spread, curve::spread, "v/64 semitones"},
    {Curve::GlideTime, curve::glideTime, "(v+1) × 5 blocks"},
    {Curve::Drive, curve::drive, "waveshaper amount v/128 × 10 + 1"},
    {Curve::PhaserRate, curve::phaserRate, "v/128 × 1.2271846 Hz"},
    {Curve::PhaserMix, curve::phaserMix, "v/64 of the phaser added"},
    {Curve::HighCutoff, curve::highCutoff, "(2^(v/128) − 1) × 24000 + 1 Hz"},
    {Curve::LowCutoff, curve::lowCutoff, "(2^(v/128) − 1) × 24000 Hz"},
    {Curve::Damping, curve::damping, "damping (1 − v/128) × 1.4132135 = 1/Q"},
    {Curve::DelayLength, curve::delayLength, "v × 1000 samples"},
    {Curve::Gate, nullptr, "eight steps, the top bit first: 1 sounds, 0 is silent"},
    {Curve::Cents, curve::cents, "v × 200/127 cents"},
    {Curve::BandExponent, curve::bandExponent, "v/127"},
    {Curve::Fraction, curve::fraction, "v/127"},
};

constexpr const CurveInfo& curveInfo(Curve c) { return kCurves[int(c)]; }

consteval bool curvesAreInOrder() {
    for (int i = 0; i < int(sizeof kCurves / sizeof kCurves[0]); ++i)
        if (int(kCurves[i].curve) != i) return false;
    return int(sizeof kCurves / sizeof kCurves[0]) == int(Curve::Fraction) + 1;
}
static_assert(curvesAreInOrder());

}  // namespace tessera::patch
