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

    static constexpr int kStagingValues = 1048576;  // far more than a pass asks for (< 24000)
    static constexpr int kMinPassBytes = 128;       // 32 frames: smaller moves wait a pass
    static constexpr std::chrono::milliseconds kWakePeriod{20};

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
    // The body of the streaming thread: starts the device, runs a pass about every 20 ms
    // until the output is destroyed, then stops the device.
    void streamLoop();

private:
    // Ends the current or next 20 ms wait of the streaming thread early.
    void wake();

    void* context_ = nullptr;
    FillFn fill_ = nullptr;
    StartFn onStart_ = nullptr;

    std::unique_ptr<AudioDevice> device_;
    int bufferBytes_ = kDeviceBufferBytes;
    std::atomic<int> writePos_{0};  // written by passes only; atomic so tests may watch it
    std::atomic<bool> running_{false};
    std::thread thread_;

    // The 20 ms timer: a timed wait that one signal ends early (auto-reset).
    std::mutex wakeMutex_;
    std::condition_variable wakeSignal_;
    bool wakePending_ = false;

    // Rendered PCM of one pass, interleaved left, right.
    std::int16_t staging_[kStagingValues] = {};
};

}  // namespace tessera
