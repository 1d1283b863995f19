// The engine's load: wavetables built on several threads with the bits of one build after
// the other, and a fresh record whose untouched memory stays untouched.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/patch_layout.h"
#include "common/random.h"
#include "engine/playback.h"
#include "engine/synth.h"
#include "song/image_codec.h"
#include "support/test_support.h"
#include "wavetable/instrument_tables.h"
#include "wavetable/spectral.h"
#include "wavetable/wave_table.h"

using namespace tessera;
using testing_support::compiledSong;
using testing_support::emptyImage;

namespace {

void setPatchByte(std::vector<std::uint8_t>& image, int channel, int index, std::uint8_t value) {
    image[image::kPatchOffset + std::size_t(channel) * kPatchBytes + std::size_t(index)] = value;
}

// Twenty-four spectral channels (96 tables): the four kinds with a spread of band widths,
// exponents, stretches and formant amounts.
std::vector<std::uint8_t> allSpectralSong() {
    static constexpr std::uint8_t kKinds[] = {0, 1, 2, 7};
    auto image = emptyImage();
    for (int c = 0; c < kChannels; ++c) {
        setPatchByte(image, c, patch::Waveform, kKinds[c % 4]);
        setPatchByte(image, c, patch::Bandwidth, std::uint8_t(10 + 5 * c));
        setPatchByte(image, c, patch::BandwidthExponent, std::uint8_t(c % 3 * 50));
        setPatchByte(image, c, patch::Stretch, std::uint8_t(c / 4 * 20));
        setPatchByte(image, c, patch::Formant, std::uint8_t(c % 5 * 30));
    }
    return image;
}

std::unique_ptr<Synth> loadedWithThreads(const std::vector<std::uint8_t>& image, int threads) {
    auto synth = createSynth();
    synth->loadThreads = threads;
    prepareToPlay(*synth, image.data(), image.size());
    return synth;
}

// The parallel load against the plain one: every channel's bank built after the other from
// one generator that starts at seed 1, as a single thread did before the builds were split.
TEST(TableLoad, EveryThreadCountGivesTheTablesAndGeneratorOfOneBuildAfterTheOther) {
    const std::pair<const char*, std::vector<std::uint8_t>> songs[] = {
        {"built-in song", compiledSong("tessera.song")},  // sine, noise, smooth noise, spectral
        {"all-spectral song", allSpectralSong()},
    };
    const int threadCounts[] = {1, 2, kLoadWorkers};
    for (const auto& [name, image] : songs) {
        std::vector<std::unique_ptr<Synth>> engines;
        for (const int threads : threadCounts) engines.push_back(loadedWithThreads(image, threads));

        const SpectralFft plan = makeSpectralFft();
        auto work = std::make_unique<SpectralWork>(plan);
        auto bank = std::make_unique<WaveTableBank>();
        Random random;
        for (int c = 0; c < kChannels; ++c) {
            *bank = WaveTableBank{};
            buildChannelTables(*bank, engines[0]->sequencer.patchRow(c), *work, random);
            for (std::size_t e = 0; e < engines.size(); ++e) {
                EXPECT_EQ(std::memcmp(&engines[e]->channels[c].bank, bank.get(), sizeof *bank), 0)
                    << name << ", channel " << c << ", " << threadCounts[e] << " threads";
            }
        }
        for (std::size_t e = 0; e < engines.size(); ++e)
            EXPECT_EQ(engines[e]->random.seed(), random.seed())
                << name << ", " << threadCounts[e] << " threads";
    }
}

// Resident anonymous memory of the process, in bytes (pages that were only read, which
// share the kernel's zero page, do not count).
long residentAnonymousBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long kilobytes = -1;
    while (status >> key) {
        if (key == "RssAnon:") {
            status >> kilobytes;
            break;
        }
        status.ignore(1 << 16, '\n');
    }
    return kilobytes * 1024;
}

// A song on one spectral channel backs its tables, one work area and the record's small
// state with memory; the rest of the record (other channels' tables, the other work areas,
// event slots, delay storage beyond the lengths used) stays unwritten. Sanitizers keep
// shadow memory of their own, so the figure means nothing there.
TEST(TableLoad, AFreshEngineBacksOnlyWhatItsSongUses) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "resident memory is not the engine's own under a sanitizer";
#endif
    auto image = emptyImage();
    for (int c = 0; c < kChannels; ++c) setPatchByte(image, c, patch::Waveform, 8);  // no tables
    setPatchByte(image, 1, patch::Waveform, byteOf(WaveformKind::SpectralSaw));
    setPatchByte(image, 1, patch::Bandwidth, 60);
    const long before = residentAnonymousBytes();
    auto synth = createSynth();
    synth->loadThreads = 1;
    prepareToPlay(*synth, image.data(), image.size());
    for (int b = 0; b < 750; ++b) synth->renderBlock();  // one second
    const long grown = residentAnonymousBytes() - before;
    ASSERT_GT(before, 0);
    // Four tables of 512 KiB, the FFT plan's 2 MiB, small state: the load's 4.5 MiB work
    // area is handed back once the tables are built.
    EXPECT_LT(grown, 7L << 20) << "of a record of " << (sizeof(Synth) >> 20) << " MiB";

    // Built anew in place, the engine gives its pages back (the tables'; the plan stays).
    rebuildSynth(*synth);
    EXPECT_LT(residentAnonymousBytes() - before, grown - (3L << 19));
}

// A fresh record is what the constructors always gave: zero storage wherever they wrote
// zeros, and its settings.
TEST(TableLoad, AFreshRecordHoldsZerosAndItsSettings) {
    auto synth = createSynth();
    const auto allZero = [](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i)
            if (bytes[i] != 0) return false;
        return true;
    };
    EXPECT_TRUE(allZero(synth->sequencer.events, sizeof synth->sequencer.events));
    EXPECT_TRUE(allZero(synth->sequencer.patchBytes, sizeof synth->sequencer.patchBytes));
    for (int c = 0; c < kChannels; ++c) {
        EXPECT_TRUE(allZero(&synth->channels[c].bank, sizeof synth->channels[c].bank)) << c;
        for (const DelayLine* line : {&synth->delayLeft[c], &synth->delayRight[c]}) {
            EXPECT_TRUE(allZero(line->line, sizeof line->line)) << c;
            EXPECT_EQ(line->length, 10000);
            EXPECT_EQ(line->silenceCountdown, 10000);
            EXPECT_EQ(line->stateDamp, 1.0f);
        }
        for (int note = 0; note < 256; ++note) ASSERT_EQ(synth->channels[c].noteVoice[note], -1);
        EXPECT_EQ(synth->channels[c].patch.unisonCount, 1);
    }
    for (const DelayLine* line : {&synth->reverb.combs[0], &synth->reverb.allpasses[3]}) {
        EXPECT_TRUE(allZero(line->line, sizeof line->line));
        EXPECT_GT(line->length, 0);
    }
    EXPECT_EQ(synth->reverb.combs[7].length, 1759);
    EXPECT_EQ(synth->random.seed(), 1u);
    EXPECT_EQ(synth->sequencer.routing[5][0], 5);
    EXPECT_EQ(synth->ducker.gain, 1.0f);
}

}  // namespace
