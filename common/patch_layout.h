// The layout of a patch row: what each of a channel's 62 patch bytes is called, how its
// value reads, and the waveform kinds that byte 54 selects. Every reader of patch bytes
// names them through this header, so the search for an enumerator (say patch::Lowpass)
// finds every place where that byte takes effect:
//   engine/patch_params.cpp          turns each byte into a setting (the parameter switch)
//   wavetable/instrument_tables.cpp  reads the waveform and spectral bytes at load
//   song/song_text.cpp               names and values in the song text, both ways
//   tools/song/main.cpp              the channel summary of `check`
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/constants.h"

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

// One row of the layout: the byte, its name in the song text, how its value reads, and
// the names the song text gives to some of its values.
struct ByteInfo {
    Byte byte;
    const char* name;
    Kind kind;
    std::span<const ValueName> values = {};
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
    {Spare0, "spare0", Kind::Spare},
    {Spare1, "spare1", Kind::Spare},
    {Spare2, "spare2", Kind::Spare},
    {AmpDelay, "amp-delay", Kind::Number},
    {AmpAttack, "amp-attack", Kind::Number},
    {AmpDecay, "amp-decay", Kind::Number},
    {AmpSustainTime, "amp-sustain-time", Kind::Number},
    {AmpRelease, "amp-release", Kind::Number},
    {AmpSustain, "amp-sustain", Kind::Number},
    {AmpHold, "amp-hold", Kind::Switch, kSwitchNames},
    {Gain, "gain", Kind::Number},
    {FilterDelay, "filter-delay", Kind::Number},
    {FilterAttack, "filter-attack", Kind::Number},
    {FilterDecay, "filter-decay", Kind::Number},
    {FilterSustainTime, "filter-sustain-time", Kind::Number},
    {FilterRelease, "filter-release", Kind::Number},
    {FilterSustain, "filter-sustain", Kind::Number},
    {FilterHold, "filter-hold", Kind::Switch, kSwitchNames},
    {FilterAmount, "filter-amount", Kind::Number},
    {FilterType, "filter-type", Kind::Choice, kFilterTypeNames},
    {Pan, "pan", Kind::Number},
    {PitchMod, "pitch-mod", Kind::Choice, kPitchModNames},
    {PitchModDepth, "pitch-mod-depth", Kind::Number},
    {PitchModRate, "pitch-mod-rate", Kind::Number},
    {PitchModAccel, "pitch-mod-accel", Kind::Number},
    {Octave, "octave", Kind::Signed},
    {Semitone, "semitone", Kind::Signed},
    {Fine, "fine", Kind::Signed},
    {Unison, "unison", Kind::Number},
    {UnisonMode, "unison-mode", Kind::Number},
    {UnisonSpread, "unison-spread", Kind::Number},
    {Glide, "glide", Kind::Switch, kSwitchNames},
    {GlideTime, "glide-time", Kind::Number},
    {Spare33, "spare33", Kind::Spare},
    {Spare34, "spare34", Kind::Spare},
    {Drive, "drive", Kind::Number},
    {PhaserRate, "phaser-rate", Kind::Number},
    {PhaserMix, "phaser-mix", Kind::Number},
    {Highpass, "highpass", Kind::Number},
    {HighpassDamping, "highpass-damping", Kind::Number},
    {Lowpass, "lowpass", Kind::Number},
    {LowpassDamping, "lowpass-damping", Kind::Number},
    {Reverb, "reverb", Kind::Number},
    {DuckSend, "duck-send", Kind::Number},
    {Ducked, "ducked", Kind::Number},
    {DelayLeft, "delay-left", Kind::Number},
    {DelayRight, "delay-right", Kind::Number},
    {DelayLeftFeedback, "delay-left-feedback", Kind::Number},
    {DelayRightFeedback, "delay-right-feedback", Kind::Number},
    {DelaySync, "delay-sync", Kind::Switch, kSwitchNames},
    {Gate1, "gate-1", Kind::Gate},
    {Gate2, "gate-2", Kind::Gate},
    {Gate3, "gate-3", Kind::Gate},
    {Gate4, "gate-4", Kind::Gate},
    {Waveform, "waveform", Kind::Choice, kWaveformNames},
    {Spare55, "spare55", Kind::Spare},
    {Spare56, "spare56", Kind::Spare},
    {Bandwidth, "bandwidth", Kind::Number},
    {BandwidthExponent, "bandwidth-exponent", Kind::Number},
    {Stretch, "stretch", Kind::Number},
    {Formant, "formant", Kind::Number},
    {Spare61, "spare61", Kind::Spare},
};

// The gate pattern: step k (0..31) is bit 7 - k % 8 of byte Gate1 + k / 8.
inline constexpr int kGateSteps = 32;
constexpr bool gateStep(const std::uint8_t* row, int step) {
    return (row[Gate1 + step / 8] >> (7 - step % 8) & 1) != 0;
}
constexpr void setGateStep(std::uint8_t* row, int step) {
    row[Gate1 + step / 8] = std::uint8_t(row[Gate1 + step / 8] | 0x80 >> (step % 8));
}

// A Signed byte's value.
constexpr int signedValue(std::uint8_t x) { return x < 127 ? int(x) : int(x) - 256; }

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

// The rows are in index order, their names are unique, and a byte has value names exactly
// when it is a switch or a choice.
consteval bool layoutIsConsistent() {
    for (int i = 0; i < kPatchBytes; ++i) {
        const ByteInfo& info = kLayout[i];
        if (info.byte != i || byteNamed(info.name) != info.byte) return false;
        const bool named = info.kind == Kind::Switch || info.kind == Kind::Choice;
        if (named == info.values.empty()) return false;
    }
    return true;
}
static_assert(layoutIsConsistent());

}  // namespace patch

}  // namespace tessera
