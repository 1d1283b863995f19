// Resonant second-order low-pass / high-pass filter (bilinear transform with prewarping),
// fading from the previous coefficient set to the new one across the block after a change.
#pragma once

#include <cstdint>

namespace tessera {

struct Biquad {
    std::int32_t mode = 0;         // 0 low-pass, 1 high-pass
    float damping = 1.4142135f;    // 1/Q; sqrt(2) is flat, smaller values resonate
    float resetCutoff = 24000.0f;  // Hz, used by reset
    std::uint8_t fadePending = 0;  // 1 while new coefficients wait for their first block
    float coef[5] = {};            // b0, b1, b2, a1, a2
    float prevCoef[5] = {};        // the coefficients before the last setCutoff
    float x1 = 0, x2 = 0;          // last and second-to-last input
    float y1 = 0, y2 = 0;          // last and second-to-last output

    Biquad();

    // Changes the mode; a new mode clears the history and resets to resetCutoff.
    void setMode(std::int32_t newMode);
    // New coefficients for cutoff f in Hz (clamped to 10..23900), faded in over the next block.
    void setCutoff(float f);
    // Clears the history and recomputes the coefficients for resetCutoff.
    void reset();
    // Clears the history only; the coefficients stay.
    void clearHistory();
    // Filters 64 samples in place.
    void process(float* block);
};

}  // namespace tessera
