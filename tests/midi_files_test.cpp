// Real music, written by nobody here: every MIDI file of Debian's planetblupi-music-midi
// package imports without losing anything but ignored controller messages, checks without
// warnings, renders its first 30 s below the wrap with every channel that plays in them
// audible, and ends where the file ends (by libsmf's reading of the file, a second reader).
// The package is fetched with apt-get download into the build folder the first time and kept
// there; without a network the tests are skipped.
#include <fcntl.h>
#include <glib.h>  // before smf.h, which includes it inside extern "C"
#include <smf.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pcm_frames.h"
#include "engine/synth.h"
#include "song/midi_import.h"
#include "song/sequencer.h"
#include "song/song_text.h"
#include "support/test_support.h"

namespace tessera {
namespace {

const std::string kCache = TESSERA_BINARY_DIR "/midi-files";
const std::string kFolder = kCache + "/usr/share/planetblupi/music/";
const char* const kFiles[] = {"music000", "music001", "music002", "music003", "music004",
                              "music005", "music006", "music007", "music008", "music009"};

// The package's MIDI files, fetched and unpacked once (the test processes that run at the
// same time take turns through a lock); empty when the download failed.
std::vector<std::string> packageFiles() {
    const int lock = ::open((kCache + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    if (!std::filesystem::is_directory(kFolder)) {
        const std::string download = kCache + "-download";
        std::filesystem::remove_all(download);
        std::filesystem::create_directories(download);
        const std::string command = "cd '" + download +
                                    "' && apt-get download planetblupi-music-midi > log.txt 2>&1 && "
                                    "dpkg-deb -x planetblupi-music-midi_*.deb '" +
                                    kCache + "'";
        if (std::system(command.c_str()) != 0) std::filesystem::remove_all(kCache);
    }
    std::vector<std::string> files;
    if (std::filesystem::is_directory(kFolder)) {
        for (const auto& entry : std::filesystem::directory_iterator(kFolder))
            if (entry.path().extension() == ".mid") files.push_back(entry.path().stem().string());
    }
    std::sort(files.begin(), files.end());
    if (lock >= 0) ::close(lock);
    return files;
}

#define SKIP_WITHOUT_PACKAGE(files)                                                                \
    if ((files).empty())                                                                           \
    GTEST_SKIP() << "planetblupi-music-midi could not be downloaded (apt-get download failed, no " \
                    "network?): skipped"

// Each file the package holds is one of the cases below.
TEST(PlanetBlupiPackage, HoldsTheFilesTested) {
    const std::vector<std::string> files = packageFiles();
    SKIP_WITHOUT_PACKAGE(files);
    EXPECT_EQ(files, std::vector<std::string>(std::begin(kFiles), std::end(kFiles)));
}

// The 16-bit output wraps near 2.73; a channel counts as sounding from about -26 dB.
constexpr float kWrapMargin = 2.5f;
constexpr float kAudiblePeak = 0.05f;
constexpr double kRenderSeconds = 30.0;

class PlanetBlupi : public ::testing::TestWithParam<const char*> {};

TEST_P(PlanetBlupi, ImportsChecksRendersAndKeepsItsLength) {
    SKIP_WITHOUT_PACKAGE(packageFiles());
    const std::string path = kFolder + GetParam() + ".mid";
    const auto bytes = testing_support::readFile(path);

    MidiImport imported;
    std::string error;
    ASSERT_TRUE(importMidi(bytes.data(), bytes.size(), path, imported, error)) << error;
    for (const std::string& warning : imported.warnings)
        EXPECT_NE(warning.find(" ignored"), std::string::npos)
            << "only ignored messages may be reported: " << warning;
    std::vector<std::uint8_t> image;
    ASSERT_TRUE(compileSongText(imported.text, "import.song", image, error)) << error;

    // The checker says nothing about it: tessera-song check --strict reads the MIDI file itself.
    const testing_support::ScratchFolder scratch("midi-files");
    const std::string command = "'" TESSERA_BINARY_DIR "/tools/tessera-song' check --strict '" + path +
                                "' > '" + scratch.file("report.txt") + "' 2> '" +
                                scratch.file("warnings.txt") + "'";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    const auto warnings = testing_support::readFile(scratch.file("warnings.txt"));
    std::istringstream lines(std::string(warnings.begin(), warnings.end()));
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.find(" ignored"), std::string::npos) << "check warns: " << line;

    // Its length: the last note-off of the import lies within 1 % of the file's own end.
    auto sequencer = std::make_unique<Sequencer>();
    sequencer->load(image.data(), image.size());
    std::int32_t lastOff = 0, firstOn[kChannels];
    std::fill(std::begin(firstOn), std::end(firstOn), INT32_MAX);
    for (int t = 0; t < kRoutedTracks; ++t) {
        for (int k = 0; k < sequencer->eventCount[NoteOffList][t]; ++k)
            lastOff = std::max(lastOff, sequencer->events[NoteOffList][t][k].time);
        for (int k = 0; k < sequencer->eventCount[NoteOnList][t]; ++k) {
            const int channel = sequencer->routing[t][0];
            firstOn[channel] = std::min(firstOn[channel], sequencer->events[NoteOnList][t][k].time);
        }
    }
    smf_t* smf = smf_load(path.c_str());
    ASSERT_NE(smf, nullptr);
    const double fileSeconds = smf_get_length_seconds(smf);
    smf_delete(smf);
    EXPECT_NEAR(lastOff / 750.0, fileSeconds, fileSeconds * 0.01);

    // The first 30 s: below the wrap, and every channel whose notes start in them (a second
    // before their end, to let them speak) is heard.
    auto synth = testing_support::loadedEngine(image);
    PcmFrames source(*synth);
    float peak = 0, channelPeak[kChannels] = {};
    std::int16_t pcm[2 * kBlockSize];
    const long blocks = long(kRenderSeconds * 750);
    for (long b = 0; b < blocks; ++b) {
        source.fill(pcm, 2 * kBlockSize);  // exactly one new block
        for (int i = 0; i < kBlockSize; ++i)
            peak = std::max({peak, std::fabs(synth->blockLeft[i]), std::fabs(synth->blockRight[i])});
        for (int c = 0; c < kChannels; ++c) {
            for (const float x : synth->channelBlocks[c])
                channelPeak[c] = std::max(channelPeak[c], std::fabs(x));
        }
    }
    EXPECT_LT(peak, kWrapMargin);
    int heard = 0;
    for (int c = 1; c < kChannels; ++c) {
        if (firstOn[c] > (kRenderSeconds - 1.0) * 750) continue;
        EXPECT_GE(channelPeak[c], kAudiblePeak) << "channel " << c << " plays notes but is barely audible";
        ++heard;
    }
    EXPECT_GT(heard, 0);
}

INSTANTIATE_TEST_SUITE_P(Music, PlanetBlupi, ::testing::ValuesIn(kFiles));

}  // namespace
}  // namespace tessera
