// renderUnison: a voice's oscillators in runs, each run of oscillators that the lockstep
// kernels can take rendered by the kernel built for the chosen instruction set, each other
// oscillator by its plain renderer.
#include "instrument/unison.h"

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>

#include "common/random.h"
#include "instrument/unison_lanes.h"
#include "wavetable/wave_table.h"

namespace tessera {

// Fills one lane from osc and returns false, leaving the lane for renderWavetable, on a table with
// no samples or no positive base frequency, a negative, NaN or too large step, or a phase outside
// [0, sampleCount).
bool WavetableLanes::load(int lane, const UnisonOsc& osc, float target, float frequency, float laneGain) {
    const WaveTable& table = *osc.table;
    const double count = table.sampleCount;
    const double step = double(frequency) / table.baseFrequency;
    // Negated comparisons, so that NaN fails each test.
    if (!(table.baseFrequency > 0.0f) || table.sampleCount <= 0 || !(step >= 0.0) || !(step < 0x1p23) ||
        !(osc.phase >= 0.0f && double(osc.phase) < count))
        return false;
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(table.samples);
    // Lane 0 sets the run's base address, starts the wrap at kOnce and assumes a shared amplitude;
    // later lanes can only change the latter two.
    if (lane == 0) {
        base = address;
        wrap = kOnce;
        sharedAmp = true;
    } else if (std::bit_cast<std::uint32_t>(osc.amp) != std::bit_cast<std::uint32_t>(float(amp[0]))) {
        sharedAmp = false;
    }
    // Distance from lane 0's table, counted in floats; it must fit an int32 even after adding any
    // index up to kTableCapacity.
    const std::intptr_t distance = std::intptr_t(address - base) / std::intptr_t(sizeof(float));
    if (distance < INT32_MIN || distance > INT32_MAX - kTableCapacity) return false;
    phase[lane] = osc.phase;
    amp[lane] = osc.amp;
    inc[lane] = step;
    ramp[lane] = wavetableRamp(target, osc.amp);
    size[lane] = count;
    gain[lane] = laneGain;
    offset[lane] = std::int32_t(distance);
    // For example, a table of 2048 samples and a step of 3000 give tables = 1 and skip = 2048; as
    // 3000 exceeds 1024, the run also needs kTwice.
    double tables = std::floor(step / count);
    while (tables * count > step) tables -= 1.0;  // the division may have rounded up
    skip[lane] = tables * count;
    if (step > 0.5 * count) wrap = kTwice;
    return true;
}

void WavetableLanes::pad(int lane) {
    phase[lane] = amp[lane] = inc[lane] = ramp[lane] = gain[lane] = skip[lane] = 0.0;
    size[lane] = 1.0;
    offset[lane] = 0;
}

void WavetableLanes::store(int lane, UnisonOsc& osc) const {
    osc.phase = float(phase[lane]);
    osc.amp = float(amp[lane]);
}

// Returns false, leaving the lane for renderNoise, on a negative or NaN rate or a position outside
// [0, 1).
bool NoiseLanes::load(int lane, const UnisonOsc& osc, float target, float frequency, float laneGain) {
    const float r = noiseRate(frequency);
    if (!(r >= 0.0f) || !(osc.noisePos >= 0.0f && osc.noisePos < 1.0f)) return false;
    // Same shared-amplitude rule as WavetableLanes::load, compared against the float amp[0].
    if (lane == 0)
        sharedAmp = true;
    else if (std::bit_cast<std::uint32_t>(osc.amp) != std::bit_cast<std::uint32_t>(amp[0]))
        sharedAmp = false;
    pos[lane] = osc.noisePos;
    rate[lane] = r;
    amp[lane] = osc.amp;
    ramp[lane] = noiseRamp(target, osc.amp);
    start[lane] = osc.noiseStart;
    slope[lane] = osc.noiseSlope;
    gain[lane] = laneGain;
    return true;
}

void NoiseLanes::pad(int lane) {
    pos[lane] = rate[lane] = amp[lane] = ramp[lane] = 0.0f;
    start[lane] = slope[lane] = gain[lane] = 0.0;
    seed[lane] = 0;
}

void NoiseLanes::store(int lane, UnisonOsc& osc) const {
    osc.noisePos = pos[lane];
    osc.amp = amp[lane];
    osc.noiseStart = float(start[lane]);
    osc.noiseSlope = float(slope[lane]);
}

// Must run after the positions pass has filled endsLow and endsHigh for lanes 0 .. count - 1.
void NoiseLanes::seedLanes(int count) {
    std::uint32_t next = random->seed();
    for (int k = 0; k < count; ++k) {
        seed[k] = next;
        const std::uint64_t ends = std::uint64_t(std::bit_cast<std::uint32_t>(endsHigh[k])) << 32 |
                                   std::bit_cast<std::uint32_t>(endsLow[k]);
        // The set bits are this lane's segment ends, one draw each, so the next lane starts that
        // many draws further on.
        next = seedAfterDraws(next, std::popcount(ends));
    }
    // Leaves the generator where the oscillator-by-oscillator calls would.
    random->setSeed(next);
}

namespace {

// The overloads choose the plain renderer from the lanes type; only noise draws from the run's
// generator.
void renderScalar(const WavetableLanes&, UnisonOsc& osc, float* block, float target, float frequency,
                  float gain) {
    renderWavetable(osc, block, target, frequency, gain);
}
void renderScalar(const NoiseLanes& lanes, UnisonOsc& osc, float* block, float target, float frequency,
                  float gain) {
    renderNoise(osc, block, target, frequency, gain, *lanes.random);
}

// Oscillators in order, in runs: each run of oscillators that the lockstep loop can take
// renders in lockstep, each other oscillator through the plain renderer.
template <class Lanes>
void renderRuns(Lanes& lanes, UnisonOsc* osc, int count, float* block, float target, const float* frequency,
                const float* gain, LaneSet laneSet) {
    const int width = laneWidth(laneSet);
    for (int k = 0; k < count;) {
        // A run grows until an oscillator fails to load, the oscillators run out or kUnison lanes
        // are full.
        int run = 0;
        while (k + run < count && run < kUnison &&
               lanes.load(run, osc[k + run], target, frequency[k + run], gain[k + run]))
            ++run;
        // The first oscillator could not load, so it alone goes through the plain renderer.
        if (run == 0) {
            renderScalar(lanes, osc[k], block, target, frequency[k], gain[k]);
            ++k;
            continue;
        }
        // For example, a run of 5 on 4-wide lanes pads lanes 5, 6 and 7.
        for (int lane = run; lane % width != 0; ++lane) lanes.pad(lane);
        switch (laneSet) {
        case LaneSet::Sse2: unisonLanesSse2(lanes, run, block); break;
        case LaneSet::Avx2: unisonLanesAvx2(lanes, run, block); break;
        }
        // Only real lanes are written back; padding lanes are dropped.
        for (int lane = 0; lane < run; ++lane) lanes.store(lane, osc[k + lane]);
        k += run;
    }
}

}  // namespace

// The plain-renderer overloads keep their draw order because runs cover oscillators strictly in
// index order.
void renderUnison(UnisonOsc* osc, int count, float* block, float target, const float* frequency,
                  const float* gain, bool noise, Random& random, LaneSet laneSet) {
    if (noise) {
        NoiseLanes lanes;
        lanes.random = &random;
        renderRuns(lanes, osc, count, block, target, frequency, gain, laneSet);
    } else {
        WavetableLanes lanes;
        renderRuns(lanes, osc, count, block, target, frequency, gain, laneSet);
    }
}

}  // namespace tessera
