// The voice: unison frequency layouts, note-start draws and amplitudes, glide, the pitch
// modulator, the step gate and the swept filter.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "common/pitch.h"
#include "common/random.h"
#include "instrument/patch.h"
#include "instrument/voice.h"
#include "wavetable/wave_table.h"

using namespace tessera;

namespace {

// A voice on a sine bank whose envelopes reach 1 in two blocks and hold it.
class VoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        random = Random();
        stepSamples = 0.0f;
        bank = std::make_unique<WaveTableBank>();
        buildSineTables(*bank);
        for (EnvelopeSettings* env : {&patch.ampEnv, &patch.filterEnv}) {
            env->delayTime = 0.5f;  // one step each for delay, attack and decay
            env->attackTime = 0.5f;
            env->decayTime = 0.5f;
            env->sustainTime = 1.0f;
            env->sustainLevel = 1.0f;
            env->releaseTime = 4.0f;
            env->sustainHold = true;
        }
        patch.unisonCount = 1;
        patch.glide = true;
        patch.glideTime = 10.0f;
        patch.gain = 1.0f;
        patch.waveformKind = WaveformKind::Sine;
        patch.filterType = FilterType::Fixed;  // the filter stays an open low-pass
        for (float& step : patch.gateSteps) step = 1.0f;
        freshVoice();
    }

    void freshVoice() {
        voice = Voice{};
        voice.initVoice(patch, *bank);
    }
    void start(int note, float velocity = 1.0f) {
        voice.setNote(note);
        voice.noteStart(velocity, random);
    }
    std::vector<float> render(float prefill = 0.0f) {
        std::vector<float> block(kBlockSize, prefill);
        voice.renderVoice(block.data(), BlockContext{random, stepSamples});
        return block;
    }
    static double rms(const std::vector<float>& samples) {
        double sum = 0;
        for (float s : samples) sum += double(s) * s;
        return std::sqrt(sum / samples.size());
    }

    Patch patch;
    std::unique_ptr<WaveTableBank> bank;
    Voice voice;
    Random random;             // the engine's generator, for note starts and noise
    float stepSamples = 0.0f;  // the engine's step length: no tempo
};

double hz(double pitch) { return 440.0 * std::pow(2.0, (pitch - 45.0) / 12.0); }

TEST_F(VoiceTest, UnisonFrequencyLayouts) {
    struct Case {
        const char* what;
        int mode, count;
        float spread, offset;
        int note;
        std::int32_t modMode;  // pitch modulator: 1 rises by depth 12 in one block
        std::vector<double> expected;
    };
    std::vector<double> sixteenHarmonics;
    for (int k = 1; k <= 16; ++k) sixteenHarmonics.push_back(440.0 * k);
    const Case cases[] = {
        {"one oscillator sits half the spread below", 0, 1, 0.2f, 0, 45, 9, {hz(44.9)}},
        {"even spread is not centred", 0, 4, 1.0f, 0, 45, 9, {hz(44.5), hz(44.75), hz(45), hz(45.25)}},
        {"harmonic stack", 2, 3, 0.5f, 0, 45, 9, {440, 880, 1320}},
        {"offset transposes", 2, 2, 0, 12, 33, 9, {440, 880}},
        {"modulator transposes", 2, 1, 0, 0, 33, 1, {440}},
        {"stretched stack at pitch 0 is not stretched", 3, 3, 0, 0, 0, 9, {32.7032, 65.4064, 98.1096}},
        {"stretched stack rises with pitch",
         3,
         2,
         0,
         0,
         48,
         9,
         {hz(48) * (1 + 48 / 1270.0), 2 * hz(48) * (1 + 48 / 1270.0)}},
        {"more than 16 oscillators play as 16", 2, 40, 0, 0, 45, 9, sixteenHarmonics},
    };
    for (const Case& c : cases) {
        patch.unisonMode = c.mode;
        patch.unisonCount = c.count;
        patch.unisonSpread = c.spread;
        patch.pitchOffset = c.offset;
        patch.pitchMod = {PitchModMode(c.modMode), 12.0f, 1.0f, 0.0f};
        freshVoice();
        start(c.note);
        for (std::size_t k = 0; k < c.expected.size(); ++k)
            EXPECT_NEAR(voice.oscFreq[k], c.expected[k], c.expected[k] * 2e-6) << c.what << ", osc " << k;
    }
}

// Oscillator 0 takes the bare pitch; the others lie within +-spread of the transposed
// and modulated pitch, each at its own random draw.
TEST_F(VoiceTest, RandomSpreadLayout) {
    patch.unisonMode = 1;
    patch.unisonCount = 6;
    patch.unisonSpread = 0.5f;
    patch.pitchOffset = 12.0f;
    patch.pitchMod = {PitchModMode::Rise, 1.0f, 1.0f, 0.0f};  // +1 semitone from the first block
    freshVoice();
    start(45);
    EXPECT_NEAR(voice.oscFreq[0], 440.0, 1e-3);
    for (int i = 1; i < 6; ++i) {
        const double detune = (double(voice.detuneRandom[i]) - 0.5) * 1.0;
        EXPECT_NEAR(voice.oscFreq[i], hz(58 + detune), 2e-3) << i;
        EXPECT_GE(voice.oscFreq[i], hz(57.5) * 0.99999) << i;
        EXPECT_LT(voice.oscFreq[i], hz(58.5)) << i;
    }
}

// Draws at note start: one per oscillator for the detunes, then in mode 2 one per
// amplitude after the first; amplitudes by mode.
TEST_F(VoiceTest, NoteStartDrawsAndAmplitudes) {
    struct Case {
        int mode, count, draws;
    };
    const Case cases[] = {{0, 4, 4}, {1, 3, 3}, {2, 4, 7}, {3, 5, 5}, {9, 4, 4}, {2, 40, 31}, {3, 0, 0}};
    const double e = double(2.7182817f);
    for (const Case& c : cases) {
        patch.unisonMode = c.mode;
        patch.unisonCount = c.count;
        freshVoice();
        for (float& a : voice.unisonAmp) a = 0.5f;

        Random expected(77);
        std::vector<double> r;
        for (int i = 0; i < c.draws; ++i) r.push_back(expected.next());
        random = Random(77);
        start(45);
        EXPECT_EQ(random.seed(), expected.seed()) << "mode " << c.mode << " count " << c.count;

        const int n = std::min(c.count, 16);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(voice.detuneRandom[i], float(r[i])) << "mode " << c.mode << ", osc " << i;
            double expected = 1.0;
            if (c.mode == 2 && i > 0) expected = (std::pow(e, double(i) / n) - 1) / (e - 1) * r[n + i - 1];
            if (c.mode == 3 && i > 0) expected = 1.0 / (i * i);
            if (c.mode == 9) expected = 0.5;
            EXPECT_NEAR(voice.unisonAmp[i], expected, 1e-6) << "mode " << c.mode << ", osc " << i;
        }
    }
}

// A voice that is restarted keeps its oscillator amplitudes and its filter, so it fades
// from the old sound, but its phases, gate and modulator start over.
TEST_F(VoiceTest, NoteStartKeepsAmplitudeAndFilter) {
    patch.filterType = FilterType::Lowpass;
    patch.filterEnvAmount = 0.01f;
    patch.glide = false;  // a channel never restarts a held voice while glide is on
    start(45);
    for (int b = 0; b < 5; ++b) render();
    const float amp = voice.osc[0].amp;
    const Biquad filter = voice.filter;
    ASSERT_GT(amp, 0.9f);
    start(50);
    EXPECT_EQ(voice.osc[0].amp, amp);
    EXPECT_EQ(voice.osc[0].phase, 0.0f);
    EXPECT_EQ(voice.filter.y1, filter.y1);
    EXPECT_EQ(voice.filter.coef[0], filter.coef[0]);
    EXPECT_EQ(voice.gateIndex, 0);
    EXPECT_EQ(voice.pitch, 50.0f);
}

TEST_F(VoiceTest, Glide) {
    enum Before { Held, Released, NeverPlayed };
    struct Case {
        const char* what;
        bool glide;
        Before before;
        std::vector<double> pitches;
    };
    std::vector<double> gliding;
    for (int k = 0; k <= 12; ++k) gliding.push_back(60 + 1.2 * std::min(k, 10));
    const Case cases[] = {
        {"a held voice glides over glideTime blocks", true, Held, gliding},
        {"a released voice jumps", true, Released, std::vector<double>(13, 72)},
        {"a voice that never played jumps", true, NeverPlayed, std::vector<double>(13, 72)},
        {"without glide a held voice waits for its restart", false, Held, std::vector<double>(13, 60)},
    };
    for (const Case& c : cases) {
        patch.glide = c.glide;
        freshVoice();
        if (c.before != NeverPlayed) start(60);
        if (c.before == Released) voice.release();
        voice.setNote(72);
        EXPECT_EQ(voice.note, 72);
        EXPECT_EQ(voice.targetPitch, 72.0f);
        for (std::size_t k = 0; k < c.pitches.size(); ++k) {
            if (k > 0) voice.updatePitch();
            EXPECT_NEAR(voice.pitch, c.pitches[k], 1e-4) << c.what << ", block " << k;
        }
    }
}

TEST(PitchModulator, Steps) {
    const float quarterTurn = float(kPi / 80);  // 40 x rate = pi/2 per block
    struct Case {
        const char* what;
        std::int32_t mode;
        float depth, rate, acceleration;
        std::vector<double> results;
        double rateAfter;
    };
    const Case cases[] = {
        {"rise climbs to depth and stays", 1, 2, 0.25f, 0, {0.5, 1, 1.5, 2, 2}, 0.25},
        {"rise may overshoot 1", 1, 1, 0.3f, 0, {0.3, 0.6, 0.9, 1.2, 1.2}, 0.3},
        {"fall sinks to -depth", 2, 2, 0.25f, 0, {-0.5, -1, -1.5, -2, -2}, 0.25},
        {"acceleration goes on after the rise", 1, 1, 0.25f, 0.25f, {0.25, 0.75, 1.5, 1.5, 1.5}, 1.5},
        {"vibrato swings by depth / 100", 0, 32, quarterTurn, 0, {0.32, 0, -0.32, 0, 0.32}, quarterTurn},
        {"vibrato acceleration is scaled by 0.001", 0, 0, 0.1f, 1, {0, 0, 0, 0, 0}, 0.105},
        {"other modes do nothing", 3, 5, 0.25f, 0.25f, {0, 0, 0, 0, 0}, 0.25},
    };
    for (const Case& c : cases) {
        const PitchModSettings settings{PitchModMode(c.mode), c.depth, c.rate, c.acceleration};
        PitchMod mod;
        mod.rate = settings.rate;
        for (std::size_t k = 0; k < c.results.size(); ++k)
            EXPECT_NEAR(mod.step(settings), c.results[k], 1e-6) << c.what << ", step " << k;
        EXPECT_NEAR(mod.rate, c.rateAfter, 1e-6) << c.what;
    }
}

// The gate takes at most one step per block, one every stepSamples samples; with no tempo
// it steps every block, so the first block already plays step 1.
TEST_F(VoiceTest, GateSteps) {
    struct Case {
        float stepSamples;
        std::vector<int> indices;
    };
    std::vector<int> everyBlock;
    for (int b = 1; b <= 34; ++b) everyBlock.push_back(b % 32);
    const Case cases[] = {
        {0.0f, everyBlock},
        {128.0f, {0, 1, 1, 2, 2, 3}},
        {100.0f, {0, 1, 1, 2, 3, 3, 4}},
    };
    for (const Case& c : cases) {
        stepSamples = c.stepSamples;
        freshVoice();
        start(45);
        for (std::size_t b = 0; b < c.indices.size(); ++b) {
            render();
            EXPECT_EQ(voice.gateIndex, c.indices[b]) << "stepSamples " << c.stepSamples << ", block " << b;
        }
    }
}

TEST_F(VoiceTest, AlternatingGateChopsEveryBlock) {
    for (int k = 0; k < 32; ++k) patch.gateSteps[k] = k % 2 == 0 ? 1.0f : 0.0f;
    start(45);
    // Block 0 plays step 1 (off): the voice adds nothing to what the block holds.
    EXPECT_EQ(render(0.25f), std::vector<float>(kBlockSize, 0.25f));
    EXPECT_EQ(voice.osc[0].amp, 0.0f);
    for (int b = 1; b < 6; ++b) {
        const auto block = render();
        EXPECT_NEAR(voice.osc[0].amp, b % 2 == 1 ? 1.0 : 0.0, 1e-6) << b;
        EXPECT_GT(rms(block), 0.1) << b;  // ramping in, or ramping out
    }
}

// The filter envelope (held at 1) sweeps a low-pass up to 24000 Hz x amount, or a
// high-pass down from 24000 Hz; other filter types leave the filter alone.
TEST_F(VoiceTest, FilterSweep) {
    struct Case {
        std::int32_t type;
        float amount;
        bool audible;
    };
    const Case cases[] = {
        {0, 1.0f, true},   // low-pass wide open
        {0, 0.0f, false},  // low-pass at its lowest cutoff
        {1, 1.0f, true},   // high-pass swept all the way down
        {1, 0.0f, false},  // high-pass at the top
        {2, 0.0f, true},   // untouched: the open low-pass of a new voice
        {7, 0.0f, true},
    };
    for (const Case& c : cases) {
        patch.filterType = FilterType(c.type);
        patch.filterEnvAmount = c.amount;
        patch.unisonMode = 2;
        freshVoice();
        start(45);
        std::vector<float> tail;
        for (int b = 0; b < 40; ++b) {
            const auto block = render();
            if (b >= 20) tail.insert(tail.end(), block.begin(), block.end());
        }
        if (c.audible)
            EXPECT_GT(rms(tail), 0.5) << "type " << c.type << ", amount " << c.amount;
        else
            EXPECT_LT(rms(tail), 0.01) << "type " << c.type << ", amount " << c.amount;
    }
}

// The noise oscillator needs no table: it sounds on a bank that was never built.
TEST_F(VoiceTest, NoiseKindReadsNoBank) {
    bank = std::make_unique<WaveTableBank>();
    patch.waveformKind = WaveformKind::Noise;
    patch.unisonCount = 3;
    freshVoice();
    start(45);
    const std::uint32_t seed = random.seed();
    std::vector<float> all;
    for (int b = 0; b < 20; ++b) {
        const auto block = render();
        all.insert(all.end(), block.begin(), block.end());
    }
    EXPECT_NE(random.seed(), seed);
    EXPECT_GT(rms(all), 0.05);
}

// A unisonCount above 16 renders exactly what 16 renders.
TEST_F(VoiceTest, MoreThanSixteenOscillatorsRenderAsSixteen) {
    patch.unisonMode = 2;
    std::vector<std::vector<float>> renders;
    for (int count : {16, 255}) {
        patch.unisonCount = count;
        random = Random();
        freshVoice();
        start(40, 0.75f);
        std::vector<float> all;
        for (int b = 0; b < 8; ++b) {
            const auto block = render();
            all.insert(all.end(), block.begin(), block.end());
        }
        renders.push_back(all);
    }
    EXPECT_EQ(renders[0], renders[1]);
    EXPECT_GT(rms(renders[0]), 0.1);
}

}  // namespace
