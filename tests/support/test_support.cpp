// Helpers shared by the tests.
#include "support/test_support.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/random.h"
#include "engine/pcm_frames.h"
#include "engine/playback.h"
#include "engine/synth.h"
#include "song/song_text.h"

namespace tessera {

namespace testing_support {

// mkdtemp replaces the trailing XXXXXX inside the string itself, which is why it gets
// pattern.data(). The trailing slash lets callers append file names directly.
ScratchFolder::ScratchFolder(const std::string& prefix) {
    std::string pattern = testing::TempDir() + prefix + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a folder like " << pattern;
    path_ = pattern + "/";
}

// The error_code overload keeps the destructor from throwing; any failure to remove is ignored.
ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Reads the whole file as raw bytes. If it cannot be opened, a failure is recorded and nothing is
// read.
std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compiledSong(const std::string& file) {
    const auto bytes = readFile(TESSERA_SOURCE_DIR "/songs/" + file);
    std::vector<std::uint8_t> image;
    std::string error;
    // A compile error fails the test with the compiler's message, but the image is returned
    // regardless.
    EXPECT_TRUE(compileSongText(std::string(bytes.begin(), bytes.end()), file, image, error)) << error;
    return image;
}

std::vector<std::uint8_t> emptyImage() {
    std::vector<std::uint8_t> bytes(image::kHeaderSize, 0);
    // Each routed track's entry is three bytes, and its first byte is set to the track's own
    // index; for example, track 2 writes 2 at kRoutingOffset + 6.
    for (int t = 0; t < kRoutedTracks; ++t) bytes[image::kRoutingOffset + 3 * t] = std::uint8_t(t);
    return bytes;
}

std::string organSongText() {
    std::string text;
    for (int c = 0; c < kChannels; ++c)
        text +=
            c == 1 ? "instrument 1 use organ end\n" : "instrument " + std::to_string(c) + " waveform 8 end\n";
    return text;
}

std::unique_ptr<Synth> loadedEngine(const std::vector<std::uint8_t>& image) {
    auto synth = createSynth();
    prepareToPlay(*synth, image.data(), image.size());
    return synth;
}

// Counts next() calls from seed from until the seed equals to, giving 0 when from equals to. It
// stops at limit, so a result of limit may mean to was not reached.
long drawsBetween(std::uint32_t from, std::uint32_t to, long limit) {
    Random random(from);
    long draws = 0;
    while (random.seed() != to && draws < limit) {
        random.next();
        ++draws;
    }
    return draws;
}

// Output is interleaved stereo, two values per frame, filled in chunks of chunkFrames with a
// shorter last chunk; 10 frames in chunks of 4 go 4, 4, 2. chunkFrames must be positive, or the
// loop never advances.
std::vector<std::int16_t> renderFrames(Synth& synth, int frames, int chunkFrames) {
    PcmFrames source(synth);
    std::vector<std::int16_t> out(std::size_t(frames) * 2);
    for (int done = 0; done < frames;) {
        const int n = std::min(chunkFrames, frames - done);
        source.fill(out.data() + std::size_t(done) * 2, n * 2);
        done += n;
    }
    return out;
}

}  // namespace testing_support

}  // namespace tessera
