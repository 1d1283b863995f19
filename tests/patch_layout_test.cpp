// The patch layout as the song text and its documentation see it: every byte's name and
// named values compile to that byte and come back from the dump, and the parameter table
// of docs/song-format.md agrees with the layout.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/patch_layout.h"
#include "song/sequencer.h"
#include "song/song_text.h"

using namespace tessera;

namespace {

constexpr int kChannel = 3;
constexpr int kParamTrack = 17;

std::vector<std::uint8_t> compile(const std::string& text) {
    std::vector<std::uint8_t> image;
    std::string error;
    EXPECT_TRUE(compileSongText(text, "layout.song", image, error)) << error << "\nin:\n" << text;
    return image;
}

std::string dump(const std::vector<std::uint8_t>& image) {
    std::string text, error;
    EXPECT_TRUE(dumpSongText(image.data(), image.size(), text, error)) << error;
    return text;
}

// The values a byte is tried with, as written in the song text and as stored.
std::vector<std::pair<std::string, std::uint8_t>> writtenValues(const patch::ByteInfo& info) {
    std::vector<std::pair<std::string, std::uint8_t>> values;
    for (const patch::ValueName& named : info.values) values.emplace_back(named.name, named.value);
    if (info.kind == patch::Kind::Signed) {
        values.emplace_back("-3", 253);
        values.emplace_back("-129", 127);
    }
    values.emplace_back("200", 200);
    return values;
}

TEST(PatchLayout, EveryNameAndValueNameCompilesToItsByteAndDumpsBack) {
    for (const patch::ByteInfo& info : patch::kLayout) {
        for (const auto& [written, stored] : writtenValues(info)) {
            const std::string what = std::string(info.name) + " " + written;
            const auto image =
                compile("instrument " + std::to_string(kChannel) + " " + what + " end\ntrack " +
                        std::to_string(kParamTrack) + " tick 5 set " + what + " end\n");
            ASSERT_FALSE(image.empty()) << what;

            // The instrument row holds the value at the byte's index and nothing else.
            const std::uint8_t* row = image.data() + image::kPatchOffset + kChannel * kPatchBytes;
            for (int k = 0; k < kPatchBytes; ++k)
                EXPECT_EQ(row[k], k == info.byte ? stored : 0) << what << ", byte " << k;

            // The parameter event carries the byte's index and the value.
            auto sequencer = std::make_unique<Sequencer>();
            sequencer->load(image.data(), image.size());
            ASSERT_EQ(sequencer->eventCount[ParamList][kParamTrack], 1) << what;
            const TrackEvent& event = sequencer->events[ParamList][kParamTrack][0];
            EXPECT_EQ(event.data0, info.byte) << what;
            EXPECT_EQ(event.data1, stored) << what;

            // The dump writes the event with the name, the value by its name when it has
            // one, and compiles back to the same bytes.
            const std::string text = dump(image);
            const char* valueName = patch::valueName(info.byte, stored);
            const std::string expectedValue = valueName != nullptr ? valueName
                                              : info.kind == patch::Kind::Signed
                                                  ? std::to_string(patch::signedValue(stored))
                                                  : std::to_string(stored);
            EXPECT_THAT(text,
                        testing::HasSubstr("set " + std::string(info.name) + " " + expectedValue + "\n"))
                << text;
            EXPECT_EQ(compile(text), image) << text;
        }
    }
}

TEST(PatchLayout, UnknownNamesAndValuesAreRefused) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"instrument 1 waveform square end", "expected a value for waveform: 0..255, spectral-pure, "},
        {"instrument 1 glide maybe end", "expected a value for glide: 0..255, off or on, found 'maybe'"},
        {"instrument 1 octave -130 end", "expected a value for octave: -129..255, found '-130'"},
        {"instrument 1 gain -1 end", "expected a value for gain: 0..255, found '-1'"},
        {"instrument 1 p62 1 end", "expected a parameter name (like amp-attack or p12)"},
        {"track 17 set p62 sine end", "expected a value for p62: 0..255, found 'sine'"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> image;
        std::string error;
        EXPECT_FALSE(compileSongText(c.text, "layout.song", image, error)) << c.text;
        EXPECT_THAT(error, testing::HasSubstr(c.message)) << c.text;
    }
}

// A curve gives a finite setting for every byte value, so no byte can load an infinity or a
// NaN into the engine (a stage time's power of 1.07 is the largest, about 3.3e7 at 255).
// A signed byte's setting always comes from its curve, so its curve has a function.
TEST(PatchLayout, EveryCurveIsFiniteForEveryValue) {
    for (const patch::ByteInfo& info : patch::kLayout) {
        const patch::CurveInfo& curve = patch::curveInfo(info.curve);
        EXPECT_TRUE(info.kind != patch::Kind::Signed || curve.value != nullptr) << info.name;
        if (curve.value == nullptr) continue;
        for (int v = 0; v <= 255; ++v) {
            const double value = patch::curveValue(info.byte, std::uint8_t(v));
            EXPECT_TRUE(std::isfinite(value) && std::isfinite(float(value))) << info.name << " " << v;
        }
    }
}

// The documentation lists the names by index in a table of three column pairs.
TEST(PatchLayout, TheDocumentedParameterTableMatchesTheLayout) {
    std::ifstream in(TESSERA_SOURCE_DIR "/docs/song-format.md");
    ASSERT_TRUE(in) << "docs/song-format.md";
    const std::regex cell(R"(\| (\d+) \| `([a-z0-9-]+)` )");
    std::map<int, std::string> documented;
    for (std::string line; std::getline(in, line);) {
        for (std::sregex_iterator it(line.begin(), line.end(), cell), end; it != end; ++it)
            documented[std::stoi((*it)[1])] = (*it)[2];
    }
    std::map<int, std::string> layout;
    for (const patch::ByteInfo& info : patch::kLayout) layout[info.byte] = info.name;
    EXPECT_EQ(documented, layout);
}

}  // namespace
