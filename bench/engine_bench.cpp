// Render cost of the heaviest scene the engine can be given: 23 channels (channel 0 takes no
// notes) with all 16 voices held, 16 unison oscillators each, and every effect switched on;
// with wavetable oscillators (kind 3) or noise oscillators (kind 6), and as written or four
// octaves up, where most oscillators step over whole tables or end a noise segment at
// almost every sample. Reported as x_realtime, the ratio of real time to render time (shown
// as a rate: 2/s means a block renders in half its 1.3333 ms), and as the render time per
// oscillator-sample. Run: build/bench/engine_bench --benchmark_filter=WorstCase
// --benchmark_repetitions=5 (the machine is shared: take the best of the repetitions).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/patch_layout.h"
#include "common/random.h"
#include "engine/playback.h"
#include "engine/song_end.h"
#include "engine/synth.h"
#include "instrument/oscillator.h"
#include "instrument/unison.h"
#include "song/embedded_song.h"
#include "song/image_codec.h"
#include "song/sequencer.h"
#include "wavetable/wave_table.h"

using namespace tessera;

namespace {

constexpr int kSoundingChannels = kChannels - 1;  // routing entries name channels 1..23
constexpr double kBlockSeconds = double(kBlockSize) / kSampleRate;
constexpr double kOscSamplesPerBlock = double(kSoundingChannels) * kVoices * kUnison * kBlockSize;
constexpr std::uint8_t kSineTables = byteOf(WaveformKind::Sine);
constexpr std::uint8_t kNoiseOscillator = byteOf(WaveformKind::Noise);

// Patch row of a sounding channel. Every oscillator runs and ramps its amplitude in every
// block (the gate opens and closes on alternate blocks), the voice filter is swept by a
// held filter envelope, and the chain has drive, phaser, output filters, delays with
// feedback, reverb and ducking. Glide is off, so that every note takes a voice of its own
// instead of re-pitching the last one.
std::array<std::uint8_t, kPatchBytes> soundingRow(int channel, std::uint8_t waveformKind,
                                                  std::uint8_t octaves) {
    std::array<std::uint8_t, kPatchBytes> row{};
    row[patch::AmpDelay] = 0;   // amplitude envelope: no delay,
    row[patch::AmpAttack] = 0;  // a one-block attack,
    row[patch::AmpDecay] = 10;  // a short decay
    row[patch::AmpRelease] = 20;
    row[patch::AmpSustain] = 90;  // to a held sustain
    row[patch::AmpHold] = 1;
    row[patch::Gain] = 0;         // gain 0.01 per oscillator: 256 oscillators stay near full scale
    row[patch::FilterDelay] = 0;  // filter envelope: sweeps up over some blocks and holds
    row[patch::FilterAttack] = 30;
    row[patch::FilterDecay] = 30;
    row[patch::FilterRelease] = 20;
    row[patch::FilterSustain] = 80;
    row[patch::FilterHold] = 1;
    row[patch::FilterAmount] = 100;  // sweep up to about 17 kHz
    row[patch::FilterType] = 0;      // low-pass voice filter
    row[patch::Pan] = 64;
    row[patch::PitchMod] = 0;  // vibrato, so that every oscillator's step changes from block to block
    row[patch::PitchModDepth] = 20;
    row[patch::PitchModRate] = 30;
    row[patch::Octave] = octaves;                        // transposition
    row[patch::Unison] = 16;                             // unison oscillators
    row[patch::UnisonMode] = std::uint8_t(channel % 4);  // every unison layout
    row[patch::UnisonSpread] = 40;
    row[patch::Glide] = 0;
    row[patch::Drive] = 40;  // drive 4.1
    row[patch::PhaserRate] = 30;
    row[patch::PhaserMix] = 64;
    row[patch::Highpass] = 10;
    row[patch::HighpassDamping] = 40;
    row[patch::Lowpass] = 110;
    row[patch::LowpassDamping] = 40;
    row[patch::Reverb] = 30;                           // reverb send
    row[patch::DuckSend] = channel % 3 == 0 ? 40 : 0;  // some channels feed the ducker,
    row[patch::Ducked] = channel % 3 == 1 ? 1 : 0;     // others are ducked
    row[patch::DelayLeft] = 10;                        // 10000 and 15000 sample delays
    row[patch::DelayRight] = 15;
    row[patch::DelayLeftFeedback] = 50;
    row[patch::DelayRightFeedback] = 60;
    // The gate chops every block: every amplitude ramps.
    row[patch::Gate1] = row[patch::Gate2] = row[patch::Gate3] = row[patch::Gate4] = 0xAA;
    row[patch::Waveform] = waveformKind;
    return row;
}

// Tracks 1..8 carry the notes, routed three channels each to channels 1..23; each plays
// 16 notes, all at song time 1, and never releases them.
std::vector<std::uint8_t> worstCaseImage(std::uint8_t waveformKind, std::uint8_t octaves) {
    constexpr int kNoteTracks = 8;
    std::vector<std::uint8_t> bytes(image::kHeaderSize, 0);
    for (int c = 1; c < kChannels; ++c) {
        const auto row = soundingRow(c, waveformKind, octaves);
        std::memcpy(&bytes[image::kPatchOffset + std::size_t(c) * kPatchBytes], row.data(), row.size());
    }
    SongEvents events;
    for (int t = 1; t <= kNoteTracks; ++t) {
        for (int e = 0; e < 3; ++e) {
            const int channel = 3 * (t - 1) + 1 + e;
            bytes[image::kRoutingOffset + 3 * std::size_t(t) + std::size_t(e)] =
                std::uint8_t(channel < kChannels ? channel : 0);
        }
        for (int k = 0; k < kVoices; ++k) {
            // Notes spread over four octaves.
            events.lists[t][NoteOnList].push_back({std::uint8_t(24 + 3 * k + t), 100, {}, 1});
        }
    }
    appendEvents(bytes, events);
    return bytes;
}

// An engine playing the scene, past the attacks, with every voice at its held sustain.
std::unique_ptr<Synth> worstCaseEngine(std::uint8_t waveformKind, std::uint8_t octaves = 0) {
    auto synth = createSynth();
    const auto image = worstCaseImage(waveformKind, octaves);
    prepareToPlay(*synth, image.data(), image.size());
    for (int b = 0; b < 200; ++b) synth->renderBlock();
    return synth;
}

void BM_WorstCaseBlock(benchmark::State& state) {
    auto synth = worstCaseEngine(std::uint8_t(state.range(0)), std::uint8_t(state.range(1)));
    for (int c = 1; c < kChannels; ++c) {
        for (const Voice& v : synth->channels[c].voices) {
            if (!v.ampEnv.isActive()) state.SkipWithError("a voice of the scene is idle");
        }
    }
    for (auto _ : state) {
        synth->renderBlock();
        benchmark::DoNotOptimize(synth->blockLeft[0]);
    }
    state.counters["x_realtime"] =
        benchmark::Counter(kBlockSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["s_per_osc_sample"] = benchmark::Counter(
        kOscSamplesPerBlock, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The scene on 1 or more threads, by the wall clock (x_realtime as in BM_WorstCaseBlock).
// Run: build/bench/engine_bench --benchmark_filter=Threads --benchmark_repetitions=5
void BM_WorstCaseThreads(benchmark::State& state) {
    auto synth = worstCaseEngine(std::uint8_t(state.range(0)));
    synth->setThreads(int(state.range(1)));
    for (auto _ : state) {
        synth->renderBlock();
        benchmark::DoNotOptimize(synth->blockLeft[0]);
    }
    state.counters["x_realtime"] =
        benchmark::Counter(kBlockSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// The built-in song whole, as tessera-render renders it: the engine built, the song loaded,
// every block to 2 s into the final silence. x_realtime: song seconds per wall second.
void BM_BuiltInSongThreads(benchmark::State& state) {
    double songSeconds = 0.0;
    for (auto _ : state) {
        auto synth = createSynth();
        synth->setThreads(int(state.range(0)));
        prepareToPlay(*synth, kEmbeddedSong, kEmbeddedSongSize);
        songSeconds = double(renderToSongEnd(*synth)) / kSampleRate;
    }
    state.counters["x_realtime"] =
        benchmark::Counter(songSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// The built-in song's first 30 s (its load included) while another thread of this process
// spins on a core the whole time, as a busy machine: threads 1, 2, or 0 (the engine chooses
// as it plays). x_realtime: song seconds per wall second. Compare 0 and 2 with 1.
void BM_BuiltInSongBusy(benchmark::State& state) {
    std::atomic<bool> stop{false};
    std::thread busy([&stop] {
        volatile std::uint64_t spins = 0;
        while (!stop.load(std::memory_order_relaxed)) spins = spins + 1;
    });
    constexpr int kBlocks = 30 * kSampleRate / kBlockSize;
    for (auto _ : state) {
        auto synth = createSynth();
        synth->setThreads(int(state.range(0)));
        prepareToPlay(*synth, kEmbeddedSong, kEmbeddedSongSize);
        for (int b = 0; b < kBlocks; ++b) synth->renderBlock();
        benchmark::DoNotOptimize(synth->blockLeft[0]);
    }
    stop.store(true);
    busy.join();
    state.counters["x_realtime"] = benchmark::Counter(30.0, benchmark::Counter::kIsIterationInvariantRate);
}

// One voice of the scene, 16 oscillators through its swept filter, into a scratch block.
void BM_SingleVoice(benchmark::State& state) {
    auto synth = worstCaseEngine(std::uint8_t(state.range(0)));
    Voice& voice = synth->channels[1].voices[0];
    const BlockContext context{synth->random, synth->stepSamples};
    float block[kBlockSize] = {};
    for (auto _ : state) {
        voice.renderVoice(block, context);
        benchmark::DoNotOptimize(block[0]);
    }
    state.counters["s_per_osc_sample"] =
        benchmark::Counter(double(kUnison) * kBlockSize,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Sixteen oscillators spread over four octaves into one block, on a sine bank or (second
// argument 1) as noise: the first argument 0 renders them one by one with the scalar
// renderWavetable / renderNoise, 1 and 2 in lockstep with SSE2 and AVX2 lanes.
void BM_Unison(benchmark::State& state) {
    auto bank = std::make_unique<WaveTableBank>();
    buildSineTables(*bank);
    const bool noise = state.range(1) != 0;
    UnisonOsc osc[kUnison];
    float frequency[kUnison], gain[kUnison];
    for (int k = 0; k < kUnison; ++k) {
        frequency[k] = 60.0f * float(k + 1) * 1.0013f;
        gain[k] = 0.01f;
        osc[k].table = &findTable(*bank, frequency[k]);
    }
    const int mode = int(state.range(0));
    const LaneSet lanes = mode == 2 ? LaneSet::Avx2 : LaneSet::Sse2;
    if (!laneSetAvailable(lanes)) state.SkipWithError("lane set not available");
    Random random;
    float block[kBlockSize] = {};
    float target = 0.5f;
    for (auto _ : state) {
        target = 1.0f - target;  // a ramp in every block
        if (mode != 0) {
            renderUnison(osc, kUnison, block, target, frequency, gain, noise, random, lanes);
        } else {
            for (int k = 0; k < kUnison; ++k) {
                if (noise)
                    renderNoise(osc[k], block, target, frequency[k], gain[k], random);
                else
                    renderWavetable(osc[k], block, target, frequency[k], gain[k]);
            }
        }
        benchmark::DoNotOptimize(block[0]);
    }
    state.counters["s_per_osc_sample"] =
        benchmark::Counter(double(kUnison) * kBlockSize,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_Unison)->ArgNames({"lanes", "noise"})->ArgsProduct({{0, 1, 2}, {0, 1}});
BENCHMARK(BM_WorstCaseBlock)
    ->ArgNames({"kind", "octaves"})
    ->ArgsProduct({{kSineTables, kNoiseOscillator}, {0, 4}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorstCaseThreads)
    ->ArgNames({"kind", "threads"})
    ->ArgsProduct({{kSineTables, kNoiseOscillator}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuiltInSongThreads)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuiltInSongBusy)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingleVoice)
    ->ArgName("kind")
    ->Arg(kSineTables)
    ->Arg(kNoiseOscillator)
    ->Unit(benchmark::kMicrosecond);
