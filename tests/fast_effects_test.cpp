// The effects' fast forms against their plain forms, bit for bit: the channel chain's fused
// pass against its three plain passes, the delay line's and the reverb's block forms against
// their steps one at a time (the reverb's combs with every lane set the processor has). Inputs cover ordinary
// sound, silence, values near the flush of tiny values, huge values and non-finite ones; settings change
// between blocks.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "dsp/channel_fx.h"
#include "dsp/delay_line.h"
#include "dsp/lane_set.h"
#include "dsp/reverb.h"
#include "support/fast_path.h"
#include "support/reference_fx.h"

using namespace tessera;
using testing_support::bits;
using testing_support::expectSameChain;
using testing_support::laneSetName;
using testing_support::sameBits;

namespace {

enum class Input { Sound, Wild, Silence, Tiny, Huge, NotFinite };
constexpr Input kInputs[] = {Input::Sound, Input::Wild, Input::Silence,
                             Input::Tiny,  Input::Huge, Input::NotFinite};

// A block of the given kind; Sound comes at a level between 2^-20 and 2^20, so that sums of
// earlier and later sound round (and their order shows); Tiny mixes values around the flush
// limits; Wild gives every sample a level of its own, 2^-40 to 2^40; NotFinite puts an infinity or a NaN into
// otherwise ordinary sound.
void fillBlock(float* block, Input kind, std::mt19937& rng) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const float level = std::ldexp(1.0f, int(rng() % 41) - 20);
    for (int i = 0; i < kBlockSize; ++i) {
        switch (kind) {
        case Input::Sound: block[i] = unit(rng) * level; break;
        case Input::Wild: block[i] = unit(rng) * std::ldexp(1.0f, int(rng() % 81) - 40); break;
        case Input::Silence: block[i] = 0.0f; break;
        case Input::Tiny: block[i] = unit(rng) * std::ldexp(1.0f, -100 - int(rng() % 40)); break;
        case Input::Huge: block[i] = unit(rng) * 3e37f; break;
        case Input::NotFinite: block[i] = unit(rng); break;
        }
    }
    if (kind == Input::NotFinite) {
        block[rng() % kBlockSize] =
            rng() % 2 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    }
}

// Inputs for a run of blocks: mostly sound, with every other kind in between, so that states
// carry tiny, huge and non-finite values into the following blocks.
Input inputOfBlock(int block, std::mt19937& rng) {
    if (block % 3 == 0) return Input::Sound;
    if (block % 3 == 1) return Input::Wild;
    return kInputs[rng() % std::size(kInputs)];
}

// ---------------------------------------------------------------------------------------
// The channel chain.

TEST(FastEffects, ChannelChainMatchesItsPlainPasses) {
    // Settings the chain meets: bypassed and driven shaper, still and fast sweep, no and full
    // mix, open, resonant and extreme filters. Each run switches between two of them.
    const ChannelFxSettings table[] = {
        {1.0f, 0.0f, 0.0f, 24000.0f, 1.4142135f, 10.0f, 1.4142135f},
        {1.0f, 0.6f, 1.0f, 3000.0f, 0.3f, 200.0f, 1.0f},
        {2.5f, 1.2271846f, 2.0f, 800.0f, 0.05f, 40.0f, 0.2f},
        {11.0f, 0.1f, 0.5f, 23900.0f, 2.0f, 9000.0f, 0.1f},
        {1.0001f, 1.0f, 1.7f, 10.0f, 1.4132135f, 23900.0f, 1.9f},
    };
    std::mt19937 rng(12);
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE(::testing::Message() << "run " << run);
        ChannelFxSettings settings = table[run % std::size(table)];
        const ChannelFxSettings other = table[(run / std::size(table) + run + 1) % std::size(table)];
        auto fast = std::make_unique<ChannelFx>();
        auto plain = std::make_unique<ChannelFx>();
        for (int b = 0; b < 24; ++b) {
            if (b == 8 || b == 16) settings = b == 8 ? other : table[run % std::size(table)];
            float expected[kBlockSize], actual[kBlockSize];
            fillBlock(expected, inputOfBlock(b, rng), rng);
            std::memcpy(actual, expected, sizeof actual);
            testing_support::processChannelFxReference(*plain, expected, settings);
            fast->process(actual, settings);
            ASSERT_TRUE(sameBits(expected, actual, kBlockSize)) << "block " << b;
            expectSameChain(*plain, *fast);
            if (b == 20) {  // a fault clears the history mid-run
                plain->clearHistory();
                fast->clearHistory();
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// The delay line.

void expectSameLine(const DelayLine& expected, const DelayLine& actual) {
    EXPECT_EQ(expected.pos, actual.pos);
    EXPECT_EQ(expected.silenceCountdown, actual.silenceCountdown);
    EXPECT_EQ(bits(expected.filterState), bits(actual.filterState));
    EXPECT_EQ(std::memcmp(expected.line, actual.line, sizeof expected.line), 0) << "stored samples";
}

TEST(FastEffects, DelayLineBlockMatchesItsSteps) {
    struct Case {
        std::int32_t length;
        float feedback;
        std::int32_t startPos;  // beyond the length: the line was just shortened
        std::int32_t countdown;
    };
    const Case cases[] = {
        {0, 0.0f, 0, 0},
        {0, 0.0f, 5, 0},
        {0, 0.5f, 0, 10},
        {1, 0.0f, 0, 0},
        {1, 1.0f, 0, 0},
        {2, 0.0f, 0, 0},
        {63, 0.75f, 10, 100},
        {64, 0.5f, 0, 0},
        {64, 0.5f, 63, 0},
        {65, 1.5f, 64, 0},
        {1000, 0.0f, 990, 0},
        {1000, 0.9f, 1500, 5},
        {24000, 0.359375f, 0, 0},
        {kDelayCapacity, 1.0f, kDelayCapacity - 3, 0},
        {500, 0.5f, 0, std::numeric_limits<std::int32_t>::min() + 20},
    };
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "length " << c.length << ", feedback " << c.feedback << ", pos " << c.startPos);
        auto fast = std::make_unique<DelayLine>();
        auto plain = std::make_unique<DelayLine>();
        for (DelayLine* line : {fast.get(), plain.get()}) {
            line->length = c.length;
            line->feedback = c.feedback;
            line->pos = c.startPos;
            line->silenceCountdown = c.countdown;
        }
        for (int b = 0; b < 40; ++b) {
            float in[kBlockSize], expected[kBlockSize], actual[kBlockSize];
            fillBlock(in, inputOfBlock(b, rng), rng);
            for (int i = 0; i < kBlockSize; ++i) expected[i] = plain->process(in[i]);
            fast->processBlock(in, actual);
            ASSERT_TRUE(sameBits(expected, actual, kBlockSize)) << "block " << b;
            expectSameLine(*plain, *fast);
            if (b == 30) {  // silence after a fault: the stored sample is 0 again
                plain->clear();
                fast->clear();
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// The reverb.

class FastReverb : public testing_support::LaneSetTest {};

TEST_P(FastReverb, BlockMatchesItsSteps) {
    struct Case {
        const char* name;
        bool shortLines;  // some lines shorter than a block's steps: the step-by-step path
        bool scatterPositions;
    };
    const Case cases[] = {{"as built", false, false}, {"mid-line", false, true}, {"short lines", true, true}};
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fast = std::make_unique<Reverb>();
        auto plain = std::make_unique<Reverb>();
        for (int k = 0; k < 12; ++k) {
            DelayLine& f = k < 8 ? fast->combs[k] : fast->allpasses[k - 8];
            DelayLine& p = k < 8 ? plain->combs[k] : plain->allpasses[k - 8];
            if (c.shortLines && k % 5 == 0) f.length = p.length = 100 + k;
            if (c.scatterPositions) f.pos = p.pos = std::int32_t(rng() % std::uint32_t(f.length + 3));
        }
        for (int b = 0; b < 60; ++b) {
            float left[kBlockSize], right[kBlockSize];
            fillBlock(left, inputOfBlock(b, rng), rng);
            fillBlock(right, inputOfBlock(b + 1, rng), rng);
            if (b > 40) {  // the tail on its own, down to the flush of tiny values
                std::memset(left, 0, sizeof left);
                std::memset(right, 0, sizeof right);
            }
            float expected[2][kBlockSize], actual[2][kBlockSize];
            for (int i = 0; i < kBlockSize; ++i) {
                expected[0][i] = plain->process(left[i]);
                expected[1][i] = plain->process(right[i]);
            }
            fast->processBlock(left, right, actual[0], actual[1], GetParam());
            ASSERT_TRUE(sameBits(expected[0], actual[0], kBlockSize)) << "left, block " << b;
            ASSERT_TRUE(sameBits(expected[1], actual[1], kBlockSize)) << "right, block " << b;
            for (int k = 0; k < 12; ++k) {
                SCOPED_TRACE(::testing::Message() << "line " << k);
                expectSameLine(k < 8 ? plain->combs[k] : plain->allpasses[k - 8],
                               k < 8 ? fast->combs[k] : fast->allpasses[k - 8]);
            }
            if (b == 25) {  // a non-finite mix empties the reverb
                plain->clear();
                fast->clear();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(LaneSets, FastReverb, ::testing::Values(LaneSet::Sse2, LaneSet::Avx2), laneSetName);

}  // namespace
