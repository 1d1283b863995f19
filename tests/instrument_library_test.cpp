// The instrument library: every instrument compiles through `use`, sounds at a sensible level
// on its own channel, and the pitched ones sound at the note they are given (their lowest
// partial measured in the spectrum of a held A).
#include <algorithm>
#include <cmath>
#include <complex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kissfft/kissfft.hh>

#include "engine/pcm_frames.h"
#include "engine/synth.h"
#include "song/instrument_library.h"
#include "song/song_text.h"
#include "support/test_support.h"

namespace tessera {

// Google Test finds this overload by argument-dependent lookup in the type's namespace, so
// messages show an instrument by its name instead of its bytes.
void PrintTo(const LibraryInstrument& instrument, std::ostream* out) { *out << instrument.name; }

namespace {

// A failed compile records a test failure but still returns, with whatever the image holds.
std::vector<std::uint8_t> compile(const std::string& text) {
    std::vector<std::uint8_t> image;
    std::string error;
    EXPECT_TRUE(compileSongText(text, "library.song", image, error)) << error;
    return image;
}

// Channel 1 plays the given notes; every other channel builds no tables.
std::string soloSong(const LibraryInstrument& instrument, const std::string& notes) {
    // Channel 1 takes the library instrument; channels 2 to kChannels - 1 get waveform 8, and
    // track 1 starts the notes at 1, at tempo 120.
    std::string text = "tempo 120\ninstrument 1 use " + std::string(instrument.name) + " end\n";
    for (int c = 2; c < kChannels; ++c) text += "instrument " + std::to_string(c) + " waveform 8 end\n";
    return text + "track 1\n  at 1 " + notes + "\nend\n";
}

// Channel 1's output and the mix peak over a render of the given length.
struct Solo {
    std::vector<float> channel;
    float channelPeak = 0;
    float mixPeak = 0;
};

// Each fill asks for one block of stereo frames; since the hand-out starts with its block used up,
// every call renders one fresh block, so channelBlocks and blockLeft/blockRight hold that block
// when read. The loop runs whole blocks, rounding the length up to a multiple of kBlockSize
// frames.
Solo renderSolo(const std::vector<std::uint8_t>& image, double secondsLong) {
    auto synth = testing_support::loadedEngine(image);
    Solo solo;
    PcmFrames source(*synth);
    std::int16_t pcm[2 * kBlockSize];
    for (long frame = 0; frame < long(secondsLong * kSampleRate); frame += kBlockSize) {
        source.fill(pcm, 2 * kBlockSize);
        for (int i = 0; i < kBlockSize; ++i) {
            solo.channel.push_back(synth->channelBlocks[1][i]);
            solo.channelPeak = std::max(solo.channelPeak, std::fabs(synth->channelBlocks[1][i]));
            solo.mixPeak =
                std::max({solo.mixPeak, std::fabs(synth->blockLeft[i]), std::fabs(synth->blockRight[i])});
        }
    }
    return solo;
}

bool isPitched(const LibraryInstrument& instrument) {
    const std::string family = instrument.family;
    return family != "drums";
}

// Comparing addresses checks that lookup by name returns the library's own entry, not a copy.
TEST(InstrumentLibrary, HasUniqueNamesAndTheFamiliesAMidiFileAsksFor) {
    std::set<std::string> names, families;
    for (const LibraryInstrument& instrument : instrumentLibrary()) {
        EXPECT_TRUE(names.insert(instrument.name).second) << "two instruments named " << instrument.name;
        families.insert(instrument.family);
        EXPECT_EQ(findLibraryInstrument(instrument.name), &instrument);
    }
    EXPECT_GE(names.size(), 24u);
    for (const char* family : {"keys", "organ", "guitar", "bass", "strings", "brass", "reed", "pipe",
                               "synth lead", "synth pad", "bells", "choir", "drums"})
        EXPECT_TRUE(families.count(family)) << "no instrument of the family " << family;
    for (const char* drum : {"kick", "snare", "closed-hat", "open-hat", "tom", "crash", "ride"})
        EXPECT_NE(findLibraryInstrument(drum), nullptr) << "the drum kit lacks " << drum;
}

TEST(InstrumentLibrary, UseCopiesTheInstrumentAndLaterStatementsOverrideIt) {
    const auto plain = compile("instrument 3 use warm-pad end");
    const auto changed = compile("instrument 3 \"mine\" pan 10 use warm-pad gain 20 end");
    // The image begins with one patch row of kPatchBytes per channel, so channel 3's row starts at
    // 3 × kPatchBytes. The second text sets a name and pan 10 before use and gain 20 after it;
    // only byte 10 may differ, so what came before use leaves no mark.
    const std::uint8_t* row = plain.data() + 3 * kPatchBytes;
    const std::uint8_t* changedRow = changed.data() + 3 * kPatchBytes;
    EXPECT_EQ(row[54], 1) << "warm-pad is a spectral saw";
    EXPECT_EQ(changedRow[10], 20) << "gain given after use";
    EXPECT_EQ(changedRow[20], row[20]) << "use replaces the pan given before it";
    for (int k = 0; k < kPatchBytes; ++k) {
        if (k != 10) {
            EXPECT_EQ(changedRow[k], row[k]) << "byte " << k;
        }
    }
    std::vector<std::uint8_t> image;
    std::string error;
    EXPECT_FALSE(compileSongText("instrument 2 use no-such-thing end", "x.song", image, error));
    // Column 18 is where no-such-thing begins, after the 17 characters of "instrument 2 use ".
    EXPECT_NE(error.find("x.song:1:18: error:"), std::string::npos) << error;
}

class EachInstrument : public ::testing::TestWithParam<LibraryInstrument> {};

TEST_P(EachInstrument, SoundsAtASensibleLevel) {
    const LibraryInstrument& instrument = GetParam();
    const std::string note = instrument.note;
    // A pitched instrument plays a chord, a drum three hits.
    const std::string notes =
        isPitched(instrument) ? note + " 1/2 v100  " + note + "+E4+G4 1/2 v100"
                              : note + " 1/8 v100 r 1/8 " + note + " 1/8 v100 r 1/8 " + note + " 1/4 v100";
    const Solo solo = renderSolo(compile(soloSong(instrument, notes)), 3.0);
    // The floor applies to channel 1's own output, the ceiling to both sides of the mix.
    EXPECT_GE(solo.channelPeak, 0.1f) << "too quiet";
    EXPECT_LE(solo.mixPeak, 1.2f) << "too loud";
}

// The strongest partial near the note's fundamental lies within 12 cents of it.
TEST_P(EachInstrument, PitchedInstrumentsSoundAtTheirNote) {
    const LibraryInstrument& instrument = GetParam();
    if (!isPitched(instrument)) GTEST_SKIP() << "unpitched";
    // A in the instrument's own octave: A of the octave named by its note.
    const std::string octave(instrument.note + 1);  // "C4" -> "4"
    // The octave digit picks the A: octave 4 gives 440 Hz, octave 3 gives 220 Hz.
    const double frequency = 440.0 * std::pow(2.0, std::stoi(octave) - 4);
    const Solo solo = renderSolo(compile(soloSong(instrument, "A" + octave + " 2/1 v100")), 2.0);

    // The analysis starts a quarter second in and spans 65536 samples, which the 2-second render
    // must cover; the assertion stops the test if it does not.
    constexpr int kN = 65536;
    const int start = kSampleRate / 4;  // past the attack
    ASSERT_GE(int(solo.channel.size()), start + kN);
    kissfft<double> fft(kN, false);
    std::vector<std::complex<double>> in(kN), out(kN);
    for (int n = 0; n < kN; ++n) {
        // A Hann window, which keeps a partial's power from spreading far into neighbouring bins.
        const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / kN);
        in[n] = double(solo.channel[std::size_t(start + n)]) * window;
    }
    fft.transform(in.data(), out.data());
    const double binHz = double(kSampleRate) / kN;
    // Power-weighted mean of the log frequency within a semitone either side.
    const int from = int(frequency * std::pow(2.0, -1.0 / 12) / binHz);
    const int to = int(frequency * std::pow(2.0, 1.0 / 12) / binHz) + 1;
    double weight = 0, sum = 0, total = 0;
    // Total power over bins 1 to kN/2 - 1, leaving out the DC bin and the mirrored half of the
    // spectrum.
    for (int k = 1; k < kN / 2; ++k) total += std::norm(out[std::size_t(k)]);
    for (int k = from; k <= to; ++k) {
        const double power = std::norm(out[std::size_t(k)]);
        weight += power;
        // log2 of a bin's frequency over the target is its distance in octaves, 0 at the note; the
        // power-weighted mean times 1200 gives cents.
        sum += power * std::log2(k * binHz / frequency);
    }
    // At least 0.2% of the spectrum's power must lie in the range, so the mean below is not taken
    // over next to nothing.
    ASSERT_GT(weight, total * 0.002) << "hardly anything sounds near " << frequency << " Hz";
    EXPECT_NEAR(1200.0 * sum / weight, 0.0, 12.0) << "cents away from " << frequency << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Library, EachInstrument,
                         ::testing::ValuesIn(instrumentLibrary().begin(), instrumentLibrary().end()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // Google Test names may hold only letters, digits and underscores, so
                             // warm-pad becomes warm_pad.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace tessera
