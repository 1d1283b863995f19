// Fuzz target: songs played by the engine through its front door. The bytes become a song
// image as Engine::loadBytes would read them (an image, song text or a MIDI file, told apart by
// their contents); the image is cut down to a few of its channels (below) and loaded into the
// target's engine (one for every input: a load builds its record anew, and it keeps only its
// worker pool and its FFT plan from the input before), which renders a short stretch of it on
// 1 to 3 threads with a low pool threshold so that the worker pool really runs. Every mixed
// sample must stay below the runaway level (engine/runaway.h), and so be finite: a channel,
// delay or reverb that runs away is silenced before it reaches the mix.
//
// Speed. A whole song costs too much per input under the sanitizers: 24 channels' wavetables
// (a spectral table is a large inverse FFT) and 24 channels rendered per block. So each input
// plays only the channels its selector byte keeps, from a place in the song its window bytes
// pick, and the other channels build no tables:
//   - the selector (the image's reserved 8-bit field, which the engine stores and never reads)
//     keeps 1 to 3 of the channels the song's notes reach, now and then up to 6 so that the
//     side-by-side channel chains fill a register; the other channels lose their notes and
//     parameter events, and their waveform byte becomes the noise oscillator, which builds
//     no tables;
//   - the window (the reserved 16-bit field) picks one of the kept channels' note-on times,
//     spread over the song: the render starts there (the earlier notes dropped, the earlier
//     parameter changes moved to the first tick);
//   - the render is 24 to 64 blocks; up to 300 (0.4 s) for a kept channel with an unstable
//     filter or with echoes that grow fast enough to pass the runaway level by then (from its
//     feedback and delay bytes), stopping eight blocks after every channel that can run away
//     has been silenced (most do so within a few blocks);
//   - the engine is lent a store of the wavetable parts built before (fuzz/kept_tables.h; it
//     checks that a part built again comes out the same).
//
// The mutator: for a valid image, mostly one patch byte of a kept channel (or the pair of a
// feedback byte and its delay length), weighted towards the bytes that can make a channel run
// away (the damping and feedback bytes, Engine::runawaySetting); now and then the selector or
// the window; otherwise libFuzzer's own mutations.
//
// Every 2^k-th input and at exit the target prints how many inputs loaded, how many rendered on
// 2 or 3 threads, and how many had a channel silenced for its runaway (set TESSERA_FUZZ_QUIET to
// stop it).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/patch_layout.h"
#include "engine/engine.h"
#include "engine/runaway.h"
#include "fuzz/kept_tables.h"
#include "song/image_codec.h"
#include "song/song_file.h"
#include "song/song_image.h"

using namespace tessera;

namespace {

constexpr std::size_t kSelectorOffset = image::kReserved8Offset;
constexpr std::size_t kWindowOffset = image::kReserved16Offset;

// Blocks rendered: a stable input; at most, for one that can run away (0.4 s: a filter just
// past stability takes over a hundred blocks).
constexpr int kShortBlocks[] = {24, 32, 48, 64};
constexpr int kMostBlocks = 300;
constexpr int kBlocksAfterContained = 8;

// Enough for the tables of every real song's channels and many of their variants.
KeptTables& keptTables() {
    static KeptTables tables(std::size_t(1) << 30);
    return tables;
}

// FNV-1a over the input: picks the threads, the pool threshold, the request size and the
// length of a stable render, so that a changed byte may also change how the same song is
// rendered (every way gives the same frames).
std::uint64_t hashOf(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

// The channels the notes of a valid image reach through the routing rows (an entry of 0 names
// no channel).
std::vector<int> routedChannels(const std::uint8_t* image) {
    bool plays[kChannels] = {};
    for (int track = 0; track < kRoutedTracks; ++track) {
        if (imageEventCount(image, NoteOnList, track) <= 0) continue;
        for (int k = 0; k < 3; ++k) {
            const int channel = image[image::kRoutingOffset + std::size_t(track) * 3 + std::size_t(k)];
            if (channel > 0 && channel < kChannels) plays[channel] = true;
        }
    }
    std::vector<int> channels;
    for (int c = 0; c < kChannels; ++c)
        if (plays[c]) channels.push_back(c);
    return channels;
}

// The routed channels the selector byte keeps, in channel order: 1 to 3 of them, up to 6 for
// one selector value in 16.
std::vector<int> keptChannels(const std::uint8_t* image) {
    std::vector<int> routed = routedChannels(image);
    const unsigned selector = image[kSelectorOffset];
    const std::size_t wanted = selector % 16 == 15 ? 6 : 1 + selector % 3;
    std::minstd_rand random(selector + 1);
    const std::size_t count = std::min(wanted, routed.size());
    for (std::size_t k = 0; k < count; ++k) std::swap(routed[k], routed[k + random() % (routed.size() - k)]);
    routed.resize(count);
    std::sort(routed.begin(), routed.end());
    return routed;
}

// A valid image cut down to its kept channels, and what its render needs to know.
struct Shaped {
    std::vector<std::uint8_t> image;
    std::uint32_t unstable = 0;  // bit c: kept channel c has a setting that can run away
    int runawayBlocks = 0;       // blocks in which they should have run away (0: none within kMostBlocks)
};

// The blocks in which echoes with this feedback byte over this delay byte grow from a quiet
// level (0.1) past the runaway level: each round trip of the line multiplies them by the
// feedback (a line of length 0 or 1 feeds back every sample). More than kMostBlocks for a
// feedback of 1, and for a delay synced to the tempo, whose length the row does not tell.
int echoBlocks(const std::uint8_t* row, int feedbackIndex, int delayIndex) {
    const double gain = patch::curveValue(patch::Byte(feedbackIndex), row[feedbackIndex]);
    if (gain <= 1.0 || row[patch::DelaySync] != 0) return kMostBlocks + 1;
    const double length = std::max(1.0, patch::curveValue(patch::Byte(delayIndex), row[delayIndex]));
    const double trips = std::ceil(std::log(kRunawayLevel / 0.1) / std::log(gain));
    return int(std::min(double(kMostBlocks + 1), trips * length / kBlockSize + 4));
}

// Notes a kept channel's setting that can run away, and when its render should have shown it.
void noteRunaway(Shaped& shaped, int channel, int blocks) {
    shaped.unstable |= 1u << channel;
    if (blocks <= kMostBlocks) shaped.runawayBlocks = std::max(shaped.runawayBlocks, blocks);
}

void noteRunawayRow(Shaped& shaped, int channel, const std::uint8_t* row) {
    if (runawaySetting(patch::HighpassDamping, row[patch::HighpassDamping]) ||
        runawaySetting(patch::LowpassDamping, row[patch::LowpassDamping]))
        noteRunaway(shaped, channel, kMostBlocks);
    if (runawaySetting(patch::DelayLeftFeedback, row[patch::DelayLeftFeedback]))
        noteRunaway(shaped, channel, echoBlocks(row, patch::DelayLeftFeedback, patch::DelayLeft));
    if (runawaySetting(patch::DelayRightFeedback, row[patch::DelayRightFeedback]))
        noteRunaway(shaped, channel, echoBlocks(row, patch::DelayRightFeedback, patch::DelayRight));
}

Shaped shape(const std::uint8_t* source) {
    Shaped shaped;
    const std::vector<int> kept = keptChannels(source);
    std::uint32_t keeps = 0;
    for (int c : kept) keeps |= 1u << c;
    SongEvents events = decodeEvents(source);
    std::vector<std::uint8_t>& out = shaped.image;
    out.assign(source, source + image::kHeaderSize);

    for (int c = 0; c < kChannels; ++c) {
        std::uint8_t* row = out.data() + image::kPatchOffset + std::size_t(c) * kPatchBytes;
        if (!(keeps >> c & 1)) {
            row[patch::Waveform] = byteOf(WaveformKind::Noise);
            continue;
        }
        noteRunawayRow(shaped, c, row);
    }
    for (int track = 0; track < kTracks; ++track) {
        bool notes = false;
        if (track < kRoutedTracks)
            for (int k = 0; k < 3; ++k) {
                std::uint8_t& entry = out[image::kRoutingOffset + std::size_t(track) * 3 + std::size_t(k)];
                if (entry < kChannels && (keeps >> entry & 1))
                    notes = true;
                else
                    entry = 0;
            }
        if (!notes) {
            events.lists[track][NoteOnList].clear();
            events.lists[track][NoteOffList].clear();
        }
        if (!(keeps >> track & 1)) events.lists[track][ParamList].clear();
        // A parameter change that can make the channel run away: how soon is not told here.
        for (const TrackEvent& e : events.lists[track][ParamList])
            if (e.data0 < kPatchBytes && runawaySetting(e.data0, e.data1))
                noteRunaway(shaped, track, kMostBlocks);
    }

    // The window: the note-on the window bytes point at, as a fraction of them all.
    std::vector<std::int32_t> starts;
    for (int track = 0; track < kRoutedTracks; ++track)
        for (const TrackEvent& e : events.lists[track][NoteOnList])
            if (e.time > 0) starts.push_back(e.time);
    if (!starts.empty()) {
        std::sort(starts.begin(), starts.end());
        const std::size_t window = readLe16(out.data() + kWindowOffset);
        const std::int32_t first = starts[window * starts.size() >> 16];
        const std::int32_t shift = first - 1;
        for (int track = 0; track < kTracks; ++track) {
            for (int list : {NoteOnList, NoteOffList}) {
                auto& notes = events.lists[track][list];
                std::erase_if(notes, [first](const TrackEvent& e) { return e.time < first; });
                for (TrackEvent& e : notes) e.time -= shift;
            }
            // Earlier parameter changes still shape the sound: they arrive on the first tick.
            // Those before it stay where the song never plays them.
            for (TrackEvent& e : events.lists[track][ParamList])
                if (e.time > 0) e.time = std::max(1, e.time - shift);
        }
    }
    appendEvents(out, events);
    return shaped;
}

struct Counts {
    std::uint64_t inputs = 0, loaded = 0, pooled = 0, unstable = 0, contained = 0;
};
Counts counts;

void printCounts() {
    std::fprintf(
        stderr,
        "engine_fuzz: %llu inputs, %llu loaded, %llu on 2 or 3 threads, %llu with a setting that can run "
        "away, %llu with a channel silenced\n",
        (unsigned long long)counts.inputs, (unsigned long long)counts.loaded,
        (unsigned long long)counts.pooled, (unsigned long long)counts.unstable,
        (unsigned long long)counts.contained);
}

bool quiet() {
    static const bool value = [] {
        if (std::getenv("TESSERA_FUZZ_QUIET")) return true;
        std::atexit(printCounts);
        return false;
    }();
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bool silent = quiet();
    ++counts.inputs;
    if (!silent && (counts.inputs & (counts.inputs - 1)) == 0) printCounts();

    std::vector<std::uint8_t> image;
    std::string error;
    if (songFromBytes(std::vector<std::uint8_t>(data, data + size), "fuzz", image, error) !=
            SongFileStatus::Ok ||
        validateImage(image.data(), image.size()))
        return 0;
    const Shaped shaped = shape(image.data());

    const std::uint64_t h = hashOf(data, size);
    static Engine& engine = *new Engine;  // kept to the end of the process
    engine.setTableCache(&keptTables());
    const int threads = 1 + int(h % 3);
    static constexpr int kThresholds[] = {0, 1, 32};
    engine.setPoolThreshold(kThresholds[(h >> 8) % 3]);
    engine.setThreads(threads);
    if (engine.loadBytes(shaped.image.data(), shaped.image.size(), "fuzz", error) != Engine::Load::Ok) {
        // A valid image loads, unless its first bytes (channel 0's patch row) read "MThd":
        // such bytes are taken for a MIDI file.
        if (std::memcmp(shaped.image.data(), "MThd", 4) == 0) return 0;
        std::fprintf(stderr, "a valid image did not load: %s\n", error.c_str());
        std::abort();
    }
    engine.setSilentAfterEnd(false);
    ++counts.loaded;
    counts.pooled += threads > 1;
    counts.unstable += shaped.unstable != 0;

    static constexpr std::size_t kRequests[] = {64, 100, 333, 960};
    const std::size_t request = kRequests[(h >> 16) % 4];
    std::vector<float> frames(2 * request);
    const int blocks = std::max(shaped.runawayBlocks, kShortBlocks[(h >> 24) % 4]);
    std::size_t stop = std::size_t(blocks) * kBlockSize;
    bool contained = false;
    for (std::size_t done = 0; done < stop; done += request) {
        engine.renderFloat(frames.data(), request);
        if (!allWithinRunawayLevel(frames.data(), int(frames.size()))) std::abort();
        if (!contained && engine.containedChannels() != 0) {
            contained = true;
            ++counts.contained;
        }
        // Once every channel that can run away has been silenced, a few blocks more show
        // that it stays silent while the others play on.
        if (shaped.unstable && (engine.containedChannels() & shaped.unstable) == shaped.unstable)
            stop = std::min(stop, done + request + kBlocksAfterContained * kBlockSize);
    }
    return 0;
}

namespace {

// The waveform kinds whose tables draw the same count of numbers as `kind`: changing among
// them leaves every later channel's tables (built from later generator states) as they were.
std::uint8_t sameDrawsKind(std::uint8_t kind, std::mt19937& random) {
    const auto draws = [](int k) {
        std::uint8_t row[kPatchBytes] = {};
        row[patch::Waveform] = std::uint8_t(k);
        int total = 0;
        for (int part = 0; part < tablePartCount(row); ++part) total += tablePartDraws(row, part);
        return total;
    };
    const int wanted = draws(kind);
    std::vector<std::uint8_t> kinds;
    for (int k = 0; k < 16; ++k)
        if (draws(k) == wanted) kinds.push_back(std::uint8_t(k));
    if (wanted == 0) kinds.push_back(std::uint8_t(16 + random() % 240));
    return kinds[random() % kinds.size()];
}

std::uint8_t newValue(std::uint8_t old, std::mt19937& random) {
    switch (random() % 4) {
    case 0: return std::uint8_t(random());
    case 1: return std::uint8_t(old + 1 + random() % 4);
    case 2: return std::uint8_t(old - 1 - random() % 4);
    default: {
        static constexpr std::uint8_t kEdges[] = {0, 1, 64, 127, 128, 129, 192, 254, 255};
        return kEdges[random() % std::size(kEdges)];
    }
    }
}

// A value of a runaway byte: mostly one on the unstable side, else anything.
std::uint8_t runawayValue(int index, std::mt19937& random) {
    if (random() % 4 == 0) return std::uint8_t(random());
    for (;;) {
        const auto value = std::uint8_t(120 + random() % 136);
        if (Engine::runawaySetting(index, value) || random() % 8 == 0) return value;
    }
}

}  // namespace

// libFuzzer's mutations; weak, so that the replay build without libFuzzer links (it never
// mutates).
extern "C" __attribute__((weak)) std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                                              std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
    std::mt19937 random(seed);
    if (random() % 10 == 0 || validateImage(data, size)) return LLVMFuzzerMutate(data, size, maxSize);
    const std::vector<int> channels = keptChannels(data);
    const unsigned pick = random() % 100;
    if (channels.empty() || pick < 3) {
        data[kSelectorOffset] = std::uint8_t(random());
        return size;
    }
    if (pick < 6) {
        data[kWindowOffset + random() % 2] = std::uint8_t(random());
        return size;
    }

    static const std::vector<int> runawayBytes = [] {
        std::vector<int> bytes;
        for (int index = 0; index < kPatchBytes; ++index)
            if (Engine::runawaySetting(index, 255)) bytes.push_back(index);
        return bytes;
    }();
    const int channel = channels[random() % channels.size()];
    std::uint8_t* row = data + image::kPatchOffset + std::size_t(channel) * kPatchBytes;
    if (pick < 55) {
        // A damping or feedback byte; a feedback byte half the time with a delay of at most
        // 2000 samples (0: the line feeds back every sample), so that its echoes can pass
        // the runaway level within the render.
        const int index = runawayBytes[random() % runawayBytes.size()];
        row[index] = runawayValue(index, random);
        if ((index == patch::DelayLeftFeedback || index == patch::DelayRightFeedback) && random() % 2) {
            row[index == patch::DelayLeftFeedback ? patch::DelayLeft : patch::DelayRight] =
                std::uint8_t(random() % 3);
            row[patch::DelaySync] = 0;
        }
    } else if (pick < 95) {
        // Any other byte but those the tables are built from.
        int index;
        do index = int(random() % kPatchBytes);
        while (index == patch::Waveform || index == patch::Bandwidth || index == patch::BandwidthExponent ||
               index == patch::Stretch || index == patch::Formant);
        row[index] = newValue(row[index], random);
    } else if (random() % 2) {
        // A spectral byte: only this channel's tables are built anew.
        static constexpr int kSpectralBytes[] = {patch::Bandwidth, patch::BandwidthExponent, patch::Stretch,
                                                 patch::Formant};
        const int index = kSpectralBytes[random() % 4];
        row[index] = newValue(row[index], random);
    } else {
        row[patch::Waveform] = sameDrawsKind(row[patch::Waveform], random);
    }
    return size;
}
