// The reverb's comb kernel on SSE2 lanes.
#include "dsp/lanes_sse2.h"
#include "dsp/reverb_lanes.h"

namespace tessera {

[[gnu::flatten]] void combLanesSse2(CombLanes& c) { combLanes<Sse2Lanes>(c); }

[[gnu::flatten]] void allpassLanesSse2(float* slots, double* signal, int count, double feedback) {
    allpassLanes<Sse2Lanes>(slots, signal, count, feedback);
}

}  // namespace tessera
