// The biquad's per-sample arithmetic, written once for the plain filter (numbers: double)
// and the lockstep filters (numbers: SIMD lanes of doubles). The lane set R supplies the
// roundings: roundToFloat, the float(x) of the scalar code, and anyNonzeroBelow.
#pragma once

#include <cmath>

#include "common/constants.h"
#include "common/denormal.h"

namespace tessera {

// The lane set of the plain filter: one double.
struct ScalarLane {
    using Doubles = double;
    static double broadcast(double x) { return x; }
    static double roundToFloat(double x) { return double(float(x)); }
    static bool anyNonzeroBelow(double x, double limit) {
        const double magnitude = std::fabs(x);
        return magnitude < limit && magnitude > 0.0;
    }
};

// One set of coefficients, in lane set R: b0, b1, b2 on the inputs, a1, a2 on the outputs.
template <class R>
struct BiquadCoefs {
    typename R::Doubles b0, b1, b2, a1, a2;
};

// Direct form I: b0 x + b1 x1 + b2 x2 - (a2 y2 + a1 y1), x1 and y1 the last input and
// output, x2 and y2 the ones before.
template <class R, class T = typename R::Doubles>
inline T directForm(const BiquadCoefs<R>& c, T x, T x1, T x2, T y1, T y2) {
    return (c.b0 * x + c.b1 * x1 + c.b2 * x2) - (c.a2 * y2 + c.a1 * y1);
}

// Below this magnitude the flush of small values may change a float; at or above it, it
// never does (see flushKeepingDouble).
inline constexpr double kFlushReach = 0x1p-48;

// The flush of small values (flushDenormal) applied to a fresh output, with its last
// subtraction left in double: the crossfade works on this value, and rounding it to float
// gives exactly flushDenormal(s). For a float f with |f| >= 2^-48 the steps give f back:
// the double spacing around f is at least 2^-100, so neither f + 2^-103 nor f - 2^-103
// rounds away from f. A zero of either sign comes out as +0. So ordinary values (in every
// lane) skip the steps, which sit on the filter's feedback path.
template <class R>
inline typename R::Doubles flushKeepingDouble(typename R::Doubles s) {
    const typename R::Doubles rounded = R::roundToFloat(s);
    if (!R::anyNonzeroBelow(rounded, kFlushReach)) return rounded + R::broadcast(0.0);
    const typename R::Doubles offset = R::broadcast(double(kDenormalOffset));
    return R::roundToFloat(rounded + offset) - offset;
}

// The crossfade after a coefficient change: the output y of the new set moves towards the
// output o of the previous set with weight (64 - n) / 64 at sample n, so that sample 0 is
// the old filter alone and the next block the new.
template <class T>
inline T crossfade(T y, T o, T samplesLeft) {
    return y + (o - y) * samplesLeft * kInvBlockSize;
}

}  // namespace tessera
