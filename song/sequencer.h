// The loaded song: patch rows, routing and three timed event lists per track, with the
// song clock that releases them block by block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/constants.h"

namespace tessera {

// Song image layout: patch rows, reserved fields, three count tables, routing, event planes.
namespace image {
inline constexpr std::size_t kPatchOffset = 0;
inline constexpr std::size_t kReserved16Offset = 1488;
inline constexpr std::size_t kReserved8Offset = 1490;
inline constexpr std::size_t kCountOffset = 1491;    // note-on, note-off, parameter: 3 x 24 int32
inline constexpr std::size_t kRoutingOffset = 1779;  // 16 tracks x 3 bytes
inline constexpr std::size_t kHeaderSize = 1827;     // event planes start here
inline constexpr std::size_t kEventBytes = 8;
}  // namespace image

// Event lists of a track, in the order the image stores them.
enum EventList : int { NoteOnList = 0, NoteOffList = 1, ParamList = 2, kEventLists = 3 };

// Event types as the timeline releases them.
enum EventType : std::uint8_t { NoteOn = 1, NoteOff = 2, Param = 3, Tempo = 4 };

// One stored event, 8 bytes; time is a difference in the image, absolute in the sequencer.
struct TrackEvent {
    std::uint8_t data0 = 0;
    std::uint8_t data1 = 0;
    std::uint8_t reserved[2] = {};
    std::int32_t time = 0;
};
static_assert(sizeof(TrackEvent) == 8);

// One released event, filled by fetch.
struct SeqEvent {
    std::uint8_t type = 0;
    std::int32_t time = 0;  // clock at release
    std::int32_t track = 0;
    std::uint8_t data[4] = {};
};

struct Sequencer {
    TrackEvent events[kEventLists][kTracks][kMaxEvents];
    std::int32_t eventCount[kEventLists][kTracks] = {};
    std::int32_t readPos[kEventLists][kTracks] = {};
    std::int32_t clock = 0;  // ticks of 64 samples
    std::uint16_t playing = 0;
    std::uint8_t patchBytes[kChannels][kPatchBytes];
    std::uint16_t reserved16 = 0;
    std::uint8_t reserved8 = 0;
    std::uint8_t routing[kRoutedTracks][3];

    Sequencer();

    const std::uint8_t* patchRow(int channel) const { return patchBytes[channel]; }

    // Copies a song image into the sequencer and decodes its times. Never reads outside
    // the given bytes nor writes outside the tables, whatever they hold.
    void load(const std::uint8_t* image, std::size_t size);
    // Unpacks the byte-planar events after the header into the slots of the current counts.
    void unpackEvents(const std::uint8_t* image, std::size_t size);
    void decodeTimes();
    void encodeTimes();

    void rewind();  // main thread, under the output lock
    void stop();
    void tick() { ++clock; }
    bool fetch(SeqEvent& event);
};

}  // namespace tessera
