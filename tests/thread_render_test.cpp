// Rendering on several threads: the worker pool runs each task of a batch once; a noise
// oscillator's draws are known before it renders; and every song renders the same frames,
// and leaves the generator at the same seed, on any number of threads.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/random.h"
#include "common/worker_pool.h"
#include "engine/synth.h"
#include "instrument/oscillator.h"
#include "song/song_text.h"
#include "support/test_support.h"

using namespace tessera;
using testing_support::compiledSong;
using testing_support::drawsBetween;
using testing_support::loadedEngine;
using testing_support::readFile;
using testing_support::renderFrames;

namespace {

// Every task once, each on one thread at a time: a task's scratch, chosen by the thread
// number it is given, is never in use by another task at the same moment.
TEST(WorkerPool, RunsEveryTaskOfEveryBatchOnce) {
    for (const int threads : {1, 2, 3, 8}) {
        WorkerPool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        std::vector<std::atomic<int>> runs(300);
        std::vector<std::atomic<int>> busy(static_cast<std::size_t>(threads));
        std::atomic<int> clashes{0};
        for (const int count : {0, 1, 2, 7, 300, 5, 300}) {
            for (auto& r : runs) r.store(0);
            pool.run(count, [&](int index, int thread) {
                if (thread < 0 || thread >= threads || busy[std::size_t(thread)].exchange(1) != 0) {
                    clashes.fetch_add(1);
                    return;
                }
                runs[std::size_t(index)].fetch_add(1);
                busy[std::size_t(thread)].store(0);
            });
            for (int i = 0; i < int(runs.size()); ++i)
                ASSERT_EQ(runs[std::size_t(i)].load(), i < count ? 1 : 0)
                    << threads << " threads, task " << i;
        }
        EXPECT_EQ(clashes.load(), 0) << threads << " threads";
    }
}

// Each task waits for the one before it, so the batch only ends if tasks are taken in order.
TEST(WorkerPool, ATaskMayWaitForAnEarlierOne) {
    WorkerPool pool(4);
    for (int batch = 0; batch < 200; ++batch) {
        WaitCount done;
        int order[16] = {};
        auto task = [&](int index) {
            done.waitForAtLeast(std::uint32_t(index));
            order[index] = int(done.load());  // tasks before it that have finished
            done.add(1);
        };
        pool.run(16, task);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(order[i], i);
    }
}

// The count against the draws renderNoise really makes, for positions and rates where the
// shortcut holds, where a segment end falls within rounding of the block's end, and where
// only a step-by-step count can tell (positions out of range, negative or NaN rates).
TEST(NoiseDraws, CountsTheDrawsOfTheNextBlock) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Rates r = f / 48000: 750 Hz is exactly 1/64 per sample, so position 0.5 ends its
    // block exactly on a segment end, and 0.5 minus an ulp just short of one.
    const float positions[] = {
        0.0f, 0.5f,  std::nextafter(0.5f, 0.0f), std::nextafter(0.5f, 1.0f), 0.25f, 0.999999f, 1.0f,
        1.5f, -0.25f};
    const float frequencies[] = {0.0f,     1.0f,     375.0f,   750.0f, 1500.0f, 1000.0f, 10000.0f,
                                 24000.0f, 47999.0f, 48000.0f, 1.0e6f, -100.0f, nan};
    Random sweep(12345);
    std::vector<std::pair<float, float>> cases;
    for (float pos : positions)
        for (float f : frequencies) cases.push_back({pos, f});
    for (int k = 0; k < 2000; ++k) cases.push_back({sweep.next(), 48000.0f * sweep.next() * sweep.next()});

    for (const auto& [pos, frequency] : cases) {
        UnisonOsc osc;
        osc.noisePos = pos;
        float block[kBlockSize] = {};
        const int counted = noiseDraws(osc, frequency);
        Random random(777);
        renderNoise(osc, block, 0.5f, frequency, 1.0f, random);
        EXPECT_EQ(counted, drawsBetween(777, random.seed()))
            << "position " << pos << ", " << frequency << " Hz";
    }
}

// Noise on six channels (different unison layouts, octaves, vibrato, a glide, a gate), two
// of them heard by the ducker or ducked, with echoes; beside a sine pad and a sine kick that
// drives the ducker.
constexpr const char* kNoiseScene = R"(
tempo 150
instrument 0 waveform 8 end
instrument 9 waveform 8 end  instrument 10 waveform 8 end  instrument 11 waveform 8 end
instrument 12 waveform 8 end  instrument 13 waveform 8 end  instrument 14 waveform 8 end
instrument 15 waveform 8 end  instrument 16 waveform 8 end  instrument 17 waveform 8 end
instrument 18 waveform 8 end  instrument 19 waveform 8 end  instrument 20 waveform 8 end
instrument 21 waveform 8 end  instrument 22 waveform 8 end  instrument 23 waveform 8 end
instrument 1 waveform noise unison 4 unison-mode 1 unison-spread 40 gain 20
  amp-attack 0 amp-decay 40 amp-sustain 60 amp-hold on amp-release 30 pan 20 reverb 30 end
instrument 2 waveform noise unison 8 unison-mode 2 unison-spread 10 octave 2 gain 10
  amp-attack 10 amp-decay 30 amp-sustain 0 amp-hold off amp-release 20 duck-send 100
  filter-type highpass filter-amount 90 end
instrument 3 waveform noise unison 16 unison-mode 0 unison-spread 64 gain 2 ducked 1
  amp-attack 30 amp-decay 50 amp-sustain 90 amp-hold on amp-release 60
  pitch-mod vibrato pitch-mod-depth 120 pitch-mod-rate 90
  delay-left 6 delay-right 9 delay-left-feedback 60 delay-right-feedback 50 end
instrument 4 waveform noise unison 3 unison-mode 3 octave 5 gain 30 glide 1 glide-time 10
  amp-attack 0 amp-decay 20 amp-sustain 80 amp-hold on amp-release 10 drive 30 phaser-mix 60 end
instrument 5 waveform noise unison 1 octave 254 gain 60 gate x.xx.x..xxx.x.xxx.xx.x..xxx.x.xx
  amp-attack 0 amp-decay 60 amp-sustain 100 amp-hold on amp-release 40 pan 110 end
instrument 6 waveform noise unison 12 unison-mode 1 unison-spread 127 octave 7 gain 4
  amp-attack 5 amp-decay 30 amp-sustain 50 amp-hold off amp-sustain-time 30 amp-release 20 end
instrument 7 waveform sine unison 2 gain 40 ducked 1 amp-attack 40 amp-sustain 100 amp-hold on
  amp-release 50 end
instrument 8 waveform sine unison 1 gain 60 duck-send 128 pitch-mod fall pitch-mod-depth 90
  pitch-mod-rate 200 amp-attack 0 amp-decay 40 amp-sustain 0 amp-hold off amp-release 20 end
track 1 route 1 length 1/8 at 1 C4 E4 G4 C5 C4+G4 E4 G4 C5 C4+E4+G4 1/2 r 1/2 end
track 2 route 2 length 1/16 at 1 C6 C6 r C6 C6 C6 r C6 C6 r C6 C6 C6 C6 r C6 C6 C6 C6 C6 r 1/4 C6 1/2 end
track 3 route 3 length 1/2 at 1 A3+C4+E4+A4 1/1 r 1/4 F3+A3 1/2 r 1/4 end
track 4 route 4 length 1/8 legato 100 at 1 C3 D3 E3 F3 G3 A3 B3 C4 C4 B3 A3 G3 1/2 end
track 5 route 5 length 1/4 at 1 C2 r C2 C2 C2 C2 r C2 end
track 6 route 6 length 1/16 at 1 r 1/8 D5 F5 A5 D6 r 1/2 D5+F5+A5 1/4 r 3/4 end
track 7 route 7 length 1/1 at 1 A2+E3 A2+E3 end
track 8 route 8 length 1/4 at 1 A1 A1 A1 A1 A1 A1 A1 A1 end
)";

struct Song {
    std::string name;
    std::vector<std::uint8_t> image;
    int frames;  // rendered from the song's start
};

std::vector<Song> songs() {
    std::vector<Song> list;
    std::vector<std::uint8_t> scene;
    std::string error;
    EXPECT_TRUE(compileSongText(kNoiseScene, "noise scene", scene, error)) << error;
    list.push_back({"noise on six channels", scene, 4 * kSampleRate});
    for (const char* file : {"tessera.song", "noise-drums.song", "legato-lead.song", "spectral-pads.song",
                             "library-tour-1.song", "library-tour-2.song"})
        list.push_back({file, compiledSong(file), 3 * kSampleRate});
    for (const char* image : {"song-a", "song-b"})
        list.push_back(
            {image, readFile(std::string(TESSERA_TEST_DATA) + "/" + image + ".img"), 3 * kSampleRate});
    return list;
}

// Every count of threads, more of them than channels among them.
constexpr int kThreadCounts[] = {2, 3, 4, 8, 30};

TEST(ThreadedRender, EverySongSoundsTheSameOnAnyNumberOfThreads) {
    for (const Song& song : songs()) {
        auto single = loadedEngine(song.image);
        const auto expected = renderFrames(*single, song.frames);
        for (const int threads : kThreadCounts) {
            auto engine = loadedEngine(song.image);
            engine->setThreads(threads);
            ASSERT_EQ(engine->threads(), threads);
            const auto got = renderFrames(*engine, song.frames, 333);
            ASSERT_EQ(got.size(), expected.size());
            std::size_t first = 0;
            while (first < got.size() && got[first] == expected[first]) ++first;
            EXPECT_EQ(first, got.size())
                << song.name << " on " << threads << " threads: first difference at frame " << first / 2;
            EXPECT_EQ(engine->random.seed(), single->random.seed())
                << song.name << " on " << threads << " threads";
        }
    }
}

// One engine that changes its number of threads every few hundred blocks, back to one among
// them, sounds as one that never does.
TEST(ThreadedRender, ChangingTheNumberOfThreadsBetweenBlocksChangesNothing) {
    std::string error;
    std::vector<std::uint8_t> scene;
    ASSERT_TRUE(compileSongText(kNoiseScene, "noise scene", scene, error)) << error;
    auto single = loadedEngine(scene);
    auto changing = loadedEngine(scene);
    const int counts[] = {2, 1, 3, 8, 1, 4, 30, 2};
    for (int part = 0; part < 8; ++part) {
        changing->setThreads(counts[part]);
        // The last parts go to the pool only for blocks of many oscillators, the others in turn.
        changing->parallelFrom = part < 6 ? 0 : 40;
        const auto expected = renderFrames(*single, 300 * kBlockSize);
        const auto got = renderFrames(*changing, 300 * kBlockSize);
        ASSERT_TRUE(got == expected) << "part " << part << " on " << counts[part] << " threads";
    }
}

}  // namespace
