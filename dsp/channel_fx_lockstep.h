// Channels' effect chains run together, one per SIMD lane.
#pragma once

#include "dsp/channel_fx.h"
#include "dsp/lane_set.h"

namespace tessera {

// Runs chains[j] on blocks[j] (64 floats, in place) with settings[j] for j = 0 .. count - 1,
// with exactly the outputs and states that chains[j]->process(blocks[j], *settings[j]) would
// give; the chains run in lockstep, one per SIMD lane. The chains must be distinct.
void processChannelFxLockstep(ChannelFx* const* chains, float* const* blocks,
                              const ChannelFxSettings* const* settings, int count,
                              LaneSet lanes = widestLaneSet());

}  // namespace tessera
