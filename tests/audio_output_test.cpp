// Streaming output: the pass that refills the ring behind its play position, the streaming
// thread with the song's start and stop under the output lock, the ring fed to a device
// stream through underruns, and the ALSA backend's failure message.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/player.h"
#include "audio/alsa_device.h"
#include "audio/audio_output.h"
#include "audio/ring_device.h"
#include "audio/test_device.h"
#include "support/test_support.h"

using namespace tessera;

// Lock calls print as {position, bytes: first region + second region}.
void PrintTo(const TestDevice::LockCall& c, std::ostream* os) {
    *os << "{" << c.position << ", " << c.bytes << ": " << c.firstBytes << " + " << c.secondBytes << "}";
}

namespace {

// Stands in for the engine: hands out a running count 1, 2, ... 32767, 1, ... (never 0, so
// that silence stands apart), one value per 16-bit sample. Until the song starts, and
// after it stops, it hands out zeros, as the engine renders silence then.
struct CountingSource {
    std::int16_t next = 1;
    bool playing = true;
    std::vector<int> requests;  // n of every fill

    static void fill(void* context, std::int16_t* dest, int n) {
        auto& self = *static_cast<CountingSource*>(context);
        self.requests.push_back(n);
        for (int i = 0; i < n; ++i) dest[i] = self.playing ? self.take() : 0;
    }
    static void start(void* context) {
        auto& self = *static_cast<CountingSource*>(context);
        self.playing = true;
        self.next = 1;
    }
    std::int16_t take() {
        const std::int16_t v = next;
        next = next == 32767 ? 1 : std::int16_t(next + 1);
        return v;
    }
};

// Polls the condition until it holds (true) or 30 s have gone by (false).
template <typename Condition>
bool waitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::int16_t successor(std::int16_t v) { return v == 32767 ? 1 : std::int16_t(v + 1); }

// Checks that the nonzero values of a played stream follow the count without a gap or a
// repeat, starting at 1; returns how many zero values lie between the first and the last
// nonzero value.
int checkCount(const std::vector<std::int16_t>& played) {
    std::int16_t expected = 1;
    int innerZeros = 0, pendingZeros = 0;
    bool started = false;
    for (std::size_t i = 0; i < played.size(); ++i) {
        if (played[i] == 0) {
            if (started) ++pendingZeros;
            continue;
        }
        EXPECT_EQ(played[i], expected) << "value " << i << " of the played stream";
        if (played[i] != expected) return -1;
        expected = successor(expected);
        started = true;
        innerZeros += pendingZeros;
        pendingZeros = 0;
    }
    return innerZeros;
}

// An output on the hand-moved test device, with the counting source bound and the buffer
// cleared as startStreaming does, but no thread: the test runs the passes.
struct ManualOutput {
    CountingSource source;
    TestDevice* device = nullptr;
    std::unique_ptr<AudioOutput> output = std::make_unique<AudioOutput>();

    ManualOutput() {
        auto owned = std::make_unique<TestDevice>();
        device = owned.get();
        output->bind(&source, CountingSource::fill, CountingSource::start);
        output->open(std::move(owned));
        output->clearBuffer();
        device->takeLocks();
        device->fill(0xAB);  // stale content, so that what a pass writes stands out
    }
    void passAt(int playPosition) {
        device->setPlayPosition(playPosition);
        output->runPass();
    }
};

TEST(StreamingPass, WritesWhatWasPlayedBehindThePlayPosition) {
    struct Case {
        const char* name;
        std::vector<int> positions;  // play position at each pass
        std::vector<TestDevice::LockCall> locks;
        std::vector<int> requests;  // values asked of the source
        int writePosition;
    };
    const Case cases[] = {
        {"fewer than 128 bytes wait; the next pass writes them all",
         {124, 252},
         {{0, 252, 252, 0}},
         {126},
         252},
        {"exactly 128 bytes are written", {128}, {{0, 128, 128, 0}}, {64}, 128},
        {"a move from 47000 to 1000 wraps into two regions",
         {47000, 1000},
         {{0, 47000, 47000, 0}, {47000, 2000, 1000, 1000}},
         {23500, 1000},
         1000},
        {"equal positions write nothing", {5000, 5000}, {{0, 5000, 5000, 0}}, {2500}, 5000},
        {"a position inside a frame counts from the frame's start",
         {1002, 1131},
         {{0, 1000, 1000, 0}, {1000, 128, 128, 0}},
         {500, 64},
         1128},
        {"a move to just behind the write position writes almost a whole ring",
         {4000, 3996},
         {{0, 4000, 4000, 0}, {4000, 47996, 44000, 3996}},
         {2000, 23998},
         3996},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualOutput m;
        for (int p : c.positions) m.passAt(p);
        const auto locks = m.device->takeLocks();
        EXPECT_EQ(locks, c.locks);
        EXPECT_EQ(m.source.requests, c.requests);
        EXPECT_EQ(m.output->writePosition(), c.writePosition);

        // Every written byte holds the count in order, the second region continuing the
        // first, a later pass overwriting an earlier one; other bytes keep their old content.
        std::vector<std::int16_t> expected(kDeviceBufferBytes / 2, std::int16_t(0xABAB));
        std::int16_t value = 1;
        for (const auto& lock : locks) {
            for (int i = 0; i < lock.bytes; i += 2) {
                expected[std::size_t((lock.position + i) % kDeviceBufferBytes) / 2] = value;
                value = successor(value);
            }
        }
        for (int at = 0; at < kDeviceBufferBytes; at += 2) {
            ASSERT_EQ(m.device->valueAt(at), expected[std::size_t(at) / 2]) << "byte " << at;
        }
    }
}

TEST(StreamingPass, RefusedLockDropsThePassAndStillAdvances) {
    ManualOutput m;
    m.passAt(4000);
    m.device->refuseLocks(1);
    m.passAt(8000);  // renders 2000 values, which are lost
    m.passAt(9000);

    const std::vector<TestDevice::LockCall> expected = {
        {0, 4000, 4000, 0}, {4000, 4000, 0, 0}, {8000, 1000, 1000, 0}};
    EXPECT_EQ(m.device->takeLocks(), expected);
    EXPECT_EQ(m.source.requests, (std::vector<int>{2000, 2000, 500}));
    EXPECT_EQ(m.output->writePosition(), 9000);
    // The dropped stretch keeps what the buffer held; rendering went on past it.
    EXPECT_EQ(m.device->valueAt(4000), std::int16_t(0xABAB));
    EXPECT_EQ(m.device->valueAt(7998), std::int16_t(0xABAB));
    EXPECT_EQ(m.device->valueAt(3998), 2000);
    EXPECT_EQ(m.device->valueAt(8000), 4001);
}

// The real thread against the hand-moved device: the first lap is the cleared buffer, the
// song starts (under the lock) with the first rendered frames and every later byte the
// device plays is the next one rendered; a stop taken under the lock from this thread
// silences the rest. Under ThreadSanitizer this also shows that the start and the stop
// never race a pass: the source's fields are plain.
TEST(StreamingThread, DeliversEveryRenderedFrameOnceAndInOrder) {
    CountingSource source;
    source.playing = false;  // silent until the start callback, as the engine before its rewind
    auto owned = std::make_unique<TestDevice>();
    TestDevice* device = owned.get();
    auto output = std::make_unique<AudioOutput>();
    output->bind(&source, CountingSource::fill, CountingSource::start);
    output->open(std::move(owned));
    device->fill(0xAB);

    output->startStreaming();

    std::vector<std::int16_t> played;
    int position = 0;
    auto playAndWait = [&](int bytes) {
        const auto chunk = device->play(bytes);
        played.insert(played.end(), chunk.begin(), chunk.end());
        position = (position + bytes) % kDeviceBufferBytes;
        // The next pass (at most 20 ms away) refills what was just played.
        ASSERT_TRUE(waitFor([&] { return output->writePosition() == position; }))
            << "the streaming thread stalled";
    };
    for (int step = 0; step < 60; ++step) {
        playAndWait(128 + (step * 1868) % 6000 / 4 * 4);
        if (HasFatalFailure()) return;
    }
    {
        std::lock_guard<std::mutex> guard(output->lock);  // as the engine's stopAll
        source.playing = false;
    }
    for (int step = 0; step < 20; ++step) {
        playAndWait(4000);
        if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(device->playing());

    // The first lap: the cleared buffer, whatever the device held before.
    ASSERT_GT(played.size(), std::size_t(kDeviceBufferBytes));
    const auto firstSound = std::find_if(played.begin(), played.end(), [](auto v) { return v != 0; });
    EXPECT_GE(firstSound - played.begin(), kDeviceBufferBytes / 2);
    EXPECT_EQ(checkCount(played), 0);
    // The stop silenced everything rendered after it, and before it the count had run on.
    const auto lastSound = std::find_if(played.rbegin(), played.rend(), [](auto v) { return v != 0; });
    // At the stop the ring held one whole lap rendered before it: that lap still plays.
    EXPECT_EQ(lastSound - played.rbegin(), 20 * 4000 / 2 - kDeviceBufferBytes / 2);
    EXPECT_GT(played.rend() - lastSound, 2 * kDeviceBufferBytes / 2);
}

// A device that plays on by itself, so that passes render all the time, while this thread
// starts the song and then stops and restarts it repeatedly under the output lock, as the
// engine's stopAll does. The source's fields are plain: ThreadSanitizer reports any start
// or stop that is not fenced off from the passes by the lock.
TEST(StreamingThread, StartAndStopNeverSplitAPass) {
    CountingSource source;
    source.playing = false;
    auto owned = std::make_unique<TestDevice>();
    owned->setAutoAdvance(1024);
    auto output = std::make_unique<AudioOutput>();
    output->bind(&source, CountingSource::fill, CountingSource::start);
    output->open(std::move(owned));

    output->startStreaming();
    // Every start or stop waits for a pass of its own, so that they fall among the passes.
    const auto passes = [&] {
        std::lock_guard<std::mutex> guard(output->lock);
        return source.requests.size();
    };
    for (int i = 0; i < 40; ++i) {
        const std::size_t before = passes();
        ASSERT_TRUE(waitFor([&] { return passes() > before; })) << "the streaming thread stalled";
        std::lock_guard<std::mutex> guard(output->lock);
        source.playing = !source.playing;
    }
    output.reset();  // stops the thread
    EXPECT_GE(source.requests.size(), 40u);
    for (int n : source.requests) EXPECT_EQ(n, 512);
}

// The same with the player, its engine and a song: the streaming thread renders the song
// into the device, and the player's stop halts it while the thread renders. Under
// ThreadSanitizer this shows that the stop never overlaps a pass.
TEST(StreamingThread, PlayerStartAndStop) {
    const auto image = testing_support::readFile(std::string(TESSERA_TEST_DATA) + "/song-a.img");
    auto player = std::make_unique<Player>();
    auto owned = std::make_unique<TestDevice>();
    TestDevice* device = owned.get();
    owned->setAutoAdvance(3840);  // 20 ms per pass
    player->openDevice(std::move(owned));
    player->load(image.data(), image.size());

    player->start();
    const auto soundInDevice = [&] {
        for (int at = 0; at < kDeviceBufferBytes; at += 2)
            if (device->valueAt(at) != 0) return true;
        return false;
    };
    ASSERT_TRUE(waitFor(soundInDevice)) << "the song was not rendered into the device";
    player->stop();
    device->takeLocks();
    ASSERT_TRUE(waitFor([&] { return !device->takeLocks().empty(); })) << "no pass after the stop";
    std::lock_guard<std::mutex> guard(player->output().lock);
    EXPECT_EQ(player->engine().sequencer.playing, 0);
    EXPECT_GT(player->engine().sequencer.clock, 0);
}

TEST(StreamingThread, WithoutADeviceOnlyTheStartCallbackRuns) {
    CountingSource source;
    source.playing = false;
    AudioOutput output;
    output.bind(&source, CountingSource::fill, CountingSource::start);
    output.startStreaming();
    EXPECT_TRUE(source.playing);
    EXPECT_TRUE(source.requests.empty());
    EXPECT_EQ(output.underruns(), 0u);
}

// The ring fed to a simulated device stream, passes every 960 frames of device time; once,
// the test holds back a pass for a while. Whatever the device buffer and the delay, the
// device plays the first lap of silence, then every rendered frame once and in order; an
// underrun is counted and playback goes on, with a lap of silence only when the device had
// played everything it was given; afterwards the device holds one ring (or its whole buffer,
// if smaller) after each pass, as before.
TEST(RingDevice, FeedsTheDeviceInOrderThroughUnderruns) {
    struct Case {
        const char* name;
        long deviceFrames;  // device buffer
        long delayFrames;   // extra device time before one pass
        std::uint64_t underruns;
        int silentLaps;  // laps of silence inserted by the recovery
    };
    const Case cases[] = {
        {"device buffer of one ring", 12000, 0, 0, 0},
        {"smaller device buffer", 4096, 0, 0, 0},
        {"larger device buffer", 16384, 0, 0, 0},
        {"a pass late by most of a ring", 12000, 11000, 0, 0},
        {"a pass late beyond a smaller device buffer", 4096, 5000, 1, 0},
        {"a pass later than a whole ring", 12000, 13000, 1, 1},
        {"a pass later than a whole ring, larger device buffer", 16384, 30000, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingSource source;
        auto ownedPcm = std::make_unique<SimulatedPcm>(c.deviceFrames);
        SimulatedPcm* pcm = ownedPcm.get();
        auto ownedRing = std::make_unique<RingDevice>(std::move(ownedPcm));
        RingDevice* ring = ownedRing.get();
        auto output = std::make_unique<AudioOutput>();
        output->bind(&source, CountingSource::fill, CountingSource::start);
        output->open(std::move(ownedRing));
        output->clearBuffer();
        ring->start();
        ASSERT_TRUE(pcm->running());

        const long expectedQueue = std::min<long>(c.deviceFrames, kDeviceBufferFrames);
        for (int pass = 0; pass < 200; ++pass) {
            if (pass == 100) pcm->advance(c.delayFrames);
            pcm->advance(960);
            output->runPass();
            if (pass > 110 || pass < 100) {
                ASSERT_EQ(pcm->queuedFrames(), expectedQueue) << "after pass " << pass;
                ASSERT_EQ(ring->queuedFrames(), expectedQueue) << "after pass " << pass;
            }
        }
        EXPECT_EQ(ring->underruns(), c.underruns);
        EXPECT_EQ(output->underruns(), c.underruns);

        const auto& played = pcm->played();
        ASSERT_GT(played.size(), std::size_t(2 * kDeviceBufferFrames));
        for (int i = 0; i < 2 * kDeviceBufferFrames; ++i) ASSERT_EQ(played[std::size_t(i)], 0) << i;
        EXPECT_EQ(played[2 * kDeviceBufferFrames], 1);
        EXPECT_EQ(checkCount(played), c.silentLaps * 2 * kDeviceBufferFrames);
        // Nothing rendered was lost: all but the last ring of it has been played.
        std::size_t rendered = 0;
        for (int n : source.requests) rendered += std::size_t(n);
        const auto sounding = std::count_if(played.begin(), played.end(), [](auto v) { return v != 0; });
        EXPECT_EQ(std::size_t(sounding) + std::size_t(2 * kDeviceBufferFrames), rendered);
    }
}

TEST(AlsaDevice, FailureIsOneLineNamingTheDeviceAndTheReason) {
    testing::internal::CaptureStderr();
    std::string error;
    auto device = openAlsaDevice("tessera_no_such_device", error);
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(device, nullptr);
    const std::string prefix = "cannot open audio device \"tessera_no_such_device\": ";
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), prefix.size()) << "no reason given";
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(printed, "") << "ALSA's own diagnostics must not reach standard error";
}

}  // namespace
