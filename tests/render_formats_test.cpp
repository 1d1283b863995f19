// tessera-render's output formats, decoded back with libsndfile: WAV, FLAC and raw give the
// rendered 16-bit values exactly, to a file or through a pipe; Ogg Vorbis and Opus give the
// same sound; a song text's title is in the tags.
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

const std::string kRender = TESSERA_BINARY_DIR "/tools/tessera-render";
const std::string kSong = TESSERA_SOURCE_DIR "/songs/legato-lead.song";  // title "Legato lead"
constexpr int kFrames = 48000;

struct Decoded {
    std::vector<std::int16_t> samples;
    int channels = 0, rate = 0, container = 0, encoding = 0;
    std::string title;
    bool ok = false;
};

Decoded decode(const std::string& path) {
    Decoded d;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return d;
    d.channels = info.channels;
    d.rate = info.samplerate;
    d.container = info.format & SF_FORMAT_TYPEMASK;
    d.encoding = info.format & SF_FORMAT_SUBMASK;
    if (const char* title = sf_get_string(file, SF_STR_TITLE)) d.title = title;
    std::vector<std::int16_t> chunk(4096 * 2);
    for (sf_count_t n; (n = sf_readf_short(file, chunk.data(), 4096)) > 0;)
        d.samples.insert(d.samples.end(), chunk.begin(), chunk.begin() + 2 * n);
    sf_close(file);
    d.ok = true;
    return d;
}

std::vector<std::int16_t> readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t(std::uint8_t(bytes[2 * i]) | std::uint8_t(bytes[2 * i + 1]) << 8);
    return samples;
}

int run(const std::string& command) {
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(to - from));
}

// The best normalised correlation of the left channels within +-lag frames (codec delays).
double bestCorrelation(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b, int lag) {
    double best = -1;
    const int frames = int(std::min(a.size(), b.size()) / 2) - 2 * lag;
    for (int shift = -lag; shift <= lag; ++shift) {
        double ab = 0, aa = 0, bb = 0;
        for (int f = lag; f < frames; ++f) {
            const double x = a[2 * f], y = b[2 * (f + shift)];
            ab += x * y, aa += x * x, bb += y * y;
        }
        if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

class RenderFormats : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(run(render("--raw -o " + dir_ + "reference.raw")), 0);
        reference_ = readRaw(dir_ + "reference.raw");
        ASSERT_EQ(reference_.size(), std::size_t(2 * kFrames));
        ASSERT_GT(rms(reference_, 0, reference_.size()), 100.0) << "the fixture should sound";
    }
    std::string render(const std::string& args) const {
        return kRender + " " + kSong + " --frames " + std::to_string(kFrames) + " " + args + " 2>" + dir_ +
               "err";
    }
    tessera::testing_support::ScratchFolder folder_{"render_formats"};
    const std::string dir_ = folder_.path();
    std::vector<std::int16_t> reference_;
};

TEST_F(RenderFormats, EachFormatDecodesToTheRender) {
    struct Case {
        const char* format;  // --format value, or empty: from the file name
        const char* file;
        bool pipe;          // through standard output and a pipe
        int sndfileFormat;  // libsndfile's container and encoding
        bool exact;
    };
    const Case cases[] = {
        {"", "a.wav", false, SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
        {"", "a.flac", false, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
        {"flac", "p.flac", true, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
        {"", "a.ogg", false, SF_FORMAT_OGG | SF_FORMAT_VORBIS, false},
        {"ogg", "p.ogg", true, SF_FORMAT_OGG | SF_FORMAT_VORBIS, false},
        {"", "a.opus", false, SF_FORMAT_OGG | SF_FORMAT_OPUS, false},
        {"opus", "p.opus", true, SF_FORMAT_OGG | SF_FORMAT_OPUS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir_ + c.file;
        const std::string command =
            c.pipe ? render("-o - --format " + std::string(c.format)) + " | cat > " + path
                   : render("-o " + path);
        ASSERT_EQ(run(command), 0);
        const Decoded d = decode(path);
        ASSERT_TRUE(d.ok) << sf_strerror(nullptr);
        EXPECT_EQ(d.container | d.encoding, c.sndfileFormat);
        EXPECT_EQ(d.channels, 2);
        EXPECT_EQ(d.rate, 48000);
        EXPECT_EQ(d.title, "Legato lead");
        if (c.exact) {
            EXPECT_TRUE(d.samples == reference_) << "the 16-bit values changed";
        } else {
            // Lossy: about the same length, level within 1 dB, the same waveform.
            EXPECT_NEAR(double(d.samples.size()), double(reference_.size()), 2.0 * 4096);
            const std::size_t n = std::min(d.samples.size(), reference_.size());
            EXPECT_NEAR(20 * std::log10(rms(d.samples, 0, n) / rms(reference_, 0, n)), 0.0, 1.0);
            EXPECT_GT(bestCorrelation(d.samples, reference_, 400), 0.9);
        }
    }
}

}  // namespace
