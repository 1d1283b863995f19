// The song image's byte layout and its coding, both ways: little-endian integers, the
// count tables, and the event lists, stored byte-planar with times as differences. The
// sequencer, the song compiler, the dump and the song tool's check all read and write
// images through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
inline constexpr const char* kEventListNames[kEventLists] = {"note-on", "note-off", "parameter"};

// Pitch bend events: parameter events of index 224 (0xE0, the MIDI status of a bend), a
// byte beyond the patch row that the patch stage ignores and no song made before bends used;
// the timeline hands them to the channel's pitch bend instead. The bend is a signed 24-bit
// count of 1/32768 semitone (up to 256 semitones either way): data1 holds its low byte, the
// event's two reserved bytes the middle and the high byte. An image holds bends only when it
// ends with the bend mark, four bytes after its last event plane, which no image without bends
// has: without the mark, parameter events of index 224 do nothing, as every index from 62 up,
// and their reserved bytes mean nothing, so every image made before bends plays as it always has.
inline constexpr std::uint8_t kPitchBendParam = 0xE0;
inline constexpr std::uint8_t kBendMark[4] = {'B', 'E', 'N', 'D'};
inline constexpr double kBendUnitsPerSemitone = 32768.0;
inline constexpr std::int32_t kMaxBendUnits = (1 << 23) - 1;
inline constexpr std::int32_t kMinBendUnits = -(1 << 23);

constexpr std::int32_t bendUnits(std::uint8_t low, std::uint8_t middle, std::uint8_t high) {
    const std::int32_t raw = std::int32_t(low) | std::int32_t(middle) << 8 | std::int32_t(high) << 16;
    return raw >= (1 << 23) ? raw - (1 << 24) : raw;
}
constexpr double bendSemitones(std::int32_t units) { return double(units) / kBendUnitsPerSemitone; }

// One stored event, 8 bytes; time is a difference in the image, absolute in the sequencer.
// No initialisers: TrackEvent{} is all zero, and the sequencer's 1.4 million slots stay
// unwritten until a song fills them (see Sequencer).
struct TrackEvent {
    std::uint8_t data0;
    std::uint8_t data1;
    std::uint8_t reserved[2];
    std::int32_t time;

    bool operator==(const TrackEvent&) const = default;
};
static_assert(sizeof(TrackEvent) == 8);

// A pitch bend event's count of 1/32768 semitone.
constexpr std::int32_t bendUnitsOf(const TrackEvent& e) {
    return bendUnits(e.data1, e.reserved[0], e.reserved[1]);
}

// Little-endian integers, at any alignment.
constexpr std::uint16_t readLe16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
constexpr std::uint32_t readLe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
constexpr void writeLe32(std::uint8_t* p, std::uint32_t value) {
    for (int b = 0; b < 4; ++b) p[b] = std::uint8_t(value >> (8 * b));
}

// A list's count as stored in the image's count table, unchecked. The caller ensures that
// the header is present (size >= image::kHeaderSize).
std::int32_t imageStoredCount(const std::uint8_t* image, int list, int track);
void setImageEventCount(std::uint8_t* image, int list, int track, std::int32_t count);

// The events a list holds, as the loader reads the count table: a count of 0 or less is an
// empty list (0); larger counts as stored, unchecked.
std::int32_t imageEventCount(const std::uint8_t* image, int list, int track);

// The planes of a list of n events take 8 n bytes: plane j (n bytes) holds byte j of every
// event (data0, data1, the two reserved bytes, then the time from its lowest byte up).
// Unpacking takes at most `available` bytes; the event bytes it does not reach keep their
// values. Returns the bytes it took.
std::size_t unpackPlanes(const std::uint8_t* planes, std::size_t available, TrackEvent* events,
                         std::size_t n);
void packPlanes(const TrackEvent* events, std::size_t n, std::uint8_t* planes);

// Time coding. Each list keeps one running value, 0 before track 0 and carried across
// tracks (track by track, and within a track in event order): decoding adds a stored
// difference to it, encoding subtracts it from an absolute time; either way the absolute
// time becomes the new running value. Wrapping 32-bit arithmetic, so every time round-trips.
class TimeCoding {
public:
    std::int32_t decode(int list, std::int32_t difference) {
        running_[list] += std::uint32_t(difference);
        return std::int32_t(running_[list]);
    }
    std::int32_t encode(int list, std::int32_t absolute) {
        const std::uint32_t difference = std::uint32_t(absolute) - running_[list];
        running_[list] = std::uint32_t(absolute);
        return std::int32_t(difference);
    }

private:
    std::uint32_t running_[kEventLists] = {};
};

// The events of a song, list by list and track by track, with absolute times.
struct SongEvents {
    std::vector<TrackEvent> lists[kTracks][kEventLists];
};

// The events of an image that validateImage accepts.
SongEvents decodeEvents(const std::uint8_t* image);

// Writes the counts into an image that holds the header and nothing after it, then
// appends the planes with the times as differences.
void appendEvents(std::vector<std::uint8_t>& image, const SongEvents& events);

}  // namespace tessera
