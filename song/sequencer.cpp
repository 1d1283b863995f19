// The loaded song: unpacking of a song image, time coding, and the clock that releases the
// events block by block.
#include "song/sequencer.h"

#include <algorithm>
#include <cstring>

#include "song/song_image.h"

namespace tessera {

namespace {

// The lists in the order fetch looks at them within a track, with the type each releases.
constexpr EventList kFetchOrder[kEventLists] = {ParamList, NoteOffList, NoteOnList};
constexpr EventType kFetchType[kEventLists] = {EventType::Param, EventType::NoteOff, EventType::NoteOn};

}  // namespace

Sequencer::Sequencer() {
    // Every event slot and patch byte is zero from the zeroed storage; what remains is the
    // routing, each track to its own channel.
    for (int t = 0; t < kRoutedTracks; ++t) {
        routing[t][0] = std::uint8_t(t);
        routing[t][1] = 0;
        routing[t][2] = 0;
    }
}

void Sequencer::load(const std::uint8_t* image, std::size_t size) {
    if (image == nullptr) size = 0;
    // The header as given, with zeros for whatever a short image lacks.
    std::uint8_t header[image::kHeaderSize] = {};
    if (size > 0) std::memcpy(header, image, std::min(size, image::kHeaderSize));

    std::memcpy(patchBytes, header + image::kPatchOffset, sizeof patchBytes);
    reserved16 = readLe16(header + image::kReserved16Offset);
    reserved8 = header[image::kReserved8Offset];
    // Counts outside 0..20000 would leave the slots; a count of 0 or less is an empty list.
    for (int list = 0; list < kEventLists; ++list) {
        for (int t = 0; t < kTracks; ++t)
            eventCount[list][t] = std::clamp(imageStoredCount(header, list, t), 0, kMaxEvents);
    }
    std::memcpy(routing, header + image::kRoutingOffset, sizeof routing);

    unpackEvents(image, size);
    decodeTimes();
    bends = imageHasBendMark(image, size);
}

// Unpacking stops at the end of the given bytes; slots it does not reach keep their bytes.
void Sequencer::unpackEvents(const std::uint8_t* image, std::size_t size) {
    std::size_t cursor = image::kHeaderSize;
    for (int t = 0; t < kTracks; ++t) {
        for (int list = 0; list < kEventLists; ++list) {
            if (cursor >= size) return;
            cursor += unpackPlanes(image + cursor, size - cursor, events[list][t],
                                   std::size_t(eventCount[list][t]));
        }
    }
}

void Sequencer::decodeTimes() {
    TimeCoding times;
    for (int t = 0; t < kTracks; ++t) {
        for (int list = 0; list < kEventLists; ++list) {
            const int count = std::clamp(eventCount[list][t], 0, kMaxEvents);
            for (int k = 0; k < count; ++k)
                events[list][t][k].time = times.decode(list, events[list][t][k].time);
        }
    }
}

void Sequencer::encodeTimes() {
    TimeCoding times;
    for (int t = 0; t < kTracks; ++t) {
        for (int list = 0; list < kEventLists; ++list) {
            const int count = std::clamp(eventCount[list][t], 0, kMaxEvents);
            for (int k = 0; k < count; ++k)
                events[list][t][k].time = times.encode(list, events[list][t][k].time);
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
            event.reserved[0] = stored.reserved[0];
            event.reserved[1] = stored.reserved[1];
            event.bend = bends && list == ParamList && stored.data0 == kPitchBendParam;
            ++readPos[list][t];
            return true;
        }
    }
    return false;
}

}  // namespace tessera
