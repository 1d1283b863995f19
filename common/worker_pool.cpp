// The worker pool: started threads, batches handed out through one counter, a spinning join.
#include "common/worker_pool.h"

#include <chrono>

namespace tessera {

namespace {

// How long a thread spins on a value before it sleeps: a little longer than the gap between
// two blocks' batches of a render that runs flat out, far shorter than a device period.
constexpr auto kSpinTime = std::chrono::microseconds(30);

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Returns once value no longer holds seen: spins for kSpinTime, then sleeps on the futex.
template <class T>
void spinThenWait(const std::atomic<T>& value, T seen) {
    if (value.load(std::memory_order_acquire) != seen) return;
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            pause();
            if (value.load(std::memory_order_acquire) != seen) return;
        }
        if (std::chrono::steady_clock::now() >= until) break;
    }
    while (value.load(std::memory_order_acquire) == seen) value.wait(seen, std::memory_order_acquire);
}

}  // namespace

std::uint64_t WorkerPool::claimWord(std::uint32_t batch, int count, int index) {
    return std::uint64_t(batch & kBatchMask) << kBatchShift | std::uint64_t(count) << kCountShift |
           std::uint64_t(index);
}

WorkerPool::WorkerPool(int threads) {
    const int workers = threads > 1 ? threads - 1 : 0;
    workers_.reserve(std::size_t(workers));
    for (int k = 0; k < workers; ++k) workers_.emplace_back([this] { workerLoop(); });
}

WorkerPool::~WorkerPool() {
    stopping_.store(true, std::memory_order_relaxed);
    batch_.fetch_add(1, std::memory_order_release);
    batch_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::waitWhileEqual(const std::atomic<int>& value, int seen) { spinThenWait(value, seen); }

void WorkerPool::runBatch(int count, TaskFunction function, void* task) {
    if (count <= 0) return;
    if (count == 1 || workers_.empty()) {
        // Not worth waking anyone: the tasks run here in order.
        for (int index = 0; index < count; ++index) function(task, index);
        return;
    }
    const std::uint32_t batch = batch_.load(std::memory_order_relaxed) + 1;
    function_.store(function, std::memory_order_relaxed);
    task_.store(task, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    next_.store(claimWord(batch, count, 0), std::memory_order_release);
    batch_.store(batch, std::memory_order_release);
    if (!workers_.empty()) batch_.notify_all();

    runTasks(batch);
    for (int done; (done = finished_.load(std::memory_order_acquire)) != count;) spinThenWait(finished_, done);
}

void WorkerPool::workerLoop() {
    std::uint32_t seen = 0;
    for (;;) {
        spinThenWait(batch_, seen);
        seen = batch_.load(std::memory_order_acquire);
        if (stopping_.load(std::memory_order_relaxed)) return;
        runTasks(seen);
    }
}

void WorkerPool::runTasks(std::uint32_t batch) {
    // A claim succeeds only while the batch has tasks left, so before the caller can have
    // published the next batch's function and task: those read here are this batch's.
    const TaskFunction function = function_.load(std::memory_order_relaxed);
    void* const task = task_.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t taken = next_.load(std::memory_order_relaxed);
        int count, index;
        do {
            if (std::uint32_t(taken >> kBatchShift) != (batch & kBatchMask)) return;
            count = int((taken >> kCountShift) & kFieldMask);
            index = int(taken & kFieldMask);
            if (index >= count) return;
        } while (!next_.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel,
                                              std::memory_order_relaxed));
        function(task, index);
        if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) finished_.notify_all();
    }
}

}  // namespace tessera
