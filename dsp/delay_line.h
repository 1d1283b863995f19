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
    std::int32_t reach = 10000;             // slots 0..reach-1 may hold samples: the longest length so far
    // No initialiser: the samples start at zero because a line is value-initialised
    // (DelayLine{}, std::make_unique) or lives in a zeroed record (common/zeroed_allocation.h),
    // so the slots a line never reaches are never written.
    float line[kDelayCapacity];

    // One step of the plain delay: returns the delayed sample. Streaming thread.
    float process(float x);
    // process for the kBlockSize samples of in, the delayed samples into out: the same values
    // and the same state after. Streaming thread.
    void processBlock(const float* in, float* out);
    // Walks the slots of the next `steps` steps in stretches of consecutive slots, calling
    // f(slots, first step, count) for each, and moves the position on past them. Within
    // `steps` no slot repeats while the length is at least `steps`.
    template <class F>
    void forEachRun(int steps, F&& f) {
        for (int t = 0; t < steps;) {
            const std::int32_t left = steps - t;
            std::int32_t run = pos < length ? length - pos : 1;
            if (run > left) run = left;
            f(line + pos, t, run);
            pos = pos + run >= length ? 0 : pos + run;
            t += run;
        }
    }
    // Sets the delay length in samples, clamped to 0..kDelayCapacity. The owner of a line
    // whose length it sets directly raises reach with it.
    void setLength(std::int64_t samples);
    // Empties the line and its comb state; the line counts as silent. Settings stay. Only
    // the slots up to reach are cleared: the others were never written.
    void clear();

private:
    void updateCountdown(const float* out);
};

}  // namespace tessera
