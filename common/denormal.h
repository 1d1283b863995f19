// Flushing of values near zero, so that decaying filter and delay states never become
// denormal floats (which are slow on x86 and carry no audible signal).
#pragma once

namespace tessera {

// 2^-103: adding and removing it in single precision snaps tiny values to multiples of
// about 2^-126 or to 0, and leaves ordinary values unchanged.
inline constexpr float kDenormalOffset = 9.8607613e-32f;

// Round x to float, add 2^-103 and round, subtract 2^-103 and round.
inline float flushDenormal(double x) {
    const float rounded = float(x);
    const float lifted = float(double(rounded) + double(kDenormalOffset));
    return float(double(lifted) - double(kDenormalOffset));
}

}  // namespace tessera
