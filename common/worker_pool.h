// A fixed set of worker threads, started once, that run batches of numbered tasks together
// with the thread that hands them out. Between batches the workers spin for a moment (the
// next block usually follows at once), then sleep on a futex, so an idle pool burns no core.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace tessera {

class WorkerPool {
public:
    // Starts threads - 1 workers: the thread that calls run() is the last of the threads.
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

    // Runs task(i) once for every i in 0 .. count - 1 (at most kMaxTasks), on the workers and the calling thread,
    // and returns when all have returned. Tasks are taken in increasing order of i, so a task
    // may wait for one of a lower number (it has been taken and runs), never for a higher
    // one. Allocates nothing. One caller at a time; never from inside a task.
    template <class Task>
    void run(int count, Task& task) {
        runBatch(count, &call<Task>, &task);
    }

    // Spins briefly, then sleeps until value holds something other than seen. For the tasks
    // of a batch that wait for each other; the side that changes value calls notify_all.
    static void waitWhileEqual(const std::atomic<int>& value, int seen);

private:
    using TaskFunction = void (*)(void* task, int index);
    template <class Task>
    static void call(void* task, int index) {
        (*static_cast<Task*>(task))(index);
    }

    void runBatch(int count, TaskFunction function, void* task);
    void workerLoop();
    // Takes and runs tasks of the batch numbered batch while it has some left.
    void runTasks(std::uint32_t batch);

    std::vector<std::thread> workers_;
    // The claim word: the batch's number (its low 24 bits), its task count and the next task
    // to take, 20 bits each.
    static constexpr int kBatchShift = 40, kCountShift = 20;
    static constexpr std::uint32_t kBatchMask = (1u << 24) - 1;
    static constexpr std::uint64_t kFieldMask = (1u << 20) - 1;
    static std::uint64_t claimWord(std::uint32_t batch, int count, int index);

    // The batch's function and task, published by the release stores of next_ and batch_.
    std::atomic<TaskFunction> function_{nullptr};
    std::atomic<void*> task_{nullptr};
    // The number of the batch running (bumped by each run; the workers wait on it) and
    // whether the workers are to stop.
    alignas(64) std::atomic<std::uint32_t> batch_{0};
    std::atomic<bool> stopping_{false};
    // The claim word of the batch running: a worker late for its batch takes nothing from
    // the next one.
    alignas(64) std::atomic<std::uint64_t> next_{0};
    // Tasks of the batch that have returned; the caller waits on it.
    alignas(64) std::atomic<int> finished_{0};
};

}  // namespace tessera
