// The choice of lane set for the lockstep kernels, made once from the processor's features.
#include "dsp/lane_set.h"

namespace tessera {

namespace {

bool processorHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace

LaneSet widestLaneSet() {
    static const LaneSet widest = processorHasAvx2() ? LaneSet::Avx2 : LaneSet::Sse2;
    return widest;
}

bool laneSetAvailable(LaneSet lanes) { return lanes == LaneSet::Sse2 || widestLaneSet() == LaneSet::Avx2; }

}  // namespace tessera
