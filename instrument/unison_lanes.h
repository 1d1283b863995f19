// The lockstep unison kernels: renderWavetable and renderNoise for runs of oscillators side
// by side, written once over the lane set and built for each (unison_sse2.cpp,
// unison_avx2.cpp); the records they work on, filled and emptied by renderUnison.
//
// Lockstep rendering. Oscillators run side by side, one per lane (dsp/lanes_sse2.h), each lane
// doing the arithmetic of renderWavetable or renderNoise with the same roundings. A run
// takes up to kUnison consecutive oscillators that meet the conditions under which the
// lockstep loop equals the scalar one; it is padded with idle lanes to whole groups of
// L::kWidth.
//
// Each lane's contribution to the block, its term, is kept per sample; the terms are then
// added into the block oscillator after oscillator, each add rounded to float, as the scalar
// functions called one after the other add them. Different samples are independent, so the
// adds run L::kWidth samples per register.
#pragma once

#include <bit>
#include <cstdint>

#include "common/constants.h"
#include "instrument/oscillator.h"
#include "instrument/oscillator_step.h"

namespace tessera {

// ---------------------------------------------------------------------------------------
// Wavetable oscillators.

// A run of wavetable oscillators. inc and ramp are the doubles renderWavetable computes once
// per block.
struct WavetableLanes {
    alignas(64) double phase[kUnison];
    alignas(64) double amp[kUnison];
    alignas(64) double inc[kUnison];
    alignas(64) double ramp[kUnison];
    alignas(64) double size[kUnison];
    alignas(64) double gain[kUnison];
    // Lane j reads its table at base + 4 x (offset[j] + index) bytes: one base address for
    // all lanes (the tables of a voice lie in one bank) keeps the reads cheap.
    std::uintptr_t base;
    alignas(64) std::int32_t offset[kUnison];
    // Whole tables a step passes over: floor(inc / size) x size, 0 for a step below one table.
    alignas(64) double skip[kUnison];
    // kOnce while every lane steps at most half its table, so that one subtraction wraps
    // the phase; kTwice otherwise (see WavetableKernel).
    enum Wrap { kOnce, kTwice } wrap;
    // Every lane has the same amplitude (and so the same ramp): the usual case, as all the
    // oscillators of a voice ramp to the same target from the same start. Their amplitude
    // then runs once for all lanes.
    bool sharedAmp;
    alignas(64) double terms[kUnison * kBlockSize];

    // Loads an oscillator into `lane` if the lockstep loop can run it: a filled table, a
    // step below 2^23 samples, a phase inside the table, and a table within 32-bit reach of
    // lane 0's. Anything else (silence, an absurd step, a phase outside the table) is left
    // to renderWavetable; a far table starts a run of its own.
    bool load(int lane, const UnisonOsc& osc, float target, float frequency, float laneGain);
    // A padding lane stands still on lane 0's first sample and adds nothing.
    void pad(int lane);
    void store(int lane, UnisonOsc& osc) const;
};

// ---------------------------------------------------------------------------------------
// Noise oscillators.

// A run of noise oscillators. The position, rate, amplitude and ramp are the floats of
// renderNoise; start and slope are floats held as doubles.
struct NoiseLanes {
    alignas(64) float pos[kUnison];
    alignas(64) float rate[kUnison];
    alignas(64) float amp[kUnison];
    alignas(64) float ramp[kUnison];
    alignas(64) double start[kUnison];
    alignas(64) double slope[kUnison];
    alignas(64) double gain[kUnison];
    // Bit i of endsLow (samples 0..31) or endsHigh (samples 32..63) set: the lane's segment
    // ends at that sample. Kept in the bits of a float.
    alignas(64) float endsLow[kUnison];
    alignas(64) float endsHigh[kUnison];
    // Per sample and lane, in the layout of the terms: the position reached by the step,
    // before the wrap.
    alignas(64) float reached[kUnison * kBlockSize];
    // Each lane's random seed: it draws its segment ends' values as Random::next would in
    // the order of renderNoise called one oscillator at a time (see seedLanes).
    alignas(64) std::uint64_t seed[kUnison];
    alignas(64) double terms[kUnison * kBlockSize];
    // Every lane has the same amplitude and ramp (see WavetableLanes::sharedAmp).
    bool sharedAmp;
    // The generator the oscillators draw from.
    Random* random = nullptr;

    // Loads an oscillator into `lane` if the lockstep loop can run it: a position in [0, 1)
    // and a rate that is not negative, so that every step stays below 2 and a segment end
    // subtracts 1 exactly. Anything else is left to renderNoise.
    bool load(int lane, const UnisonOsc& osc, float target, float frequency, float laneGain);
    // A padding lane never moves and adds nothing.
    void pad(int lane);
    void store(int lane, UnisonOsc& osc) const;
    // renderNoise called one oscillator at a time draws oscillator after oscillator, and
    // within each in sample order: so lane k's draws follow the draws of lanes 0 .. k - 1,
    // whose number the first pass has counted, and the shared seed ends past them all.
    void seedLanes(int count);
};

// The kernels built for each lane set: `count` oscillators (lanes 0 .. count - 1, padded
// to whole groups) into block.
void unisonLanesSse2(WavetableLanes& lanes, int count, float* block);
void unisonLanesSse2(NoiseLanes& lanes, int count, float* block);
void unisonLanesAvx2(WavetableLanes& lanes, int count, float* block);
void unisonLanesAvx2(NoiseLanes& lanes, int count, float* block);

// ---------------------------------------------------------------------------------------
// The kernels.

// terms[(g kBlockSize + i) W + j] is the term of oscillator g W + j at sample i.
template <class L>
[[gnu::always_inline]] inline void addTermsInOrder(const double* terms, int count, float* block) {
    using D = typename L::Doubles;
    constexpr int W = L::kWidth;
    for (int g = 0; g * W < count; ++g) {
        const int active = count - g * W < W ? count - g * W : W;
        for (int i = 0; i < kBlockSize; i += W) {
            // Fixed indices throughout, so that the columns stay in registers.
            D columns[W];
#pragma GCC unroll 4
            for (int s = 0; s < W; ++s) columns[s] = L::load(terms + (g * kBlockSize + i + s) * W);
            L::transpose(columns);  // columns[j]: oscillator g W + j at samples i .. i + W - 1
            D sum = L::loadFloats(block + i);
#pragma GCC unroll 4
            for (int j = 0; j < W; ++j) {
                if (j < active) sum = L::roundToFloat(sum + columns[j]);
            }
            L::storeFloats(block + i, sum);
        }
    }
}

// Calls kernel.template run<G>() with the fewest groups of L::kWidth lanes that hold count.
template <class L, int G = kUnison / L::kWidth, class Kernel>
[[gnu::always_inline]] inline void runWithGroups(Kernel& kernel, int count) {
    if constexpr (G > 1) {
        if (count <= (G - 1) * L::kWidth) return runWithGroups<L, G - 1>(kernel, count);
    }
    kernel.template run<G>();
}

// The loop of renderWavetable for G groups of lanes. Per sample and lane: phase =
// float(phase + inc); while phase >= size: phase = float(phase - size) (a step of a table or
// more takes phase = float(fmod(phase, size)) instead); amp = float(amp + ramp); term = amp x
// samples[int(phase)] x gain. The wrap needs no rounding: with the phase below size, the new
// phase lies in [skip, skip + 2 size], skip being the whole tables the step passes over
// (0 for a step below one table); taking skip off, and then size at most twice, is exact
// (the values are multiples of the phase's float spacing, and with the step below 2^23
// they stay below 2^24 of it; Sterbenz for the last subtractions) and leaves the one phase in [0, size) that
// both the subtractions and fmod give. With every step at most half a table one subtraction is enough. The
// groups sit side by side within each sample, so that their chains of dependent steps overlap; G is a
// constant so that the phases and amplitudes stay in registers.
template <class L>
struct WavetableKernel {
    WavetableLanes& lanes;

    template <int G>
    [[gnu::always_inline]] void run() {
        if (lanes.sharedAmp)
            runWith<G, true>();
        else
            runWith<G, false>();
    }

    // With SharedAmp the amplitude steps once per sample, as a scalar, for all lanes.
    template <int G, bool SharedAmp>
    [[gnu::always_inline]] void runWith() {
        using D = typename L::Doubles;
        constexpr int W = L::kWidth;
        const WavetableLanes::Wrap wrap = lanes.wrap;
        const double sharedRamp = lanes.ramp[0];
        float shared = float(lanes.amp[0]);
        D phase[G], amp[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            phase[g] = L::load(lanes.phase + g * W);
            amp[g] = L::load(lanes.amp + g * W);
        }
        for (int i = 0; i < kBlockSize; ++i) {
            if constexpr (SharedAmp) shared = float(double(shared) + sharedRamp);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const D size = L::load(lanes.size + g * W);
                phase[g] = L::roundToFloat(phase[g] + L::load(lanes.inc + g * W));
                if (wrap == WavetableLanes::kTwice) {
                    phase[g] = phase[g] - L::load(lanes.skip + g * W);
                    phase[g] = phase[g] - L::onlyWhere(L::atLeast(phase[g], size), size);
                }
                phase[g] = phase[g] - L::onlyWhere(L::atLeast(phase[g], size), size);
                if constexpr (SharedAmp)
                    amp[g] = L::broadcast(shared);
                else
                    amp[g] = L::roundToFloat(amp[g] + L::load(lanes.ramp + g * W));
                const D sample = L::gather(lanes.base, lanes.offset + g * W, phase[g]);
                const D gain = L::load(lanes.gain + g * W);
                L::store(lanes.terms + (g * kBlockSize + i) * W, oscillatorTerm(sample, amp[g], gain));
            }
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            L::store(lanes.phase + g * W, phase[g]);
            L::store(lanes.amp + g * W, amp[g]);
        }
    }
};

template <class L>
[[gnu::always_inline]] inline void wavetableLockstep(WavetableLanes& lanes, int count, float* block) {
    WavetableKernel<L> kernel{lanes};
    runWithGroups<L>(kernel, count);
    addTermsInOrder<L>(lanes.terms, count, block);
}

// The loop of renderNoise for G groups of lanes, in two passes. The segment ends depend
// only on the positions, so a first pass steps the positions (pos = float(pos + rate); at
// pos >= 1 a segment ends and pos -= 1, exact as pos lies in [1, 2]) and notes where each
// lane's segments end; from their numbers each lane gets the seed at which its draws start
// (NoiseLanes::seedLanes). A second pass runs the lines: at a segment end the lane draws n
// and start = float(slope x reached + start), slope = float(n - start); amp = float(amp +
// ramp); term = (slope x pos + start) x amp x gain. The position and amplitude steps add
// two floats, so they run as float operations (see Sse2Lanes::Floats).
template <class L>
struct NoisePositions {
    NoiseLanes& lanes;

    template <int G>
    [[gnu::always_inline]] void run() {
        using F = typename L::Floats;
        constexpr int W = L::kWidth;
        const F one = L::broadcastFloat(1.0f);
        F pos[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) pos[g] = L::loadFloatLanes(lanes.pos + g * W);
        for (int half = 0; half < 2; ++half) {
            F ends[G];
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) ends[g] = L::broadcastFloat(0.0f);
            for (int b = 0; b < 32; ++b) {
                const int i = half * 32 + b;
                const F bit = L::broadcastFloat(std::bit_cast<float>(std::uint32_t(1) << b));
#pragma GCC unroll 8
                for (int g = 0; g < G; ++g) {
                    pos[g] = pos[g] + L::loadFloatLanes(lanes.rate + g * W);
                    L::storeFloatLanes(lanes.reached + (g * kBlockSize + i) * W, pos[g]);
                    const F end = L::atLeast(pos[g], one);
                    ends[g] = L::either(ends[g], L::onlyWhere(end, bit));
                    pos[g] = pos[g] - L::onlyWhere(end, one);
                }
            }
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g)
                L::storeFloatLanes((half ? lanes.endsHigh : lanes.endsLow) + g * W, ends[g]);
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) L::storeFloatLanes(lanes.pos + g * W, pos[g]);
    }
};

template <class L>
struct NoiseLines {
    NoiseLanes& lanes;

    template <int G>
    [[gnu::always_inline]] void run() {
        if (lanes.sharedAmp)
            runWith<G, true>();
        else
            runWith<G, false>();
    }

    // With SharedAmp the amplitude steps once per sample, as a scalar, for all lanes.
    template <int G, bool SharedAmp>
    [[gnu::always_inline]] void runWith() {
        using D = typename L::Doubles;
        using F = typename L::Floats;
        constexpr int W = L::kWidth;
        const D one = L::broadcast(1.0);
        const float sharedRamp = lanes.ramp[0];
        float shared = lanes.amp[0];
        D start[G], slope[G];
        F amp[G];
        typename L::Seeds seed[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            seed[g] = L::loadSeeds(lanes.seed + g * W);
            start[g] = L::load(lanes.start + g * W);
            slope[g] = L::load(lanes.slope + g * W);
            amp[g] = L::loadFloatLanes(lanes.amp + g * W);
        }
        for (int i = 0; i < kBlockSize; ++i) {
            D sharedAmp;
            if constexpr (SharedAmp) {
                shared = float(double(shared) + sharedRamp);
                sharedAmp = L::broadcast(shared);
            }
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const int at = (g * kBlockSize + i) * W;
                const D reached = L::widen(L::loadFloatLanes(lanes.reached + at));
                const D end = L::atLeast(reached, one);
                if (L::any(end)) {
                    // The new slope is the difference of two floats: a float operation.
                    seed[g] = L::drawWhere(end, seed[g]);
                    const F newStart = L::narrow(noiseLine(slope[g], reached, start[g]));
                    const F newSlope = L::randomValue(seed[g]) - newStart;
                    start[g] = L::select(end, L::widen(newStart), start[g]);
                    slope[g] = L::select(end, L::widen(newSlope), slope[g]);
                }
                const D pos = reached - L::onlyWhere(end, one);
                D ampNow;
                if constexpr (SharedAmp) {
                    ampNow = sharedAmp;
                } else {
                    amp[g] = amp[g] + L::loadFloatLanes(lanes.ramp + g * W);
                    ampNow = L::widen(amp[g]);
                }
                const D gain = L::load(lanes.gain + g * W);
                L::store(lanes.terms + at, oscillatorTerm(noiseLine(slope[g], pos, start[g]), ampNow, gain));
            }
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            L::store(lanes.start + g * W, start[g]);
            L::store(lanes.slope + g * W, slope[g]);
            if constexpr (SharedAmp) amp[g] = L::broadcastFloat(shared);
            L::storeFloatLanes(lanes.amp + g * W, amp[g]);
        }
    }
};

template <class L>
[[gnu::always_inline]] inline void noiseLockstep(NoiseLanes& lanes, int count, float* block) {
    NoisePositions<L> positions{lanes};
    runWithGroups<L>(positions, count);
    lanes.seedLanes(count);
    NoiseLines<L> lines{lanes};
    runWithGroups<L>(lines, count);
    addTermsInOrder<L>(lanes.terms, count, block);
}

}  // namespace tessera
