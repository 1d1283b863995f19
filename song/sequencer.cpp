// The loaded song: unpacking of a song image, time coding, and the clock that releases the
// events block by block.
#include "song/sequencer.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tessera {

// Event bytes are copied plane by plane into TrackEvent, whose time field is then read as a
// native int32: the image's little-endian order must be the machine's.
static_assert(std::endian::native == std::endian::little);

namespace {

// Byte at offset, or 0 past the end of the given bytes: a short image reads as zeros.
std::uint8_t byteAt(const std::uint8_t* image, std::size_t size, std::size_t offset) {
    return offset < size ? image[offset] : 0;
}

std::int32_t int32At(const std::uint8_t* image, std::size_t size, std::size_t offset) {
    const std::uint32_t value = std::uint32_t(byteAt(image, size, offset)) |
                                std::uint32_t(byteAt(image, size, offset + 1)) << 8 |
                                std::uint32_t(byteAt(image, size, offset + 2)) << 16 |
                                std::uint32_t(byteAt(image, size, offset + 3)) << 24;
    return std::int32_t(value);
}

// The lists in the order fetch looks at them within a track, with the type each releases.
constexpr EventList kFetchOrder[kEventLists] = {ParamList, NoteOffList, NoteOnList};
constexpr EventType kFetchType[kEventLists] = {Param, NoteOff, NoteOn};

}  // namespace

Sequencer::Sequencer() {
    // Every event slot is zero through TrackEvent's initialisers; the patch rows are cleared
    // here too so that a sequencer on its own never holds indeterminate bytes (the engine
    // copies its all-zero default row over them anyway).
    std::memset(patchBytes, 0, sizeof patchBytes);
    for (int t = 0; t < kRoutedTracks; ++t) {
        routing[t][0] = std::uint8_t(t);
        routing[t][1] = 0;
        routing[t][2] = 0;
    }
}

void Sequencer::load(const std::uint8_t* image, std::size_t size) {
    if (image == nullptr) size = 0;

    for (int r = 0; r < kChannels; ++r) {
        for (int k = 0; k < kPatchBytes; ++k) {
            patchBytes[r][k] = byteAt(image, size, image::kPatchOffset + std::size_t(r) * kPatchBytes + k);
        }
    }
    reserved16 = std::uint16_t(byteAt(image, size, image::kReserved16Offset) |
                               byteAt(image, size, image::kReserved16Offset + 1) << 8);
    reserved8 = byteAt(image, size, image::kReserved8Offset);

    // Counts outside 0..20000 would leave the slots; a count of 0 or less is an empty list.
    for (int list = 0; list < kEventLists; ++list) {
        for (int t = 0; t < kTracks; ++t) {
            const std::size_t at = image::kCountOffset + (std::size_t(list) * kTracks + t) * 4;
            eventCount[list][t] = std::clamp(int32At(image, size, at), 0, kMaxEvents);
        }
    }
    for (int t = 0; t < kRoutedTracks; ++t) {
        for (int e = 0; e < 3; ++e) routing[t][e] = byteAt(image, size, image::kRoutingOffset + 3 * t + e);
    }

    unpackEvents(image, size);
    decodeTimes();
}

// Each list keeps one running value across all tracks; the stored difference of the first
// event of a track is relative to the last event of an earlier track. Wrapping uint32
// arithmetic gives the two's-complement results without signed overflow.
// Byte-planar events: for each track and list, plane j holds byte j of every event.
// Unpacking stops at the end of the given bytes; slots it does not reach keep their bytes.
void Sequencer::unpackEvents(const std::uint8_t* image, std::size_t size) {
    std::size_t cursor = image::kHeaderSize;
    for (int t = 0; t < kTracks; ++t) {
        for (int list = 0; list < kEventLists; ++list) {
            const int count = eventCount[list][t];
            for (int j = 0; j < int(image::kEventBytes); ++j) {
                for (int k = 0; k < count; ++k) {
                    if (cursor >= size) return;
                    reinterpret_cast<std::uint8_t*>(&events[list][t][k])[j] = image[cursor++];
                }
            }
        }
    }
}

void Sequencer::decodeTimes() {
    for (int list = 0; list < kEventLists; ++list) {
        std::uint32_t running = 0;
        for (int t = 0; t < kTracks; ++t) {
            const int count = std::clamp(eventCount[list][t], 0, kMaxEvents);
            for (int k = 0; k < count; ++k) {
                running += std::uint32_t(events[list][t][k].time);
                events[list][t][k].time = std::int32_t(running);
            }
        }
    }
}

void Sequencer::encodeTimes() {
    for (int list = 0; list < kEventLists; ++list) {
        std::uint32_t running = 0;
        for (int t = 0; t < kTracks; ++t) {
            const int count = std::clamp(eventCount[list][t], 0, kMaxEvents);
            for (int k = 0; k < count; ++k) {
                const std::uint32_t absolute = std::uint32_t(events[list][t][k].time);
                events[list][t][k].time = std::int32_t(absolute - running);
                running = absolute;
            }
        }
    }
}

void Sequencer::rewind() {
    encodeTimes();
    decodeTimes();
    playing = 1;
    clock = 0;
    std::memset(readPos, 0, sizeof readPos);
    // Everything stamped 0 or earlier is skipped, never dispatched.
    SeqEvent dropped;
    while (fetch(dropped)) {
    }
}

void Sequencer::stop() { playing = 0; }

bool Sequencer::fetch(SeqEvent& event) {
    if (playing == 0) return false;
    for (int t = 0; t < kTracks; ++t) {
        for (int i = 0; i < kEventLists; ++i) {
            const int list = kFetchOrder[i];
            const std::int32_t count = eventCount[list][t];
            const std::int32_t pos = readPos[list][t];
            // The bounds keep the read inside the slots whatever the counters hold.
            if (count == 0 || pos >= count || pos < 0 || pos >= kMaxEvents) continue;
            const TrackEvent& stored = events[list][t][pos];
            if (stored.time > clock) continue;
            event.type = kFetchType[i];
            event.time = clock;
            event.track = t;
            event.data[0] = stored.data0;
            event.data[1] = stored.data1;
            ++readPos[list][t];
            return true;
        }
    }
    return false;
}

}  // namespace tessera
