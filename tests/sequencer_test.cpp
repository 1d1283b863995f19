// The song image loader, the time coding, the release of events block by block, and the
// dispatch of notes through the routing table into the engine's channels.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/synth.h"
#include "song/sequencer.h"
#include "song/song_image.h"
#include "support/test_support.h"

using namespace tessera;

namespace {

// One event as the tests write it: two data bytes and an absolute tick, which ImageBuilder::bytes
// turns into a stored difference.
struct Stamped {
    std::uint8_t data0 = 0;
    std::uint8_t data1 = 0;
    std::int32_t time = 0;  // absolute ticks
};

// Builds song images directly from absolute times, with no checks, so that tests can also
// make images the song compiler would refuse.
struct ImageBuilder {
    // Starts from the helper's empty image, so every count is zero and the routing and patch bytes
    // keep that image's defaults until a test overwrites them.
    std::vector<std::uint8_t> header = testing_support::emptyImage();
    // Events per list and track, in order; bytes() does not sort them, so a list whose times go
    // backwards is stored as negative differences.
    std::vector<Stamped> lists[kEventLists][kTracks];

    // Each track's routing row is three consecutive bytes, one per channel entry.
    void route(int track, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
        header[image::kRoutingOffset + 3 * track] = a;
        header[image::kRoutingOffset + 3 * track + 1] = b;
        header[image::kRoutingOffset + 3 * track + 2] = c;
    }
    // Patch rows start at offset 0 of the header, one row of kPatchBytes per channel, so this sets
    // the same patch byte on every channel.
    void patchAll(int index, std::uint8_t value) {
        for (int c = 0; c < kChannels; ++c) header[std::size_t(c) * kPatchBytes + index] = value;
    }

    // Lays out the image in two passes: all counts first, then the event data track by track, with
    // the lists of one track side by side.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out = header;
        // One running time per list, not per track: because tracks form the outer loop, a list's
        // differences continue from the previous track's last time in that list.
        std::uint32_t running[kEventLists] = {};
        for (int list = 0; list < kEventLists; ++list) {
            for (int t = 0; t < kTracks; ++t) {
                const std::uint32_t n = std::uint32_t(lists[list][t].size());
                // Counts are written as four little-endian bytes at the (list, track) slot.
                for (int b = 0; b < 4; ++b)
                    out[image::kCountOffset + (list * kTracks + t) * 4 + b] = std::uint8_t(n >> 8 * b);
            }
        }
        // Each list's n events take 8 * n bytes in planes: n bytes of data0, n of data1, then four
        // planes holding byte 0 to byte 3 of each difference.
        for (int t = 0; t < kTracks; ++t) {
            for (int list = 0; list < kEventLists; ++list) {
                const auto& events = lists[list][t];
                const std::size_t n = events.size(), base = out.size();
                out.resize(base + 8 * n);
                for (std::size_t k = 0; k < n; ++k) {
                    // Unsigned subtraction wraps modulo 2^32, so a time below the previous one is
                    // stored as its two's-complement difference.
                    const std::uint32_t diff = std::uint32_t(events[k].time) - running[list];
                    running[list] = std::uint32_t(events[k].time);
                    out[base + k] = events[k].data0;
                    out[base + n + k] = events[k].data1;
                    for (int b = 0; b < 4; ++b) out[base + (4 + b) * n + k] = std::uint8_t(diff >> 8 * b);
                }
            }
        }
        return out;
    }
};

// The Sequencer is created on the heap because its event tables are large.
std::unique_ptr<Sequencer> loaded(const std::vector<std::uint8_t>& image) {
    auto sequencer = std::make_unique<Sequencer>();
    sequencer->load(image.data(), image.size());
    return sequencer;
}

// Copies the count's raw four bytes into the count slot, which lets a test plant negative or
// oversized counts.
void setCount(std::vector<std::uint8_t>& image, int list, int track, std::int32_t count) {
    std::memcpy(&image[image::kCountOffset + (list * kTracks + track) * 4], &count, 4);
}

using enum EventType;
using Released = std::tuple<EventType, int, int, int>;  // type, track, data0, data1

// Advances the clock by one block and collects what fetch releases, as the pump does.
std::vector<Released> pumpOnce(Sequencer& s) {
    // Each tick advances the clock by one block; fetch then hands out everything now due.
    s.tick();
    std::vector<Released> out;
    SeqEvent e;
    while (s.fetch(e)) {
        // Every released event must carry the clock of the block that released it.
        EXPECT_EQ(e.time, s.clock);
        out.emplace_back(e.type, e.track, e.data[0], e.data[1]);
    }
    return out;
}

// Worked example: the differences are 100 and 356 - 100 = 256. Byte 0 of each is 0x64 and 0x00,
// byte 1 is 0x00 and 0x01, and both high planes are zero, after the data0 plane 0A 14 and the
// data1 plane 1E 28.
TEST(TimeCoding, TwoEventListIsStoredAsTheDocumentedSixteenBytes) {
    ImageBuilder builder;
    builder.lists[NoteOnList][0] = {{10, 30, 100}, {20, 40, 356}};
    const auto image = builder.bytes();
    const std::vector<std::uint8_t> expected = {0x0A, 0x14, 0x1E, 0x28, 0x00, 0x00, 0x00, 0x00,
                                                0x64, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(image.size(), image::kHeaderSize + 16);
    EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + image::kHeaderSize, image.end()), expected);

    // Loading sums the differences back into absolute times: 100, then 100 + 256 = 356.
    const auto s = loaded(image);
    ASSERT_EQ(s->eventCount[NoteOnList][0], 2);
    EXPECT_EQ(s->events[NoteOnList][0][0].time, 100);
    EXPECT_EQ(s->events[NoteOnList][0][1].time, 356);
    EXPECT_EQ(s->events[NoteOnList][0][1].data0, 20);
    EXPECT_EQ(s->events[NoteOnList][0][1].data1, 40);
}

TEST(TimeCoding, RunningValueCarriesAcrossTracksButNotAcrossLists) {
    // Stored differences: track 2's parameter list ends at 500; track 5's first stored
    // difference, -300, lands at 200. The note-on list starts from 0 on its own.
    std::vector<std::uint8_t> image = testing_support::emptyImage();
    // The counts place three event groups in load order: ParamList on track 2, NoteOnList on track
    // 3, ParamList on track 5.
    setCount(image, ParamList, 2, 2);
    setCount(image, ParamList, 5, 1);
    setCount(image, NoteOnList, 3, 1);
    // Builds only the four difference planes, so data0 and data1 stay zero.
    auto planes = [](std::vector<std::int32_t> diffs) {
        const std::size_t n = diffs.size();
        std::vector<std::uint8_t> out(8 * n, 0);
        for (std::size_t k = 0; k < n; ++k) {
            for (int b = 0; b < 4; ++b) out[(4 + b) * n + k] = std::uint8_t(std::uint32_t(diffs[k]) >> 8 * b);
        }
        return out;
    };
    // Appended in the loader's order, tracks outer and lists inner, matching the counts set above.
    for (const auto& part : {planes({400, 100}), planes({7}), planes({-300})})
        image.insert(image.end(), part.begin(), part.end());

    const auto s = loaded(image);
    EXPECT_EQ(s->events[ParamList][2][0].time, 400);
    EXPECT_EQ(s->events[ParamList][2][1].time, 500);
    EXPECT_EQ(s->events[NoteOnList][3][0].time, 7);
    EXPECT_EQ(s->events[ParamList][5][0].time, 200);
}

TEST(TimeCoding, EncodeAfterDecodeGivesBackEveryStoredDifference) {
    // Differences that wrap around the 32-bit range as well as ordinary ones.
    const std::int32_t diffs[] = {0, 1, -1, INT32_MAX, INT32_MIN, 12345, -98765, INT32_MAX, 2};
    std::vector<std::uint8_t> image = testing_support::emptyImage();
    std::vector<std::int32_t> stored;
    // Every fifth track gets three events in each list, so the running values cross several
    // tracks.
    for (int t = 0; t < kTracks; t += 5) {
        for (int list = 0; list < kEventLists; ++list) setCount(image, list, t, 3);
    }
    for (int t = 0; t < kTracks; t += 5) {
        for (int list = 0; list < kEventLists; ++list) {
            std::vector<std::uint8_t> planes(24, 0);
            for (int k = 0; k < 3; ++k) {
                // Each stored difference is drawn cyclically from diffs, so the extreme values
                // land at varied positions.
                const std::int32_t d = diffs[(t + list * 3 + k) % 9];
                stored.push_back(d);
                for (int b = 0; b < 4; ++b) planes[(4 + b) * 3 + k] = std::uint8_t(std::uint32_t(d) >> 8 * b);
            }
            image.insert(image.end(), planes.begin(), planes.end());
        }
    }
    const auto s = loaded(image);
    // Turns the decoded absolute times back into differences in place. Since decoding sums with
    // wraparound, the sequence must come back unchanged even across INT32_MAX and INT32_MIN.
    s->encodeTimes();
    std::vector<std::int32_t> encoded;
    for (int t = 0; t < kTracks; t += 5) {
        for (int list = 0; list < kEventLists; ++list) {
            for (int k = 0; k < 3; ++k) encoded.push_back(s->events[list][t][k].time);
        }
    }
    EXPECT_EQ(encoded, stored);
}

TEST(Loader, EmptyImageSetsRowsAndRoutingAndLeavesTheClockAlone) {
    std::vector<std::uint8_t> image = testing_support::emptyImage();
    // The test expects patch row 5, byte 7 to hold this, so patch rows are 62 bytes apart in the
    // image.
    image[62 * 5 + 7] = 99;
    image[image::kReserved16Offset] = 0x34;
    image[image::kReserved16Offset + 1] = 0x12;
    image[image::kReserved8Offset] = 0x56;
    image[image::kRoutingOffset + 3 * 4 + 2] = 250;  // a fill byte, accepted by the loader
    auto owned = std::make_unique<Sequencer>();      // 11.5 MB of event slots: not on the stack
    Sequencer& s = *owned;
    s.clock = 77;
    s.readPos[ParamList][3] = 5;
    s.load(image.data(), image.size());
    EXPECT_EQ(s.patchRow(5)[7], 99);
    EXPECT_EQ(s.reserved16, 0x1234);
    EXPECT_EQ(s.reserved8, 0x56);
    // The value comes from the empty image's own routing row for track 4, not from this test.
    EXPECT_EQ(s.routing[4][0], 4);
    EXPECT_EQ(s.routing[4][2], 250);
    // load replaces the song data but leaves the playback state (clock, read positions) as it was,
    // with playing at 0.
    EXPECT_EQ(s.clock, 77);
    EXPECT_EQ(s.readPos[ParamList][3], 5);
    EXPECT_EQ(s.playing, 0);
    for (const auto& list : s.eventCount) EXPECT_THAT(list, testing::Each(0));
}

TEST(Loader, HostileCountsAndShortImagesStayInsideTheTables) {
    struct Case {
        const char* what;
        std::int32_t count;
        std::size_t size;
        std::int32_t expectedCount;
    };
    const Case cases[] = {
        {"count above the slots", 1 << 30, image::kHeaderSize + 64, kMaxEvents},
        {"negative count", -5, image::kHeaderSize, 0},
        {"header cut short", 7, 1000, 0},
        {"events cut short", 3, image::kHeaderSize + 5, 3},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> image = testing_support::emptyImage();
        setCount(image, NoteOffList, 23, c.count);
        // Pads the buffer with 0x11 up to c.size so that memory is valid, while load is given only
        // c.size bytes. The "header cut short" case keeps the full buffer but passes 1000 bytes.
        image.resize(std::max(c.size, image.size()), 0x11);
        auto s = std::make_unique<Sequencer>();
        // The expected counts: clamped to kMaxEvents above the slots, 0 when negative, 0 when the
        // header is incomplete, and kept at 3 when only the event data is short.
        s->load(image.data(), c.size);
        EXPECT_EQ(s->eventCount[NoteOffList][23], c.expectedCount) << c.what;
        // Pumping afterwards walks whatever counts were accepted, so it must stay within the
        // tables for each case.
        s->rewind();
        for (int block = 0; block < 3; ++block) pumpOnce(*s);
    }
}

// Stamps here: track 0 at 4, track 1 at 9, track 3 at 5, track 17 at 2. All are at most 9, so all
// arrive together and only the ordering rule decides the sequence.
TEST(Fetch, OrderWithinABlockIsTrackThenParamNoteOffNoteOnThenListOrder) {
    ImageBuilder b;
    b.lists[NoteOnList][3] = {{60, 1, 5}, {61, 2, 5}};
    b.lists[NoteOffList][3] = {{59, 0, 5}};
    b.lists[ParamList][3] = {{20, 64, 5}};
    b.lists[NoteOnList][1] = {{40, 3, 9}};
    b.lists[ParamList][17] = {{42, 7, 2}};
    b.lists[NoteOffList][0] = {{30, 0, 4}};
    const auto s = loaded(b.bytes());
    s->rewind();
    // Jump the clock so that block 9 finds everything stamped 9 or earlier due at once,
    // whatever the stamps.
    s->clock = 8;
    EXPECT_THAT(pumpOnce(*s), testing::ElementsAre(Released{NoteOff, 0, 30, 0}, Released{NoteOn, 1, 40, 3},
                                                   Released{Param, 3, 20, 64}, Released{NoteOff, 3, 59, 0},
                                                   Released{NoteOn, 3, 60, 1}, Released{NoteOn, 3, 61, 2},
                                                   Released{Param, 17, 42, 7}));
    // Released events are not handed out again.
    EXPECT_THAT(pumpOnce(*s), testing::IsEmpty());
}

TEST(Fetch, RewindSkipsEventsAtTimeZeroOrEarlierAndReleasesTickOneInTheFirstBlock) {
    ImageBuilder b;
    b.lists[NoteOnList][2] = {{1, 0, -40}, {2, 0, 0}, {3, 0, 1}, {4, 0, 3}};
    b.lists[ParamList][2] = {{5, 0, 0}};
    const auto s = loaded(b.bytes());
    // rewind zeroes the clock and moves each read position past events at tick 0 or earlier.
    s->rewind();
    EXPECT_EQ(s->clock, 0);
    // The events at -40 and 0 are skipped, so reading starts at index 2.
    EXPECT_EQ(s->readPos[NoteOnList][2], 2);
    EXPECT_EQ(s->readPos[ParamList][2], 1);
    // The first tick makes the clock 1 and releases the tick-1 event. The tick-3 event waits for
    // the third block.
    EXPECT_THAT(pumpOnce(*s), testing::ElementsAre(Released{NoteOn, 2, 3, 0}));
    EXPECT_THAT(pumpOnce(*s), testing::IsEmpty());
    EXPECT_THAT(pumpOnce(*s), testing::ElementsAre(Released{NoteOn, 2, 4, 0}));
}

TEST(Fetch, SmallerTimeWaitsBehindALargerOneInTheSameList) {
    ImageBuilder b;
    b.lists[NoteOnList][1] = {{1, 0, 4}, {2, 0, 2}, {3, 0, 6}};
    const auto s = loaded(b.bytes());
    s->rewind();
    std::vector<int> releasedAt;
    // Records block * 10 + data0. Times 4, 2, 6 give 41 and 42, because the tick-2 event is only
    // read once the tick-4 event before it is released, and then 63.
    for (int block = 1; block <= 8; ++block) {
        for (const auto& r : pumpOnce(*s)) releasedAt.push_back(block * 10 + std::get<2>(r));
    }
    EXPECT_THAT(releasedAt, testing::ElementsAre(41, 42, 63));
}

TEST(Fetch, NothingIsReleasedBeforeRewindOrAfterStopWhileTheClockCounts) {
    ImageBuilder b;
    b.lists[NoteOnList][1] = {{1, 0, 2}, {2, 0, 4}};
    const auto s = loaded(b.bytes());
    // The clock still advances while nothing is playing.
    for (int block = 0; block < 5; ++block) EXPECT_THAT(pumpOnce(*s), testing::IsEmpty());
    EXPECT_EQ(s->clock, 5);
    s->rewind();
    pumpOnce(*s);
    // The event at tick 2 comes in the second block after rewind.
    EXPECT_THAT(pumpOnce(*s), testing::SizeIs(1));
    s->stop();
    for (int block = 0; block < 4; ++block) EXPECT_THAT(pumpOnce(*s), testing::IsEmpty());
    // The clock keeps counting after stop: 2 blocks plus 4 gives 6.
    EXPECT_EQ(s->clock, 6);
    // A new rewind starts the song from its beginning.
    s->rewind();
    pumpOnce(*s);
    EXPECT_THAT(pumpOnce(*s), testing::ElementsAre(Released{NoteOn, 1, 1, 0}));
}

// Dispatch through the engine: which channels a track's notes and parameter changes reach.
TEST(Dispatch, NotesFollowTheRoutingTableAndParametersGoToTheTracksOwnChannel) {
    ImageBuilder b;
    b.patchAll(54, 6);  // noise voices: no wavetables to build, so the load is quick
    b.patchAll(28, 1);  // one oscillator per voice
    b.patchAll(20, 0);  // pan fully left everywhere
    struct Route {
        int track;
        std::uint8_t entries[3];
        std::uint8_t note;
    };
    const Route routes[] = {
        {1, {2, 12, 20}, 60}, {2, {0, 9, 0}, 61},     {3, {0, 0, 0}, 62},
        {4, {5, 5, 0}, 63},   {6, {200, 7, 255}, 64},  // entries above 23 name no channel
        {11, {11, 0, 0}, 66},                          // velocity 0 still starts a voice
    };
    // Each routed track plays one note at tick 1, with velocity 100 except on track 11.
    for (const Route& r : routes) {
        b.route(r.track, r.entries[0], r.entries[1], r.entries[2]);
        b.lists[NoteOnList][r.track] = {{r.note, std::uint8_t(r.track == 11 ? 0 : 100), 1}};
    }
    // Track 16 is outside the routing rows, so its note reaches no channel.
    b.lists[NoteOnList][16] = {{65, 100, 1}};  // no routing row: reaches no channel
    b.route(8, 10, 0, 0);
    b.lists[ParamList][8] = {{20, 64, 1}};   // changes channel 8, not channel 10
    b.lists[ParamList][0] = {{20, 128, 1}};  // changes channel 0
    b.lists[ParamList][17] = {{20, 32, 1}};  // changes channel 17

    auto synth = testing_support::loadedEngine(b.bytes());
    // One pump releases and dispatches all the tick-1 events.
    synth->pumpEvents();

    // Channel -> (note, voices started for it).
    std::map<int, std::vector<std::pair<int, int>>> heard;
    // Collects, for each channel, every note that has a voice slot, with the number of active
    // voices playing that note.
    for (int c = 0; c < kChannels; ++c) {
        for (int note = 0; note < 256; ++note) {
            if (synth->channels[c].noteVoice[note] == -1) continue;
            int voices = 0;
            for (const Voice& v : synth->channels[c].voices) voices += v.ampEnv.isActive() && v.note == note;
            heard[c].emplace_back(note, voices);
        }
    }
    using P = std::pair<int, int>;
    // Zero entries and entries above 23 are skipped. Track 4's duplicate entry starts two voices
    // on channel 5.
    const std::map<int, std::vector<P>> expected = {
        {2, {P{60, 1}}}, {12, {P{60, 1}}}, {20, {P{60, 1}}}, {9, {P{61, 1}}},
        {5, {P{63, 2}}}, {7, {P{64, 1}}},  {11, {P{66, 1}}},
    };
    EXPECT_EQ(heard, expected);
    const Channel& quiet = synth->channels[11];
    EXPECT_EQ(quiet.voices[quiet.noteVoice[66]].velocity, 0.0f);
    // Velocity is the byte over 128: 100 / 128 = 0.78125.
    EXPECT_EQ(synth->channels[2].voices[synth->channels[2].noteVoice[60]].velocity, 0.78125f);

    // Pan byte 20 maps to panRight as value / 128: 64 gives 0.5, 128 gives 1.0, 32 gives 0.25.
    // Channels 10 and 16 keep the fully-left pan set by patchAll.
    const std::pair<int, float> pans[] = {{8, 0.5f}, {10, 0.0f}, {0, 1.0f}, {17, 0.25f}, {16, 0.0f}};
    for (const auto& [channel, right] : pans)
        EXPECT_EQ(synth->panRight[channel], right) << "channel " << channel;
}

}  // namespace
