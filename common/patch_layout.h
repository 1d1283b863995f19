// The layout of a patch row: what each of a channel's 62 patch bytes is called, how its
// value reads, the curve that turns it into its setting, and the waveform kinds that byte 54
// selects. Every reader of patch bytes names them through this header, so the search for an
// enumerator (say patch::Lowpass) finds every place where that byte takes effect:
//   engine/patch_params.cpp          turns each byte into a setting (the parameter switch)
//                                    through the byte's curve
//   instrument/patch.cpp             the transposition from the three pitch bytes' curves
//   tests/patch_doc_test.cpp         the byte reference of docs/song-format.md, curves included
//   wavetable/instrument_tables.cpp  reads the waveform and spectral bytes at load
//   song/song_text_lexer.cpp         names and values as the song text spells them
//   song/song_text.cpp               reads them from song text
//   song/song_text_dump.cpp          writes them as song text
//   tools/song/main.cpp              the channel summary of `check`
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/constants.h"
#include "common/patch_curves.h"

namespace tessera {

// What patch byte 54 selects: the tables a channel builds at load, or the noise
// oscillator. Values 8..255 are valid bytes too; they build no tables.
enum class WaveformKind : std::uint8_t {
    SpectralPure = 0,    // spectral tables of the fundamental alone
    SpectralSaw = 1,     // spectral tables of every harmonic at 1/i
    SpectralThirds = 2,  // spectral tables of harmonics 1, 4, 7, ... at 1/i
    Sine = 3,            // sine tables
    NoiseTable = 4,      // tables of random values
    SmoothNoise = 5,     // tables of smoothed random values
    Noise = 6,           // no tables: the voices run the noise oscillator
    SpectralSix = 7,     // spectral tables of six fixed harmonics
};

// What patch byte 19 selects: the type of the voice filter that the filter envelope sweeps.
// Other values (Fixed among them) leave the filter where a new voice starts it.
enum class FilterType : std::uint8_t { Lowpass = 0, Highpass = 1, Fixed = 2 };

// What patch byte 21 selects: the pitch modulator. Other values (None among them) modulate
// nothing.
enum class PitchModMode : std::uint8_t { Vibrato = 0, Rise = 1, Fall = 2, None = 3 };

// The byte that stands for a value of one of these kinds.
template <class Kind>
requires std::is_enum_v<Kind>
constexpr std::uint8_t byteOf(Kind kind) { return std::uint8_t(kind); }

// The kinds whose tables the spectral generator builds from a harmonic profile.
constexpr bool isSpectral(WaveformKind kind) {
    return kind == WaveformKind::SpectralPure || kind == WaveformKind::SpectralSaw ||
           kind == WaveformKind::SpectralThirds || kind == WaveformKind::SpectralSix;
}

namespace patch {

// The bytes of a patch row, by index.
enum Byte : std::uint8_t {
    Spare0 = 0,
    Spare1 = 1,
    Spare2 = 2,
    AmpDelay = 3,  // amplitude envelope: stage times, sustain level, hold
    AmpAttack = 4,
    AmpDecay = 5,
    AmpSustainTime = 6,
    AmpRelease = 7,
    AmpSustain = 8,
    AmpHold = 9,
    Gain = 10,
    FilterDelay = 11,  // filter envelope: stage times, sustain level, hold, amount
    FilterAttack = 12,
    FilterDecay = 13,
    FilterSustainTime = 14,
    FilterRelease = 15,
    FilterSustain = 16,
    FilterHold = 17,
    FilterAmount = 18,
    FilterType = 19,  // a FilterType
    Pan = 20,
    PitchMod = 21,  // a PitchModMode
    PitchModDepth = 22,
    PitchModRate = 23,
    PitchModAccel = 24,
    Octave = 25,  // the transposition, three signed bytes
    Semitone = 26,
    Fine = 27,
    Unison = 28,
    UnisonMode = 29,
    UnisonSpread = 30,
    Glide = 31,
    GlideTime = 32,
    Spare33 = 33,
    Spare34 = 34,
    Drive = 35,  // channel effects
    PhaserRate = 36,
    PhaserMix = 37,
    Highpass = 38,
    HighpassDamping = 39,
    Lowpass = 40,
    LowpassDamping = 41,
    Reverb = 42,
    DuckSend = 43,
    Ducked = 44,
    DelayLeft = 45,
    DelayRight = 46,
    DelayLeftFeedback = 47,
    DelayRightFeedback = 48,
    DelaySync = 49,
    Gate1 = 50,  // the 32 gate steps, eight per byte
    Gate2 = 51,
    Gate3 = 52,
    Gate4 = 53,
    Waveform = 54,  // a WaveformKind
    Spare55 = 55,
    Spare56 = 56,
    Bandwidth = 57,  // spectral tables, read only when the tables are built at load
    BandwidthExponent = 58,
    Stretch = 59,
    Formant = 60,
    Spare61 = 61,
};

// The bytes a channel's wavetable build reads: setting one rebuilds the channel's tables, which
// takes milliseconds to a tenth of a second and allocates (never on an audio thread).
constexpr bool buildsWavetables(int index) {
    return index == Waveform || index == Bandwidth || index == BandwidthExponent || index == Stretch ||
           index == Formant;
}

// How a byte's value reads.
enum class Kind : std::uint8_t {
    Spare,   // read by nothing
    Number,  // 0..255
    Signed,  // x below 127, x - 256 from 127 on (so 127 counts as -129)
    Switch,  // off when 0, on for any other value
    Choice,  // one of the named values; other values are valid bytes too
    Gate,    // eight gate steps, the first in the top bit
};

struct ValueName {
    const char* name;
    std::uint8_t value;
};

// One row of the layout: the byte, its name in the song text, how its value reads, the
// names the song text gives to some of its values, the curve from its value to its setting
// (common/patch_curves.h) and what it sets.
struct ByteInfo {
    Byte byte;
    const char* name;
    Kind kind;
    std::span<const ValueName> values;
    Curve curve;
    const char* meaning;
};

inline constexpr ValueName kSwitchNames[] = {{"off", 0}, {"on", 1}};
inline constexpr ValueName kFilterTypeNames[] = {
    {"lowpass", byteOf(FilterType::Lowpass)},
    {"highpass", byteOf(FilterType::Highpass)},
    {"fixed", byteOf(FilterType::Fixed)},
};
inline constexpr ValueName kPitchModNames[] = {
    {"vibrato", byteOf(PitchModMode::Vibrato)},
    {"rise", byteOf(PitchModMode::Rise)},
    {"fall", byteOf(PitchModMode::Fall)},
    {"none", byteOf(PitchModMode::None)},
};
inline constexpr ValueName kWaveformNames[] = {
    {"spectral-pure", byteOf(WaveformKind::SpectralPure)},
    {"spectral-saw", byteOf(WaveformKind::SpectralSaw)},
    {"spectral-thirds", byteOf(WaveformKind::SpectralThirds)},
    {"sine", byteOf(WaveformKind::Sine)},
    {"noise-table", byteOf(WaveformKind::NoiseTable)},
    {"smooth-noise", byteOf(WaveformKind::SmoothNoise)},
    {"noise", byteOf(WaveformKind::Noise)},
    {"spectral-six", byteOf(WaveformKind::SpectralSix)},
};

// The rows in index order: kLayout[i].byte == i.
inline constexpr ByteInfo kLayout[kPatchBytes] = {
    {Spare0, "spare0", Kind::Spare, {}, Curve::None, ""},
    {Spare1, "spare1", Kind::Spare, {}, Curve::None, ""},
    {Spare2, "spare2", Kind::Spare, {}, Curve::None, ""},
    {AmpDelay,
     "amp-delay",
     Kind::Number,
     {},
     Curve::StageTime,
     "silence before the attack of the amplitude envelope"},
    {AmpAttack,
     "amp-attack",
     Kind::Number,
     {},
     Curve::StageTime,
     "rise of the amplitude envelope from 0 to full (also clears the filter envelope's delay)"},
    {AmpDecay,
     "amp-decay",
     Kind::Number,
     {},
     Curve::StageTime,
     "fall of the amplitude envelope from full to the sustain level"},
    {AmpSustainTime,
     "amp-sustain-time",
     Kind::Number,
     {},
     Curve::StageTime,
     "time at the sustain level before the release, when not held"},
    {AmpRelease,
     "amp-release",
     Kind::Number,
     {},
     Curve::StageTime,
     "fall of the amplitude envelope to 0 after the note (or the sustain time) ends"},
    {AmpSustain, "amp-sustain", Kind::Number, {}, Curve::Level, "sustain level of the amplitude envelope"},
    {AmpHold, "amp-hold", Kind::Switch, kSwitchNames, Curve::Switch,
     "hold the sustain until the note is released"},
    {Gain, "gain", Kind::Number, {}, Curve::Gain, "level of each oscillator"},
    {FilterDelay,
     "filter-delay",
     Kind::Number,
     {},
     Curve::StageTime,
     "wait before the filter envelope starts"},
    {FilterAttack, "filter-attack", Kind::Number, {}, Curve::StageTime, "rise of the filter envelope"},
    {FilterDecay,
     "filter-decay",
     Kind::Number,
     {},
     Curve::StageTime,
     "fall of the filter envelope to its sustain level"},
    {FilterSustainTime,
     "filter-sustain-time",
     Kind::Number,
     {},
     Curve::StageTime,
     "time at the filter sustain level, when not held"},
    {FilterRelease,
     "filter-release",
     Kind::Number,
     {},
     Curve::StageTime,
     "fall of the filter envelope after the note ends"},
    {FilterSustain, "filter-sustain", Kind::Number, {}, Curve::Level, "sustain level of the filter envelope"},
    {FilterHold, "filter-hold", Kind::Switch, kSwitchNames, Curve::Switch,
     "hold the filter sustain until the note is released"},
    {FilterAmount,
     "filter-amount",
     Kind::Number,
     {},
     Curve::Level,
     "how far the filter envelope opens the voice filter (0 keeps a low-pass closed)"},
    {FilterType, "filter-type", Kind::Choice, kFilterTypeNames, Curve::Choice,
     "the voice filter: swept low-pass, swept high-pass, or fixed; values from 3 on are fixed too"},
    {Pan, "pan", Kind::Number, {}, Curve::Pan, "place in the stereo field"},
    {PitchMod, "pitch-mod", Kind::Choice, kPitchModNames, Curve::Choice,
     "the pitch modulator: vibrato, a rise or a fall of the pitch; values from 3 on are none"},
    {PitchModDepth, "pitch-mod-depth", Kind::Number, {}, Curve::ModDepth, "size of the pitch modulation"},
    {PitchModRate, "pitch-mod-rate", Kind::Number, {}, Curve::ModRate, "speed of the pitch modulation"},
    {PitchModAccel,
     "pitch-mod-accel",
     Kind::Number,
     {},
     Curve::ModAccel,
     "change of that speed while the note sounds"},
    {Octave, "octave", Kind::Signed, {}, Curve::Octaves, "transposition in octaves"},
    {Semitone, "semitone", Kind::Signed, {}, Curve::Semitones, "transposition in semitones"},
    {Fine, "fine", Kind::Signed, {}, Curve::FineSteps, "fine transposition"},
    {Unison, "unison", Kind::Number, {}, Curve::Count, "oscillators per voice"},
    {UnisonMode,
     "unison-mode",
     Kind::Number,
     {},
     Curve::UnisonMode,
     "how the unison oscillators are laid out"},
    {UnisonSpread,
     "unison-spread",
     Kind::Number,
     {},
     Curve::Spread,
     "detune width of the unison oscillators"},
    {Glide, "glide", Kind::Switch, kSwitchNames, Curve::Switch,
     "legato notes glide from the held note (see \"Sounding as you meant\")"},
    {GlideTime, "glide-time", Kind::Number, {}, Curve::GlideTime, "length of a glide"},
    {Spare33, "spare33", Kind::Spare, {}, Curve::None, ""},
    {Spare34, "spare34", Kind::Spare, {}, Curve::None, ""},
    {Drive, "drive", Kind::Number, {}, Curve::Drive, "waveshaper drive of the channel"},
    {PhaserRate, "phaser-rate", Kind::Number, {}, Curve::PhaserRate, "sweep speed of the channel's phaser"},
    {PhaserMix, "phaser-mix", Kind::Number, {}, Curve::PhaserMix, "amount of phaser added to the channel"},
    {Highpass, "highpass", Kind::Number, {}, Curve::HighCutoff, "cutoff of the channel's output high-pass"},
    {HighpassDamping,
     "highpass-damping",
     Kind::Number,
     {},
     Curve::Damping,
     "resonance of the output high-pass"},
    {Lowpass, "lowpass", Kind::Number, {}, Curve::LowCutoff, "cutoff of the channel's output low-pass"},
    {LowpassDamping, "lowpass-damping", Kind::Number, {}, Curve::Damping, "resonance of the output low-pass"},
    {Reverb, "reverb", Kind::Number, {}, Curve::Level, "send to the reverb"},
    {DuckSend,
     "duck-send",
     Kind::Number,
     {},
     Curve::Level,
     "share of the channel that drives the ducker (the sidechain source)"},
    {Ducked, "ducked", Kind::Number, {}, Curve::Nonzero, "the channel is ducked by the sidechain"},
    {DelayLeft, "delay-left", Kind::Number, {}, Curve::DelayLength, "left echo delay"},
    {DelayRight, "delay-right", Kind::Number, {}, Curve::DelayLength, "right echo delay"},
    {DelayLeftFeedback, "delay-left-feedback", Kind::Number, {}, Curve::Level, "left echo feedback"},
    {DelayRightFeedback, "delay-right-feedback", Kind::Number, {}, Curve::Level, "right echo feedback"},
    {DelaySync, "delay-sync", Kind::Switch, kSwitchNames, Curve::Switch,
     "delay lengths in sequencer steps (see \"Sounding as you meant\")"},
    {Gate1,
     "gate-1",
     Kind::Gate,
     {},
     Curve::Gate,
     "gate steps 1-8, the first in the top bit (write them all with `gate`)"},
    {Gate2, "gate-2", Kind::Gate, {}, Curve::Gate, "gate steps 9-16"},
    {Gate3, "gate-3", Kind::Gate, {}, Curve::Gate, "gate steps 17-24"},
    {Gate4, "gate-4", Kind::Gate, {}, Curve::Gate, "gate steps 25-32"},
    {Waveform, "waveform", Kind::Choice, kWaveformNames, Curve::Choice,
     "the oscillator tables built at load, or the noise oscillator; values from 8 on build nothing (for "
     "unused channels)"},
    {Spare55, "spare55", Kind::Spare, {}, Curve::None, ""},
    {Spare56, "spare56", Kind::Spare, {}, Curve::None, ""},
    {Bandwidth,
     "bandwidth",
     Kind::Number,
     {},
     Curve::Cents,
     "width of each harmonic's band in the spectral tables (0 is silent)"},
    {BandwidthExponent,
     "bandwidth-exponent",
     Kind::Number,
     {},
     Curve::BandExponent,
     "how the band width grows up the harmonics (0: in proportion, 1: nearly equal)"},
    {Stretch,
     "stretch",
     Kind::Number,
     {},
     Curve::Fraction,
     "stretch of the harmonic series in the spectral tables"},
    {Formant,
     "formant",
     Kind::Number,
     {},
     Curve::Fraction,
     "how strongly the formant curve shapes the spectral harmonics"},
    {Spare61, "spare61", Kind::Spare, {}, Curve::None, ""},
};

// The gate pattern: step k (0..31) is bit 7 - k % 8 of byte Gate1 + k / 8.
inline constexpr int kGateSteps = 32;
constexpr bool gateStep(const std::uint8_t* row, int step) {
    return (row[Gate1 + step / 8] >> (7 - step % 8) & 1) != 0;
}
constexpr void setGateStep(std::uint8_t* row, int step) {
    row[Gate1 + step / 8] = std::uint8_t(row[Gate1 + step / 8] | 0x80 >> (step % 8));
}

// The byte with this song text name, if there is one.
constexpr std::optional<Byte> byteNamed(std::string_view name) {
    for (const ByteInfo& info : kLayout) {
        if (name == info.name) return info.byte;
    }
    return std::nullopt;
}

// The name of value v of a byte (0..61), or nullptr when the value has none.
constexpr const char* valueName(int byte, std::uint8_t v) {
    for (const ValueName& named : kLayout[byte].values) {
        if (named.value == v) return named.name;
    }
    return nullptr;
}

// The value a name stands for in a byte (0..61), if the byte has a value of that name.
constexpr std::optional<std::uint8_t> namedValue(int byte, std::string_view name) {
    for (const ValueName& named : kLayout[byte].values) {
        if (name == named.name) return named.value;
    }
    return std::nullopt;
}

// The setting byte b (0..61) gives at value v, in double: its curve evaluated. The byte's
// curve must have a function.
inline double curveValue(Byte b, std::uint8_t v) { return curveInfo(kLayout[b].curve).value(v); }

// The rows are in index order, their names are unique, a byte has value names exactly
// when it is a switch or a choice, only spare bytes have no curve, and only choices have
// the choice curve. (That a signed byte's curve has a function is checked by the layout's
// test: a function pointer's comparison is no constant expression in the sanitizers' builds.)
consteval bool layoutIsConsistent() {
    for (int i = 0; i < kPatchBytes; ++i) {
        const ByteInfo& info = kLayout[i];
        if (info.byte != i || byteNamed(info.name) != info.byte) return false;
        const bool named = info.kind == Kind::Switch || info.kind == Kind::Choice;
        if (named == info.values.empty()) return false;
        if ((info.kind == Kind::Spare) != (info.curve == Curve::None)) return false;
        if ((info.kind == Kind::Choice) != (info.curve == Curve::Choice)) return false;
    }
    return true;
}
static_assert(layoutIsConsistent());

}  // namespace patch

}  // namespace tessera
