// The engine's front door: a seek into the built-in song beside rendering that far, and the
// length of a long MIDI import measured without rendering on the caller's thread.
//   build/bench/facade_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace tessera {
namespace {

constexpr std::int64_t kSeekFrames = 120 * std::int64_t(kSampleRate);  // 2 min into the song

// Seek to 2 min on a freshly loaded built-in song (the load is not timed).
void BM_SeekBuiltIn(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Engine engine;
        engine.setThreads(int(state.range(0)));
        engine.loadBuiltin();
        state.ResumeTiming();
        engine.seek(kSeekFrames);
        benchmark::DoNotOptimize(engine.position());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(double(kSeekFrames) / kSampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

// The same stretch rendered block by block on every core with no output: what a seek is held to.
void BM_RenderBuiltInEveryCore(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Engine engine;
        engine.setThreads(0);
        engine.loadBuiltin();
        std::vector<float> frames(2 * 4800);
        state.ResumeTiming();
        for (std::int64_t done = 0; done < kSeekFrames; done += 4800) engine.renderFloat(frames.data(), 4800);
        benchmark::DoNotOptimize(frames[0]);
    }
    state.counters["x_realtime"] =
        benchmark::Counter(double(kSeekFrames) / kSampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

void writeVariable(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::uint8_t bytes[5];
    int n = 0;
    do {
        bytes[n++] = std::uint8_t(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(std::uint8_t(bytes[--n] | 0x80));
    out.push_back(bytes[0]);
}

// A format 0 MIDI file of `minutes` at 120 bpm: a piano plays a chord each beat, a bass
// each eighth note, drums on every beat.
std::vector<std::uint8_t> longMidi(int minutes) {
    std::vector<std::uint8_t> track = {0x00, 0xC0, 0x00, 0x00, 0xC1, 0x21};
    const int beats = minutes * 120;
    std::uint32_t delta = 0;
    auto event = [&](std::initializer_list<std::uint8_t> bytes) {
        writeVariable(track, delta);
        delta = 0;
        track.insert(track.end(), bytes);
    };
    for (int b = 0; b < beats; ++b) {
        const std::uint8_t root = std::uint8_t(48 + (b / 4) % 12);
        event({0x90, root, 80});
        event({0x90, std::uint8_t(root + 4), 70});
        event({0x90, std::uint8_t(root + 7), 70});
        event({0x99, std::uint8_t(b % 2 ? 38 : 36), 100});
        event({0x91, std::uint8_t(root - 12), 90});
        delta = 48;
        event({0x81, std::uint8_t(root - 12), 0});
        event({0x91, std::uint8_t(root - 5), 90});
        delta = 48;
        event({0x81, std::uint8_t(root - 5), 0});
        event({0x80, root, 0});
        event({0x80, std::uint8_t(root + 4), 0});
        event({0x80, std::uint8_t(root + 7), 0});
        event({0x89, std::uint8_t(b % 2 ? 38 : 36), 0});
    }
    event({0xFF, 0x2F, 0x00});
    std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k'};
    const auto size = std::uint32_t(track.size());
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(std::uint8_t(size >> shift));
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

// The length of a 30-minute MIDI import: the answer from the events at once, and the exact
// end measured by the second engine (on every core) while the caller waits.
void BM_LengthOfLongMidi(benchmark::State& state) {
    const auto midi = longMidi(30);
    std::int64_t length = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Engine engine;
        std::string error;
        if (engine.loadBytes(midi.data(), midi.size(), "long.mid", error) != Engine::Load::Ok)
            state.SkipWithError(error.c_str());
        state.ResumeTiming();
        length = state.range(0) == 0 ? engine.lastEventFrame() : engine.length();
        benchmark::DoNotOptimize(length);
    }
    state.counters["song_s"] = double(length) / kSampleRate;
}

}  // namespace
}  // namespace tessera

BENCHMARK(tessera::BM_SeekBuiltIn)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(tessera::BM_RenderBuiltInEveryCore)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tessera::BM_LengthOfLongMidi)
    ->ArgName("exact")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
