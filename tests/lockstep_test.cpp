// The fast render paths against their plain scalar forms, bit for bit, over many randomised
// configurations: the lockstep unison oscillators against renderWavetable / renderNoise
// called one by one; Biquad::process and the lockstep filters against the plain filter; the
// channel render against its voice-by-voice reference. The lockstep paths run with every
// lane set the processor has (SSE2 always, AVX2 where present).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "common/denormal.h"
#include "common/random.h"
#include "dsp/biquad.h"
#include "dsp/biquad_lockstep.h"
#include "instrument/channel.h"
#include "instrument/oscillator.h"
#include "instrument/unison.h"
#include "support/fast_path.h"
#include "support/reference_render.h"
#include "wavetable/wave_table.h"

using namespace tessera;
using testing_support::bits;
using testing_support::laneSetName;
using testing_support::sameBits;

// Names the lane set in failure messages.
void PrintTo(LaneSet lanes, std::ostream* out) { *out << (lanes == LaneSet::Avx2 ? "AVX2" : "SSE2"); }

namespace {

class Lockstep : public testing_support::LaneSetTest {};

// ---------------------------------------------------------------------------------------
// Unison oscillators.

// Tables with the shapes that matter to the read loop: the usual single-cycle sizes, a
// 6-sample table (the top octave), odd and one-sample tables, a spectral-sized table, an
// unfilled table (base frequency 0) and one without samples.
struct TableSet {
    std::vector<std::unique_ptr<WaveTable>> tables;

    explicit TableSet(std::mt19937& rng) {
        const struct {
            int count;
            float base;
        } shapes[] = {
            {872, 55.0f}, {436, 110.0f}, {6, 7040.0f},
            {7, 1000.0f}, {1, 48000.0f}, {kTableCapacity, 0.36621094f},
            {872, 0.0f},  {0, 100.0f},
        };
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        for (const auto& shape : shapes) {
            auto table = std::make_unique<WaveTable>();
            table->sampleCount = shape.count;
            table->baseFrequency = shape.base;
            for (int j = 0; j < shape.count; ++j) {
                const int pick = int(rng() % 16);
                table->samples[j] = pick == 0 ? 0.0f : pick == 1 ? -0.0f : value(rng);
            }
            tables.push_back(std::move(table));
        }
    }
};

// One random oscillator state and its block parameters.
struct OscCase {
    UnisonOsc osc;
    float frequency;
    float gain;
};

float pickFloat(std::mt19937& rng, std::initializer_list<float> specials, float lo, float hi) {
    if (rng() % 4 == 0) return specials.begin()[rng() % specials.size()];
    return std::uniform_real_distribution<float>(lo, hi)(rng);
}

OscCase randomOscillator(std::mt19937& rng, const TableSet& set, float target) {
    OscCase c;
    const WaveTable& table = *set.tables[rng() % set.tables.size()];
    c.osc.table = &table;
    const float size = float(table.sampleCount);
    // Phases anywhere in the table, on its first sample, just below its end, or (a state the
    // engine never leaves) past it.
    switch (rng() % 6) {
    case 0: c.osc.phase = 0.0f; break;
    case 1: c.osc.phase = std::nextafter(size, 0.0f); break;
    case 2: c.osc.phase = size * 2.5f; break;
    default: c.osc.phase = std::uniform_real_distribution<float>(0.0f, std::max(size, 1.0f))(rng); break;
    }
    if (!(c.osc.phase >= 0.0f)) c.osc.phase = 0.0f;
    // Amplitudes equal to the target (no ramp), tiny (denormal floats) or anywhere.
    c.osc.amp = rng() % 4 == 0 ? target : pickFloat(rng, {0.0f, 1e-40f, -2e-39f, 1.0f}, -1.5f, 2.0f);
    c.osc.noisePos = std::uniform_real_distribution<float>(0.0f, 0.999f)(rng);
    c.osc.noiseStart = pickFloat(rng, {0.0f}, -1.0f, 2.0f);
    c.osc.noiseSlope = pickFloat(rng, {0.0f}, -1.5f, 1.5f);
    // Frequencies from 0 through steps of half the table, a table and many tables, to noise
    // rates of one segment per sample and beyond; log-uniform in between.
    const float steps[] = {0.0f,        1e-40f,      0.5f * size,    0.75f * size,
                           1.5f * size, 3.0f * size, 1000.5f * size, 8388605.0f};
    if (rng() % 5 == 0)
        c.frequency = steps[rng() % 8] * (table.baseFrequency > 0.0f ? table.baseFrequency : 1.0f);
    else if (rng() % 8 == 0)
        c.frequency = pickFloat(rng, {24000.0f, 48000.0f, 96000.0f}, 40000.0f, 60000.0f);
    else
        c.frequency =
            float(std::exp(std::uniform_real_distribution<double>(std::log(1e-3), std::log(30000.0))(rng)));
    c.gain = pickFloat(rng, {0.0f, 1.0f, 1e-30f}, 0.0f, 3.0f);
    return c;
}

void expectSameOscillator(const UnisonOsc& expected, const UnisonOsc& actual, int k) {
    EXPECT_EQ(bits(expected.phase), bits(actual.phase)) << "oscillator " << k << " phase";
    EXPECT_EQ(bits(expected.amp), bits(actual.amp)) << "oscillator " << k << " amp";
    EXPECT_EQ(bits(expected.noisePos), bits(actual.noisePos)) << "oscillator " << k << " noisePos";
    EXPECT_EQ(bits(expected.noiseStart), bits(actual.noiseStart)) << "oscillator " << k << " noiseStart";
    EXPECT_EQ(bits(expected.noiseSlope), bits(actual.noiseSlope)) << "oscillator " << k << " noiseSlope";
}

// Random unison sets of 0..16 oscillators, wavetable and noise, over three blocks each (the
// states carry on, and the frequencies, gains and targets change between blocks): the block,
// every oscillator state and the random seed after each block must equal those of the plain
// calls, oscillator after oscillator.
TEST_P(Lockstep, UnisonMatchesTheOscillatorsRenderedOneByOne) {
    std::mt19937 rng(20240613);
    const TableSet set(rng);
    for (int trial = 0; trial < 3000; ++trial) {
        const int count = int(rng() % (kUnison + 1));
        const bool noise = rng() % 5 == 0;
        float target = pickFloat(rng, {0.0f, 1.0f}, 0.0f, 1.5f);
        UnisonOsc reference[kUnison], lockstep[kUnison];
        float frequency[kUnison], gain[kUnison];
        // In a voice every oscillator has the same amplitude (the lockstep loop then steps
        // it once for all); other sets (a unison count raised during a note) mix them.
        const bool sameAmp = rng() % 2 == 0;
        for (int k = 0; k < count; ++k) {
            OscCase c = randomOscillator(rng, set, target);
            if (sameAmp && k > 0) c.osc.amp = reference[0].amp;
            reference[k] = lockstep[k] = c.osc;
            frequency[k] = c.frequency;
            gain[k] = c.gain;
        }
        float referenceBlock[kBlockSize], lockstepBlock[kBlockSize];
        for (int i = 0; i < kBlockSize; ++i)
            referenceBlock[i] = lockstepBlock[i] = pickFloat(rng, {0.0f, -0.0f}, -2.0f, 2.0f);

        for (int block = 0; block < 3; ++block) {
            SCOPED_TRACE("trial " + std::to_string(trial) + ", block " + std::to_string(block) + ", " +
                         std::to_string(count) + (noise ? " noise" : " wavetable") + " oscillators");
            const std::uint32_t seed = 1 + std::uint32_t(rng() % 1000000);
            Random referenceRandom(seed);
            for (int k = 0; k < count; ++k) {
                if (noise)
                    renderNoise(reference[k], referenceBlock, target, frequency[k], gain[k], referenceRandom);
                else
                    renderWavetable(reference[k], referenceBlock, target, frequency[k], gain[k]);
            }
            Random lockstepRandom(seed);
            renderUnison(lockstep, count, lockstepBlock, target, frequency, gain, noise, lockstepRandom,
                         GetParam());

            ASSERT_TRUE(sameBits(referenceBlock, lockstepBlock, kBlockSize));
            ASSERT_EQ(lockstepRandom.seed(), referenceRandom.seed());
            for (int k = 0; k < count; ++k) expectSameOscillator(reference[k], lockstep[k], k);
            if (HasFailure()) return;

            target = pickFloat(rng, {0.0f, target}, 0.0f, 1.5f);
            for (int k = 0; k < count; ++k) {
                if (rng() % 2) frequency[k] *= std::uniform_real_distribution<float>(0.98f, 1.02f)(rng);
                if (rng() % 8 == 0) gain[k] = pickFloat(rng, {0.0f}, 0.0f, 3.0f);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Voice filters.

// Biquad::process as first written, with the flush of small values in its three plain steps
// on every output: the reference for the filters' shortcuts.
void plainProcess(Biquad& f, float* block) {
    const double b0 = f.coef[0], b1 = f.coef[1], b2 = f.coef[2], a1 = f.coef[3], a2 = f.coef[4];
    const double p0 = f.prevCoef[0], p1 = f.prevCoef[1], p2 = f.prevCoef[2], q1 = f.prevCoef[3],
                 q2 = f.prevCoef[4];
    for (int n = 0; n < kBlockSize; ++n) {
        const float x = block[n];
        const double s = (b0 * x + b1 * f.x1 + b2 * f.x2) - (a2 * f.y2 + a1 * f.y1);
        const float lifted = float(double(float(s)) + double(kDenormalOffset));
        double y = double(lifted) - double(kDenormalOffset);
        if (f.fadePending) {
            const double o = (p0 * x + p1 * f.x1 + p2 * f.x2) - (q2 * f.y2 + q1 * f.y1);
            y = y + (o - y) * double(kBlockSize - n) * 0.015625;
        }
        block[n] = float(y);
        f.y2 = f.y1;
        f.y1 = float(y);
        f.x2 = f.x1;
        f.x1 = x;
    }
    f.fadePending = 0;
}

// A filter in a random state: a mode and damping, a history from a random block, and zero,
// one or two cutoff changes since, so that some filters fade and others do not.
void randomFilter(std::mt19937& rng, Biquad& filter, std::vector<float>& scratch) {
    filter.setMode(int(rng() % 2));
    filter.damping = pickFloat(rng, {1.4132135f, 1.4142135f}, 0.05f, 1.5f);
    filter.setCutoff(pickFloat(rng, {0.0f, 24000.0f}, 10.0f, 23900.0f));
    std::normal_distribution<float> signal(0.0f, 0.5f);
    for (float& x : scratch) x = signal(rng);
    filter.process(scratch.data());
    const int changes = int(rng() % 3);
    for (int c = 0; c < changes; ++c) filter.setCutoff(pickFloat(rng, {5.0f, 30000.0f}, 10.0f, 23900.0f));
}

// Blocks of loud, quiet and near-zero signals (values that the flush of small values turns
// to zero or to its grid, and values around the magnitude below which it acts) through
// 0..20 filters, more than one lockstep call's worth: Biquad::process and the lockstep
// filters must both give the plain filter's outputs and states.
TEST_P(Lockstep, FiltersMatchThePlainFilterRunOneByOne) {
    std::mt19937 rng(777);
    std::vector<float> scratch(kBlockSize);
    for (int trial = 0; trial < 400; ++trial) {
        const int count = int(rng() % 21);
        std::vector<Biquad> plain(count);
        std::vector<std::vector<float>> plainBlocks(count);
        for (int j = 0; j < count; ++j) {
            randomFilter(rng, plain[j], scratch);
            const float scale = pickFloat(rng, {1e-38f, 1e-30f, 4e-15f, 1e-14f, 0.0f}, 0.0f, 4.0f);
            std::normal_distribution<float> signal(0.0f, 1.0f);
            plainBlocks[j].resize(kBlockSize);
            for (float& x : plainBlocks[j]) x = signal(rng) * scale;
        }
        std::vector<Biquad> scalar = plain, lockstep = plain;
        std::vector<std::vector<float>> scalarBlocks = plainBlocks, lockstepBlocks = plainBlocks;

        for (int block = 0; block < 2; ++block) {
            SCOPED_TRACE("trial " + std::to_string(trial) + ", block " + std::to_string(block) + ", " +
                         std::to_string(count) + " filters");
            std::vector<Biquad*> filters(count);
            std::vector<float*> rows(count);
            for (int j = 0; j < count; ++j) {
                plainProcess(plain[j], plainBlocks[j].data());
                scalar[j].process(scalarBlocks[j].data());
                filters[j] = &lockstep[j];
                rows[j] = lockstepBlocks[j].data();
            }
            processLockstep(filters.data(), rows.data(), count, GetParam());
            for (int j = 0; j < count; ++j) {
                const float expectedState[] = {plain[j].x1, plain[j].x2, plain[j].y1, plain[j].y2};
                for (const Biquad* f : {&scalar[j], &lockstep[j]}) {
                    const bool isScalar = f == &scalar[j];
                    const std::vector<float>& out = isScalar ? scalarBlocks[j] : lockstepBlocks[j];
                    ASSERT_TRUE(sameBits(plainBlocks[j].data(), out.data(), kBlockSize))
                        << (isScalar ? "process" : "lockstep") << ", filter " << j;
                    const float actualState[] = {f->x1, f->x2, f->y1, f->y2};
                    ASSERT_TRUE(sameBits(expectedState, actualState, 4))
                        << (isScalar ? "process" : "lockstep") << ", filter " << j << " history";
                    ASSERT_EQ(f->fadePending, 0);
                }
            }
            // The next block runs on without a cutoff change for some, with one for others.
            for (int j = 0; j < count; ++j) {
                if (rng() % 2 == 0) continue;
                const float cutoff = pickFloat(rng, {0.0f}, 10.0f, 23900.0f);
                plain[j].setCutoff(cutoff);
                scalar[j].setCutoff(cutoff);
                lockstep[j].setCutoff(cutoff);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(LaneSets, Lockstep, ::testing::Values(LaneSet::Sse2, LaneSet::Avx2), laneSetName);

// ---------------------------------------------------------------------------------------
// Channels.

// A channel's patch with random settings over the ranges that change how voices render:
// unison counts 0..16 (and one above), the four layouts and an unknown one, sine, random-
// table and noise oscillators, both filter types and the frozen one, glide, gates and
// envelopes short enough that voices fall idle while others still sound.
void randomPatch(std::mt19937& rng, Patch& p) {
    auto time = [&rng] { return float(std::pow(1.07, double(rng() % 40 + 1))); };
    for (EnvelopeSettings* env : {&p.ampEnv, &p.filterEnv}) {
        env->delayTime = rng() % 3 == 0 ? 0.0f : time();
        env->attackTime = time();
        env->decayTime = time();
        env->sustainTime = time();
        env->sustainLevel = float(rng() % 140) * 0.0078125f;
        env->releaseTime = time();
        env->sustainHold = rng() % 3 != 0;
    }
    const int counts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 16, 16, 20};
    p.unisonCount = counts[rng() % std::size(counts)];
    p.unisonMode = int(rng() % 5);
    p.unisonSpread = float(rng() % 128) * 0.015625f;
    const WaveformKind kinds[] = {WaveformKind::Sine, WaveformKind::Sine, WaveformKind::NoiseTable,
                                  WaveformKind::Noise};
    p.waveformKind = kinds[rng() % 4];
    p.filterType = FilterType(rng() % 3);
    p.filterEnvAmount = float(rng() % 128) * 0.0078125f;
    p.pitchOffset = float(int(rng() % 49) - 24);
    p.pitchMod.mode = PitchModMode(rng() % 4);
    p.pitchMod.depth = float(rng() % 128) * 0.25f;
    p.pitchMod.rate = float(rng() % 128) * 0.0078125f * 0.0013333333f;
    p.pitchMod.acceleration = float(rng() % 8) * 0.0078125f * 0.0013333333f;
    p.glide = rng() % 4 == 0;
    p.glideTime = float((rng() % 20 + 1) * 5);
    p.gain = float(std::pow(1.01, double(rng() % 128 + 1)) - 1.0);
    p.fx.drive = rng() % 2 ? 1.0f : float(rng() % 128) * 0.078125f + 1.0f;
    p.fx.phaserRate = float(rng() % 128) * 0.0078125f * 1.2271846f;
    p.fx.phaserMix = float(rng() % 128) * 0.015625f;
    p.fx.lowpassCutoff = float((std::pow(2.0, (rng() % 128) / 128.0) - 1.0) * 24000.0);
    p.fx.lowpassDamping = float(1.0 - (rng() % 128) / 128.0) * 1.4132135f;
    p.fx.highpassCutoff = float((std::pow(2.0, (rng() % 64) / 128.0) - 1.0) * 24000.0 + 1.0);
    p.fx.highpassDamping = float(1.0 - (rng() % 128) / 128.0) * 1.4132135f;
    const std::uint32_t gate = rng() % 3 == 0 ? 0xFFFFFFFFu : std::uint32_t(rng());
    for (int k = 0; k < 32; ++k) p.gateSteps[k] = (gate >> (31 - k)) & 1 ? 1.0f : 0.0f;
}

// One scene: a channel with a random patch plays random notes for 120 blocks, the notes
// starting and ending at random blocks (so that voices are stolen, released and fall idle,
// and blocks render with any subset of the 16 voices sounding).
struct Scene {
    struct Note {
        int block, note;
        bool on;
        float velocity;
    };
    Patch patch;
    float stepLength = 0.0f;
    std::vector<Note> notes;

    explicit Scene(std::mt19937& rng) {
        randomPatch(rng, patch);
        stepLength = rng() % 3 == 0 ? float(rng() % 4000) : 0.0f;
        const int starts = int(rng() % 30) + 1;
        for (int n = 0; n < starts; ++n) {
            const int block = int(rng() % 100);
            const int note = int(rng() % 96);
            notes.push_back({block, note, true, float(rng() % 128) * 0.0078125f});
            if (rng() % 3) notes.push_back({block + 1 + int(rng() % 40), note, false, 0.0f});
        }
    }
};

struct Played {
    std::vector<float> blocks;  // every rendered block, each followed by its active flag
    std::uint32_t seed;         // the random seed at the end
};

// Plays the scene on a fresh channel from the given seed, rendering with the lockstep path
// or the reference.
Played play(const Scene& scene, bool reference, std::uint32_t seed) {
    auto channel = std::make_unique<Channel>();
    Random random(seed);
    if (scene.patch.waveformKind == WaveformKind::NoiseTable)
        buildNoiseTables(channel->bank, random);
    else
        buildSineTables(channel->bank);
    channel->patch = scene.patch;
    const BlockContext context{random, scene.stepLength};
    std::vector<float> out;
    float block[kBlockSize];
    for (int b = 0; b < 120; ++b) {
        for (const Scene::Note& n : scene.notes) {
            if (n.block != b) continue;
            if (n.on)
                channel->noteOn(n.note, n.velocity, random);
            else
                channel->noteOff(n.note);
        }
        if (!channel->active) continue;
        const bool active = reference ? testing_support::renderChannelReference(*channel, block, context)
                                      : channel->renderChannel(block, context);
        out.insert(out.end(), block, block + kBlockSize);
        out.push_back(active ? 1.0f : 0.0f);
    }
    return {out, random.seed()};
}

TEST(ChannelLockstep, RenderMatchesTheVoiceByVoiceReference) {
    std::mt19937 rng(4242);
    for (int trial = 0; trial < 60; ++trial) {
        const Scene scene(rng);
        const std::uint32_t seed = 1 + std::uint32_t(rng() % 100000);
        const Played expected = play(scene, true, seed);
        const Played actual = play(scene, false, seed);
        ASSERT_EQ(expected.blocks.size(), actual.blocks.size()) << "trial " << trial;
        ASSERT_TRUE(sameBits(expected.blocks.data(), actual.blocks.data(), int(expected.blocks.size())))
            << "trial " << trial << ": " << activeUnison(scene.patch) << " oscillators, mode "
            << scene.patch.unisonMode << ", kind " << int(scene.patch.waveformKind) << ", filter type "
            << int(scene.patch.filterType);
        ASSERT_EQ(expected.seed, actual.seed) << "trial " << trial;
    }
}

}  // namespace
