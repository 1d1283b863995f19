// Filter coefficient sets for tests: what a biquad holds, and what a fresh one computes.
#pragma once

#include <array>

#include "dsp/biquad.h"

namespace tessera {

namespace testing_support {

using Coefs = std::array<float, 5>;

inline Coefs coefsOf(const float (&c)[5]) { return {c[0], c[1], c[2], c[3], c[4]}; }

// The coefficients a fresh filter of the given mode and damping computes for cutoff f.
inline Coefs coefsFor(int mode, float damping, float f) {
    Biquad b;
    b.setMode(mode);
    b.damping = damping;
    b.setCutoff(f);
    return coefsOf(b.coef);
}

}  // namespace testing_support

}  // namespace tessera
