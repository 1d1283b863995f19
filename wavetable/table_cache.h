// A store of built wavetable parts that a host may lend an engine (Engine::setTableCache): a
// program that loads the same instruments over and over (the engine's fuzz target) builds
// each spectral table once instead of at every load. No player or tool uses one.
#pragma once

#include <cstdint>

namespace tessera {

struct WaveTableBank;

// A part of a channel's build (instrument_tables.h) is fixed by the patch row's waveform and
// spectral bytes, the part's number and the generator seed it starts from. A store must give
// back exactly the tables that part writes into the bank, bit for bit, or nothing.
// Thread: the load's workers call it at once, each for a part of its own.
class TableCache {
public:
    virtual ~TableCache() = default;
    // Writes the stored tables of this part into the bank; false (the bank untouched) when
    // none are stored.
    virtual bool fetch(WaveTableBank& bank, const std::uint8_t* patchRow, int part, std::uint32_t seed) = 0;
    // The part just built into the bank.
    virtual void keep(const WaveTableBank& bank, const std::uint8_t* patchRow, int part,
                      std::uint32_t seed) = 0;
};

}  // namespace tessera
