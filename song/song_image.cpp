// Checks of a song image: header, counts, length, routing of tracks with notes.
#include "song/song_image.h"

#include <algorithm>
#include <iterator>

namespace tessera {

// Sums the stored counts of every list on every track, then adds 8 bytes per event to the header.
// For example, counts of 10 and 5 give kHeaderSize + 120.
std::size_t imageExpectedSize(const std::uint8_t* image) {
    std::size_t events = 0;
    for (int list = 0; list < kEventLists; ++list) {
        for (int t = 0; t < kTracks; ++t) {
            events += std::size_t(imageEventCount(image, list, t));
        }
    }
    return image::kHeaderSize + image::kEventBytes * events;
}

// Returns false for a short image before any count is read. Otherwise the mark must fill exactly
// the bytes after the last event plane, so a single extra or missing byte means there is no mark.
bool imageHasBendMark(const std::uint8_t* image, std::size_t size) {
    if (image == nullptr || size < image::kHeaderSize) return false;
    const std::size_t expected = imageExpectedSize(image);
    return size == expected + sizeof kBendMark &&
           std::equal(image + expected, image + size, std::begin(kBendMark));
}

// Checks run in a fixed order and the first fault found is returned. The header length comes first
// because every later check reads counts and routing from the header. The count limit is checked
// before the length because imageExpectedSize only gives a meaningful total once no count is above
// kMaxEvents.
std::optional<std::string> validateImage(const std::uint8_t* image, std::size_t size) {
    if (image == nullptr || size < image::kHeaderSize) {
        return "the image is " + std::to_string(image == nullptr ? 0 : size) +
               " bytes long, shorter than the " + std::to_string(image::kHeaderSize) +
               "-byte header of a song image";
    }
    for (int t = 0; t < kTracks; ++t) {
        for (int list = 0; list < kEventLists; ++list) {
            const std::int32_t count = imageEventCount(image, list, t);
            if (count > kMaxEvents) {
                return "the " + std::string(kEventListNames[list]) + " count of track " + std::to_string(t) +
                       " is " + std::to_string(count) + "; a list holds at most " +
                       std::to_string(kMaxEvents) + " events";
            }
        }
    }
    const std::size_t expected = imageExpectedSize(image);
    // The length is accepted either exactly as the counts require or with the bend mark appended.
    if (size != expected && !imageHasBendMark(image, size)) {
        return "the image is " + std::to_string(size) + " bytes long, but its counts call for " +
               std::to_string(expected) + " bytes (" + std::to_string(image::kHeaderSize) +
               " header bytes and " + std::to_string((expected - image::kHeaderSize) / image::kEventBytes) +
               " events of 8 bytes)";
    }
    // Tracks without routing rows may hold parameter events, but note-on and note-off counts there
    // must be zero.
    for (int t = kRoutedTracks; t < kTracks; ++t) {
        for (int list : {NoteOnList, NoteOffList}) {
            const std::int32_t count = imageEventCount(image, list, t);
            if (count != 0) {
                return "track " + std::to_string(t) + " has " + std::to_string(count) + " " +
                       kEventListNames[list] + " events, but tracks " + std::to_string(kRoutedTracks) + ".." +
                       std::to_string(kTracks - 1) + " have no routing and take parameter events only";
            }
        }
    }
    // Tracks without note events are skipped, so their routing rows may hold fill bytes. A track
    // with notes needs all three entries below kChannels.
    for (int t = 0; t < kRoutedTracks; ++t) {
        if (imageEventCount(image, NoteOnList, t) == 0 && imageEventCount(image, NoteOffList, t) == 0)
            continue;
        for (int e = 0; e < 3; ++e) {
            const int entry = image[image::kRoutingOffset + 3 * t + e];
            if (entry >= kChannels) {
                return "routing entry " + std::to_string(e + 1) + " of track " + std::to_string(t) + " is " +
                       std::to_string(entry) + ", which names no channel (0..23), and track " +
                       std::to_string(t) + " has note events";
            }
        }
    }
    return std::nullopt;
}

}  // namespace tessera
