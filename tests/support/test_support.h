// Helpers shared by the tests: engines built from song images, and render capture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessera {

struct Synth;

namespace testing_support {

// A fresh folder of the test's own under its temporary directory, removed with all it holds
// when the object goes.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }  // ends in '/'
    std::string file(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

// Reads a whole file; fails the test if it cannot.
std::vector<std::uint8_t> readFile(const std::string& path);

// The image of one of the example songs in songs/ (for example "tessera.song"), compiled;
// fails the test if it does not compile.
std::vector<std::uint8_t> compiledSong(const std::string& file);

// A song image with every count 0 and all patch bytes 0, routing of a fresh engine
// (track t to channel t).
std::vector<std::uint8_t> emptyImage();

// Song text without tracks: channel 1 the library's organ, every other channel a waveform that
// builds no tables, so that a load builds only the organ's.
std::string organSongText();

// Builds an engine and prepares it to play the image as the player does (prepareToPlay),
// without any device.
std::unique_ptr<Synth> loadedEngine(const std::vector<std::uint8_t>& image);

// Draws that take a generator from seed `from` to seed `to`, found by replaying it up to
// `limit` draws (limit is returned when `to` is not reached).
long drawsBetween(std::uint32_t from, std::uint32_t to, long limit = 5000000);

// Pulls frames through a new PcmFrames hand-out in requests of chunkFrames frames; the
// first frame is that of the engine's next block.
std::vector<std::int16_t> renderFrames(Synth& synth, int frames, int chunkFrames = 960);

}  // namespace testing_support

}  // namespace tessera
