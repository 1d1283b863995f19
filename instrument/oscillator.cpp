// The two oscillator block renderers: non-interpolating wavetable reader and linear noise.
#include "instrument/oscillator.h"

#include <cmath>
#include <cstdint>

#include "common/constants.h"
#include "common/random.h"
#include "dsp/lanes.h"
#include "wavetable/wave_table.h"

namespace {

constexpr float kInvSampleRate = 0.000020833333f;  // 1/48000 in single precision
constexpr float kMaxNoiseRate = 0.99999988f;       // largest float below 1

}  // namespace

// Steps through the table at frequency / baseFrequency samples per output sample; the
// phase advances before the read, and the amplitude moves by (target - amp) / 64 per sample.
void renderWavetable(UnisonOsc& osc, float* block, float target, float frequency, float gain) {
    const WaveTable& table = *osc.table;
    const std::int32_t count = table.sampleCount;
    const double ramp = (double(target) - osc.amp) * 0.015625;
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
    float r = float(double(frequency) * double(kInvSampleRate));
    const float ramp = float((double(target) - osc.amp) * 0.015625);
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

// The wavetable oscillators of one lockstep run, one per lane, padded with silent lanes to
// whole groups. Phases and amplitudes are floats held as doubles; inc and ramp are the
// doubles renderWavetable computes once per block.
struct WavetableLanes {
    alignas(32) double phase[kUnison];
    alignas(32) double amp[kUnison];
    alignas(32) double inc[kUnison];
    alignas(32) double ramp[kUnison];
    alignas(32) double size[kUnison];
    alignas(32) double gain[kUnison];
    // Lane j reads the table at base + 4 x (offset[j] + index) bytes: one base address for
    // all lanes (the tables of a voice lie in one bank) keeps the reads cheap.
    std::uintptr_t base;
    alignas(32) std::int32_t offset[kUnison];
    // Each lane's contribution amp x sample x gain, by group of lanes, then sample, then lane.
    alignas(32) double terms[kUnison * kBlockSize];
};

// Loads an oscillator into lane `lane` if the lockstep loop can run it: a filled table and a
// finite step below the table length, so that the scalar loop would take its usual branch,
// and a table within 32-bit reach of lane 0's. Anything else (silence, a huge step) is left
// to renderWavetable; a far table starts a run of its own.
bool loadWavetableLane(WavetableLanes& lanes, int lane, const UnisonOsc& osc, float target,
                       float frequency, float gain) {
    const WaveTable& table = *osc.table;
    const double size = table.sampleCount;
    const double inc = double(frequency) / table.baseFrequency;
    if (!(table.baseFrequency > 0.0f) || table.sampleCount <= 0 || !(inc >= 0.0) || !(inc <= 0.5 * size) ||
        !(osc.phase >= 0.0f && double(osc.phase) < size))
        return false;
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(table.samples);
    if (lane == 0) lanes.base = address;
    const std::intptr_t offset = std::intptr_t(address - lanes.base) / std::intptr_t(sizeof(float));
    if (offset < INT32_MIN || offset > INT32_MAX - kTableCapacity) return false;
    lanes.phase[lane] = osc.phase;
    lanes.amp[lane] = osc.amp;
    lanes.inc[lane] = inc;
    lanes.ramp[lane] = (double(target) - osc.amp) * 0.015625;
    lanes.size[lane] = size;
    lanes.gain[lane] = gain;
    lanes.offset[lane] = std::int32_t(offset);
    return true;
}

// A padding lane stands still on lane 0's first sample and adds nothing.
void padWavetableLane(WavetableLanes& lanes, int lane) {
    lanes.phase[lane] = lanes.amp[lane] = lanes.inc[lane] = lanes.ramp[lane] = lanes.gain[lane] = 0.0;
    lanes.size[lane] = 1.0;
    lanes.offset[lane] = 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // the lane helpers are inlined: no vector crosses a call

// The scalar loop of renderWavetable for G groups of L::kWidth oscillators at once. Per
// sample and lane: phase = float(phase + inc); amp = float(amp + ramp); while phase >= size:
// phase = float(phase - size); term = amp x samples[int(phase)] x gain. The groups sit side
// by side within each sample, so that their chains of dependent steps overlap; the number
// of groups is a constant so that the phases and amplitudes stay in registers.
template <class L, int G>
[[gnu::always_inline]] inline void wavetableTerms(WavetableLanes& lanes) {
    using D = typename L::Doubles;
    constexpr int W = L::kWidth;
    D phase[G], amp[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        phase[g] = L::load(lanes.phase + g * W);
        amp[g] = L::load(lanes.amp + g * W);
    }
    for (int i = 0; i < kBlockSize; ++i) {
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const D size = L::load(lanes.size + g * W);
            phase[g] = L::roundToFloat(phase[g] + L::load(lanes.inc + g * W));
            phase[g] = phase[g] - L::onlyWhere(L::atLeast(phase[g], size), size);
            amp[g] = L::roundToFloat(amp[g] + L::load(lanes.ramp + g * W));
            const D sample = L::gather(lanes.base, lanes.offset + g * W, phase[g]);
            L::store(lanes.terms + (g * kBlockSize + i) * W, amp[g] * sample * L::load(lanes.gain + g * W));
        }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        L::store(lanes.phase + g * W, phase[g]);
        L::store(lanes.amp + g * W, amp[g]);
    }
}

// wavetableTerms for the given number of groups, 1 .. G.
template <class L, int G = kUnison / L::kWidth>
[[gnu::always_inline]] inline void wavetableTermsOfGroups(WavetableLanes& lanes, int groups) {
    if constexpr (G > 1) {
        if (groups < G) return wavetableTermsOfGroups<L, G - 1>(lanes, groups);
    }
    wavetableTerms<L, G>(lanes);
}

// `count` wavetable oscillators in lockstep: their terms, then the adds into the block,
// oscillator by oscillator in order, each add rounded to float, W samples per register.
template <class L>
[[gnu::always_inline]] inline void wavetableLockstep(WavetableLanes& lanes, int count, float* block) {
    using D = typename L::Doubles;
    constexpr int W = L::kWidth;
    const int groups = (count + W - 1) / W;
    wavetableTermsOfGroups<L>(lanes, groups);

    for (int g = 0; g < groups; ++g) {
        const int active = count - g * W < W ? count - g * W : W;
        for (int i = 0; i < kBlockSize; i += W) {
            // Fixed indices throughout, so that the columns stay in registers.
            D columns[W];
#pragma GCC unroll 4
            for (int s = 0; s < W; ++s) columns[s] = L::load(lanes.terms + (g * kBlockSize + i + s) * W);
            L::transpose(columns);  // columns[j]: lane j at samples i .. i + W - 1
            D sum = L::loadFloats(block + i);
#pragma GCC unroll 4
            for (int j = 0; j < W; ++j) {
                if (j < active) sum = L::roundToFloat(sum + columns[j]);
            }
            L::storeFloats(block + i, sum);
        }
    }
}

#pragma GCC diagnostic pop

[[gnu::flatten]] void wavetableLockstepSse2(WavetableLanes& lanes, int count, float* block) {
    wavetableLockstep<Sse2Lanes>(lanes, count, block);
}

[[gnu::target("avx2"), gnu::flatten]] void wavetableLockstepAvx2(WavetableLanes& lanes, int count,
                                                                 float* block) {
    wavetableLockstep<Avx2Lanes>(lanes, count, block);
}

}  // namespace

void renderUnison(UnisonOsc* osc, int count, float* block, float target, const float* frequency,
                  const float* gain, bool noise, LaneSet laneSet) {
    if (noise) {
        for (int k = 0; k < count; ++k) renderNoise(osc[k], block, target, frequency[k], gain[k]);
        return;
    }
    const bool avx2 = laneSet == LaneSet::Avx2;
    const int width = avx2 ? Avx2Lanes::kWidth : Sse2Lanes::kWidth;
    WavetableLanes lanes;
    for (int k = 0; k < count;) {
        // The longest run of oscillators from k that the lockstep loop can take.
        int run = 0;
        while (k + run < count && run < kUnison &&
               loadWavetableLane(lanes, run, osc[k + run], target, frequency[k + run],
                                                    gain[k + run]))
            ++run;
        if (run == 0) {
            renderWavetable(osc[k], block, target, frequency[k], gain[k]);
            ++k;
            continue;
        }
        for (int lane = run; lane % width != 0; ++lane) padWavetableLane(lanes, lane);
        if (avx2)
            wavetableLockstepAvx2(lanes, run, block);
        else
            wavetableLockstepSse2(lanes, run, block);
        for (int lane = 0; lane < run; ++lane) {
            osc[k + lane].phase = float(lanes.phase[lane]);
            osc[k + lane].amp = float(lanes.amp[lane]);
        }
        k += run;
    }
}
