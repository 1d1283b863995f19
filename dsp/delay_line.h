// Circular float delay with feedback and a silence countdown; also the storage of the
// reverb's combs and allpasses.
#pragma once

#include <cstdint>

#include "common/constants.h"

namespace tessera {

struct DelayLine {
    float feedback = 0.0f;                  // gain on (output + input) before it is stored
    float filterState = 0.0f;               // one-pole low-pass state of a reverb comb
    float inputDamp = 0.0f;                 // weight of the comb's fresh output in filterState
    float stateDamp = 1.0f;                 // weight of the old filterState
    std::int32_t length = 10000;            // delay in samples, 0..kDelayCapacity
    std::int32_t silenceCountdown = 10000;  // steps left before the line counts as silent
    std::int32_t pos = 0;                   // slot read and then written at the next step
    float line[kDelayCapacity] = {};

    // One step of the plain delay: returns the delayed sample. Streaming thread.
    float process(float x);
    // Sets the delay length in samples, clamped to 0..kDelayCapacity.
    void setLength(std::int64_t samples);
    // Empties the line and its comb state; the line counts as silent. Settings stay.
    void clear();
};

}  // namespace tessera
