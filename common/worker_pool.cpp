// The worker pool: started threads, batches handed out through one claim word, a join that
// spins, then sleeps on a futex.
#include "common/worker_pool.h"

#include <algorithm>
#include <thread>

#if !TESSERA_NO_THREADS
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#include <sched.h>

#include <chrono>
#include <climits>

namespace tessera {

// A build without threads (TESSERA_NO_THREADS, the WebAssembly one) has one core and pools
// without workers: every batch runs on the calling thread, with the same results.
int coreCount() {
#if TESSERA_NO_THREADS
    return 1;
#else
    return std::clamp(int(std::thread::hardware_concurrency()), 1, kMaxRenderThreads);
#endif
}

namespace {

// How long a thread spins on a count before it sleeps: a little longer than the gap between
// two blocks' batches of a render that runs flat out, far shorter than a device period.
constexpr auto kSpinTime = std::chrono::microseconds(30);

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

#if !TESSERA_NO_THREADS
// The futex word of an atomic count: the count itself.
std::uint32_t* futexWord(const std::atomic<std::uint32_t>& value) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);
    return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&value));
}
#endif

}  // namespace

void WaitCount::store(std::uint32_t value) {
    value_.store(value, std::memory_order_seq_cst);
    wakeSleepers();
}

std::uint32_t WaitCount::add(std::uint32_t n) {
    const std::uint32_t now = value_.fetch_add(n, std::memory_order_seq_cst) + n;
    wakeSleepers();
    return now;
}

// A sleeper counts itself before it reads the count for the last time, and a change is made
// before the sleepers are read (all sequentially consistent): so either the sleeper sees the
// change, or the change sees the sleeper and wakes it.
void WaitCount::wakeSleepers() {
#if !TESSERA_NO_THREADS
    if (sleepers_.load(std::memory_order_seq_cst) > 0)
        syscall(SYS_futex, futexWord(value_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#endif
}

void WaitCount::waitWhileEqual(std::uint32_t seen) const {
    if (load() != seen) return;
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            pause();
            if (load() != seen) return;
        }
        if (std::chrono::steady_clock::now() >= until) break;
    }
#if TESSERA_NO_THREADS
    while (load() == seen) std::this_thread::yield();
#else
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (value_.load(std::memory_order_seq_cst) == seen)
        syscall(SYS_futex, futexWord(value_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
#endif
}

void WaitCount::waitForAtLeast(std::uint32_t target) const {
    for (std::uint32_t now; (now = load()) < target;) waitWhileEqual(now);
}

std::uint64_t WorkerPool::claimWord(std::uint32_t batch, int count, int index) {
    return std::uint64_t(batch & kBatchMask) << kBatchShift | std::uint64_t(count) << kCountShift |
           std::uint64_t(index);
}

WorkerPool::WorkerPool(int threads) {
    const int workers = threads > 1 && !TESSERA_NO_THREADS ? threads - 1 : 0;
    workers_.reserve(std::size_t(workers));
    for (int k = 1; k <= workers; ++k) {
        try {
            workers_.emplace_back([this, k] { workerLoop(k); });
        } catch (...) {  // std::system_error, no thread to be had: the pool runs with those it has
            break;       // (caught unnamed: naming the type adds a process-wide typeinfo reference)
        }
    }
}

WorkerPool::~WorkerPool() {
    stopping_.store(true, std::memory_order_relaxed);
    batch_.add(1);
    for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::runBatch(int count, TaskFunction function, void* task) {
    if (count <= 0) return;
    if (count == 1 || workers_.empty()) {
        // Not worth waking anyone: the tasks run here in order.
        for (int index = 0; index < count; ++index) function(task, index, 0);
        return;
    }
    if (!followsCaller_ || !pthread_equal(caller_, pthread_self())) followCaller();
    const std::uint32_t batch = batch_.load() + 1;
    function_.store(function, std::memory_order_relaxed);
    task_.store(task, std::memory_order_relaxed);
    finished_.store(0);
    next_.store(claimWord(batch, count, 0), std::memory_order_release);
    batch_.store(batch);

    runTasks(batch, 0);
    finished_.waitForAtLeast(std::uint32_t(count));
}

void WorkerPool::followCaller() {
    caller_ = pthread_self();
    followsCaller_ = true;
#if !TESSERA_NO_THREADS
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(caller_, &policy, &param) != 0) return;
    for (std::thread& worker : workers_) pthread_setschedparam(worker.native_handle(), policy, &param);
#endif
}

void WorkerPool::workerLoop(int thread) {
    std::uint32_t seen = 0;
    for (;;) {
        batch_.waitWhileEqual(seen);
        seen = batch_.load();
        if (stopping_.load(std::memory_order_relaxed)) return;
        runTasks(seen, thread);
    }
}

void WorkerPool::runTasks(std::uint32_t batch, int thread) {
    // A claim succeeds only while the batch has tasks left, so before the caller can have
    // published the next batch's function and task: those read here are this batch's.
    const TaskFunction function = function_.load(std::memory_order_relaxed);
    void* const task = task_.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t taken = next_.load(std::memory_order_relaxed);
        int index;
        do {
            if (std::uint32_t(taken >> kBatchShift) != (batch & kBatchMask)) return;
            const int count = int((taken >> kCountShift) & kFieldMask);
            index = int(taken & kFieldMask);
            if (index >= count) return;
        } while (!next_.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel,
                                              std::memory_order_relaxed));
        function(task, index, thread);
        finished_.add(1);
    }
}

}  // namespace tessera
