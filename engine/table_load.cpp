// The channels' wavetables at load, built on several threads with the bits of one build
// after the other.
#include <algorithm>
#include <cstdint>
#include <thread>

#include "common/random.h"
#include "common/worker_pool.h"
#include "engine/synth.h"
#include "wavetable/instrument_tables.h"
#include "wavetable/table_cache.h"

namespace tessera {

namespace {

// One part of a channel's build (a spectral table, or a whole sine or random bank) and the
// generator state it starts from: the seed the parts before it leave.
struct TablePart {
    std::int32_t channel;
    std::int32_t part;
    std::uint32_t seed;
};

// At most one part per table: a spectral bank has four, the others one or none.
constexpr int kMostParts = kChannels * kTablesPerBank;

int workerCount(std::int32_t requested, int parts) {
    int workers = requested > 0 ? int(requested) : int(std::thread::hardware_concurrency());
    return std::clamp(std::min(workers, parts), 1, kLoadWorkers);
}

}  // namespace

// The number of draws of every part is fixed by its patch row, so the seed each part starts
// from is known before any runs: the parts run in any order on any thread, each with a
// generator of its own, and the engine's generator jumps to where the last part would leave
// it. The load's threads take the parts in list order (a spectral table costs several
// milliseconds, a sine bank almost nothing), each with its own work area.
void Synth::buildAllTables() {
    TablePart parts[kMostParts];
    int count = 0;
    std::uint32_t seed = random.seed();
    for (int c = 0; c < kChannels; ++c) {
        const std::uint8_t* row = sequencer.patchRow(c);
        beginChannelTables(channels[c].bank, row);
        const int channelParts = tablePartCount(row);
        for (int part = 0; part < channelParts; ++part) {
            parts[count++] = {c, part, seed};
            seed = seedAfterDraws(seed, tablePartDraws(row, part));
        }
    }

    // A part found in a lent table cache is copied instead of built, here, so that the FFT
    // plan is made only when a spectral part is left to build.
    int left[kMostParts];
    int leftCount = 0;
    bool spectralLeft = false;
    for (int k = 0; k < count; ++k) {
        const TablePart& p = parts[k];
        const std::uint8_t* row = sequencer.patchRow(p.channel);
        if (tableCache && tableCache->fetch(channels[p.channel].bank, row, p.part, p.seed)) continue;
        left[leftCount++] = k;
        spectralLeft = spectralLeft || isSpectral(WaveformKind(row[patch::Waveform]));
    }
    if (leftCount == 0) {
        random.setSeed(seed);
        return;
    }

    // Workers that cannot be started leave their share to the others (see WorkerPool).
    SpectralWork* work = spectralLeft ? spectralWork() : spectral;
    auto build = [this, &parts, &left, work](int k, int worker) {
        const TablePart& p = parts[left[k]];
        WaveTableBank& bank = channels[p.channel].bank;
        const std::uint8_t* row = sequencer.patchRow(p.channel);
        Random partRandom(p.seed);
        buildTablePart(bank, row, p.part, work[worker], partRandom);
        if (tableCache) tableCache->keep(bank, row, p.part, p.seed);
    };
    const int workers = workerCount(loadThreads, leftCount);
    WorkerPool(workers).run(leftCount, build);
    // The work areas' arrays (4.5 MB each) would stay in memory for the whole song: handed
    // back until a later build writes them again.
    if (spectralLeft)
        for (int w = 0; w < workers; ++w) work[w].releaseArrays();

    random.setSeed(seed);
}

}  // namespace tessera
