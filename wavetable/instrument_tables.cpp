// A channel's wavetables at load: the waveform kind picks sine, random or spectral tables;
// spectral tables come from a harmonic profile shaped by a fixed formant weighting.
#include "wavetable/instrument_tables.h"

#include <cmath>

#include "common/patch_layout.h"
#include "wavetable/spectral.h"
#include "wavetable/wave_table.h"

namespace tessera {

namespace {

constexpr int kSpectralTables = 4;
constexpr float kSpectralBaseFrequency = 50.0f;  // Hz of table 0; each next table doubles

// Gaussian bump exp(-((F - centre) scale)^2); F and centre in Hz.
double bump(double frequency, double centre, float scale) {
    const double d = (frequency - centre) * double(scale);
    return std::exp(-(d * d));
}

}  // namespace

double formantWeight(double frequency) {
    // Six formant bumps of weight 1 (half-widths 150 or 100 Hz), then a weak low-frequency
    // term of weight 0.1 and half-width 500 Hz, summed in this order.
    double sum = bump(frequency, 600.0, 0.0066666668f);
    sum += bump(frequency, 900.0, 0.0066666668f);
    sum += bump(frequency, 1500.0, 0.0066666668f);
    sum += bump(frequency, 2200.0, 0.01f);
    sum += bump(frequency, 2400.0, 0.0066666668f);
    sum += bump(frequency, 2600.0, 0.01f);
    sum += 0.1 * bump(frequency, 0.0, 0.002f);
    return sum;
}

double harmonicProfile(WaveformKind kind, int i) {
    // SpectralSix: six fixed harmonics, a vowel-like spectrum with a strong second harmonic.
    static constexpr float kSixHarmonics[] = {0.3f, 1.0f, 0.15f, 0.1f, 0.28f, 0.06f};
    switch (kind) {
    case WaveformKind::SpectralPure: return i == 1 ? 1.0 : 0.0;
    case WaveformKind::SpectralSaw: return 1.0 / i;
    case WaveformKind::SpectralThirds: return (i - 1) % 3 == 0 ? 1.0 / i : 0.0;  // i = 1, 4, 7, ...
    case WaveformKind::SpectralSix: return i >= 1 && i <= 6 ? double(kSixHarmonics[i - 1]) : 0.0;
    default: return 0.0;
    }
}

void setSpectralAmplitudes(SpectralWork& work, WaveformKind kind, float baseFrequency, float formantAmount) {
    for (int i = 1; i < work.harmonicCount; ++i) {
        const double a = harmonicProfile(kind, i);
        // The plain harmonic frequency, in single precision; stretch plays no part here.
        const float harmonicFrequency = float(i * double(baseFrequency));
        const double w = formantWeight(harmonicFrequency);
        work.amplitudes[i] = float(a + (a * w - a) * formantAmount);
    }
}

int tablePartCount(const std::uint8_t* patchRow) {
    const WaveformKind kind = WaveformKind(patchRow[patch::Waveform]);
    switch (kind) {
    case WaveformKind::Sine:
    case WaveformKind::NoiseTable:
    case WaveformKind::SmoothNoise: return 1;
    default: return isSpectral(kind) ? kSpectralTables : 0;  // Noise and 8..255: no tables
    }
}

int tablePartDraws(const std::uint8_t* patchRow, int /*part*/) {
    const WaveformKind kind = WaveformKind(patchRow[patch::Waveform]);
    switch (kind) {
    case WaveformKind::NoiseTable: return kNoiseTableDraws;
    case WaveformKind::SmoothNoise: return kSmoothNoiseTableDraws;
    default: return isSpectral(kind) ? kSpectralTableDraws : 0;
    }
}

void beginChannelTables(WaveTableBank& bank, const std::uint8_t* patchRow) {
    clearTables(bank);
    if (isSpectral(WaveformKind(patchRow[patch::Waveform]))) bank.tableCount = kSpectralTables;
}

void buildTablePart(WaveTableBank& bank, const std::uint8_t* patchRow, int part, SpectralWork& work,
                    Random& random) {
    const WaveformKind kind = WaveformKind(patchRow[patch::Waveform]);
    switch (kind) {
    case WaveformKind::Sine: buildSineTables(bank); return;
    case WaveformKind::NoiseTable: buildNoiseTables(bank, random); return;
    case WaveformKind::SmoothNoise: buildSmoothNoiseTables(bank, random); return;
    default: break;
    }
    if (!isSpectral(kind)) return;

    // The spectral bytes through their curves (common/patch_curves.h), each rounded to float.
    const auto input = [patchRow](patch::Byte byte) {
        return float(patch::curveValue(byte, patchRow[byte]));
    };
    const float bandwidthCents = input(patch::Bandwidth);
    const float bandwidthExponent = input(patch::BandwidthExponent);
    const float harmonicStretch = input(patch::Stretch);
    const float formantAmount = input(patch::Formant);
    // Table t is an octave above table t - 1: 50 Hz doubled t times, exactly, in float.
    const float frequency = kSpectralBaseFrequency * float(1 << part);
    // The formant weighting looks at the harmonic frequencies in Hz, so the amplitudes
    // differ from table to table.
    setSpectralAmplitudes(work, kind, frequency, formantAmount);
    WaveTable& table = bank.tables[part];
    table.baseFrequency = frequency;
    table.sampleCount = kTableCapacity;
    generateSpectralTable(work, frequency, bandwidthCents, bandwidthExponent, harmonicStretch, table.samples,
                          random);
}

void buildChannelTables(WaveTableBank& bank, const std::uint8_t* patchRow, SpectralWork& work,
                        Random& random) {
    beginChannelTables(bank, patchRow);
    const int parts = tablePartCount(patchRow);
    for (int part = 0; part < parts; ++part) buildTablePart(bank, patchRow, part, work, random);
}

}  // namespace tessera
