// Load time of spectral instruments: a song whose 24 channels are all spectral (96 table
// generations), beside the 96 bare inverse FFTs of the same size that it cannot avoid; and
// the whole load of an engine (build, patch rows, tables) for that song and for the
// built-in song, with the built-in song's first block: the time to first sound.
// Run: build/bench/spectral_bench --benchmark_repetitions=5 (the machine is shared: take the
// best of the repetitions). The Engine benchmarks take the load threads as their argument
// (0: one per core).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/constants.h"
#include "common/patch_layout.h"
#include "common/random.h"
#include "engine/playback.h"
#include "engine/synth.h"
#include "song/embedded_song.h"
#include "song/image_codec.h"
#include "wavetable/instrument_tables.h"
#include "wavetable/spectral.h"
#include "wavetable/wave_table.h"

using namespace tessera;

namespace {

using PatchRow = std::array<std::uint8_t, kPatchBytes>;

// Twenty-four spectral patch rows: the four spectral kinds with a spread of band widths,
// width exponents, stretches and formant amounts.
std::array<PatchRow, kChannels> mixedRows() {
    static constexpr WaveformKind kKinds[] = {WaveformKind::SpectralPure, WaveformKind::SpectralSaw,
                                              WaveformKind::SpectralThirds, WaveformKind::SpectralSix};
    static constexpr std::uint8_t kCents[] = {30, 60, 90, 127, 45, 110};
    static constexpr std::uint8_t kExponents[] = {0, 58, 127};
    static constexpr std::uint8_t kStretches[] = {0, 0, 20, 127};
    static constexpr std::uint8_t kFormants[] = {0, 64, 127};
    std::array<PatchRow, kChannels> rows{};
    for (int c = 0; c < kChannels; ++c) {
        rows[c][patch::Waveform] = byteOf(kKinds[c % 4]);
        rows[c][patch::Bandwidth] = kCents[c % 6];
        rows[c][patch::BandwidthExponent] = kExponents[c % 3];
        rows[c][patch::Stretch] = kStretches[(c / 4) % 4];
        rows[c][patch::Formant] = kFormants[(c / 3) % 3];
    }
    return rows;
}

// The heaviest rows: every harmonic present (1/i), the widest bands of the byte range 0..127
// growing with i, no formant weighting.
std::array<PatchRow, kChannels> widestRows() {
    std::array<PatchRow, kChannels> rows{};
    for (auto& row : rows) {
        row[patch::Waveform] = byteOf(WaveformKind::SpectralSaw);
        row[patch::Bandwidth] = 127;
        row[patch::BandwidthExponent] = 0;
    }
    return rows;
}

void loadSpectralSong(benchmark::State& state, const std::array<PatchRow, kChannels>& rows) {
    const SpectralFft plan = makeSpectralFft();
    auto work = std::make_unique<SpectralWork>(plan);
    auto bank = std::make_unique<WaveTableBank>();  // one bank, rebuilt for every channel
    for (auto _ : state) {
        Random random;
        for (const PatchRow& row : rows) buildChannelTables(*bank, row.data(), *work, random);
        benchmark::DoNotOptimize(bank->tables[3].samples[0]);
    }
    state.counters["tables"] = kChannels * 4;
}

void BM_SpectralSongLoadMixed(benchmark::State& state) { loadSpectralSong(state, mixedRows()); }
void BM_SpectralSongLoadWidest(benchmark::State& state) { loadSpectralSong(state, widestRows()); }

// The transforms alone: 96 inverse FFTs of 131072 points, on a typical spectrum.
void BM_BareFft96(benchmark::State& state) {
    const SpectralFft plan = makeSpectralFft();
    auto work = std::make_unique<SpectralWork>(plan);
    for (int k = 0; k < SpectralWork::kPoints / 2; ++k)
        work->spectrum[k] = {double(k % 7) * 0.25, double(k % 5) * -0.125};
    for (auto _ : state) {
        for (int t = 0; t < kChannels * 4; ++t) work->fftPlan->transform(work->spectrum, work->signal);
        benchmark::DoNotOptimize(work->signal[0]);
    }
    state.counters["tables"] = kChannels * 4;
}

// A song image without events whose channels hold the given patch rows.
std::vector<std::uint8_t> songOf(const std::array<PatchRow, kChannels>& rows) {
    std::vector<std::uint8_t> image(image::kHeaderSize, 0);
    for (int c = 0; c < kChannels; ++c)
        std::memcpy(&image[image::kPatchOffset + std::size_t(c) * kPatchBytes], rows[c].data(), kPatchBytes);
    for (int t = 0; t < kRoutedTracks; ++t)
        image[image::kRoutingOffset + 3 * std::size_t(t)] = std::uint8_t(t);
    return image;
}

// An engine built and prepared to play, as the player does, and the blocks it renders
// after: wall time, since the load spreads over threads.
void loadEngine(benchmark::State& state, const std::uint8_t* image, std::size_t size, int blocks) {
    for (auto _ : state) {
        auto synth = createSynth();
        synth->loadThreads = std::int32_t(state.range(0));
        prepareToPlay(*synth, image, size);
        for (int b = 0; b < blocks; ++b) synth->renderBlock();
        benchmark::DoNotOptimize(synth->blockLeft[0]);
    }
}

void BM_EngineLoadSpectralSong(benchmark::State& state) {
    const auto image = songOf(mixedRows());
    loadEngine(state, image.data(), image.size(), 0);
    state.counters["tables"] = kChannels * 4;
}

void BM_EngineFirstBlockBuiltInSong(benchmark::State& state) {
    loadEngine(state, kEmbeddedSong, kEmbeddedSongSize, 1);
}

}  // namespace

BENCHMARK(BM_BareFft96)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpectralSongLoadMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpectralSongLoadWidest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineLoadSpectralSong)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineFirstBlockBuiltInSong)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
