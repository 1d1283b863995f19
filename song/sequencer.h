// The loaded song: patch rows, routing and three timed event lists per track, with the
// song clock that releases them block by block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/constants.h"
#include "common/zeroed_allocation.h"
#include "song/image_codec.h"

namespace tessera {

// Event types as the timeline releases them.
enum class EventType : std::uint8_t { NoteOn = 1, NoteOff = 2, Param = 3 };

// One released event, filled by fetch.
struct SeqEvent {
    EventType type = {};
    std::int32_t time = 0;  // clock at release
    std::int32_t track = 0;
    std::uint8_t data[2] = {};      // note and velocity, or parameter index and value
    std::uint8_t reserved[2] = {};  // the event's reserved bytes: read only by pitch bends
    bool bend = false;              // a pitch bend (an index-224 event of an image with the mark)
};

// Its storage comes zeroed (see ZeroedAllocation): every event slot starts at zero unwritten,
// and a song writes only the slots of its counts.
struct Sequencer : ZeroedAllocation {
    TrackEvent events[kEventLists][kTracks][kMaxEvents];
    std::int32_t eventCount[kEventLists][kTracks] = {};
    std::int32_t readPos[kEventLists][kTracks] = {};
    std::int32_t clock = 0;  // ticks of 64 samples
    std::uint16_t playing = 0;
    std::uint8_t patchBytes[kChannels][kPatchBytes];
    std::uint16_t reserved16 = 0;
    std::uint8_t reserved8 = 0;
    std::uint8_t routing[kRoutedTracks][3];
    bool bends = false;  // the image has the bend mark: parameter events of index 224 bend
    Sequencer();

    const std::uint8_t* patchRow(int channel) const { return patchBytes[channel]; }

    // Copies a song image into the sequencer and decodes its times. Never reads outside
    // the given bytes nor writes outside the tables, whatever they hold.
    void load(const std::uint8_t* image, std::size_t size);
    // Unpacks the event planes after the header into the slots of the current counts.
    void unpackEvents(const std::uint8_t* image, std::size_t size);
    void decodeTimes();
    void encodeTimes();

    void rewind();  // main thread, under the output lock
    void stop();
    void tick() { ++clock; }
    bool fetch(SeqEvent& event);
};

}  // namespace tessera
