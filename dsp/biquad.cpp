// Resonant low-pass / high-pass biquad with a one-block crossfade after a coefficient change.
#include "dsp/biquad.h"

#include <bit>
#include <cmath>

#include "common/constants.h"
#include "common/denormal.h"
#include "dsp/lanes.h"

namespace tessera {

namespace {

// Cutoff limits in Hz: below 10 Hz the coefficients lose precision, above 23900 Hz the
// prewarped tangent runs off towards the Nyquist pole.
constexpr float kMinCutoff = 10.0f;
constexpr float kMaxCutoff = 23900.0f;

constexpr int kBlock = kBlockSize;

// Below this magnitude the flush of small values may change a float; at or above it, it
// never does (see flushStepsKeepingDouble).
constexpr double kFlushReach = 0x1p-48;

// The flush of small values applied to a fresh output, with its last subtraction left in
// double: the crossfade works on this value, and rounding it to float gives exactly
// flushDenormal(s). For a float f with |f| >= 2^-48 the steps give f back: the double
// spacing around f is at least 2^-100, so neither f + 2^-103 nor f - 2^-103 rounds away from
// f. A zero of either sign comes out as +0. So ordinary values skip the steps, which sit on
// the filter's feedback path.
inline double flushStepsKeepingDouble(double s) {
    const float f = float(s);
    if (std::fabs(double(f)) >= kFlushReach || f == 0.0f) return double(f) + 0.0;
    const float lifted = float(double(f) + double(kDenormalOffset));
    return double(lifted) - double(kDenormalOffset);
}

}  // namespace

Biquad::Biquad() { reset(); }

void Biquad::setMode(std::int32_t newMode) {
    if (newMode == mode) return;
    mode = newMode;
    reset();
}

// Bilinear transform of the analogue prototype 1 / (s^2 + d s + 1) (low-pass) or
// s^2 / (s^2 + d s + 1) (high-pass), prewarped so that the cutoff lands exactly:
// t = tan(pi f / fs). With u = 1/t the low-pass denominator is 1 + d u + u^2.
void Biquad::setCutoff(float f) {
    for (int i = 0; i < 5; ++i) prevCoef[i] = coef[i];

    if (f < kMinCutoff) f = kMinCutoff;
    if (f > kMaxCutoff) f = kMaxCutoff;

    const double t = std::tan(double(f) * double(kPiFloat) * double(kSamplePeriod));
    const double d = damping;
    double b0, b1, b2, a1, a2;
    if (mode == 1) {
        const double a = 1.0 / (1.0 + d * t + t * t);
        b0 = a;
        b1 = -2.0 * a;
        b2 = a;
        a1 = 2.0 * a * (t * t - 1.0);
        a2 = a * (1.0 - d * t + t * t);
    } else {
        const double u = 1.0 / t;
        const double a = 1.0 / (1.0 + d * u + u * u);
        b0 = a;
        b1 = 2.0 * a;
        b2 = a;
        a1 = 2.0 * a * (1.0 - u * u);
        a2 = a * (1.0 - d * u + u * u);
    }
    coef[0] = flushDenormal(b0);
    coef[1] = flushDenormal(b1);
    coef[2] = flushDenormal(b2);
    coef[3] = flushDenormal(a1);
    coef[4] = flushDenormal(a2);
    fadePending = 1;
}

void Biquad::reset() {
    clearHistory();
    setCutoff(resetCutoff);
    // The next block fades between two equal sets, so a reset never clicks.
    for (int i = 0; i < 5; ++i) prevCoef[i] = coef[i];
}

void Biquad::clearHistory() { x1 = x2 = y1 = y2 = 0.0f; }

// Direct form I: y = b0 x + b1 x1 + b2 x2 - (a2 y2 + a1 y1). While a fade is pending, the
// previous coefficient set runs on the same history and its output o is mixed in with
// weight (64 - n) / 64, so sample 0 is the old filter alone and the next block the new.
void Biquad::process(float* block) {
    const double b0 = coef[0], b1 = coef[1], b2 = coef[2], a1 = coef[3], a2 = coef[4];
    float hx1 = x1, hx2 = x2, hy1 = y1, hy2 = y2;

    if (fadePending) {
        const double p0 = prevCoef[0], p1 = prevCoef[1], p2 = prevCoef[2];
        const double q1 = prevCoef[3], q2 = prevCoef[4];
        for (int n = 0; n < kBlock; ++n) {
            const float x = block[n];
            const double s = (b0 * x + b1 * hx1 + b2 * hx2) - (a2 * hy2 + a1 * hy1);
            double y = flushStepsKeepingDouble(s);
            const double o = (p0 * x + p1 * hx1 + p2 * hx2) - (q2 * hy2 + q1 * hy1);
            y = y + (o - y) * double(kBlock - n) * kInvBlockSize;
            const float out = float(y);
            block[n] = out;
            hy2 = hy1;
            hy1 = out;
            hx2 = hx1;
            hx1 = x;
        }
    } else {
        for (int n = 0; n < kBlock; ++n) {
            const float x = block[n];
            const double s = (b0 * x + b1 * hx1 + b2 * hx2) - (a2 * hy2 + a1 * hy1);
            const float out = float(flushStepsKeepingDouble(s));
            block[n] = out;
            hy2 = hy1;
            hy1 = out;
            hx2 = hx1;
            hx1 = x;
        }
    }

    x1 = hx1;
    x2 = hx2;
    y1 = hy1;
    y2 = hy2;
    fadePending = 0;
}

namespace {

constexpr int kMaxLanes = 16;  // filters per lockstep call: one channel's voices

// The filters of one lockstep call, one per lane, padded with idle lanes to whole groups.
// Coefficients and history are floats held as doubles; fade is all ones in a lane whose
// filter has a fade pending, else zero.
struct BiquadLanes {
    alignas(32) double coef[5][kMaxLanes];
    alignas(32) double prevCoef[5][kMaxLanes];
    alignas(32) double x1[kMaxLanes], x2[kMaxLanes], y1[kMaxLanes], y2[kMaxLanes];
    alignas(32) double fade[kMaxLanes];
    float* rows[kMaxLanes];
    float padding[kBlock];  // the row of every padding lane
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // the lane helpers are inlined: no vector crosses a call

// Biquad::process for `groups` groups of L::kWidth filters, sample by sample with the
// groups inside, so that the groups' chains of dependent steps overlap.
template <class L>
[[gnu::always_inline]] inline void biquadLockstep(BiquadLanes& f, int groups) {
    using D = typename L::Doubles;
    constexpr int W = L::kWidth;
    const D offset = L::broadcast(double(kDenormalOffset));
    const D zero = L::broadcast(0.0);
    const D sixtyFourth = L::broadcast(kInvBlockSize);
    for (int n = 0; n < kBlock; ++n) {
        const D weight = L::broadcast(double(kBlock - n));
        for (int g = 0; g < groups; ++g) {
            const int first = g * W;
            const D x = L::loadColumn(f.rows + first, n);
            const D x1 = L::load(f.x1 + first), x2 = L::load(f.x2 + first);
            const D y1 = L::load(f.y1 + first), y2 = L::load(f.y2 + first);
            const D s = (L::load(f.coef[0] + first) * x + L::load(f.coef[1] + first) * x1 +
                         L::load(f.coef[2] + first) * x2) -
                        (L::load(f.coef[4] + first) * y2 + L::load(f.coef[3] + first) * y1);
            // The flush of small values, its last subtraction kept in double; skipped when
            // no lane holds a value it can change (see flushStepsKeepingDouble).
            const D rounded = L::roundToFloat(s);
            const D y = L::anyNonzeroBelow(rounded, kFlushReach) ? L::roundToFloat(rounded + offset) - offset
                                                                 : rounded + zero;
            const D o = (L::load(f.prevCoef[0] + first) * x + L::load(f.prevCoef[1] + first) * x1 +
                         L::load(f.prevCoef[2] + first) * x2) -
                        (L::load(f.prevCoef[4] + first) * y2 + L::load(f.prevCoef[3] + first) * y1);
            const D faded = y + (o - y) * weight * sixtyFourth;
            const D out = L::roundToFloat(L::select(L::load(f.fade + first), faded, y));
            L::storeColumn(f.rows + first, n, out);
            L::store(f.y2 + first, y1);
            L::store(f.y1 + first, out);
            L::store(f.x2 + first, x1);
            L::store(f.x1 + first, x);
        }
    }
}

#pragma GCC diagnostic pop

[[gnu::flatten]] void biquadLockstepSse2(BiquadLanes& f, int groups) { biquadLockstep<Sse2Lanes>(f, groups); }

[[gnu::target("avx2"), gnu::flatten]] void biquadLockstepAvx2(BiquadLanes& f, int groups) {
    biquadLockstep<Avx2Lanes>(f, groups);
}

}  // namespace

void processLockstep(Biquad* const* filters, float* const* blocks, int count, LaneSet laneSet) {
    const bool avx2 = laneSet == LaneSet::Avx2;
    const int width = avx2 ? Avx2Lanes::kWidth : Sse2Lanes::kWidth;
    BiquadLanes f;
    for (int first = 0; first < count; first += kMaxLanes) {
        const int n = count - first < kMaxLanes ? count - first : kMaxLanes;
        const int lanes = (n + width - 1) / width * width;
        if (lanes > n) {
            for (float& x : f.padding) x = 0.0f;
        }
        for (int j = 0; j < lanes; ++j) {
            const Biquad* b = j < n ? filters[first + j] : nullptr;
            for (int c = 0; c < 5; ++c) {
                f.coef[c][j] = b ? b->coef[c] : 0.0f;
                f.prevCoef[c][j] = b ? b->prevCoef[c] : 0.0f;
            }
            f.x1[j] = b ? b->x1 : 0.0f;
            f.x2[j] = b ? b->x2 : 0.0f;
            f.y1[j] = b ? b->y1 : 0.0f;
            f.y2[j] = b ? b->y2 : 0.0f;
            f.fade[j] = b && b->fadePending ? std::bit_cast<double>(~std::uint64_t(0)) : 0.0;
            f.rows[j] = b ? blocks[first + j] : f.padding;
        }
        if (avx2)
            biquadLockstepAvx2(f, lanes / width);
        else
            biquadLockstepSse2(f, lanes / width);
        for (int j = 0; j < n; ++j) {
            Biquad& b = *filters[first + j];
            b.x1 = float(f.x1[j]);
            b.x2 = float(f.x2[j]);
            b.y1 = float(f.y1[j]);
            b.y2 = float(f.y2[j]);
            b.fadePending = 0;
        }
    }
}

}  // namespace tessera
