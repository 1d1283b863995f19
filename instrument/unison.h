// A voice's unison oscillators rendered side by side in SIMD lanes.
#pragma once

#include "dsp/lane_set.h"
#include "instrument/oscillator.h"

namespace tessera {

// Renders osc[0..count-1] into block in that order, oscillator k with frequency[k] and
// gain[k], through renderNoise when noise is set and renderWavetable otherwise, and gives
// exactly the block, the oscillator states and the draws from random that those calls made
// in turn would give. The oscillators run in lockstep, one per SIMD lane.
void renderUnison(UnisonOsc* osc, int count, float* block, float target, const float* frequency,
                  const float* gain, bool noise, Random& random, LaneSet lanes = widestLaneSet());

}  // namespace tessera
