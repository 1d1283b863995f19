// A fixed set of worker threads, started once, that run batches of numbered tasks together
// with the thread that hands them out. Between batches the workers spin for a moment (the
// next block usually follows at once), then sleep on a futex, so an idle pool burns no core.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

// 1 in a build without threads (the WebAssembly one): one core, pools without workers.
#ifndef TESSERA_NO_THREADS
#define TESSERA_NO_THREADS 0
#endif

namespace tessera {

// The most threads an engine renders on, and the count the player and the tools take when
// none is given: one per core.
inline constexpr int kMaxRenderThreads = 256;
int coreCount();

// A count that threads wait on: a waiting thread spins for a moment, then sleeps on a futex
// of its own (Linux), which a change wakes only when someone sleeps there.
class WaitCount {
public:
    std::uint32_t load() const { return value_.load(std::memory_order_acquire); }
    // Sets the count or adds to it (returning the new count), waking every sleeper.
    void store(std::uint32_t value);
    std::uint32_t add(std::uint32_t n);
    // Returns once the count differs from seen, or has reached at least target.
    void waitWhileEqual(std::uint32_t seen) const;
    void waitForAtLeast(std::uint32_t target) const;

private:
    void wakeSleepers();

    std::atomic<std::uint32_t> value_{0};
    mutable std::atomic<int> sleepers_{0};
};

class WorkerPool {
public:
    // Starts threads - 1 workers: the thread that calls run() is the last of the threads.
    // Workers the system cannot start are left out (threads() tells how many there are).
    // Allocates; never on the render path.
    explicit WorkerPool(int threads);
    // Wakes, stops and joins the workers.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The threads that run a batch, the caller included.
    int threads() const { return int(workers_.size()) + 1; }

    // The most tasks a batch may have.
    static constexpr int kMaxTasks = (1 << 20) - 1;

    // Runs task(i) once for every i in 0 .. count - 1 (at most kMaxTasks), on the workers
    // and the calling thread, and returns when all have returned. A task that takes two
    // numbers, task(i, thread), also learns which of the threads 0 .. threads() - 1 runs it
    // (0: the caller), for scratch space of its own. The workers take on the
    // scheduling policy and priority of the thread that calls (a real-time streaming thread
    // would otherwise wait for workers that any busy program delays). Tasks are taken in
    // increasing order of i, so a task may wait (on a WaitCount) for one of a lower number,
    // which has been taken and runs, never for a higher one. Allocates nothing. One caller at
    // a time; never from inside a task.
    template <class Task>
    void run(int count, Task&& task) {
        using Callable = std::remove_reference_t<Task>;
        runBatch(count, &call<Callable>, &task);
    }

private:
    using TaskFunction = void (*)(void* task, int index, int thread);
    template <class Task>
    static void call(void* task, int index, int thread) {
        if constexpr (std::is_invocable_v<Task&, int, int>)
            (*static_cast<Task*>(task))(index, thread);
        else
            (*static_cast<Task*>(task))(index);
    }

    void runBatch(int count, TaskFunction function, void* task);
    // Gives the workers the calling thread's scheduling policy and priority (quietly keeping
    // theirs where that is not allowed).
    void followCaller();
    void workerLoop(int thread);
    // Takes and runs tasks of the batch numbered batch while it has some left.
    void runTasks(std::uint32_t batch, int thread);

    // The claim word: the batch's number (its low 24 bits), its task count and the next task
    // to take, 20 bits each.
    static constexpr int kBatchShift = 40, kCountShift = 20;
    static constexpr std::uint32_t kBatchMask = (1u << 24) - 1;
    static constexpr std::uint64_t kFieldMask = (1u << 20) - 1;
    static std::uint64_t claimWord(std::uint32_t batch, int count, int index);

    std::vector<std::thread> workers_;
    pthread_t caller_{};  // the thread whose scheduling the workers follow
    bool followsCaller_ = false;
    // The batch's function and task, published by the release stores of next_ and batch_.
    std::atomic<TaskFunction> function_{nullptr};
    std::atomic<void*> task_{nullptr};
    // The number of the batch running (bumped by each run; the workers wait on it) and
    // whether the workers are to stop.
    alignas(64) WaitCount batch_;
    std::atomic<bool> stopping_{false};
    // The claim word of the batch running: a worker late for its batch takes nothing from
    // the next one.
    alignas(64) std::atomic<std::uint64_t> next_{0};
    // Tasks of the batch that have returned; the caller waits on it.
    alignas(64) WaitCount finished_;
};

}  // namespace tessera
