// Streaming output: a looping device ring buffer refilled behind its play position by a
// streaming thread about every 20 ms. Knows nothing of the engine but a frame callback.
#pragma once

#include <cstdint>
#include <mutex>

class AudioOutput {
public:
    // Fills n 16-bit values (n/2 frames, left first); called inside a pass, under the lock.
    using FillFn = void (*)(void* context, std::int16_t* dest, int n);
    // Runs once at the end of startStreaming, under the lock (the song's rewind).
    using StartFn = void (*)(void* context);

    void bind(void* context, FillFn fill, StartFn onStart) {
        context_ = context;
        fill_ = fill;
        onStart_ = onStart;
    }

    // Clears the device buffer, starts the streaming thread, then runs the start callback.
    void startStreaming();

    // Held by the streaming thread for each whole pass; other threads take it so that
    // their changes never split a pass.
    std::mutex lock;

private:
    void* context_ = nullptr;
    FillFn fill_ = nullptr;
    StartFn onStart_ = nullptr;
};
