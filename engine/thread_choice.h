// The automatic choice between the render pool and the calling thread alone, made as the
// song plays from the blocks' measured costs. Which threads render a block never changes its
// bits (the block's tasks give the same samples on any number of threads), so the choice may
// follow the machine's load freely.
#pragma once

#include <cstdint>

namespace tessera {

// The blocks go in epochs of kEpochBlocks; most epochs render the way that has been the
// cheaper, every kProbeEvery-th the other way, to see whether that has become the cheaper
// (another program took a core, or gave it back; the song grew heavier or lighter). An epoch's
// cost is its wall time per unit of work (workOf), so that a heavier stretch of the song does
// not count against the way it happened to meet. The pool wins only when it is cheaper by
// kMargin: one thread costs less CPU time for the same sound.
//
// Zero-initialised storage is a valid start (the engine record comes zeroed): the calling
// thread alone, with a look at the pool in the second epoch.
class ThreadChoice {
public:
    static constexpr int kEpochBlocks = 64;
    static constexpr int kProbeEvery = 32;
    static constexpr double kMargin = 0.9;

    // A block's work: its sounding oscillators and channels (a channel's chain costs about as
    // much as eight oscillators), and the block's fixed part.
    static double workOf(int oscillators, int channels) { return double(oscillators) + 8.0 * channels + 8.0; }

    // Whether the next block goes to the pool.
    bool usePool() const { return probing() ? !poolPreferred_ : poolPreferred_; }

    // The block just rendered: the way it took, its wall time and its work.
    void record(bool pool, double seconds, double work) {
        if (pool != usePool()) return;  // a block the caller rendered otherwise (too light)
        seconds_ += seconds;
        work_ += work;
        if (++blocks_ < kEpochBlocks) return;
        const double cost = seconds_ / work_;
        if (probing()) {
            // The probe against the last epoch of the preferred way: the pool is preferred
            // from now on when it is cheaper than the thread alone by the margin.
            const double poolCost = poolPreferred_ ? preferredCost_ : cost;
            const double aloneCost = poolPreferred_ ? cost : preferredCost_;
            const bool pool = poolCost < aloneCost * kMargin;
            if (pool != poolPreferred_) {
                poolPreferred_ = pool;
                preferredCost_ = cost;
            }
        } else {
            preferredCost_ = cost;
        }
        ++epoch_;
        blocks_ = 0;
        seconds_ = 0.0;
        work_ = 0.0;
    }

    bool poolPreferred() const { return poolPreferred_; }

private:
    // The second epoch probes at once (the first measures the preferred way), then every
    // kProbeEvery-th.
    bool probing() const { return epoch_ % kProbeEvery == 1; }

    std::int64_t epoch_ = 0;
    int blocks_ = 0;
    bool poolPreferred_ = false;
    double seconds_ = 0.0, work_ = 0.0;
    double preferredCost_ = 0.0;
};

}  // namespace tessera
