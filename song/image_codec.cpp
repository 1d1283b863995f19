// Song image coding: counts, byte planes and time differences.
#include "song/image_codec.h"

#include <algorithm>

namespace tessera {

namespace {

// Counts are stored list-major: every track's int32 for list 0, then every track's for list 1,
// then for list 2. Example: list 0, track 0 sits at 1491 and track 3 of that list at 1503.
std::size_t countOffset(int list, int track) {
    return image::kCountOffset + (std::size_t(list) * kTracks + std::size_t(track)) * 4;
}

// Byte j of an event in the image's order: data0, data1, reserved, then the time's bytes
// from the lowest up.
std::uint8_t eventByte(const TrackEvent& event, int j) {
    switch (j) {
    case 0: return event.data0;
    case 1: return event.data1;
    case 2:
    case 3: return event.reserved[j - 2];
    // Bytes 4 to 7 are the time from its lowest byte up. The uint32 cast keeps the shift defined
    // for negative times. Example: j = 5 gives bits 8 to 15.
    default: return std::uint8_t(std::uint32_t(event.time) >> (8 * (j - 4)));
    }
}

void setEventByte(TrackEvent& event, int j, std::uint8_t value) {
    switch (j) {
    case 0: event.data0 = value; break;
    case 1: event.data1 = value; break;
    case 2:
    case 3: event.reserved[j - 2] = value; break;
    default: {
        const int shift = 8 * (j - 4);
        // Only this byte of the time is cleared before the new one is ORed in, so the other three
        // survive. Example: time 0x1234 with j = 5 and value 0xAB becomes 0xAB34.
        const std::uint32_t kept = std::uint32_t(event.time) & ~(0xFFu << shift);
        event.time = std::int32_t(kept | std::uint32_t(value) << shift);
        break;
    }
    }
}

}  // namespace

std::int32_t imageStoredCount(const std::uint8_t* image, int list, int track) {
    return std::int32_t(readLe32(image + countOffset(list, track)));
}

std::int32_t imageEventCount(const std::uint8_t* image, int list, int track) {
    return std::max(imageStoredCount(image, list, track), 0);
}

void setImageEventCount(std::uint8_t* image, int list, int track, std::int32_t count) {
    writeLe32(image + countOffset(list, track), std::uint32_t(count));
}

std::size_t unpackPlanes(const std::uint8_t* planes, std::size_t available, TrackEvent* events,
                         std::size_t n) {
    std::size_t taken = 0;
    // The plane is the outer loop and the event the inner, so the input is read as eight runs of n
    // bytes. If `available` runs out mid-plane, the rest of those events' bytes keep what they
    // held.
    for (int j = 0; j < int(image::kEventBytes); ++j) {
        for (std::size_t k = 0; k < n; ++k) {
            if (taken == available) return taken;
            setEventByte(events[k], j, planes[taken++]);
        }
    }
    return taken;
}

void packPlanes(const TrackEvent* events, std::size_t n, std::uint8_t* planes) {
    for (int j = 0; j < int(image::kEventBytes); ++j) {
        for (std::size_t k = 0; k < n; ++k) *planes++ = eventByte(events[k], j);
    }
}

SongEvents decodeEvents(const std::uint8_t* image) {
    SongEvents events;
    // One TimeCoding serves the whole image, so each list's running time carries from one track to
    // the next.
    TimeCoding times;
    // Lists follow the header back to back, lists nested inside tracks, in the same nesting
    // appendEvents writes. The cursor moves by exactly what each unpack took.
    std::size_t cursor = image::kHeaderSize;
    for (int t = 0; t < kTracks; ++t) {
        for (int list = 0; list < kEventLists; ++list) {
            auto& decoded = events.lists[t][list];
            decoded.resize(std::size_t(imageEventCount(image, list, t)));
            const std::size_t bytes = decoded.size() * image::kEventBytes;
            cursor += unpackPlanes(image + cursor, bytes, decoded.data(), decoded.size());
            for (TrackEvent& event : decoded) event.time = times.decode(list, event.time);
        }
    }
    return events;
}

void appendEvents(std::vector<std::uint8_t>& image, const SongEvents& events) {
    TimeCoding times;
    for (int t = 0; t < kTracks; ++t) {
        for (int list = 0; list < kEventLists; ++list) {
            // The list is copied because its times are rewritten as differences below, which
            // leaves the caller's events absolute.
            std::vector<TrackEvent> stored = events.lists[t][list];
            // The count write needs the header already in the vector. data() is fetched afresh on
            // each pass because the resize below may move the buffer.
            setImageEventCount(image.data(), list, t, std::int32_t(stored.size()));
            for (TrackEvent& event : stored) event.time = times.encode(list, event.time);
            const std::size_t at = image.size();
            image.resize(at + stored.size() * image::kEventBytes);
            packPlanes(stored.data(), stored.size(), image.data() + at);
        }
    }
}

}  // namespace tessera
