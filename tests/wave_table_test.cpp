// The wavetable bank: construction and clearing, the table choice for a frequency, the
// sine tables' sizes and values, and the random tables' shape and draws.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

#include "common/random.h"
#include "wavetable/wave_table.h"

using namespace tessera;

namespace {

// A bank is about 4 MiB, too big for the stack.
std::unique_ptr<WaveTableBank> makeBank() { return std::make_unique<WaveTableBank>(); }

int indexOf(const WaveTableBank& bank, const WaveTable& table) { return int(&table - bank.tables); }

using testing_support::drawsBetween;

TEST(WaveTableBank, StartsEmpty) {
    const auto bank = makeBank();
    EXPECT_EQ(bank->tableCount, 0);
    for (const WaveTable& t : bank->tables) {
        EXPECT_EQ(t.sampleCount, 0);
        EXPECT_EQ(t.baseFrequency, 0.0f);
    }
    for (float f : {0.0f, 1.0f, 440.0f, 30000.0f}) EXPECT_EQ(indexOf(*bank, findTable(*bank, f)), 0);
}

TEST(WaveTableBank, FindTablePicksTheLowestBandAtOrAboveHalfTheFrequency) {
    const auto sine = makeBank();
    buildSineTables(*sine);
    const auto spectral = makeBank();  // four bands as the spectral build leaves them
    for (int k = 0; k < 4; ++k) spectral->tables[k].baseFrequency = 50.0f * float(1 << k);
    spectral->tableCount = 4;

    struct Case {
        const WaveTableBank* bank;
        float frequency;
        int table;
    };
    const Case cases[] = {
        {sine.get(), 110.0f, 0},  // half is 55, equal to the base: a fit
        {sine.get(), 111.0f, 1},     {sine.get(), 440.0f, 2},     {sine.get(), 14080.0f, 7},
        {sine.get(), 14081.0f, 0},  // above the bank: the lowest band, not the highest
        {sine.get(), 0.0f, 0},       {sine.get(), -200.0f, 0},    {sine.get(), NAN, 0},
        {spectral.get(), 800.0f, 3}, {spectral.get(), 801.0f, 0}, {spectral.get(), 150.0f, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(indexOf(*c.bank, findTable(*c.bank, c.frequency)), c.table) << c.frequency;
}

TEST(WaveTableBank, ClearTablesOnlyForgetsTheBaseFrequencies) {
    auto bank = makeBank();
    buildSineTables(*bank);
    const float first = bank->tables[0].samples[0];
    clearTables(*bank);
    EXPECT_EQ(bank->tableCount, 8);
    EXPECT_EQ(bank->tables[0].sampleCount, 872);
    EXPECT_EQ(bank->tables[0].samples[0], first);
    for (const WaveTable& t : bank->tables) EXPECT_EQ(t.baseFrequency, 0.0f);
    for (float f : {55.0f, 110.0f, 2000.0f, 14080.0f}) EXPECT_EQ(indexOf(*bank, findTable(*bank, f)), 0);
}

TEST(SineTables, OneTruncatedCyclePerOctave) {
    auto bank = makeBank();
    for (WaveTable& t : bank->tables) t.samples[900] = 7.0f;  // beyond every count
    buildSineTables(*bank);                                   // draws nothing: it takes no generator

    const int counts[] = {872, 436, 218, 109, 54, 27, 13, 6};
    EXPECT_EQ(bank->tableCount, 8);
    float f = 55.0f;
    for (int k = 0; k < 8; ++k) {
        const WaveTable& t = bank->tables[k];
        EXPECT_EQ(t.baseFrequency, f);
        EXPECT_EQ(t.sampleCount, counts[k]);
        // The phase advances before each sample, so sample j is at j + 1 steps of f / 48000.
        for (int j = 0; j < t.sampleCount; ++j)
            ASSERT_NEAR(t.samples[j], std::sin(2.0 * M_PI * f * (j + 1) / 48000.0), 2e-6) << k << ", " << j;
        EXPECT_EQ(t.samples[t.sampleCount], 0.0f);  // nothing written past the count
        EXPECT_EQ(t.samples[900], 7.0f);
        f *= 2.0f;
    }
    EXPECT_NEAR(bank->tables[0].samples[0], 0.0072, 0.00005);
    EXPECT_NEAR(bank->tables[0].samples[871], -0.0052, 0.00005);
}

class NoiseTables : public ::testing::TestWithParam<bool> {};

TEST_P(NoiseTables, ContinuousRandomCurvesFromZero) {
    const bool smooth = GetParam();
    const float firstBand = smooth ? 200.0f : 55.0f;
    const int leadingZeros = smooth ? 240 : 872;  // the samples before the first new target
    const int drawsPerPoint = smooth ? 8 : 1;

    auto bank = makeBank();
    Random random;
    if (smooth)
        buildSmoothNoiseTables(*bank, random);
    else
        buildNoiseTables(*bank, random);
    const long draws = drawsBetween(1, random.seed());

    EXPECT_EQ(bank->tableCount, 8);
    const WaveTable& first = bank->tables[0];
    for (int j = 0; j < leadingZeros; ++j) ASSERT_EQ(first.samples[j], 0.0f) << j;
    EXPECT_GT(first.samples[leadingZeros], 0.0f);

    double expectedPoints = 0.0;
    double sum = 0.0, sumSquares = 0.0;
    float f = firstBand;
    for (int k = 0; k < 8; ++k) {
        const WaveTable& t = bank->tables[k];
        EXPECT_EQ(t.baseFrequency, f);
        EXPECT_EQ(t.sampleCount, 131072);
        const double inc = f / 48000.0;
        for (int j = 0; j < t.sampleCount; ++j) {
            const float s = t.samples[j];
            ASSERT_GE(s, 0.0f) << k << ", " << j;
            ASSERT_LT(s, 1.0f) << k << ", " << j;
            // Straight lines between points: no step is larger than the phase step.
            if (j > 0) {
                ASSERT_LE(std::fabs(s - t.samples[j - 1]), inc + 1e-6) << k << ", " << j;
            }
            sum += s;
            sumSquares += double(s) * s;
        }
        expectedPoints += 131072 * inc;
        f *= 2.0f;
    }
    // One new point every 48000 / f samples in each band: about 38,300 draws for the plain
    // build and eight times 139,300 for the smooth one, exactly the counts a parallel load
    // jumps the generator by.
    EXPECT_NEAR(double(draws), expectedPoints * drawsPerPoint, 8.0 * drawsPerPoint);
    EXPECT_EQ(draws, smooth ? kSmoothNoiseTableDraws : kNoiseTableDraws);
    const double n = 8.0 * 131072;
    const double mean = sum / n;
    const double spread = std::sqrt(sumSquares / n - mean * mean);
    EXPECT_NEAR(mean, 0.5, 0.05);  // not centred on 0
    // The mean of eight draws narrows the spread of the values.
    if (smooth)
        EXPECT_LT(spread, 0.14);
    else
        EXPECT_GT(spread, 0.2);
}

TEST_P(NoiseTables, SameSeedSameTables) {
    auto a = makeBank();
    auto b = makeBank();
    for (WaveTableBank* bank : {a.get(), b.get()}) {
        Random random(12345);
        if (GetParam())
            buildSmoothNoiseTables(*bank, random);
        else
            buildNoiseTables(*bank, random);
    }
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 131072; ++j) ASSERT_EQ(a->tables[k].samples[j], b->tables[k].samples[j]);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoiseTables, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Smooth" : "Plain";
                         });

}  // namespace
