// The two oscillator block renderers, the non-interpolating wavetable reader and the linear
// noise, and renderUnison, which runs a voice's oscillators side by side in SIMD lanes.
#include "instrument/oscillator.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "common/constants.h"
#include "common/random.h"
#include "dsp/lanes.h"
#include "wavetable/wave_table.h"

namespace tessera {

namespace {

constexpr float kMaxNoiseRate = 0.99999988f;  // largest float below 1

}  // namespace

// Steps through the table at frequency / baseFrequency samples per output sample; the
// phase advances before the read, and the amplitude moves by (target - amp) / 64 per sample.
void renderWavetable(UnisonOsc& osc, float* block, float target, float frequency, float gain) {
    const WaveTable& table = *osc.table;
    const std::int32_t count = table.sampleCount;
    const double ramp = (double(target) - osc.amp) * kInvBlockSize;
    const double inc = double(frequency) / table.baseFrequency;

    float amp = osc.amp;
    // A table no builder filled has no pitch, and a step that is not a finite positive
    // number has no place in the table: the oscillator is silent but still ramps.
    if (!(table.baseFrequency > 0.0f) || count <= 0 || !(inc >= 0.0) || !std::isfinite(inc)) {
        for (int i = 0; i < kBlockSize; ++i) amp = float(double(amp) + ramp);
        osc.amp = amp;
        return;
    }

    const float* samples = table.samples;
    const double size = count;
    float phase = osc.phase;
    if (inc < size) {
        // The normal case: one subtraction brings the phase back into the table. The loop
        // repeats only if rounding carried the sum onto twice the table length.
        for (int i = 0; i < kBlockSize; ++i) {
            phase = float(double(phase) + inc);
            amp = float(double(amp) + ramp);
            while (double(phase) >= size) phase = float(double(phase) - size);
            block[i] = float(double(block[i]) + double(amp) * samples[int(phase)] * gain);
        }
    } else {
        // A step of a whole table or more (only a frequency far above the bank's range):
        // wrap by the remainder, so the read stays inside the table.
        for (int i = 0; i < kBlockSize; ++i) {
            phase = float(double(phase) + inc);
            amp = float(double(amp) + ramp);
            if (double(phase) >= size) phase = float(std::fmod(double(phase), size));
            block[i] = float(double(block[i]) + double(amp) * samples[int(phase)] * gain);
        }
    }
    osc.phase = phase;
    osc.amp = amp;
}

// A piecewise-linear curve through random points, frequency points per second. At each
// segment end the new segment starts where the old line stands at noisePos (just past
// its end) and heads for a fresh random value.
void renderNoise(UnisonOsc& osc, float* block, float target, float frequency, float gain) {
    float r = float(double(frequency) * double(kSamplePeriod));
    const float ramp = float((double(target) - osc.amp) * kInvBlockSize);
    // Below 1 segment per sample, so one subtraction always brings noisePos back below 1.
    if (!(r < 1.0f)) r = kMaxNoiseRate;

    float amp = osc.amp;
    float pos = osc.noisePos;
    float start = osc.noiseStart;
    float slope = osc.noiseSlope;
    for (int i = 0; i < kBlockSize; ++i) {
        pos = float(double(pos) + r);
        amp = float(double(amp) + ramp);
        if (pos >= 1.0f) {
            const float n = nextRandom();
            start = float(double(slope) * pos + start);
            slope = float(double(n) - start);
            pos = float(double(pos) - 1.0);
        }
        block[i] = float(double(block[i]) + (double(slope) * pos + start) * amp * gain);
    }
    osc.noisePos = pos;
    osc.noiseStart = start;
    osc.noiseSlope = slope;
    osc.amp = amp;
}

namespace {

// ---------------------------------------------------------------------------------------
// Lockstep rendering. Oscillators run side by side, one per lane (dsp/lanes.h), each lane
// doing the arithmetic of renderWavetable or renderNoise with the same roundings. A run
// takes up to kUnison consecutive oscillators that meet the conditions under which the
// lockstep loop equals the scalar one; it is padded with idle lanes to whole groups of
// L::kWidth.
//
// Each lane's contribution to the block, its term, is kept per sample; the terms are then
// added into the block oscillator after oscillator, each add rounded to float, as the scalar
// functions called one after the other add them. Different samples are independent, so the
// adds run L::kWidth samples per register.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // the lane helpers are inlined: no vector crosses a call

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

// ---------------------------------------------------------------------------------------
// Wavetable oscillators.

// A run of wavetable oscillators. inc and ramp are the doubles renderWavetable computes once
// per block.
struct WavetableLanes {
    alignas(32) double phase[kUnison];
    alignas(32) double amp[kUnison];
    alignas(32) double inc[kUnison];
    alignas(32) double ramp[kUnison];
    alignas(32) double size[kUnison];
    alignas(32) double gain[kUnison];
    // Lane j reads its table at base + 4 x (offset[j] + index) bytes: one base address for
    // all lanes (the tables of a voice lie in one bank) keeps the reads cheap.
    std::uintptr_t base;
    alignas(32) std::int32_t offset[kUnison];
    // Whole tables a step passes over: floor(inc / size) x size, 0 for a step below one table.
    alignas(32) double skip[kUnison];
    // kOnce while every lane steps at most half its table, so that one subtraction wraps
    // the phase; kTwice otherwise (see WavetableKernel).
    enum Wrap { kOnce, kTwice } wrap;
    // Every lane has the same amplitude (and so the same ramp): the usual case, as all the
    // oscillators of a voice ramp to the same target from the same start. Their amplitude
    // then runs once for all lanes.
    bool sharedAmp;
    alignas(32) double terms[kUnison * kBlockSize];

    // Loads an oscillator into `lane` if the lockstep loop can run it: a filled table, a
    // step below 2^23 samples, a phase inside the table, and a table within 32-bit reach of
    // lane 0's. Anything else (silence, an absurd step, a phase outside the table) is left
    // to renderWavetable; a far table starts a run of its own.
    bool load(int lane, const UnisonOsc& osc, float target, float frequency, float laneGain) {
        const WaveTable& table = *osc.table;
        const double count = table.sampleCount;
        const double step = double(frequency) / table.baseFrequency;
        if (!(table.baseFrequency > 0.0f) || table.sampleCount <= 0 || !(step >= 0.0) || !(step < 0x1p23) ||
            !(osc.phase >= 0.0f && double(osc.phase) < count))
            return false;
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(table.samples);
        if (lane == 0) {
            base = address;
            wrap = kOnce;
            sharedAmp = true;
        } else if (std::bit_cast<std::uint32_t>(osc.amp) != std::bit_cast<std::uint32_t>(float(amp[0]))) {
            sharedAmp = false;
        }
        const std::intptr_t distance = std::intptr_t(address - base) / std::intptr_t(sizeof(float));
        if (distance < INT32_MIN || distance > INT32_MAX - kTableCapacity) return false;
        phase[lane] = osc.phase;
        amp[lane] = osc.amp;
        inc[lane] = step;
        ramp[lane] = (double(target) - osc.amp) * kInvBlockSize;
        size[lane] = count;
        gain[lane] = laneGain;
        offset[lane] = std::int32_t(distance);
        double tables = std::floor(step / count);
        while (tables * count > step) tables -= 1.0;  // the division may have rounded up
        skip[lane] = tables * count;
        if (step > 0.5 * count) wrap = kTwice;
        return true;
    }

    // A padding lane stands still on lane 0's first sample and adds nothing.
    void pad(int lane) {
        phase[lane] = amp[lane] = inc[lane] = ramp[lane] = gain[lane] = skip[lane] = 0.0;
        size[lane] = 1.0;
        offset[lane] = 0;
    }

    void store(int lane, UnisonOsc& osc) const {
        osc.phase = float(phase[lane]);
        osc.amp = float(amp[lane]);
    }

    static void renderScalar(UnisonOsc& osc, float* block, float target, float frequency, float laneGain) {
        renderWavetable(osc, block, target, frequency, laneGain);
    }
};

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
                L::store(lanes.terms + (g * kBlockSize + i) * W, amp[g] * sample * gain);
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

// ---------------------------------------------------------------------------------------
// Noise oscillators.

// A run of noise oscillators. The position, rate, amplitude and ramp are the floats of
// renderNoise; start and slope are floats held as doubles.
struct NoiseLanes {
    alignas(32) float pos[kUnison];
    alignas(32) float rate[kUnison];
    alignas(32) float amp[kUnison];
    alignas(32) float ramp[kUnison];
    alignas(32) double start[kUnison];
    alignas(32) double slope[kUnison];
    alignas(32) double gain[kUnison];
    // Bit i of endsLow (samples 0..31) or endsHigh (samples 32..63) set: the lane's segment
    // ends at that sample. Kept in the bits of a float.
    alignas(32) float endsLow[kUnison];
    alignas(32) float endsHigh[kUnison];
    // Per sample and lane, in the layout of the terms: the position reached by the step,
    // before the wrap.
    alignas(32) float reached[kUnison * kBlockSize];
    // Each lane's random seed: it draws its segment ends' values as nextRandom would in the
    // order of renderNoise called one oscillator at a time (see seedLanes).
    alignas(32) std::uint64_t seed[kUnison];
    alignas(32) double terms[kUnison * kBlockSize];
    // Every lane has the same amplitude and ramp (see WavetableLanes::sharedAmp).
    bool sharedAmp;

    // Loads an oscillator into `lane` if the lockstep loop can run it: a position in [0, 1)
    // and a rate that is not negative, so that every step stays below 2 and a segment end
    // subtracts 1 exactly. Anything else is left to renderNoise.
    bool load(int lane, const UnisonOsc& osc, float target, float frequency, float laneGain) {
        float r = float(double(frequency) * double(kSamplePeriod));
        if (!(r < 1.0f)) r = kMaxNoiseRate;
        if (!(r >= 0.0f) || !(osc.noisePos >= 0.0f && osc.noisePos < 1.0f)) return false;
        if (lane == 0)
            sharedAmp = true;
        else if (std::bit_cast<std::uint32_t>(osc.amp) != std::bit_cast<std::uint32_t>(amp[0]))
            sharedAmp = false;
        pos[lane] = osc.noisePos;
        rate[lane] = r;
        amp[lane] = osc.amp;
        ramp[lane] = float((double(target) - osc.amp) * kInvBlockSize);
        start[lane] = osc.noiseStart;
        slope[lane] = osc.noiseSlope;
        gain[lane] = laneGain;
        return true;
    }

    // A padding lane never moves and adds nothing.
    void pad(int lane) {
        pos[lane] = rate[lane] = amp[lane] = ramp[lane] = 0.0f;
        start[lane] = slope[lane] = gain[lane] = 0.0;
        seed[lane] = 0;
    }

    void store(int lane, UnisonOsc& osc) const {
        osc.noisePos = pos[lane];
        osc.amp = amp[lane];
        osc.noiseStart = float(start[lane]);
        osc.noiseSlope = float(slope[lane]);
    }

    static void renderScalar(UnisonOsc& osc, float* block, float target, float frequency, float laneGain) {
        renderNoise(osc, block, target, frequency, laneGain);
    }

    std::uint64_t ends(int lane) const {
        return std::uint64_t(std::bit_cast<std::uint32_t>(endsHigh[lane])) << 32 |
               std::bit_cast<std::uint32_t>(endsLow[lane]);
    }

    // renderNoise called one oscillator at a time draws oscillator after oscillator, and
    // within each in sample order: so lane k's draws follow the draws of lanes 0 .. k - 1,
    // whose number the first pass has counted, and the shared seed ends past them all.
    void seedLanes(int count) {
        std::uint32_t next = randomSeed();
        for (int k = 0; k < count; ++k) {
            seed[k] = next;
            next = seedAfterDraws(next, std::popcount(ends(k)));
        }
        resetRandomSeed(next);
    }
};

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
                    const F newStart = L::narrow(slope[g] * reached + start[g]);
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
                L::store(lanes.terms + at, (slope[g] * pos + start[g]) * ampNow * gain);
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

#pragma GCC diagnostic pop

[[gnu::flatten]] void lockstepSse2(WavetableLanes& lanes, int count, float* block) {
    wavetableLockstep<Sse2Lanes>(lanes, count, block);
}
[[gnu::target("avx2"), gnu::flatten]] void lockstepAvx2(WavetableLanes& lanes, int count, float* block) {
    wavetableLockstep<Avx2Lanes>(lanes, count, block);
}
[[gnu::flatten]] void lockstepSse2(NoiseLanes& lanes, int count, float* block) {
    noiseLockstep<Sse2Lanes>(lanes, count, block);
}
[[gnu::target("avx2"), gnu::flatten]] void lockstepAvx2(NoiseLanes& lanes, int count, float* block) {
    noiseLockstep<Avx2Lanes>(lanes, count, block);
}

// Oscillators in order, in runs: each run of oscillators that the lockstep loop can take
// renders in lockstep, each other oscillator through the scalar function.
template <class Lanes>
void renderRuns(UnisonOsc* osc, int count, float* block, float target, const float* frequency,
                const float* gain, LaneSet laneSet) {
    const bool avx2 = laneSet == LaneSet::Avx2;
    const int width = avx2 ? Avx2Lanes::kWidth : Sse2Lanes::kWidth;
    Lanes lanes;
    for (int k = 0; k < count;) {
        int run = 0;
        while (k + run < count && run < kUnison &&
               lanes.load(run, osc[k + run], target, frequency[k + run], gain[k + run]))
            ++run;
        if (run == 0) {
            Lanes::renderScalar(osc[k], block, target, frequency[k], gain[k]);
            ++k;
            continue;
        }
        for (int lane = run; lane % width != 0; ++lane) lanes.pad(lane);
        if (avx2)
            lockstepAvx2(lanes, run, block);
        else
            lockstepSse2(lanes, run, block);
        for (int lane = 0; lane < run; ++lane) lanes.store(lane, osc[k + lane]);
        k += run;
    }
}

}  // namespace

void renderUnison(UnisonOsc* osc, int count, float* block, float target, const float* frequency,
                  const float* gain, bool noise, LaneSet laneSet) {
    if (noise)
        renderRuns<NoiseLanes>(osc, count, block, target, frequency, gain, laneSet);
    else
        renderRuns<WavetableLanes>(osc, count, block, target, frequency, gain, laneSet);
}

}  // namespace tessera
