// The 16-bit conversion and the frame hand-outs.
#include "engine/pcm_frames.h"

#include "engine/synth.h"

namespace tessera {

std::int16_t toPcm16(float sample) {
    const double scaled = double(sample) * kOutputScale;
    // Outside the 32-bit range (and NaN) the truncation has no value in C++; the
    // hardware's answer there would be garbage anyway, so such a sample is silence.
    if (!(scaled > -2147483649.0 && scaled < 2147483648.0)) return 0;
    const auto whole = static_cast<std::int32_t>(scaled);  // toward zero
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(whole)));
}

void PcmFrames::advance() {
    if (++framePos_ >= kBlockSize) {
        synth_.renderBlock();
        framePos_ = 0;
    }
}

void PcmFrames::fill(std::int16_t* dest, int n) {
    for (int i = 0; i + 1 < n; i += 2) {
        advance();
        dest[i] = toPcm16(synth_.blockLeft[framePos_]);
        dest[i + 1] = toPcm16(synth_.blockRight[framePos_]);
    }
}

void PcmFrames::fillFloat(float* dest, int n) {
    for (int i = 0; i + 1 < n; i += 2) {
        advance();
        dest[i] = synth_.blockLeft[framePos_];
        dest[i + 1] = synth_.blockRight[framePos_];
    }
}

}  // namespace tessera
