// Engines share nothing: two in one process, rendered by turns or at the same time in two
// threads, each hand out exactly the frames that one engine alone hands out.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pcm_frames.h"
#include "engine/synth.h"
#include "support/test_support.h"

using namespace tessera;
using testing_support::loadedEngine;
using testing_support::readFile;
using testing_support::renderFrames;

namespace {

// The first 4 s of each song (after their tables are built): note starts on many channels.
constexpr int kFrames = 3000 * kBlockSize;
// Requests of an odd size, so that the two engines' blocks begin at different points.
constexpr int kChunkFrames = 37;

struct Pair {
    const char* what;
    const char* first;
    const char* second;
};
// One song twice: any state the two engines shared would move both off their sequences.
const Pair kPairs[] = {{"two songs", "song-a", "song-b"}, {"one song twice", "song-a", "song-a"}};

std::vector<std::uint8_t> song(const char* name) {
    return readFile(std::string(TESSERA_TEST_DATA) + "/" + name + ".img");
}

std::vector<std::int16_t> renderAlone(const std::vector<std::uint8_t>& image) {
    return renderFrames(*loadedEngine(image), kFrames);
}

TEST(EngineInstances, TwoEnginesRenderedByTurnsEachSoundAsAlone) {
    for (const Pair& p : kPairs) {
        const auto firstImage = song(p.first), secondImage = song(p.second);
        const auto expectedFirst = renderAlone(firstImage), expectedSecond = renderAlone(secondImage);

        // Both are built before either renders; then their requests alternate.
        auto first = loadedEngine(firstImage);
        auto second = loadedEngine(secondImage);
        PcmFrames firstFrames(*first), secondFrames(*second);
        std::vector<std::int16_t> gotFirst(expectedFirst.size()), gotSecond(expectedSecond.size());
        for (int done = 0; done < kFrames; done += kChunkFrames) {
            const int n = std::min(kChunkFrames, kFrames - done);
            firstFrames.fill(gotFirst.data() + 2 * std::size_t(done), 2 * n);
            secondFrames.fill(gotSecond.data() + 2 * std::size_t(done), 2 * n);
        }
        EXPECT_TRUE(gotFirst == expectedFirst) << p.what << ": the first engine";
        EXPECT_TRUE(gotSecond == expectedSecond) << p.what << ": the second engine";
    }
}

TEST(EngineInstances, TwoEnginesInTwoThreadsEachSoundAsAlone) {
    for (const Pair& p : kPairs) {
        const auto firstImage = song(p.first), secondImage = song(p.second);
        const auto expectedFirst = renderAlone(firstImage), expectedSecond = renderAlone(secondImage);

        // Each thread builds, loads and renders its own engine, all at the same time.
        std::vector<std::int16_t> gotFirst, gotSecond;
        std::thread firstThread([&] { gotFirst = renderAlone(firstImage); });
        std::thread secondThread([&] { gotSecond = renderAlone(secondImage); });
        firstThread.join();
        secondThread.join();
        EXPECT_TRUE(gotFirst == expectedFirst) << p.what << ": the first engine";
        EXPECT_TRUE(gotSecond == expectedSecond) << p.what << ": the second engine";
    }
}

}  // namespace
