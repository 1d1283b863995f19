// Resonant second-order low-pass / high-pass filter (bilinear transform with prewarping),
// fading from the previous coefficient set to the new one across the block after a change.
#pragma once

#include <cstdint>

#include "common/constants.h"
#include "common/filter_damping.h"
#include "dsp/biquad_step.h"

namespace tessera {

struct Biquad {
    std::int32_t mode = 0;         // 0 low-pass, 1 high-pass
    float damping = kFlatDamping;  // 1/Q; sqrt(2) is flat, smaller values resonate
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

// A biquad's block, one sample at a time, its coefficients and history in locals (a caller's
// block cannot alias them): Biquad::process, and loops that run a filter beside other work
// (the channel chain). kFade: the filter has a fade pending, so the previous set runs too and
// is crossfaded in. step(x, n) filters sample n; finish stores the history back.
template <bool kFade>
class BiquadRun {
public:
    explicit BiquadRun(const Biquad& b)
        : c{b.coef[0], b.coef[1], b.coef[2], b.coef[3], b.coef[4]},
          p{b.prevCoef[0], b.prevCoef[1], b.prevCoef[2], b.prevCoef[3], b.prevCoef[4]},
          x1(b.x1),
          x2(b.x2),
          y1(b.y1),
          y2(b.y2) {}

    // Direct form I (biquad_step.h); returns the output, a float value.
    double step(double x, int n) {
        double out;
        if constexpr (kFade) {
            const double y = flushKeepingDouble<ScalarLane>(directForm(c, x, x1, x2, y1, y2));
            const double o = directForm(p, x, x1, x2, y1, y2);
            out = ScalarLane::roundToFloat(crossfade(y, o, double(kBlockSize - n)));
        } else {
            out = ScalarLane::roundToFloat(flushKeepingDouble<ScalarLane>(directForm(c, x, x1, x2, y1, y2)));
        }
        y2 = y1;
        y1 = out;
        x2 = x1;
        x1 = x;
        return out;
    }

    void finish(Biquad& b) const {
        b.x1 = float(x1);
        b.x2 = float(x2);
        b.y1 = float(y1);
        b.y2 = float(y2);
        b.fadePending = 0;
    }

private:
    BiquadCoefs<ScalarLane> c, p;
    double x1, x2, y1, y2;
};

}  // namespace tessera
