// The channel chain in lockstep: several channels' chains (phaser, waveshaper, output
// low-pass and high-pass) side by side, one channel per lane, written once over the lane set
// and built for each (channel_fx_sse2.cpp, channel_fx_avx2.cpp). Each lane does the
// operations of ChannelFx::process in the same order (channel_fx_step.h, biquad_step.h);
// where one channel's chain skips a part (a bypassed waveshaper, a filter without a fade) its
// lane computes it anyway and keeps the value the plain chain would have.
#pragma once

#include <immintrin.h>

#include "common/constants.h"
#include "dsp/biquad_step.h"
#include "dsp/channel_fx_step.h"

namespace tessera {

inline constexpr int kMaxChainLanes = 8;  // chains per kernel call

// The chains of one kernel call, one per lane, padded with idle lanes to whole groups. Every
// state and setting is a float held as a double (the sweep's range and the drive are the
// doubles the plain chain works with); shapeOn and fade are all ones in a lane whose
// waveshaper is on or whose filter has a fade pending, else zero. Filter index 0 is the
// low-pass, 1 the high-pass.
struct ChainLanes {
    alignas(64) double lfoX[kMaxChainLanes], lfoY[kMaxChainLanes];
    alignas(64) double allpassCoef[kMaxChainLanes], feedbackState[kMaxChainLanes];
    alignas(64) double allpass[6][kMaxChainLanes];
    alignas(64) double lfoCoef[kMaxChainLanes], sweepMin[kMaxChainLanes], sweepRange[kMaxChainLanes];
    alignas(64) double feedback[kMaxChainLanes], mix[kMaxChainLanes];
    alignas(64) double drive[kMaxChainLanes], shapeOn[kMaxChainLanes], shaperPrev[kMaxChainLanes];
    alignas(64) double coef[2][5][kMaxChainLanes], prevCoef[2][5][kMaxChainLanes];
    alignas(64) double fade[2][kMaxChainLanes];
    alignas(64) double x1[2][kMaxChainLanes], x2[2][kMaxChainLanes];
    alignas(64) double y1[2][kMaxChainLanes], y2[2][kMaxChainLanes];
    float* rows[kMaxChainLanes];
    float padding[kBlockSize];  // the row of every padding lane
};

// The kernel built for each lane set: `groups` groups of the set's width (at most
// kMaxChainLanes lanes in all).
void channelChainLanesSse2(ChainLanes& s, int groups);
void channelChainLanesAvx2(ChainLanes& s, int groups);

// |v| in every lane: the sign bit cleared, as std::fabs does.
inline __m128d laneMagnitude(__m128d v) { return _mm_andnot_pd(_mm_set1_pd(-0.0), v); }
#ifdef __AVX2__
inline __m256d laneMagnitude(__m256d v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
#endif

// shape (channel_fx_step.h) in every lane.
template <class D>
inline D shapeLanes(D v, D drive, D driveLess1, D one) {
    const D mag = laneMagnitude(v);
    return v * (drive + mag) / (v * v + driveLess1 * mag + one);
}

// ChannelFx::process for G groups of L::kWidth chains, in the plain chain's three passes
// (phaser, waveshaper, both filters), each sample by sample with the groups inside, so that
// the groups' chains of dependent steps overlap.
template <class L, int G>
[[gnu::always_inline]] inline void channelChainLanes(ChainLanes& s) {
    using D = typename L::Doubles;
    constexpr int W = L::kWidth;
    const D one = L::broadcast(1.0);
    D phased[kBlockSize][G];

    {
        D lfoX[G], lfoY[G], allpassCoef[G], feedbackState[G], allpass[6][G];
        D coef[G], lo[G], range[G], feedback[G], mix[G];
        for (int g = 0; g < G; ++g) {
            const int first = g * W;
            lfoX[g] = L::load(s.lfoX + first);
            lfoY[g] = L::load(s.lfoY + first);
            allpassCoef[g] = L::load(s.allpassCoef + first);
            feedbackState[g] = L::load(s.feedbackState + first);
            for (int k = 0; k < 6; ++k) allpass[k][g] = L::load(s.allpass[k] + first);
            coef[g] = L::load(s.lfoCoef + first);
            lo[g] = L::load(s.sweepMin + first);
            range[g] = L::load(s.sweepRange + first);
            feedback[g] = L::load(s.feedback + first);
            mix[g] = L::load(s.mix + first);
        }
        const D half = L::broadcast(0.5);
        for (int n = 0; n < kBlockSize; ++n) {
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g) {
                const D x = L::loadColumn(s.rows + g * W, n);
                lfoX[g] = L::roundToFloat(lfoX[g] - coef[g] * lfoY[g]);
                lfoY[g] = L::roundToFloat(lfoY[g] + coef[g] * lfoX[g]);
                const D d = lo[g] + range[g] * (lfoX[g] + one) * half;
                allpassCoef[g] = L::roundToFloat((one - d) / (one + d));
                const D c = allpassCoef[g];
                D e = x + feedback[g] * feedbackState[g];
#pragma GCC unroll 6
                for (int k = 0; k < 6; ++k) {
                    const D step = allpass[k][g] - c * e;
                    allpass[k][g] = L::roundToFloat(e + c * step);
                    e = step;
                }
                feedbackState[g] = L::roundToFloat(e);
                phased[n][g] = L::roundToFloat(x + mix[g] * e);
            }
        }
        for (int g = 0; g < G; ++g) {
            const int first = g * W;
            L::store(s.lfoX + first, lfoX[g]);
            L::store(s.lfoY + first, lfoY[g]);
            L::store(s.allpassCoef + first, allpassCoef[g]);
            L::store(s.feedbackState + first, feedbackState[g]);
            for (int k = 0; k < 6; ++k) L::store(s.allpass[k] + first, allpass[k][g]);
        }
    }

    bool anyShaper = false;
    for (int g = 0; g < G; ++g) anyShaper = anyShaper || L::any(L::load(s.shapeOn + g * W));
    if (anyShaper) {
        D prev[G], drive[G], driveLess1[G], on[G];
        for (int g = 0; g < G; ++g) {
            prev[g] = L::load(s.shaperPrev + g * W);
            drive[g] = L::load(s.drive + g * W);
            driveLess1[g] = drive[g] - one;
            on[g] = L::load(s.shapeOn + g * W);
        }
        const D oneThird = L::broadcast(double(kOneThird));
        const D twoThirds = L::broadcast(double(kTwoThirds));
        for (int n = 0; n < kBlockSize; ++n) {
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g) {
                const D dry = phased[n][g];
                const D m1 = prev[g] + (dry - prev[g]) * oneThird;
                const D m2 = prev[g] + (dry - prev[g]) * twoThirds;
                const D shaped = L::roundToFloat((shapeLanes(m1, drive[g], driveLess1[g], one) +
                                                  shapeLanes(m2, drive[g], driveLess1[g], one) +
                                                  shapeLanes(dry, drive[g], driveLess1[g], one)) *
                                                 oneThird);
                phased[n][g] = L::select(on[g], shaped, dry);
                prev[g] = L::select(on[g], dry, prev[g]);
            }
        }
        for (int g = 0; g < G; ++g) L::store(s.shaperPrev + g * W, prev[g]);
    }

    D x1[2][G], x2[2][G], y1[2][G], y2[2][G];
    for (int f = 0; f < 2; ++f) {
        for (int g = 0; g < G; ++g) {
            x1[f][g] = L::load(s.x1[f] + g * W);
            x2[f][g] = L::load(s.x2[f] + g * W);
            y1[f][g] = L::load(s.y1[f] + g * W);
            y2[f][g] = L::load(s.y2[f] + g * W);
        }
    }
    for (int n = 0; n < kBlockSize; ++n) {
        const D samplesLeft = L::broadcast(double(kBlockSize - n));
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            const int first = g * W;
            D x = phased[n][g];
            for (int f = 0; f < 2; ++f) {
                const BiquadCoefs<L> c{L::load(s.coef[f][0] + first), L::load(s.coef[f][1] + first),
                                       L::load(s.coef[f][2] + first), L::load(s.coef[f][3] + first),
                                       L::load(s.coef[f][4] + first)};
                const BiquadCoefs<L> p{L::load(s.prevCoef[f][0] + first), L::load(s.prevCoef[f][1] + first),
                                       L::load(s.prevCoef[f][2] + first), L::load(s.prevCoef[f][3] + first),
                                       L::load(s.prevCoef[f][4] + first)};
                const D y = flushKeepingDouble<L>(directForm(c, x, x1[f][g], x2[f][g], y1[f][g], y2[f][g]));
                const D o = directForm(p, x, x1[f][g], x2[f][g], y1[f][g], y2[f][g]);
                const D out =
                    L::roundToFloat(L::select(L::load(s.fade[f] + first), crossfade(y, o, samplesLeft), y));
                y2[f][g] = y1[f][g];
                y1[f][g] = out;
                x2[f][g] = x1[f][g];
                x1[f][g] = x;
                x = out;
            }
            L::storeColumn(s.rows + first, n, x);
        }
    }
    for (int f = 0; f < 2; ++f) {
        for (int g = 0; g < G; ++g) {
            L::store(s.x1[f] + g * W, x1[f][g]);
            L::store(s.x2[f] + g * W, x2[f][g]);
            L::store(s.y1[f] + g * W, y1[f][g]);
            L::store(s.y2[f] + g * W, y2[f][g]);
        }
    }
}

}  // namespace tessera
