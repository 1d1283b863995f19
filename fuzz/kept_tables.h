// The fuzz target's store of built wavetable parts (wavetable/table_cache.h), so that a song
// loaded again with a changed patch byte builds only the tables that byte changes: a spectral
// table costs a large inverse FFT, and a real song builds dozens of them.
//
// A part is fixed by the bytes it reads (the waveform kind and, for spectral kinds, the four
// spectral bytes), its number and, for kinds that draw, the generator seed it starts from.
// One stored part in kCheckEvery, the first time it is asked for again, is built once more and
// must come out the same, bit for bit, or the process aborts: a key that leaves out something
// the build reads shows up there instead of as a wrong sound. (Checking every part would cost
// a second build of each, about as much as the store saves a run that meets a part only twice.)
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "common/patch_layout.h"
#include "common/random.h"
#include "wavetable/instrument_tables.h"
#include "wavetable/spectral.h"
#include "wavetable/table_cache.h"
#include "wavetable/wave_table.h"

namespace tessera {

class KeptTables final : public TableCache {
public:
    // At most this many bytes of samples are kept; the parts used longest ago go first.
    explicit KeptTables(std::size_t budgetBytes) : budget_(budgetBytes) {}

    bool fetch(WaveTableBank& bank, const std::uint8_t* row, int part, std::uint32_t seed) override {
        const Key key = keyOf(row, part, seed);
        std::shared_ptr<const Entry> entry;
        bool check = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = entries_.find(key);
            if (found == entries_.end()) return false;
            order_.splice(order_.begin(), order_, found->second.place);
            entry = found->second.entry;
            check = !found->second.checked;
            found->second.checked = true;
            ++hits_;
        }
        if (check) verify(*entry, row, part, seed);
        write(*entry, bank);
        return true;
    }

    void keep(const WaveTableBank& bank, const std::uint8_t* row, int part, std::uint32_t seed) override {
        auto entry = std::make_shared<Entry>(read(bank, row, part));
        const Key key = keyOf(row, part, seed);
        std::lock_guard<std::mutex> lock(mutex_);
        ++builds_;
        if (entries_.count(key)) return;  // another worker kept it first
        used_ += entry->bytes;
        order_.push_front(key);
        entries_[key] = {std::move(entry), order_.begin(), kept_++ % kCheckEvery != 0};
        while (used_ > budget_ && order_.size() > 1) {
            const auto last = entries_.find(order_.back());
            used_ -= last->second.entry->bytes;
            entries_.erase(last);
            order_.pop_back();
        }
    }

    std::uint64_t hits() const { return hits_; }
    std::uint64_t builds() const { return builds_; }

private:
    static constexpr std::uint64_t kCheckEvery = 4;

    // kind, the four spectral bytes, part, seed (0 for what does not matter to the kind).
    using Key = std::tuple<int, int, int, int, int, int, std::uint32_t>;

    // The tables one part writes: table `first` on, with their sample counts and bases.
    struct Entry {
        int first = 0;
        std::vector<std::vector<float>> samples;
        std::vector<std::int32_t> counts;
        std::vector<float> bases;
        std::int32_t tableCount = 0;
        std::size_t bytes = 0;
    };

    struct Slot {
        std::shared_ptr<const Entry> entry;
        std::list<Key>::iterator place;
        bool checked;  // or not to be checked
    };

    static Key keyOf(const std::uint8_t* row, int part, std::uint32_t seed) {
        const auto kind = WaveformKind(row[patch::Waveform]);
        if (isSpectral(kind))
            return {int(kind),
                    row[patch::Bandwidth],
                    row[patch::BandwidthExponent],
                    row[patch::Stretch],
                    row[patch::Formant],
                    part,
                    seed};
        if (kind == WaveformKind::Sine) return {int(kind), 0, 0, 0, 0, 0, 0};
        return {int(kind), 0, 0, 0, 0, 0, seed};  // the random banks
    }

    // A spectral part writes its own table; the other kinds' single part the whole bank.
    static Entry read(const WaveTableBank& bank, const std::uint8_t* row, int part) {
        const bool spectral = isSpectral(WaveformKind(row[patch::Waveform]));
        Entry entry;
        entry.first = spectral ? part : 0;
        const int last = spectral ? part : kTablesPerBank - 1;
        entry.tableCount = bank.tableCount;
        for (int t = entry.first; t <= last; ++t) {
            const WaveTable& table = bank.tables[t];
            entry.samples.emplace_back(table.samples, table.samples + table.sampleCount);
            entry.counts.push_back(table.sampleCount);
            entry.bases.push_back(table.baseFrequency);
            entry.bytes += std::size_t(table.sampleCount) * sizeof(float);
        }
        return entry;
    }

    static void write(const Entry& entry, WaveTableBank& bank) {
        bank.tableCount = entry.tableCount;
        for (std::size_t k = 0; k < entry.samples.size(); ++k) {
            WaveTable& table = bank.tables[entry.first + int(k)];
            std::memcpy(table.samples, entry.samples[k].data(), entry.samples[k].size() * sizeof(float));
            table.sampleCount = entry.counts[k];
            table.baseFrequency = entry.bases[k];
        }
    }

    // Builds the part afresh into a bank of its own and compares every bit with the entry.
    void verify(const Entry& entry, const std::uint8_t* row, int part, std::uint32_t seed) {
        auto bank = std::make_unique<WaveTableBank>();
        static const SpectralFft plan = makeSpectralFft();
        auto work = std::make_unique<SpectralWork>(plan);
        beginChannelTables(*bank, row);
        Random random(seed);
        buildTablePart(*bank, row, part, *work, random);
        const Entry again = read(*bank, row, part);
        bool same = again.tableCount == entry.tableCount && again.counts == entry.counts &&
                    again.samples.size() == entry.samples.size();
        for (std::size_t k = 0; same && k < entry.samples.size(); ++k)
            same = std::memcmp(again.bases.data() + k, entry.bases.data() + k, sizeof(float)) == 0 &&
                   std::memcmp(again.samples[k].data(), entry.samples[k].data(),
                               entry.samples[k].size() * sizeof(float)) == 0;
        if (!same) {
            std::fprintf(stderr, "kept wavetable part %d (waveform %d) differs from a new build\n", part,
                         row[patch::Waveform]);
            std::abort();
        }
    }

    std::mutex mutex_;
    std::map<Key, Slot> entries_;
    std::list<Key> order_;  // most recently used first
    std::size_t used_ = 0;
    const std::size_t budget_;
    std::uint64_t hits_ = 0, builds_ = 0, kept_ = 0;
};

}  // namespace tessera
