// Streaming output: the pass that refills the ring behind its play position, the streaming
// thread with the song's start and stop under the output lock and its lines on a lost device
// and on underruns, the ring fed to a device stream through underruns and through the loss
// of the stream, and the ALSA backend's recovery and failure message.
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/player.h"
#include "audio/alsa_device.h"
#include "audio/alsa_stream.h"
#include "audio/audio_output.h"
#include "audio/ring_device.h"
#include "support/test_device.h"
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
    player->load(StreamSettings{}, image);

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
    EXPECT_TRUE(player->stream().engine().stopped());
    EXPECT_GT(player->stream().engine().position(), 0);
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
    using enum SimulatedPcm::WhenDry;
    struct Case {
        const char* name;
        long deviceFrames;  // device buffer
        SimulatedPcm::WhenDry whenDry;
        long delayFrames;  // extra device time before one pass
        std::uint64_t underruns;
        int silentLaps;  // laps of silence inserted by the recovery
    };
    const Case cases[] = {
        {"device buffer of one ring", 12000, Stops, 0, 0, 0},
        {"smaller device buffer", 4096, Stops, 0, 0, 0},
        {"larger device buffer", 16384, Stops, 0, 0, 0},
        {"a pass late by most of a ring", 12000, Stops, 11000, 0, 0},
        {"a pass late beyond a smaller device buffer", 4096, Stops, 5000, 1, 0},
        {"a pass later than a whole ring", 12000, Stops, 13000, 1, 1},
        {"a pass later than a whole ring, larger device buffer", 16384, Stops, 30000, 1, 1},
        // Devices that play on when dry and never report an underrun.
        {"playing on: a pass late by most of a ring", 12000, PlaysOn, 11000, 0, 0},
        {"playing on: a pass late beyond a smaller device buffer", 4096, PlaysOn, 5000, 1, 0},
        {"playing on: a pass later than a whole ring", 12000, PlaysOn, 13000, 1, 1},
        {"one frame short when dry: a pass late beyond the buffer", 4096, PlaysOnShortByOne, 5000, 1, 0},
        {"one frame short when dry: a pass later than a whole ring", 12000, PlaysOnShortByOne, 13000, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingSource source;
        auto ownedPcm = std::make_unique<SimulatedPcm>(c.deviceFrames, c.whenDry);
        SimulatedPcm* pcm = ownedPcm.get();
        auto ownedRing = std::make_unique<RingDevice>(std::move(ownedPcm));
        RingDevice* ring = ownedRing.get();
        ring->setClock([pcm] { return pcm->now(); });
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

// A stream that fails with an error other than an underrun loses the device: it stands
// still and nothing is rendered; a new stream from the opener takes over and plays on from
// the first frame the old one had not played, without a gap or a repeat.
TEST(RingDevice, ALostStreamIsReplacedAndPlaysOnWhereItStopped) {
    CountingSource source;
    auto first = std::make_unique<SimulatedPcm>(12000);
    SimulatedPcm* pcm = first.get();
    std::unique_ptr<SimulatedPcm> second = std::make_unique<SimulatedPcm>(12000);
    SimulatedPcm* next = second.get();
    int opens = 0;
    auto opener = [&](std::string& error) -> std::unique_ptr<PcmStream> {
        if (++opens == 1) {
            error = "still gone";
            return nullptr;
        }
        return std::move(second);
    };
    auto ownedRing = std::make_unique<RingDevice>(std::move(first), "sim", opener);
    RingDevice* ring = ownedRing.get();
    AudioOutput output;
    output.bind(&source, CountingSource::fill, CountingSource::start);
    output.open(std::move(ownedRing));
    output.clearBuffer();
    ring->start();
    auto passes = [&](SimulatedPcm* stream, int count) {
        for (int pass = 0; pass < count; ++pass) {
            stream->advance(960);
            output.runPass();
        }
    };
    passes(pcm, 60);
    std::string reason;
    EXPECT_FALSE(ring->lost(reason));

    pcm->failWith(-EIO);
    passes(pcm, 1);
    ASSERT_TRUE(ring->lost(reason));
    EXPECT_EQ(reason, "Input/output error");
    EXPECT_EQ(ring->name(), "audio device \"sim\"");
    const std::size_t requests = source.requests.size();
    passes(pcm, 10);
    EXPECT_EQ(source.requests.size(), requests) << "a lost device must not consume the song";

    std::vector<std::int16_t> played = pcm->played();
    ring->close();  // the old stream is gone
    std::string error;
    EXPECT_FALSE(ring->reopen(error));
    EXPECT_EQ(error, "still gone");
    ASSERT_TRUE(ring->reopen(error));
    EXPECT_FALSE(ring->lost(reason));
    passes(next, 60);
    EXPECT_EQ(ring->underruns(), 0u);

    played.insert(played.end(), next->played().begin(), next->played().end());
    EXPECT_GT(next->played().size(), std::size_t(2 * 30000));
    EXPECT_EQ(checkCount(played), 0) << "the song goes on without a gap or a repeat";
}

// Lines the streaming thread tells, with the time each arrived.
struct Notices {
    std::mutex mutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines;

    static void take(void* context, const char* line) {
        auto& self = *static_cast<Notices*>(context);
        std::lock_guard<std::mutex> guard(self.mutex);
        self.lines.emplace_back(std::chrono::steady_clock::now(), line);
    }
    std::size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return lines.size();
    }
    std::string line(std::size_t i) {
        std::lock_guard<std::mutex> guard(mutex);
        return lines.at(i).second;
    }
};

// The streaming thread tells of a lost device in one line, closes it, tries to open it
// again every reopenPeriod and tells of its return; a device that stays lost is reported
// by deviceLost(). Underruns are told with their running count, at most once per second.
TEST(StreamingThread, TellsOfALostDeviceAndOfUnderrunsAndGoesOn) {
    CountingSource source;
    Notices notices;
    auto owned = std::make_unique<TestDevice>();
    owned->setAutoAdvance(1024);
    TestDevice* device = owned.get();
    auto output = std::make_unique<AudioOutput>();
    output->bind(&source, CountingSource::fill, CountingSource::start);
    output->setNotices(&notices, Notices::take);
    output->reopenPeriod = std::chrono::milliseconds(5);
    output->open(std::move(owned));
    output->startStreaming();
    auto rendered = [&] {
        std::lock_guard<std::mutex> guard(output->lock);
        return source.requests.size();
    };
    ASSERT_TRUE(waitFor([&] { return rendered() > 3; }));

    device->lose("Input/output error", 3);
    ASSERT_TRUE(waitFor([&] { return notices.count() == 2; }));
    EXPECT_EQ(notices.line(0),
              "lost the test device: Input/output error; trying to open it again every 5 ms");
    EXPECT_EQ(notices.line(1), "the test device is back; the song goes on where it stopped");
    EXPECT_EQ(device->reopenAttempts(), 3);
    EXPECT_FALSE(output->deviceLost());
    const std::size_t before = rendered();
    ASSERT_TRUE(waitFor([&] { return rendered() > before; })) << "no pass after the device came back";

    device->addUnderruns(1);
    ASSERT_TRUE(waitFor([&] { return notices.count() == 3; }));
    EXPECT_EQ(notices.line(2), "audio underrun: the device ran dry and playback goes on (1 underrun so far)");
    device->addUnderruns(2);
    ASSERT_TRUE(waitFor([&] { return notices.count() == 4; }));
    EXPECT_EQ(notices.line(3),
              "audio underrun: the device ran dry and playback goes on (3 underruns so far)");
    {
        std::lock_guard<std::mutex> guard(notices.mutex);
        EXPECT_GE(notices.lines[3].first - notices.lines[2].first, AudioOutput::kNoticeGap);
    }

    device->lose("No such device", 0);
    ASSERT_TRUE(waitFor([&] { return notices.count() == 5 && device->reopenAttempts() > 2; }));
    EXPECT_EQ(notices.line(4), "lost the test device: No such device; trying to open it again every 5 ms");
    EXPECT_TRUE(device->closed());
    EXPECT_TRUE(output->deviceLost());
    const std::size_t whileLost = rendered();
    const int attempts = device->reopenAttempts();
    ASSERT_TRUE(waitFor([&] { return device->reopenAttempts() > attempts + 2; }));
    EXPECT_EQ(rendered(), whileLost) << "nothing is rendered while the device is lost";
    output.reset();  // ends the thread while it waits to try again
}

// A stand-in for the ALSA library under the backend's stream: a device buffer of 12000
// frames that plays when the test says, runs into an underrun (-EPIPE on every call until
// prepared again) or fails for good.
struct FakeAlsa {
    long queued = 0;
    bool running = false;
    bool xrun = false;
    int error = 0;  // every call fails with it
    int prepares = 0;
    long written = 0;

    static FakeAlsa& state() {
        static FakeAlsa fake;
        return fake;
    }
    static snd_pcm_sframes_t avail(snd_pcm_t*) {
        auto& f = state();
        return f.error ? f.error : f.xrun ? -EPIPE : 12000 - f.queued;
    }
    static snd_pcm_sframes_t writei(snd_pcm_t*, const void*, snd_pcm_uframes_t count) {
        auto& f = state();
        if (f.error || f.xrun) return f.error ? f.error : -EPIPE;
        const long taken = std::min<long>(long(count), 12000 - f.queued);
        if (taken == 0) return -EAGAIN;
        f.queued += taken;
        f.written += taken;
        return taken;
    }
    static int drop(snd_pcm_t*) {
        auto& f = state();
        f.queued = 0;
        f.running = false;
        return f.error;
    }
    static int prepare(snd_pcm_t*) {
        auto& f = state();
        if (f.error) return f.error;
        ++f.prepares;
        f.xrun = false;
        f.queued = 0;
        return 0;
    }
    static int start(snd_pcm_t*) {
        auto& f = state();
        if (f.error || f.xrun) return f.error ? f.error : -EPIPE;
        f.running = true;
        return 0;
    }
    static int close(snd_pcm_t*) { return 0; }
    // Plays frames; an empty buffer is an underrun.
    void play(long frames) {
        if (!running || xrun) return;
        queued -= std::min(frames, queued);
        if (queued == 0) {
            xrun = true;
            running = false;
        }
    }
};

constexpr AlsaCalls kFakeAlsa = {FakeAlsa::avail,   FakeAlsa::writei, FakeAlsa::drop,
                                 FakeAlsa::prepare, FakeAlsa::start,  FakeAlsa::close};

// Whether the streaming thread got real-time scheduling, as it reports it, in this process
// (granted wherever a thread can have SCHED_FIFO here) and in a child that may not have it
// (its RLIMIT_RTPRIO 0 and, for root, CAP_SYS_NICE dropped): refused, and said so.
bool streamingRefusedRealtime() {
    CountingSource source;
    auto output = std::make_unique<AudioOutput>();
    auto device = std::make_unique<TestDevice>();
    device->setAutoAdvance(1024);
    output->bind(&source, CountingSource::fill, CountingSource::start);
    output->open(std::move(device));
    output->startStreaming();
    waitFor([&] {
        std::lock_guard<std::mutex> guard(output->lock);
        return source.requests.size() > 1;
    });
    return output->realtimeRefused();
}

TEST(StreamingThread, TellsWhetherRealtimeSchedulingWasRefused) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a process with threads";
#endif
    bool fifoHere = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 10;
        fifoHere = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }).join();
    if (fifoHere) {
        EXPECT_FALSE(streamingRefusedRealtime());
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit none{0, 0};
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        bool ok = ::setrlimit(RLIMIT_RTPRIO, &none) == 0 && ::syscall(SYS_capget, &header, caps) == 0;
        caps[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
        ok = ok && ::syscall(SYS_capset, &header, caps) == 0;
        ::_exit(!ok ? 2 : streamingRefusedRealtime() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a refusal not reported; 2: the child kept its rights";
    EXPECT_NE(std::string(AudioOutput::realtimeAdvice()).find("rtprio"), std::string::npos);
}

// The backend's own recovery: after a broken pipe the stream is prepared again and takes
// frames and plays on; any other error loses the device, in ALSA's words.
TEST(AlsaDevice, AnUnderrunIsRecoveredByPreparingTheStreamAgain) {
    FakeAlsa& fake = FakeAlsa::state();
    fake = FakeAlsa{};
    RingDevice ring(makeAlsaStream(nullptr, 12000, kFakeAlsa), "fake");
    ring.start();
    ASSERT_TRUE(fake.running);
    ASSERT_EQ(fake.queued, 12000);

    fake.play(12000);  // ran dry: the next call reports a broken pipe
    ASSERT_TRUE(fake.xrun);
    ring.playPosition();
    EXPECT_EQ(fake.prepares, 1);
    std::string reason;
    EXPECT_FALSE(ring.lost(reason)) << reason;
    EXPECT_FALSE(fake.xrun);
    EXPECT_TRUE(fake.running) << "the prepared stream starts again once it holds frames";
    EXPECT_EQ(fake.written, 24000);
    fake.play(960);
    ring.playPosition();
    EXPECT_EQ(ring.underruns(), 1u);

    fake.error = -EBADFD;
    ring.playPosition();
    ASSERT_TRUE(ring.lost(reason));
    EXPECT_EQ(reason, snd_strerror(-EBADFD));
}

}  // namespace
