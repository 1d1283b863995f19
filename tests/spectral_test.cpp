// Spectral wavetables: formant weights, harmonic amplitudes, the generator's bands, phases
// and normalisation, the fast generator against a plain reference, and channel banks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <kissfft/kissfft.hh>

#include "common/constants.h"
#include "common/random.h"
#include "wavetable/instrument_tables.h"
#include "wavetable/spectral.h"
#include "wavetable/wave_table.h"

using namespace tessera;

namespace {

constexpr int kN = SpectralWork::kPoints;
constexpr int kHalf = kN / 2;

// One work area for the whole file: it holds 4.5 MiB, and its FFT plan 2 MiB.
SpectralWork& sharedWork() {
    static const SpectralFft plan = makeSpectralFft();
    static const std::unique_ptr<SpectralWork> work = std::make_unique<SpectralWork>(plan);
    return *work;
}

// libm's cos and sin called one by one: through volatile pointers the compiler cannot
// merge them into one sincos call.
double (*volatile const separateCos)(double) = static_cast<double (*)(double)>(std::cos);
double (*volatile const separateSin)(double) = static_cast<double (*)(double)>(std::sin);

// The generator written plainly, step by step, every bin of every harmonic tested against
// the band limit: the fast version must give the same bits.
void referenceSpectralTable(SpectralWork& work, float f, float cents, float exponent, float stretch,
                            float* output, Random& random) {
    std::vector<float> magnitudes(kHalf, 0.0f);
    std::vector<float> phases(kHalf, 0.0f);
    const double bandwidthBase = (std::pow(2.0, double(cents) * double(0.00083333335f)) - 1.0) * f;
    for (int i = 1; i < 32; ++i) {
        const double position = i * ((i - 1) * double(0.1f) + 1.0);
        const double widthFactor = exponent > 0.0f ? std::pow(position, double(exponent)) : i;
        const float width = float(widthFactor * bandwidthBase * double(1.1337868e-5f));
        const double plain = i * double(f) * double(2.2675737e-5f);
        const double stretched = position * double(f) * double(2.2675737e-5f);
        const float centre = float(plain + (stretched - plain) * stretch);
        for (int j = 0; j < kHalf; ++j) {
            const double x = (double(j) / kN - centre) / width;
            if (x * x <= 14.71280603) {
                const double gain = std::exp(-x * x) / width * work.amplitudes[i];
                magnitudes[j] = float(double(magnitudes[j]) + gain);
            }
        }
    }
    for (int k = 0; k < kHalf; ++k) phases[k] = float(2.0 * double(kPiFloat) * random.next());
    std::vector<std::complex<double>> spectrum(kN);
    std::vector<std::complex<double>> signal(kN);
    for (int k = 0; k < kHalf; ++k) {
        spectrum[k] = {double(magnitudes[k]) * separateCos(phases[k]),
                       double(magnitudes[k]) * separateSin(phases[k])};
    }
    work.fftPlan->transform(spectrum.data(), signal.data());
    float peak = 0.0f;
    for (int n = 0; n < kN; ++n) {
        output[n] = float(signal[n].real());
        peak = std::max(peak, std::fabs(output[n]));
    }
    if (peak < 1e-5f) peak = 1e-5f;
    for (int n = 0; n < kN; ++n) output[n] = float(output[n] / (double(peak) * double(1.4142135f)));
}

// Index of the first sample whose bits differ, or -1.
int firstBitDifference(const float* a, const float* b, int count) {
    for (int i = 0; i < count; ++i) {
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        std::memcpy(&x, &a[i], sizeof x);
        std::memcpy(&y, &b[i], sizeof y);
        if (x != y) return i;
    }
    return -1;
}

// The seed of a fresh generator after `draws` draws, by replaying them.
std::uint32_t seedAfterReplaying(int draws) {
    Random random;
    for (int i = 0; i < draws; ++i) random.next();
    return random.seed();
}

float peakOf(const float* samples, int count) {
    float peak = 0.0f;
    for (int i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

}  // namespace

TEST(FormantWeight, MatchesTheStatedValues) {
    struct Case {
        double frequency;
        double expected;
        double tolerance;
    };
    const Case cases[] = {
        {0.0, 0.1000001, 1e-7},     {50.0, 0.0990064, 1e-7},   {400.0, 0.2217575, 1e-7},
        {600.0, 1.0420084, 1e-7},   {1200.0, 0.0369465, 1e-7}, {2200.0, 1.1690134, 1e-7},
        {3000.0, 2.25e-7, 0.01e-7},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(formantWeight(c.frequency), c.expected, c.tolerance) << c.frequency << " Hz";
}

TEST(SpectralAmplitudes, ProfilesAndFormantWeighting) {
    SpectralWork& work = sharedWork();
    // No formant weighting: the raw profiles, exactly, in every table.
    for (const float f : {50.0f, 100.0f, 200.0f, 400.0f}) {
        setSpectralAmplitudes(work, WaveformKind::SpectralSaw, f, 0.0f);
        for (int i = 1; i < 32; ++i) EXPECT_EQ(work.amplitudes[i], float(1.0 / i)) << f << " Hz, " << i;
        setSpectralAmplitudes(work, WaveformKind::SpectralThirds, f, 0.0f);
        for (int i = 1; i < 32; ++i)
            EXPECT_EQ(work.amplitudes[i], (i - 1) % 3 == 0 ? float(1.0 / i) : 0.0f) << f << " Hz, " << i;
        setSpectralAmplitudes(work, WaveformKind::SpectralPure, f, 0.0f);
        for (int i = 1; i < 32; ++i) EXPECT_EQ(work.amplitudes[i], i == 1 ? 1.0f : 0.0f) << i;
    }
    // The six fixed harmonics stay alone whatever the formant amount (byte 255 included).
    for (const float amount : {0.0f, 1.0f, float(255 * (1.0 / 127.0))}) {
        setSpectralAmplitudes(work, WaveformKind::SpectralSix, 100.0f, amount);
        for (int i = 7; i < 32; ++i) EXPECT_EQ(work.amplitudes[i], 0.0f) << amount << ", " << i;
        EXPECT_NE(work.amplitudes[2], 0.0f);
    }
    setSpectralAmplitudes(work, WaveformKind::SpectralSix, 100.0f, 0.0f);
    const float six[] = {0.3f, 1.0f, 0.15f, 0.1f, 0.28f, 0.06f};
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(work.amplitudes[i], six[i - 1]) << i;

    // Full weighting: every harmonic times the formant weight of its frequency.
    setSpectralAmplitudes(work, WaveformKind::SpectralSaw, 50.0f, 1.0f);
    EXPECT_NEAR(work.amplitudes[12], 0.0868340, 1e-7);  // 600 Hz, the first formant
    EXPECT_NEAR(work.amplitudes[1], 0.0990064, 1e-7);   // 50 Hz, the low-frequency term
    setSpectralAmplitudes(work, WaveformKind::SpectralPure, 400.0f, 1.0f);
    EXPECT_NEAR(work.amplitudes[1], 0.2217575, 1e-7);
    for (int i = 2; i < 32; ++i) EXPECT_EQ(work.amplitudes[i], 0.0f) << i;
}

// Every FFT input bin, for every phase the generator can draw (2 pi r, r = k / 2^23): the
// shortcut for empty bins gives the signed zeros of 0 * cos and 0 * sin, and sincos gives
// what separate cos and sin calls give.
TEST(SpectralTable, BinValuesMatchSeparateCosAndSinForEveryDrawablePhase) {
    int mismatches = 0;
    for (std::uint32_t r = 0; r < (1u << 23) && mismatches < 10; ++r) {
        const float phase = float(2.0 * double(kPiFloat) * double(float(r) * (1.0f / 8388608.0f)));
        const double c = separateCos(phase);
        const double s = separateSin(phase);
        for (const float magnitude : {0.0f, 0.75f}) {
            const std::complex<double> expected(double(magnitude) * c, double(magnitude) * s);
            const std::complex<double> got = spectrumBin(magnitude, phase);
            if (std::memcmp(&expected, &got, sizeof got) != 0) {
                ++mismatches;
                ADD_FAILURE() << "phase " << phase << " magnitude " << magnitude << ": expected " << expected
                              << " got " << got;
            }
        }
    }
}

// The fast generator against the plain one, all 131072 samples bit for bit, the same draws.
TEST(SpectralTable, FastGeneratorIsBitIdenticalToThePlainOne) {
    struct Case {
        const char* name;
        WaveformKind kind;
        float f;
        float cents;
        float exponent;
        float stretch;
        float formant;
    };
    const Case cases[] = {
        {"typical", WaveformKind::SpectralSaw, 50.0f, 94.48819f, 0.45669293f, 0.0f, 0.5f},
        {"exponent 0, stretched", WaveformKind::SpectralSaw, 400.0f, 200.0f, 0.0f, 1.0f, 0.0f},
        {"byte 255 width, half stretch", WaveformKind::SpectralSaw, 400.0f, 401.5748f, 0.0f, 0.5f, 0.0f},
        {"bands over every bin", WaveformKind::SpectralSaw, 400.0f, 2400.0f, 1.0f, 0.3f, 0.0f},
        {"bands reach bin 0", WaveformKind::SpectralThirds, 50.0f, 401.5748f, 1.0f, 1.0f, 1.0f},
        {"negative amplitudes", WaveformKind::SpectralSix, 100.0f, 60.0f, 0.2f, 0.1f,
         float(255 * (1.0 / 127.0))},
        {"bands straddle half the table", WaveformKind::SpectralSaw, 25600.0f, 200.0f, 0.5f, 0.0f, 0.0f},
        {"bands narrower than a bin", WaveformKind::SpectralSaw, 200.0f, 0.001f, 0.0f, 0.0f, 0.0f},
        {"silent: 0 cents", WaveformKind::SpectralSaw, 50.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    SpectralWork& work = sharedWork();
    std::vector<float> expected(kN);
    std::vector<float> got(kN);
    for (const Case& c : cases) {
        setSpectralAmplitudes(work, c.kind, c.f, c.formant);
        Random referenceRandom;
        referenceSpectralTable(work, c.f, c.cents, c.exponent, c.stretch, expected.data(), referenceRandom);
        Random random;
        generateSpectralTable(work, c.f, c.cents, c.exponent, c.stretch, got.data(), random);
        EXPECT_EQ(random.seed(), referenceRandom.seed()) << c.name;
        const int at = firstBitDifference(expected.data(), got.data(), kN);
        EXPECT_EQ(at, -1) << c.name << ": sample " << at << " is " << got[std::max(at, 0)] << ", plain "
                          << expected[std::max(at, 0)];
    }
}

TEST(SpectralTable, SilenceDrawsAndNormalisation) {
    SpectralWork& work = sharedWork();
    std::vector<float> table(kN);
    const std::uint32_t oneTable = seedAfterReplaying(65536);

    struct Case {
        const char* name;
        float cents;
        float amplitudeScale;
        float expectedPeak;  // 0: silent; -1: quieter than 1/sqrt(2) but not silent
    };
    const Case cases[] = {
        {"0 cents", 0.0f, 1.0f, 0.0f},
        {"all amplitudes 0", 94.48819f, 0.0f, 0.0f},
        {"ordinary", 94.48819f, 1.0f, 0.70710677f},
        {"loud", 200.0f, 1e6f, 0.70710677f},
        {"below the 1e-5 floor", 94.48819f, 1e-12f, -1.0f},
    };
    for (const Case& c : cases) {
        setSpectralAmplitudes(work, WaveformKind::SpectralSaw, 100.0f, 0.0f);
        for (int i = 1; i < 32; ++i) work.amplitudes[i] *= c.amplitudeScale;
        Random random;
        generateSpectralTable(work, 100.0f, c.cents, 0.5f, 0.0f, table.data(), random);
        EXPECT_EQ(random.seed(), oneTable) << c.name << ": 65536 draws";
        const float peak = peakOf(table.data(), kN);
        if (c.expectedPeak >= 0.0f) {
            EXPECT_NEAR(peak, c.expectedPeak, 1e-7) << c.name;
        } else {
            EXPECT_GT(peak, 0.0f) << c.name;
            EXPECT_LT(peak, 0.7f) << c.name;
        }
    }
}

// An FFT of a finished table shows each harmonic as a Gaussian band of power around its
// (plain or stretched) position, with the stated 1/e half-width, and nothing elsewhere.
TEST(SpectralTable, SpectrumHasGaussianBandsAtTheHarmonics) {
    struct Case {
        float stretch;
        float exponent;
    };
    const Case cases[] = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 0.5f}};
    constexpr float kF = 400.0f;
    constexpr float kCents = 100.0f;
    const int harmonics[] = {1, 3, 5};
    const float amplitudes[] = {1.0f, 0.5f, 0.25f};

    SpectralWork& work = sharedWork();
    kissfft<double> forward(kN, false);
    std::vector<float> table(kN);
    std::vector<std::complex<double>> in(kN);
    std::vector<std::complex<double>> out(kN);
    for (const Case& c : cases) {
        std::fill(std::begin(work.amplitudes), std::end(work.amplitudes), 0.0f);
        for (int h = 0; h < 3; ++h) work.amplitudes[harmonics[h]] = amplitudes[h];
        Random random;
        generateSpectralTable(work, kF, kCents, c.exponent, c.stretch, table.data(), random);
        for (int n = 0; n < kN; ++n) in[n] = table[n];
        forward.transform(in.data(), out.data());
        std::vector<double> power(kHalf);
        double total = 0.0;
        for (int k = 0; k < kHalf; ++k) total += power[k] = std::norm(out[k]);

        const double base = (std::pow(2.0, kCents / 1200.0) - 1.0) * kF;  // Hz
        double inBands = 0.0;
        double bandPower[3] = {};
        double bandWidth[3] = {};
        for (int h = 0; h < 3; ++h) {
            const int i = harmonics[h];
            const double position = i * ((i - 1) * 0.1 + 1.0);
            const double place = c.stretch > 0.0f ? position : i;
            const double centre = place * kF / 44100.0 * kN;  // in bins
            const double factor = c.exponent > 0.0f ? std::pow(position, double(c.exponent)) : i;
            const double width = factor * base / 88200.0 * kN;  // 1/e half-width, bins
            const int from = std::max(0, int(centre - 5.0 * width));
            const int to = std::min(kHalf - 1, int(centre + 5.0 * width));
            double sum = 0.0;
            double first = 0.0;
            for (int k = from; k <= to; ++k) {
                sum += power[k];
                first += k * power[k];
            }
            const double mean = first / sum;
            double second = 0.0;
            for (int k = from; k <= to; ++k) second += (k - mean) * (k - mean) * power[k];
            // A magnitude exp(-x^2) is a power exp(-2 x^2): its deviation is half the width.
            const double deviation = std::sqrt(second / sum);
            EXPECT_NEAR(mean, centre, 0.5) << "stretch " << c.stretch << ", harmonic " << i;
            EXPECT_NEAR(deviation, 0.5 * width, 0.01 * width)
                << "stretch " << c.stretch << " exponent " << c.exponent << ", harmonic " << i;
            inBands += sum;
            bandPower[h] = sum;
            bandWidth[h] = width;
        }
        EXPECT_GT(inBands / total, 1.0 - 1e-9) << "power outside the bands";
        // A band's magnitude is amplitude / width at its peak, so its power goes with
        // amplitude^2 / width.
        for (int h = 1; h < 3; ++h) {
            const double expected = (amplitudes[h] * amplitudes[h] / bandWidth[h]) /
                                    (amplitudes[0] * amplitudes[0] / bandWidth[0]);
            EXPECT_NEAR(bandPower[h] / bandPower[0], expected, 0.02 * expected)
                << "harmonic " << harmonics[h];
        }
    }
}

// Whole channel builds: which builder each kind runs, the draws it makes, the spectral
// bank's bands, and that the bytes reach the generator with their scalings.
class ChannelTablesTest : public ::testing::Test {
protected:
    std::array<std::uint8_t, kPatchBytes> row{};
    std::unique_ptr<WaveTableBank> bank = std::make_unique<WaveTableBank>();
};

TEST_F(ChannelTablesTest, SpectralBankBandsDrawsAndTableChoice) {
    const std::uint32_t fourTables = seedAfterReplaying(4 * 65536);
    for (const std::uint8_t kind : {0, 1, 2, 7}) {
        row[patch::Waveform] = kind;
        row[patch::Bandwidth] = 60;
        Random random;
        buildChannelTables(*bank, row.data(), sharedWork(), random);
        EXPECT_EQ(random.seed(), fourTables) << "kind " << int(kind);
        EXPECT_EQ(bank->tableCount, 4);
        const float bases[] = {50.0f, 100.0f, 200.0f, 400.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        for (int t = 0; t < kTablesPerBank; ++t)
            EXPECT_EQ(bank->tables[t].baseFrequency, bases[t]) << "kind " << int(kind) << ", table " << t;
        for (int t = 0; t < 4; ++t) {
            EXPECT_EQ(bank->tables[t].sampleCount, kTableCapacity);
            EXPECT_NEAR(peakOf(bank->tables[t].samples, kTableCapacity), 0.70710677f, 1e-7);
        }
    }
    struct Pick {
        float frequency;
        int table;
    };
    for (const Pick p : {Pick{100.0f, 0}, Pick{101.0f, 1}, Pick{800.0f, 3}, Pick{801.0f, 0}, Pick{0.0f, 0}}) {
        EXPECT_EQ(&findTable(*bank, p.frequency), &bank->tables[p.table]) << p.frequency << " Hz";
    }
}

TEST_F(ChannelTablesTest, OtherKindsDrawNothingSpectral) {
    struct Case {
        std::uint8_t kind;
        int tableCount;  // after a build on a fresh bank
        float firstBase;
    };
    const Case cases[] = {{3, 8, 55.0f}, {6, 0, 0.0f}, {8, 0, 0.0f}, {255, 0, 0.0f}};
    for (const Case& c : cases) {
        bank = std::make_unique<WaveTableBank>();
        row[patch::Waveform] = c.kind;
        row[patch::Bandwidth] = 127;
        Random random;
        buildChannelTables(*bank, row.data(), sharedWork(), random);
        EXPECT_EQ(random.seed(), 1u) << "kind " << int(c.kind) << " drew numbers";
        EXPECT_EQ(bank->tableCount, c.tableCount) << "kind " << int(c.kind);
        EXPECT_EQ(bank->tables[0].baseFrequency, c.firstBase) << "kind " << int(c.kind);
    }
    // A spectral bank rebuilt as Noise keeps its count and samples but no band fits.
    row[patch::Waveform] = byteOf(WaveformKind::SpectralSaw);
    Random random;
    buildChannelTables(*bank, row.data(), sharedWork(), random);
    const float sample = bank->tables[2].samples[7];
    row[patch::Waveform] = byteOf(WaveformKind::Noise);
    buildChannelTables(*bank, row.data(), sharedWork(), random);
    EXPECT_EQ(bank->tableCount, 4);
    EXPECT_EQ(bank->tables[2].samples[7], sample);
    for (int t = 0; t < kTablesPerBank; ++t) EXPECT_EQ(bank->tables[t].baseFrequency, 0.0f);
}

// A build in parts, each from the seed jumped past the draws of the parts before it and run
// in reverse order, gives the bank and the generator state of the whole build, byte for byte.
TEST_F(ChannelTablesTest, PartsFromJumpedSeedsMakeTheWholeBuild) {
    struct Case {
        std::uint8_t kind;
        int parts;
    };
    const Case cases[] = {{1, 4}, {7, 4}, {3, 1}, {4, 1}, {5, 1}, {6, 0}, {8, 0}};
    constexpr std::uint32_t kStart = 77;
    auto parted = std::make_unique<WaveTableBank>();
    for (const Case& c : cases) {
        row[patch::Waveform] = c.kind;
        row[patch::Bandwidth] = 90;
        row[patch::Formant] = 64;
        Random whole(kStart);
        buildChannelTables(*bank, row.data(), sharedWork(), whole);

        ASSERT_EQ(tablePartCount(row.data()), c.parts) << "kind " << int(c.kind);
        beginChannelTables(*parted, row.data());
        std::uint32_t seeds[kTablesPerBank + 1] = {kStart};
        for (int p = 0; p < c.parts; ++p)
            seeds[p + 1] = seedAfterDraws(seeds[p], tablePartDraws(row.data(), p));
        for (int p = c.parts - 1; p >= 0; --p) {
            Random random(seeds[p]);
            buildTablePart(*parted, row.data(), p, sharedWork(), random);
            EXPECT_EQ(random.seed(), seeds[p + 1]) << "kind " << int(c.kind) << ", part " << p;
        }
        EXPECT_EQ(seeds[c.parts], whole.seed()) << "kind " << int(c.kind);
        EXPECT_EQ(std::memcmp(parted.get(), bank.get(), sizeof(WaveTableBank)), 0) << "kind " << int(c.kind);
    }
}

// The first table of a build equals a direct generation with the decoded byte values:
// 200/127 and 1/127 per step in single precision, stretch and formant in steps of 1/127.
TEST_F(ChannelTablesTest, PatchBytesReachTheGeneratorScaled) {
    struct Case {
        std::uint8_t kind, cents, exponent, stretch, formant;
        float centsValue, exponentValue, stretchValue, formantValue;
    };
    const Case cases[] = {
        {1, 127, 127, 127, 127, 200.0f, 1.0f, 1.0f, 1.0f},
        {2, 60, 58, 40, 64, 94.4881897f, 0.456692904f, 0.314960629f, 0.503937006f},
        {7, 255, 0, 255, 255, 401.574799f, 0.0f, 2.00787401f, 2.00787401f},
    };
    SpectralWork& work = sharedWork();
    std::vector<float> direct(kN);
    for (const Case& c : cases) {
        row[patch::Waveform] = c.kind;
        row[patch::Bandwidth] = c.cents;
        row[patch::BandwidthExponent] = c.exponent;
        row[patch::Stretch] = c.stretch;
        row[patch::Formant] = c.formant;
        Random buildRandom;
        buildChannelTables(*bank, row.data(), work, buildRandom);
        setSpectralAmplitudes(work, WaveformKind(c.kind), 50.0f, c.formantValue);
        Random directRandom;
        generateSpectralTable(work, 50.0f, c.centsValue, c.exponentValue, c.stretchValue, direct.data(),
                              directRandom);
        const int at = firstBitDifference(direct.data(), bank->tables[0].samples, kN);
        EXPECT_EQ(at, -1) << "kind " << int(c.kind) << ", bytes " << int(c.cents) << " " << int(c.exponent)
                          << " " << int(c.stretch) << " " << int(c.formant);
    }
}
