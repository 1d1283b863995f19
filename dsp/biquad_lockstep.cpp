// The voice filters of a channel in lockstep: their states go into lanes, the kernel built
// for the chosen instruction set runs them, and the states come back.
#include "dsp/biquad_lockstep.h"

#include <bit>
#include <cstdint>

#include "dsp/biquad_lanes.h"

namespace tessera {

void processLockstep(Biquad* const* filters, float* const* blocks, int count, LaneSet laneSet) {
    const int width = laneWidth(laneSet);
    BiquadLanes f;
    for (int first = 0; first < count; first += kMaxBiquadLanes) {
        // Filters go through in chunks of at most kMaxBiquadLanes; for example, count 20 gives a
        // chunk of 16 and then one of 4.
        const int n = count - first < kMaxBiquadLanes ? count - first : kMaxBiquadLanes;
        // Rounds the chunk up to whole groups of the lane width: n 5 at width 4 gives 8 lanes, so
        // 2 groups.
        const int lanes = (n + width - 1) / width * width;
        if (lanes > n) {
            // Padding lanes read and write this shared row with all-zero coefficients and history,
            // so it is zeroed only when such lanes exist.
            for (float& x : f.padding) x = 0.0f;
        }
        for (int j = 0; j < lanes; ++j) {
            const Biquad* b = j < n ? filters[first + j] : nullptr;
            for (int c = 0; c < 5; ++c) {
                f.coef[c][j] = b ? b->coef[c] : 0.0f;
                f.prevCoef[c][j] = b ? b->prevCoef[c] : 0.0f;
            }
            f.x1[j] = b ? b->x1 : 0.0f;
            f.x2[j] = b ? b->x2 : 0.0f;
            f.y1[j] = b ? b->y1 : 0.0f;
            f.y2[j] = b ? b->y2 : 0.0f;
            // An all-ones bit pattern, which the kernel's select uses as a lane mask.
            f.fade[j] = b && b->fadePending ? std::bit_cast<double>(~std::uint64_t(0)) : 0.0;
            f.rows[j] = b ? blocks[first + j] : f.padding;
        }
        switch (laneSet) {
        case LaneSet::Sse2: biquadLanesSse2(f, lanes / width); break;
        case LaneSet::Avx2: biquadLanesAvx2(f, lanes / width); break;
        }
        // Only real filters get their history back and their fade cleared, as BiquadRun::finish
        // does; their coefficients are never changed.
        for (int j = 0; j < n; ++j) {
            Biquad& b = *filters[first + j];
            b.x1 = float(f.x1[j]);
            b.x2 = float(f.x2[j]);
            b.y1 = float(f.y1[j]);
            b.y2 = float(f.y2[j]);
            b.fadePending = 0;
        }
    }
}

}  // namespace tessera
