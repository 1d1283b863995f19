// A live MIDI target (as MidiNotes drives one) that passes notes and parameters to an engine
// and, where a program change wants new tables, only orders them: the test builds and
// installs them where it chooses, as a host does off its audio thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "engine/engine.h"

namespace tessera::testing_support {

struct TableOrdering {
    Engine& engine;
    Engine::TableOrder order;

    void noteOn(int channel, int note, int velocity) { engine.noteOn(channel, note, velocity); }
    void noteOff(int channel, int note) { engine.noteOff(channel, note); }
    void setParam(int channel, int index, int value) { engine.setParam(channel, index, value); }
    void setTables(int channel, const std::uint8_t* row) {
        EXPECT_TRUE(engine.orderTables(channel, row, order));
    }
};

}  // namespace tessera::testing_support
