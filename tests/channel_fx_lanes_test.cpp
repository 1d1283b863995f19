// The channel chains in lockstep against the plain chain, bit for bit, with every lane set
// the processor has: lanes whose chains differ (waveshaper on and bypassed, filters fading
// and settled, settings changing at different blocks), whose inputs differ (sound, silence,
// values near the flush of tiny values, huge and non-finite values side by side), partly
// filled groups and more chains than one kernel call takes.
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "dsp/channel_fx.h"
#include "dsp/channel_fx_lockstep.h"
#include "support/fast_path.h"
#include "support/reference_fx.h"

using namespace tessera;
using testing_support::expectSameChain;
using testing_support::laneSetName;
using testing_support::sameBits;

namespace {

enum class Input { Sound, Silence, Tiny, Huge, NotFinite };

// A block of the given kind: Sound at a level between 2^-20 and 2^20; Tiny around the flush
// limits; NotFinite puts an infinity or a NaN into ordinary sound.
void fillBlock(float* block, Input kind, std::mt19937& rng) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const float level = std::ldexp(1.0f, int(rng() % 41) - 20);
    for (int i = 0; i < kBlockSize; ++i) {
        switch (kind) {
        case Input::Sound: block[i] = unit(rng) * level; break;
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

// Mostly sound; now and then one lane gets another kind, so that a lane's tiny, huge or
// non-finite values meet ordinary ones in the same group.
Input inputOf(int block, int chain, std::mt19937& rng) {
    constexpr Input kOthers[] = {Input::Silence, Input::Tiny, Input::Huge, Input::NotFinite};
    if ((block + chain) % 4 != 3) return Input::Sound;
    return kOthers[rng() % std::size(kOthers)];
}

// Bypassed and driven waveshaper, still and fast sweep, no and full mix, open, resonant and
// extreme filters.
const ChannelFxSettings kSettings[] = {
    {1.0f, 0.0f, 0.0f, 24000.0f, 1.4142135f, 10.0f, 1.4142135f},
    {1.0f, 0.6f, 1.0f, 3000.0f, 0.3f, 200.0f, 1.0f},
    {2.5f, 1.2271846f, 2.0f, 800.0f, 0.05f, 40.0f, 0.2f},
    {11.0f, 0.1f, 0.5f, 23900.0f, 2.0f, 9000.0f, 0.1f},
    {1.0001f, 1.0f, 1.7f, 10.0f, 1.4132135f, 23900.0f, 1.9f},
};

class ChainLanesTest : public testing_support::LaneSetTest {};

TEST_P(ChainLanesTest, MatchesThePlainChain) {
    struct Case {
        const char* name;
        int chains;
        bool sameSettings;  // every chain on one row of settings, changing at the same block
    };
    const Case cases[] = {
        {"one chain in a padded group", 1, false},    {"three chains", 3, false}, {"a full call", 8, false},
        {"two calls, the second partial", 11, false}, {"five alike", 5, true},
    };
    std::mt19937 rng(26);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ChannelFx>> plain, fast;
        std::vector<ChannelFxSettings> settings(std::size_t(c.chains));
        for (int j = 0; j < c.chains; ++j) {
            plain.push_back(std::make_unique<ChannelFx>());
            fast.push_back(std::make_unique<ChannelFx>());
        }
        std::vector<float> expected(std::size_t(c.chains) * kBlockSize), actual(expected.size());
        std::vector<ChannelFx*> chains;
        std::vector<float*> blocks;
        std::vector<const ChannelFxSettings*> rows;
        for (int j = 0; j < c.chains; ++j) {
            chains.push_back(fast[std::size_t(j)].get());
            blocks.push_back(actual.data() + std::size_t(j) * kBlockSize);
            rows.push_back(&settings[std::size_t(j)]);
        }
        for (int b = 0; b < 30; ++b) {
            for (int j = 0; j < c.chains; ++j) {
                // Each chain changes its settings at blocks of its own (a fade in some lanes
                // and not in others).
                const int shift = c.sameSettings ? 0 : j;
                const std::size_t row = std::size_t((b + shift) / 7 + shift) % std::size(kSettings);
                settings[std::size_t(j)] = kSettings[row];
                float* block = expected.data() + std::size_t(j) * kBlockSize;
                fillBlock(block, inputOf(b, c.sameSettings ? 0 : j, rng), rng);
            }
            actual = expected;
            for (int j = 0; j < c.chains; ++j) {
                testing_support::processChannelFxReference(*plain[std::size_t(j)],
                                                           expected.data() + std::size_t(j) * kBlockSize,
                                                           settings[std::size_t(j)]);
            }
            processChannelFxLockstep(chains.data(), blocks.data(), rows.data(), c.chains, GetParam());
            for (int j = 0; j < c.chains; ++j) {
                SCOPED_TRACE(::testing::Message() << "block " << b << ", chain " << j);
                ASSERT_TRUE(sameBits(expected.data() + std::size_t(j) * kBlockSize,
                                     actual.data() + std::size_t(j) * kBlockSize, kBlockSize));
                expectSameChain(*plain[std::size_t(j)], *fast[std::size_t(j)]);
                if (b == 20 && j % 2 == 0) {  // a fault clears some chains' histories mid-run
                    plain[std::size_t(j)]->clearHistory();
                    fast[std::size_t(j)]->clearHistory();
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(LaneSets, ChainLanesTest, ::testing::Values(LaneSet::Sse2, LaneSet::Avx2),
                         laneSetName);

}  // namespace
