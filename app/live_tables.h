// Wavetables for live program changes, built on a thread of their own: the streaming thread
// orders them and later installs them, so that neither the build nor the freeing of the tables
// a channel played before happens on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/spsc_ring.h"
#include "engine/engine.h"

namespace tessera {

class LiveTables {
public:
    LiveTables();
    ~LiveTables();
    LiveTables(const LiveTables&) = delete;
    LiveTables& operator=(const LiveTables&) = delete;

    // Streaming thread: the channel's tables for the wavetable bytes of row, built from now on.
    // False when the engine refuses the order or too many wait already (the channel keeps its
    // tables).
    bool order(const Engine& engine, int channel, const std::uint8_t* row);
    // Streaming thread, between blocks: every set built since the last call goes in, in order.
    void install(Engine& engine);
    // Sets built so far (any thread).
    std::uint64_t built() const { return built_.load(std::memory_order_acquire); }

private:
    using Tables = Engine::BuiltTables;
    static constexpr std::size_t kWaiting = 64;

    void run();
    void freeSpent();
    void wake() {
        wake_.store(true, std::memory_order_release);
        wake_.notify_one();
    }

    SpscRing<Engine::TableOrder, kWaiting> orders_;  // streaming thread to builder
    SpscRing<Tables*, kWaiting> ready_;              // builder to streaming thread
    SpscRing<Tables*, 2 * kWaiting> spent_;          // streaming thread to builder, to free
    std::atomic<std::uint64_t> built_{0};
    std::atomic<bool> quit_{false};
    std::atomic<bool> wake_{false};  // something to do (the builder waits on it)
    std::thread thread_;             // last: starts once the rest is in place
};

}  // namespace tessera
