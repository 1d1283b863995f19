// Real music, written by nobody here: every MIDI file of Debian's planetblupi-music-midi
// package (fetched into the build folder by tests/scripts/fetch-midi-files.sh, the fixture of
// this test) imports without losing anything but ignored controller messages, checks without
// warnings, renders its first 30 s below the wrap with every channel that plays in them
// audible, and ends where the file ends.
#include <glib.h>  // before smf.h, which includes it inside extern "C"
#include <smf.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/render.h"
#include "engine/synth.h"
#include "song/midi_import.h"
#include "song/sequencer.h"
#include "song/song_text.h"
#include "support/test_support.h"

namespace tessera {
namespace {

const std::string kFolder = TESSERA_BINARY_DIR "/midi-files/usr/share/planetblupi/music/";

// The 16-bit output wraps near 2.73; a channel counts as sounding from about -26 dB.
constexpr float kWrapMargin = 2.5f;
constexpr float kAudiblePeak = 0.05f;
constexpr double kRenderSeconds = 30.0;

class PlanetBlupi : public ::testing::TestWithParam<const char*> {};

TEST_P(PlanetBlupi, ImportsChecksRendersAndKeepsItsLength) {
    const std::string path = kFolder + GetParam() + ".mid";
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: the fixture fetch-midi-files did not run";
    const auto bytes = testing_support::readFile(path);

    MidiImport imported;
    std::string error;
    ASSERT_TRUE(importMidi(bytes.data(), bytes.size(), path, imported, error)) << error;
    for (const std::string& warning : imported.warnings)
        EXPECT_NE(warning.find(" ignored"), std::string::npos) << "only ignored messages may be reported: " << warning;
    std::vector<std::uint8_t> image;
    ASSERT_TRUE(compileSongText(imported.text, "import.song", image, error)) << error;

    // The checker says nothing about it: tessera-song check --strict reads the MIDI file itself.
    const std::string command = "'" TESSERA_BINARY_DIR "/tools/tessera-song' check --strict '" + path +
                                "' > /dev/null 2> '" + testing::TempDir() + "check-" + GetParam() + ".txt'";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;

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
    float peak = 0, channelPeak[kChannels] = {};
    std::int16_t pcm[2 * kBlockSize];
    const long blocks = long(kRenderSeconds * 750);
    for (long b = 0; b < blocks; ++b) {
        synth->fillFrames(pcm, 2 * kBlockSize);
        for (int i = 0; i < kBlockSize; ++i)
            peak = std::max({peak, std::fabs(synth->blockLeft[i]), std::fabs(synth->blockRight[i])});
        for (int c = 0; c < kChannels; ++c) {
            for (const float x : channelBlocks[c]) channelPeak[c] = std::max(channelPeak[c], std::fabs(x));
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

INSTANTIATE_TEST_SUITE_P(Music, PlanetBlupi,
                         ::testing::Values("music000", "music001", "music002", "music003", "music004", "music005",
                                           "music006", "music007", "music008", "music009"));

}  // namespace
}  // namespace tessera
