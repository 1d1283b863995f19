// The image codec both ways: the real songs and edge images survive decode and encode byte
// for byte, the encoder writes the documented bytes, the sequencer's unpacking and the
// tools' decoding agree, and a short image stops the unpacking where its bytes end.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "song/image_codec.h"
#include "song/sequencer.h"
#include "song/song_image.h"
#include "support/test_support.h"

using namespace tessera;

namespace {

// The header of an image with its counts cleared, then the events appended.
std::vector<std::uint8_t> reencoded(const std::vector<std::uint8_t>& image, const SongEvents& events) {
    std::vector<std::uint8_t> out(image.begin(), image.begin() + image::kHeaderSize);
    for (int list = 0; list < kEventLists; ++list) {
        for (int t = 0; t < kTracks; ++t) setImageEventCount(out.data(), list, t, 0);
    }
    appendEvents(out, events);
    return out;
}

// What the sequencer holds after loading, in the codec's shape.
SongEvents sequencerEvents(const std::vector<std::uint8_t>& image) {
    auto sequencer = std::make_unique<Sequencer>();
    sequencer->load(image.data(), image.size());
    SongEvents events;
    for (int t = 0; t < kTracks; ++t) {
        for (int list = 0; list < kEventLists; ++list) {
            const TrackEvent* first = sequencer->events[list][t];
            events.lists[t][list].assign(first, first + sequencer->eventCount[list][t]);
        }
    }
    return events;
}

void expectSameEvents(const SongEvents& a, const SongEvents& b, const std::string& what) {
    for (int t = 0; t < kTracks; ++t) {
        for (int list = 0; list < kEventLists; ++list)
            EXPECT_EQ(a.lists[t][list], b.lists[t][list]) << what << ", track " << t << ", list " << list;
    }
}

// Times that test the wrapping arithmetic: extremes, a negative first difference in a later
// track, repeats, a list out of order; every data and reserved byte in use.
SongEvents edgeEvents() {
    SongEvents events;
    events.lists[0][ParamList] = {{1, 2, {3, 4}, INT32_MAX}, {5, 6, {7, 8}, INT32_MIN}};
    events.lists[3][ParamList] = {{9, 10, {0, 0}, -1}, {11, 12, {255, 255}, -1}};
    events.lists[3][NoteOnList] = {{255, 255, {1, 0}, 0}, {0, 0, {0, 1}, 100}};
    events.lists[15][NoteOffList] = {{7, 0, {}, 50}, {7, 0, {}, 10}, {7, 0, {}, INT32_MAX}};
    events.lists[23][ParamList] = {{61, 0x80, {}, 2}};
    return events;
}

TEST(ImageCodec, RealSongsAndEdgeImagesSurviveDecodeAndEncode) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> image;
    };
    std::vector<Case> cases;
    for (const char* song : {"tessera.song", "legato-lead.song", "noise-drums.song", "spectral-pads.song"})
        cases.push_back({song, testing_support::compiledSong(song)});
    for (const char* data : {"song-a.img", "song-b.img"})
        cases.push_back({data, testing_support::readFile(TESSERA_TEST_DATA "/" + std::string(data))});
    cases.push_back({"no events", testing_support::emptyImage()});
    auto edge = testing_support::emptyImage();
    appendEvents(edge, edgeEvents());
    cases.push_back({"edge times and bytes", edge});
    auto full = testing_support::emptyImage();
    SongEvents fullList;
    for (int k = 0; k < kMaxEvents; ++k)
        fullList.lists[2][ParamList].push_back({std::uint8_t(k), std::uint8_t(k >> 8), {}, 7 * k - 5000});
    appendEvents(full, fullList);
    cases.push_back({"a full list", full});

    for (const Case& c : cases) {
        ASSERT_EQ(validateImage(c.image.data(), c.image.size()), std::nullopt) << c.name;
        const SongEvents decoded = decodeEvents(c.image.data());
        EXPECT_EQ(reencoded(c.image, decoded), c.image) << c.name;
        expectSameEvents(sequencerEvents(c.image), decoded, c.name);
    }
    expectSameEvents(decodeEvents(edge.data()), edgeEvents(), "edge");
    expectSameEvents(decodeEvents(full.data()), fullList, "full list");
}

TEST(ImageCodec, EncoderWritesTheDocumentedBytes) {
    // Two events, data0 10 and 20, data1 30 and 40, at 100 and 356, as the first list.
    SongEvents events;
    events.lists[0][NoteOnList] = {{10, 30, {}, 100}, {20, 40, {}, 356}};
    // A later track's first event 300 ticks before the last one: stored as -300.
    events.lists[4][NoteOnList] = {{1, 2, {3, 4}, 56}};
    auto image = testing_support::emptyImage();
    appendEvents(image, events);
    const std::vector<std::uint8_t> planes(image.begin() + image::kHeaderSize, image.end());
    EXPECT_THAT(planes,
                testing::ElementsAre(0x0A, 0x14, 0x1E, 0x28, 0, 0, 0, 0, 0x64, 0x00, 0x00, 0x01, 0, 0, 0,
                                     0,                                     // track 0
                                     1, 2, 3, 4, 0xD4, 0xFE, 0xFF, 0xFF));  // track 4: -300
    EXPECT_EQ(imageEventCount(image.data(), NoteOnList, 0), 2);
    EXPECT_EQ(imageEventCount(image.data(), NoteOnList, 4), 1);
    EXPECT_EQ(imageEventCount(image.data(), NoteOffList, 0), 0);
}

TEST(ImageCodec, LittleEndianIntegersAtAnyAlignment) {
    const std::uint8_t bytes[] = {0x00, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(readLe32(bytes + 1), 0x12345678u);
    EXPECT_EQ(readLe32(bytes + 5), 0xFFFFFFFFu);
    EXPECT_EQ(readLe16(bytes + 1), 0x5678u);
    std::uint8_t written[5] = {};
    writeLe32(written + 1, 0x80000001u);
    EXPECT_THAT(written, testing::ElementsAre(0, 0x01, 0, 0, 0x80));
}

// Two events: with all 16 bytes, or cut short, where the bytes present land plane by plane
// and the rest of each event keeps what it held.
TEST(ImageCodec, UnpackingStopsWhereTheBytesEnd) {
    const std::uint8_t planes[16] = {1, 2, 3, 4, 5, 6, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0x80, 0x01};
    const TrackEvent kept{0xAA, 0xBB, {0xCC, 0xDD}, 0x7EEEEEEE};
    struct Case {
        std::size_t available;
        TrackEvent first, second;
    };
    const Case cases[] = {
        {0, kept, kept},
        {3, {1, 3, {0xCC, 0xDD}, 0x7EEEEEEE}, {2, 0xBB, {0xCC, 0xDD}, 0x7EEEEEEE}},
        {9, {1, 3, {5, 0x11}, 0x7EEEEE33}, {2, 4, {6, 0x22}, 0x7EEEEEEE}},
        {16, {1, 3, {5, 0x11}, std::int32_t(0x80000033u)}, {2, 4, {6, 0x22}, 0x01000044}},
    };
    for (const Case& c : cases) {
        TrackEvent events[2] = {kept, kept};
        EXPECT_EQ(unpackPlanes(planes, c.available, events, 2), c.available);
        EXPECT_EQ(events[0], c.first) << c.available << " bytes";
        EXPECT_EQ(events[1], c.second) << c.available << " bytes";
    }
    // More bytes than the list needs: it takes its own 16.
    TrackEvent events[2];
    const std::uint8_t longer[20] = {};
    EXPECT_EQ(unpackPlanes(longer, sizeof longer, events, 2), 16u);
}

}  // namespace
