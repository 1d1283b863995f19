// A single-producer single-consumer ring of fixed capacity: push on one thread, pop on
// another; neither waits nor allocates, so either side may be a real-time audio thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace tessera {

template <class T, std::size_t Capacity>
class SpscRing {
    static_assert((Capacity & (Capacity - 1)) == 0, "a power of two");

public:
    static constexpr std::size_t kCapacity = Capacity;

    // False, with nothing pushed, when the ring is full.
    bool push(const T& value) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) >= Capacity) return false;
        slots_[head % Capacity] = value;
        head_.store(head + 1, std::memory_order_release);
        return true;
    }
    // False, with value untouched, when the ring is empty.
    bool pop(T& value) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return false;
        value = slots_[tail % Capacity];
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

private:
    std::array<T, Capacity> slots_{};
    std::atomic<std::size_t> head_{0}, tail_{0};
};

}  // namespace tessera
