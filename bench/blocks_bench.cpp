// Speed of the sound building blocks: oscillators, biquad, reverb, delay line and the channel
// effects, the effects in their plain and fast forms side by side. The "per_item" counters give
// the time per oscillator-sample, filter sample, reverb frame or effect block.
#include <algorithm>
#include <cmath>
#include <memory>

#include <benchmark/benchmark.h>

#include "common/constants.h"
#include "common/random.h"
#include "dsp/biquad.h"
#include "dsp/channel_fx.h"
#include "dsp/channel_fx_lockstep.h"
#include "dsp/delay_line.h"
#include "dsp/reverb.h"
#include "instrument/oscillator.h"
#include "support/reference_fx.h"
#include "wavetable/wave_table.h"

using namespace tessera;

namespace {

constexpr int kMaxChains = 8;

void perItem(benchmark::State& state, double itemsPerIteration) {
    state.counters["per_item"] = benchmark::Counter(
        itemsPerIteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A block of a 440 Hz sine with a little of 3520 Hz, as input for the filters and effects.
struct TestSignal {
    float samples[kBlockSize];
    TestSignal() {
        for (int i = 0; i < kBlockSize; ++i)
            samples[i] = float(0.5 * std::sin(2.0 * M_PI * 440.0 * i / kSampleRate) +
                               0.1 * std::sin(2.0 * M_PI * 3520.0 * i / kSampleRate));
    }
};

// Sixteen unison oscillators of one voice, each adding a block, with the amplitude ramping.
void BM_WavetableOscillator(benchmark::State& state) {
    auto bank = std::make_unique<WaveTableBank>();
    buildSineTables(*bank);
    UnisonOsc osc[kUnison];
    float freq[kUnison];
    for (int k = 0; k < kUnison; ++k) {
        freq[k] = 440.0f * float(std::pow(2.0, (k - 8) * 0.01));
        osc[k].bank = bank.get();
        osc[k].table = &findTable(*bank, freq[k]);
    }
    float block[kBlockSize] = {};
    float target = 0.5f;
    for (auto _ : state) {
        std::fill_n(block, kBlockSize, 0.0f);
        target = 1.0f - target;
        for (int k = 0; k < kUnison; ++k) renderWavetable(osc[k], block, target, freq[k], 0.1f);
        benchmark::DoNotOptimize(block);
    }
    perItem(state, kUnison * kBlockSize);
}
BENCHMARK(BM_WavetableOscillator);

// The same for the noise oscillator; the argument is the segment frequency in Hz, which
// sets how often a random draw is made.
void BM_NoiseOscillator(benchmark::State& state) {
    const float frequency = float(state.range(0));
    UnisonOsc osc[kUnison];
    Random random;
    float block[kBlockSize] = {};
    float target = 0.5f;
    for (auto _ : state) {
        std::fill_n(block, kBlockSize, 0.0f);
        target = 1.0f - target;
        for (int k = 0; k < kUnison; ++k) renderNoise(osc[k], block, target, frequency, 0.1f, random);
        benchmark::DoNotOptimize(block);
    }
    perItem(state, kUnison * kBlockSize);
}
BENCHMARK(BM_NoiseOscillator)->Arg(440)->Arg(24000);

// A voice filter: with argument 1 a new cutoff every block, so every block fades between
// two coefficient sets; with 0 the coefficients stay and no block fades.
void BM_Biquad(benchmark::State& state) {
    const bool fade = state.range(0) != 0;
    const TestSignal signal;
    Biquad filter;
    filter.damping = 0.7f;
    filter.setCutoff(2000.0f);
    float block[kBlockSize];
    float cutoff = 2000.0f;
    for (auto _ : state) {
        std::copy_n(signal.samples, kBlockSize, block);
        if (fade) {
            cutoff = cutoff > 4000.0f ? 1000.0f : cutoff * 1.01f;
            filter.setCutoff(cutoff);
        }
        filter.process(block);
        benchmark::DoNotOptimize(block);
    }
    perItem(state, kBlockSize);
}
BENCHMARK(BM_Biquad)->ArgName("fade")->Arg(0)->Arg(1);

// The reverb as the mixer drives it, a left and a right step per output frame, over a
// block: argument fast 0 steps it frame by frame (the plain form), 1 runs the block form.
void BM_ReverbBlock(benchmark::State& state) {
    auto reverb = std::make_unique<Reverb>();
    const TestSignal signal;
    float negated[kBlockSize];
    for (int i = 0; i < kBlockSize; ++i) negated[i] = -signal.samples[i];
    float left[kBlockSize], right[kBlockSize];
    const bool fast = state.range(0) != 0;
    for (auto _ : state) {
        if (fast) {
            reverb->processBlock(signal.samples, negated, left, right);
        } else {
            for (int i = 0; i < kBlockSize; ++i) {
                left[i] = reverb->process(signal.samples[i]);
                right[i] = reverb->process(negated[i]);
            }
        }
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(right);
    }
    perItem(state, kBlockSize);
}
BENCHMARK(BM_ReverbBlock)->ArgName("fast")->Arg(0)->Arg(1);

// One channel's delay line over a block; argument length in samples (0: a channel without a
// delay, feedback 0; else feedback 0.35), fast 0 steps it sample by sample (the plain form),
// 1 runs the block form.
void BM_DelayBlock(benchmark::State& state) {
    auto line = std::make_unique<DelayLine>();
    line->setLength(state.range(0));
    line->feedback = state.range(0) ? 0.35f : 0.0f;
    const TestSignal signal;
    float out[kBlockSize];
    const bool fast = state.range(1) != 0;
    for (auto _ : state) {
        if (fast) {
            line->processBlock(signal.samples, out);
        } else {
            for (int i = 0; i < kBlockSize; ++i) out[i] = line->process(signal.samples[i]);
        }
        benchmark::DoNotOptimize(out);
    }
    perItem(state, 1);
}
BENCHMARK(BM_DelayBlock)->ArgNames({"length", "fast"})->ArgsProduct({{0, 24000}, {0, 1}});

// One channel's effect chain on a block; argument shaper 1 turns the waveshaper on (drive
// 6), 0 leaves it bypassed (drive 1); fast 0 runs the plain three passes, 1 the chain's own.
void BM_ChannelFxBlock(benchmark::State& state) {
    ChannelFxSettings settings;
    settings.drive = state.range(0) ? 6.0f : 1.0f;
    settings.phaserRate = 0.6f;
    settings.phaserMix = 1.0f;
    settings.lowpassCutoff = 12000.0f;
    settings.lowpassDamping = 1.0f;
    settings.highpassCutoff = 60.0f;
    settings.highpassDamping = 1.0f;
    ChannelFx fx;
    const TestSignal signal;
    float block[kBlockSize];
    const bool fast = state.range(1) != 0;
    for (auto _ : state) {
        std::copy_n(signal.samples, kBlockSize, block);
        if (fast)
            fx.process(block, settings);
        else
            testing_support::processChannelFxReference(fx, block, settings);
        benchmark::DoNotOptimize(block);
    }
    perItem(state, 1);
}
BENCHMARK(BM_ChannelFxBlock)->ArgNames({"shaper", "fast"})->ArgsProduct({{0, 1}, {0, 1}});

// `chains` channels' effect chains on a block each, the waveshaper on (drive 6); lanes 0 runs
// them one after the other (ChannelFx::process), 1 and 2 side by side on SSE2 and AVX2 lanes.
// per_item: the time per channel block.
void BM_ChannelFxLanes(benchmark::State& state) {
    const int count = int(state.range(0));
    const int mode = int(state.range(1));
    const LaneSet lanes = mode == 2 ? LaneSet::Avx2 : LaneSet::Sse2;
    if (!laneSetAvailable(lanes)) state.SkipWithError("lane set not available");
    ChannelFxSettings settings;
    settings.drive = 6.0f;
    settings.phaserRate = 0.6f;
    settings.phaserMix = 1.0f;
    settings.lowpassCutoff = 12000.0f;
    settings.lowpassDamping = 1.0f;
    settings.highpassCutoff = 60.0f;
    settings.highpassDamping = 1.0f;
    auto fx = std::make_unique<ChannelFx[]>(std::size_t(count));
    auto blocks = std::make_unique<float[]>(std::size_t(count) * kBlockSize);
    ChannelFx* chains[kMaxChains];
    float* rows[kMaxChains];
    const ChannelFxSettings* rowSettings[kMaxChains];
    for (int j = 0; j < count; ++j) {
        chains[j] = &fx[std::size_t(j)];
        rows[j] = blocks.get() + std::size_t(j) * kBlockSize;
        rowSettings[j] = &settings;
    }
    const TestSignal signal;
    for (auto _ : state) {
        for (int j = 0; j < count; ++j) std::copy_n(signal.samples, kBlockSize, rows[j]);
        if (mode == 0) {
            for (int j = 0; j < count; ++j) fx[std::size_t(j)].process(rows[j], settings);
        } else {
            processChannelFxLockstep(chains, rows, rowSettings, count, lanes);
        }
        benchmark::DoNotOptimize(blocks.get());
    }
    perItem(state, count);
}
BENCHMARK(BM_ChannelFxLanes)->ArgNames({"chains", "lanes"})->ArgsProduct({{4, 8}, {0, 1, 2}});

}  // namespace
