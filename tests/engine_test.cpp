// The engine frame: construction, the block renderer's hand-out of frames, the 16-bit
// conversion, the step length, and that rendering never allocates.
#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "alloc_count/counting_new.h"
#include "engine/pcm_frames.h"
#include "engine/synth.h"
#include "support/test_support.h"

using namespace tessera;

namespace {

using testing_support::emptyImage;
using testing_support::loadedEngine;
using testing_support::readFile;
using testing_support::renderFrames;

TEST(Pcm16, ScalesBy12000TruncatesAndWraps) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const Case cases[] = {
        {1.0f, 12000},
        {-1.0f, -12000},
        {0.00005f, 0},
        {-0.0001f, -1},
        {3.0f, -29536},
        {2.7306f, 32767},
        {2.7307f, -32768},
        {0.0f, 0},
        {-2.7308f, 32767},
        {1e10f, 0},
        {-1e10f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(toPcm16(c.in), c.out) << "sample " << c.in;
}

TEST(Tempo, StepSamplesFromBeatsPerMinute) {
    // Both tempos give the same product, 120 × 3000 = 150 × 2400 = 360000, so the step length
    // falls in inverse proportion to the tempo.
    EXPECT_EQ(stepSamplesForTempo(120.0), 3000.0f);
    EXPECT_EQ(stepSamplesForTempo(150.0), 2400.0f);
    auto synth = createSynth();
    synth->setTempo(120.0);
    EXPECT_EQ(synth->stepSamples, 3000.0f);
    auto fresh = createSynth();  // a new engine starts without a tempo, and leaves the other's
    EXPECT_EQ(fresh->stepSamples, 0.0f);
    EXPECT_EQ(synth->stepSamples, 3000.0f);
}

TEST(Synth, FreshEngineHasZeroPatchesAndIsNotPlaying) {
    auto synth = createSynth();
    // Every patch byte of every channel starts at zero, and each routed track t starts with t in
    // its first routing slot.
    for (int c = 0; c < kChannels; ++c)
        for (int k = 0; k < kPatchBytes; ++k) ASSERT_EQ(synth->sequencer.patchBytes[c][k], 0);
    EXPECT_EQ(synth->sequencer.playing, 0);
    for (int t = 0; t < kRoutedTracks; ++t) EXPECT_EQ(synth->sequencer.routing[t][0], t);
}

// Each frame is two values. framePos is the index of the last frame handed out of the current
// block, so kBlockSize at the start means the next request must render first; clock counts
// rendered blocks. With 64-frame blocks, 100 frames render two blocks and stop at index 35, 28
// more reach index 63 with no render, and one more frame renders a third block at index 0.
TEST(FillFrames, RequestsContinueFrameByFrame) {
    auto synth = loadedEngine(emptyImage());
    PcmFrames frames(*synth);
    EXPECT_EQ(frames.framePos(), kBlockSize);  // nothing rendered yet
    std::vector<std::int16_t> values(200);
    frames.fill(values.data(), 200);  // 100 frames: one whole block and 36 of the next
    EXPECT_EQ(synth->sequencer.clock, 2);
    EXPECT_EQ(frames.framePos(), 35);
    frames.fill(values.data(), 2 * 28);  // the rest of the second block
    EXPECT_EQ(synth->sequencer.clock, 2);
    frames.fill(values.data(), 2);
    EXPECT_EQ(synth->sequencer.clock, 3);
    EXPECT_EQ(frames.framePos(), 0);
}

// The first request size sets the reference; each other size, on a fresh engine, must give the
// same values, so the way requests split across blocks leaves no trace in the output.
TEST(FillFrames, AnyRequestSizeGivesTheSameFrames) {
    const auto image = readFile(std::string(TESSERA_TEST_DATA) + "/song-a.img");
    const int frames = 4 * kSampleRate;
    std::vector<std::int16_t> reference;
    for (const int chunk : {960, 1, 100, 333, 1024, 64}) {
        auto synth = loadedEngine(image);
        const auto out = renderFrames(*synth, frames, chunk);
        if (reference.empty()) {
            reference = out;
            continue;
        }
        ASSERT_EQ(out, reference) << "request size " << chunk;
    }
    // Without this, a reference of all zeros would let the comparison above pass for any renderer.
    bool sounding = false;
    for (const auto v : reference) sounding = sounding || v != 0;
    EXPECT_TRUE(sounding) << "the fixture song should sound within its first seconds";
}

TEST(Render, SilenceInSilenceOut) {
    auto synth = loadedEngine(emptyImage());
    const auto out = renderFrames(*synth, kSampleRate);
    for (const auto v : out) ASSERT_EQ(v, 0);
}

TEST(Render, StopAllSilencesEveryVoice) {
    auto synth = loadedEngine(readFile(std::string(TESSERA_TEST_DATA) + "/song-a.img"));
    renderFrames(*synth, kSampleRate);
    synth->stopAll();
    EXPECT_EQ(synth->sequencer.playing, 0);
    for (const auto& channel : synth->channels)
        for (const auto& voice : channel.voices) EXPECT_FALSE(voice.ampEnv.isActive());
    const std::int32_t clock = synth->sequencer.clock;
    // 640 frames are ten 64-frame blocks, so the clock goes up by exactly 10.
    renderFrames(*synth, 640);
    EXPECT_EQ(synth->sequencer.clock, clock + 10);  // the clock goes on, nothing is released
}

TEST(Render, BlocksAllocateNothingAfterLoad) {
    auto synth = loadedEngine(readFile(std::string(TESSERA_TEST_DATA) + "/song-a.img"));
    const long before = testing_support::allocationCount();
    // The count is taken after loading, so the load's own allocations are left out; 20 × 750 =
    // 15000 blocks are rendered directly, past the frame hand-out.
    for (int block = 0; block < 20 * 750; ++block) synth->renderBlock();  // 20 s of the song
    EXPECT_EQ(testing_support::allocationCount(), before);
}

}  // namespace
