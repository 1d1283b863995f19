// Streaming output: a looping device ring buffer refilled behind its play position by a
// streaming thread about every 20 ms. Knows nothing of the engine but a frame callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/audio_device.h"

namespace tessera {

class AudioOutput {
public:
    // Fills n 16-bit values (n/2 frames, left first); called inside a pass, under the lock.
    using FillFn = void (*)(void* context, std::int16_t* dest, int n);
    // Runs once at the end of startStreaming, under the lock (the song's rewind).
    using StartFn = void (*)(void* context);
    // Takes one line for the user (no line end), from the streaming thread.
    using NoticeFn = void (*)(void* context, const char* line);

    static constexpr int kStagingValues = 1048576;  // far more than a pass asks for (< 24000)
    static constexpr int kMinPassBytes = 128;       // 32 frames: smaller moves wait a pass
    static constexpr std::chrono::milliseconds kWakePeriod{20};
    static constexpr std::chrono::milliseconds kNoticeGap{1000};  // between two underrun lines

    // Opens nothing: the engine record is built before any device is chosen.
    AudioOutput() = default;
    // Stops the streaming thread, if any, and waits for it.
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    void bind(void* context, FillFn fill, StartFn onStart) {
        context_ = context;
        fill_ = fill;
        onStart_ = onStart;
    }

    // Where the streaming thread tells of a lost device, its return and underruns: one line
    // each time the device is lost or comes back, and at most one line per kNoticeGap with
    // the running count of underruns. Without it, nothing is told. Main thread, before
    // streaming.
    void setNotices(void* context, NoticeFn notice) {
        noticeContext_ = context;
        notice_ = notice;
    }
    // Time between two attempts to open a lost device again.
    std::chrono::milliseconds reopenPeriod{500};

    // Opens the default ALSA device. Main thread, before startStreaming. On failure returns
    // false and sets error to one line naming the device and giving ALSA's reason.
    bool open(std::string& error);
    // Uses the given device instead (tests, other backends). Main thread, before streaming.
    void open(std::unique_ptr<AudioDevice> device);
    bool isOpen() const { return device_ != nullptr; }

    // Clears the device buffer, starts the streaming thread, then runs the start callback
    // under the lock. Main thread, once. Without a device only the callback runs.
    void startStreaming();

    // Held by the streaming thread for each whole pass; other threads take it so that
    // their changes never split a pass.
    std::mutex lock;

    // Times the device ran dry and was restarted. Any thread.
    std::uint64_t underruns() const { return device_ ? device_->underruns() : 0; }
    // The device is lost and has not come back (yet). Any thread.
    bool deviceLost() const { return lost_.load(); }
    // The streaming thread asked for real-time scheduling and was refused: it runs at normal
    // priority, and other busy programs can make the sound skip. Any thread.
    bool realtimeRefused() const { return realtimeRefused_.load(); }
    // The line that tells the user so, and how an administrator grants it.
    static const char* realtimeAdvice();

    // The pieces of streaming. The thread runs them; tests drive them directly, without it.
    //
    // Fills the whole device buffer with zero bytes. Main thread, before streaming.
    void clearBuffer();
    // One pass, under the lock: reads the play position and, once the device has played at
    // least kMinPassBytes since the last writing pass, renders that many bytes and writes
    // them directly behind the play position.
    void runPass();
    // Copies the first count bytes of staging into the device buffer from byte position on,
    // wrapping at its end. A device that refuses the lock gets nothing: the frames are lost
    // and the buffer plays what it held there before.
    void writeChunk(int position, int count);
    // Byte position where the next pass writes: the play position of the last writing pass.
    int writePosition() const { return writePos_.load(std::memory_order_relaxed); }
    // The body of the streaming thread: asks for real-time scheduling, starts the device,
    // runs a pass about every 20 ms until the output is destroyed, then stops the device.
    // When the device is lost it closes it and tries to open it again every reopenPeriod;
    // meanwhile nothing is rendered, so the song goes on where it stopped.
    void streamLoop();

private:
    // Ends the current or next wait of the streaming thread early.
    void wake();
    // Waits for the period or a wake; false once the output is being destroyed.
    bool waitFor(std::chrono::milliseconds period);
    // After a pass: tells of new underruns, at most once per kNoticeGap.
    void noticeUnderruns();
    // A lost device: tells of it, closes it and opens it again, with a pause between tries,
    // until it comes back or the output is destroyed.
    void recoverLostDevice(const std::string& reason);
    void notice(const std::string& line);

    void* context_ = nullptr;
    FillFn fill_ = nullptr;
    StartFn onStart_ = nullptr;

    std::unique_ptr<AudioDevice> device_;
    int bufferBytes_ = kDeviceBufferBytes;
    std::atomic<int> writePos_{0};  // written by passes only; atomic so tests may watch it
    std::atomic<bool> running_{false};
    std::atomic<bool> lost_{false};
    std::atomic<bool> realtimeRefused_{false};
    std::thread thread_;

    void* noticeContext_ = nullptr;
    NoticeFn notice_ = nullptr;
    std::uint64_t underrunsTold_ = 0;
    std::chrono::steady_clock::time_point underrunToldAt_{};

    // The 20 ms timer: a timed wait that one signal ends early (auto-reset).
    std::mutex wakeMutex_;
    std::condition_variable wakeSignal_;
    bool wakePending_ = false;

    // Rendered PCM of one pass, interleaved left, right.
    std::int16_t staging_[kStagingValues] = {};
};

}  // namespace tessera
