// The voice filters of a channel run together, one per SIMD lane.
#pragma once

#include "dsp/biquad.h"
#include "dsp/lane_set.h"

namespace tessera {

// Filters blocks[j] (64 floats, in place) with filters[j] for j = 0 .. count - 1, with
// exactly the outputs and states that filters[j]->process(blocks[j]) would give; the
// filters run in lockstep, one per SIMD lane. The filters must be distinct.
void processLockstep(Biquad* const* filters, float* const* blocks, int count,
                     LaneSet lanes = widestLaneSet());

}  // namespace tessera
