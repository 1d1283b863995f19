// Mono reverb: eight parallel low-pass-feedback combs, then four allpasses in series.
// The renderer feeds it the left and the right bus alternately.
#pragma once

#include "dsp/delay_line.h"

namespace tessera {

struct Reverb {
    DelayLine allpasses[4];
    DelayLine combs[8];

    Reverb();
    // One step of the network; returns the wet sample only.
    float process(float x);
    // Empties every comb and allpass.
    void clear();
};

}  // namespace tessera
