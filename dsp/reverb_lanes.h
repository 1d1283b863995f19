// The reverb's combs in lockstep: the eight damping states of a block, one comb per lane,
// written once over the lane set and built for each (reverb_sse2.cpp, reverb_avx2.cpp).
#pragma once

#include "common/constants.h"
#include "common/denormal.h"

namespace tessera {

inline constexpr int kReverbCombs = 8;
inline constexpr int kReverbSteps = 2 * kBlockSize;  // one block of each bus, in turn

// The combs of one block: their outputs (read from the lines before the block), the input of
// every step, and what the block stores back into the combs' slots (written), step by step
// with the combs side by side. The states and gains are floats held as doubles.
struct CombLanes {
    alignas(64) double state[kReverbCombs];
    alignas(64) double stateDamp[kReverbCombs];
    alignas(64) double inputDamp[kReverbCombs];
    alignas(64) double feedback[kReverbCombs];
    alignas(64) double in[kReverbSteps];
    alignas(64) float read[kReverbSteps][kReverbCombs];
    alignas(64) float written[kReverbSteps][kReverbCombs];
};

// The kernels built for each lane set.
void combLanesSse2(CombLanes& c);
void combLanesAvx2(CombLanes& c);
void allpassLanesSse2(float* slots, double* signal, int count, double feedback);
void allpassLanesAvx2(float* slots, double* signal, int count, double feedback);

// flushDenormal (common/denormal.h) in every lane, as floats. Its two steps add floats in
// double and round: the same as adding them as floats (lanes_sse2.h), which keeps the
// conversions off the combs' chains of dependent steps.
template <class L>
inline typename L::Floats flushDenormalLanes(typename L::Doubles x) {
    const typename L::Floats offset = L::broadcastFloat(kDenormalOffset);
    return (L::narrow(x) + offset) - offset;
}

// Per step and comb: state = flush(state x stateDamp + read x inputDamp); written =
// flush(in + state x feedback), as Reverb::process does it comb by comb.
template <class L>
[[gnu::always_inline]] inline void combLanes(CombLanes& c) {
    using D = typename L::Doubles;
    constexpr int W = L::kWidth;
    constexpr int kGroups = kReverbCombs / W;
    D state[kGroups], stateDamp[kGroups], inputDamp[kGroups], feedback[kGroups];
    for (int g = 0; g < kGroups; ++g) {
        state[g] = L::load(c.state + g * W);
        stateDamp[g] = L::load(c.stateDamp + g * W);
        inputDamp[g] = L::load(c.inputDamp + g * W);
        feedback[g] = L::load(c.feedback + g * W);
    }
    for (int t = 0; t < kReverbSteps; ++t) {
        const D in = L::broadcast(c.in[t]);
#pragma GCC unroll 4
        for (int g = 0; g < kGroups; ++g) {
            const D y = L::loadFloats(c.read[t] + g * W);
            state[g] = L::widen(flushDenormalLanes<L>(state[g] * stateDamp[g] + y * inputDamp[g]));
            L::storeFloatLanes(c.written[t] + g * W, flushDenormalLanes<L>(in + state[g] * feedback[g]));
        }
    }
    for (int g = 0; g < kGroups; ++g) L::store(c.state + g * W, state[g]);
}

// One allpass over count consecutive steps whose slots do not repeat, the steps side by side:
// v = flush(signal), b = the slot, the slot takes flush(v + b x feedback), signal becomes b - v.
// Steps left over past whole groups go one by one.
template <class L>
[[gnu::always_inline]] inline void allpassLanes(float* slots, double* signal, int count, double feedback) {
    using D = typename L::Doubles;
    constexpr int W = L::kWidth;
    const D gain = L::broadcast(feedback);
    int j = 0;
    for (; j + W <= count; j += W) {
        const D v = L::widen(flushDenormalLanes<L>(L::loadUnaligned(signal + j)));
        const D b = L::loadFloats(slots + j);
        L::storeFloats(slots + j, L::widen(flushDenormalLanes<L>(v + b * gain)));
        L::storeUnaligned(signal + j, b - v);
    }
    for (; j < count; ++j) {
        const float v = flushDenormal(signal[j]);
        const float b = slots[j];
        slots[j] = flushDenormal(double(v) + double(b) * feedback);
        signal[j] = double(b) - v;
    }
}

}  // namespace tessera
