// The lockstep filter kernel: Biquad::process for groups of filters side by side, one per
// lane, written once over the lane set and built for each (biquad_sse2.cpp, biquad_avx2.cpp).
#pragma once

#include "common/constants.h"
#include "dsp/biquad_step.h"

namespace tessera {

inline constexpr int kMaxBiquadLanes = 16;  // filters per lockstep call: one channel's voices

// The filters of one lockstep call, one per lane, padded with idle lanes to whole groups.
// Coefficients and history are floats held as doubles; fade is all ones in a lane whose
// filter has a fade pending, else zero.
struct BiquadLanes {
    alignas(64) double coef[5][kMaxBiquadLanes];
    alignas(64) double prevCoef[5][kMaxBiquadLanes];
    alignas(64) double x1[kMaxBiquadLanes], x2[kMaxBiquadLanes], y1[kMaxBiquadLanes], y2[kMaxBiquadLanes];
    alignas(64) double fade[kMaxBiquadLanes];
    float* rows[kMaxBiquadLanes];
    float padding[kBlockSize];  // the row of every padding lane
};

// The kernel built for each lane set: `groups` groups of the set's width.
void biquadLanesSse2(BiquadLanes& f, int groups);
void biquadLanesAvx2(BiquadLanes& f, int groups);

// Biquad::process for `groups` groups of L::kWidth filters, sample by sample with the
// groups inside, so that the groups' chains of dependent steps overlap.
template <class L>
[[gnu::always_inline]] inline void biquadLanes(BiquadLanes& f, int groups) {
    using D = typename L::Doubles;
    constexpr int W = L::kWidth;
    for (int n = 0; n < kBlockSize; ++n) {
        const D samplesLeft = L::broadcast(double(kBlockSize - n));
        for (int g = 0; g < groups; ++g) {
            const int first = g * W;
            const BiquadCoefs<L> c{L::load(f.coef[0] + first), L::load(f.coef[1] + first),
                                   L::load(f.coef[2] + first), L::load(f.coef[3] + first),
                                   L::load(f.coef[4] + first)};
            const BiquadCoefs<L> p{L::load(f.prevCoef[0] + first), L::load(f.prevCoef[1] + first),
                                   L::load(f.prevCoef[2] + first), L::load(f.prevCoef[3] + first),
                                   L::load(f.prevCoef[4] + first)};
            const D x = L::loadColumn(f.rows + first, n);
            const D x1 = L::load(f.x1 + first), x2 = L::load(f.x2 + first);
            const D y1 = L::load(f.y1 + first), y2 = L::load(f.y2 + first);
            const D y = flushKeepingDouble<L>(directForm(c, x, x1, x2, y1, y2));
            const D o = directForm(p, x, x1, x2, y1, y2);
            const D out =
                L::roundToFloat(L::select(L::load(f.fade + first), crossfade(y, o, samplesLeft), y));
            L::storeColumn(f.rows + first, n, out);
            L::store(f.y2 + first, y1);
            L::store(f.y1 + first, out);
            L::store(f.x2 + first, x1);
            L::store(f.x1 + first, x);
        }
    }
}

}  // namespace tessera
