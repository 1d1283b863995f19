// The automatic choice of threads: the pool is taken while it is measured the cheaper by a
// margin and left when it stops paying, at a bounded cost of looking; and an engine that
// chooses so sounds exactly as one thread.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/worker_pool.h"
#include "engine/synth.h"
#include "engine/thread_choice.h"
#include "support/test_support.h"

using namespace tessera;
using testing_support::compiledSong;
using testing_support::loadedEngine;
using testing_support::renderFrames;

namespace {

// A stretch of blocks at fixed costs per unit of work for each way.
struct Stretch {
    double poolCost, aloneCost;
    int epochs;
    bool poolAfter;  // the way preferred at its end
};

struct Case {
    const char* name;
    std::vector<Stretch> stretches;
    // The most the run may cost over the cheaper way throughout (0: not checked): the looks
    // at the other way, and the margin by which the pool must win.
    double maxLoss;
};

TEST(ThreadChoice, FollowsTheCheaperWay) {
    constexpr int kLong = ThreadChoice::kProbeEvery + 2;  // a stretch that holds a look at the other way
    const Case cases[] = {
        {"the pool twice as fast", {{0.5, 1.0, 4 * kLong, true}}, 1.05},
        {"the pool slower (its cores busy)", {{1.5, 1.0, 4 * kLong, false}}, 1.03},
        {"the pool faster by less than the margin", {{0.95, 1.0, 4 * kLong, false}}, 1.06},
        {"the cores get busy, then free again",
         {{0.5, 1.0, kLong, true}, {1.6, 1.0, kLong, false}, {0.6, 1.0, kLong, true}},
         0.0},
    };
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadChoice choice{};
        double spent = 0.0, cheapest = 0.0;
        for (const Stretch& s : c.stretches) {
            for (int b = 0; b < s.epochs * ThreadChoice::kEpochBlocks; ++b) {
                // Blocks of very different weights: the costs compare per unit of work.
                const double work = ThreadChoice::workOf(int(rng() % 256), int(rng() % 24));
                const bool pool = choice.usePool();
                const double seconds = (pool ? s.poolCost : s.aloneCost) * work;
                choice.record(pool, seconds, work);
                spent += seconds;
                cheapest += std::min(s.poolCost, s.aloneCost) * work;
            }
            EXPECT_EQ(choice.poolPreferred(), s.poolAfter);
        }
        if (c.maxLoss > 0.0) {
            EXPECT_LE(spent / cheapest, c.maxLoss);
        }
    }
}

// Blocks the caller renders alone although the pool's turn has come (too light for it) are
// not counted for the pool: here they are cheap, and the pool's own blocks dear.
TEST(ThreadChoice, BlocksRenderedTheOtherWayAreNotCounted) {
    ThreadChoice choice{};
    for (int b = 0; b < 4 * ThreadChoice::kProbeEvery * ThreadChoice::kEpochBlocks; ++b) {
        if (!choice.usePool())
            choice.record(false, 1.0, 1.0);
        else if (b % 2 == 0)
            choice.record(false, 0.01, 1.0);  // a light block, rendered alone
        else
            choice.record(true, 1.2, 1.0);
    }
    EXPECT_FALSE(choice.poolPreferred());
}

// An engine left to choose takes the pool and leaves it as it measures, and every block
// sounds as on one thread.
TEST(ThreadChoice, AnEngineThatChoosesSoundsAsOneThread) {
    for (const char* file : {"tessera.song", "noise-drums.song"}) {
        SCOPED_TRACE(file);
        const auto image = compiledSong(file);
        auto single = loadedEngine(image);
        auto choosing = loadedEngine(image);
        choosing->setThreads(0);
        EXPECT_EQ(choosing->threads(), std::min(coreCount(), kMaxRenderThreads));
        const int frames = 3 * kSampleRate;  // past several looks at the other way
        const auto expected = renderFrames(*single, frames);
        const auto got = renderFrames(*choosing, frames, 333);
        ASSERT_EQ(got.size(), expected.size());
        std::size_t first = 0;
        while (first < got.size() && got[first] == expected[first]) ++first;
        EXPECT_EQ(first, got.size()) << "first difference at frame " << first / 2;
        EXPECT_EQ(choosing->random.seed(), single->random.seed());
    }
}

}  // namespace
