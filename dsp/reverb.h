// Mono reverb: eight parallel low-pass-feedback combs, then four allpasses in series.
// The renderer feeds it the left and the right bus alternately.
#pragma once

#include "common/zeroed_allocation.h"
#include "dsp/delay_line.h"
#include "dsp/lane_set.h"

namespace tessera {

// Its lines' storage comes zeroed (see ZeroedAllocation): the constructor sets only the
// stage lengths and gains.
struct Reverb : ZeroedAllocation {
    DelayLine allpasses[4];
    DelayLine combs[8];

    Reverb();
    // One step of the network; returns the wet sample only.
    float process(float x);
    // process for kBlockSize samples of each bus, left and right in turn (left first): the
    // wet samples into wetLeft and wetRight, the same values and state as the steps one by one.
    // The combs run on the given lane set.
    void processBlock(const float* left, const float* right, float* wetLeft, float* wetRight,
                      LaneSet lanes = widestLaneSet());
    // Empties every comb and allpass.
    void clear();
};

}  // namespace tessera
