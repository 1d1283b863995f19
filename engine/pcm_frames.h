// The engine's output as stereo frames: the one conversion from the float mix to the 16-bit
// values a device or a file receives, and the hand-out of blocks in requests of any size.
#pragma once

#include <cstdint>

#include "common/constants.h"

namespace tessera {

struct Synth;

// The 16-bit value a device receives for a float sample: x * 12000 truncated toward zero
// to 32 bits, low 16 bits kept (wraps beyond the 16-bit range). Out-of-range and NaN give 0.
std::int16_t toPcm16(float sample);

// Hands out an engine's blocks as interleaved 16-bit values, left first, rendering the next
// block whenever the last one is used up. Lives beside its engine; the thread that renders
// is the only one that calls fill.
class PcmFrames {
public:
    explicit PcmFrames(Synth& synth) : synth_(synth) {}

    // Writes n values, alternating left and right; renders blocks as needed. An odd
    // trailing value would split a frame, so it is left untouched.
    void fill(std::int16_t* dest, int n);
    // The same frames as the float mix, before the conversion: n floats, left first. Both
    // hand-outs go on from the same frame.
    void fillFloat(float* dest, int n);

    // Frame of the block last handed out; kBlockSize when none is left (as before the first
    // request, which renders a block).
    int framePos() const { return framePos_; }

private:
    // Moves on to the next frame, rendering a block when the last one is used up.
    void advance();

    Synth& synth_;
    int framePos_ = kBlockSize;
};

}  // namespace tessera
