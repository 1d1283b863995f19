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
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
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
        bool pipe;          // through standard output and a pipe (FLAC needs a file: refused there)
        int sndfileFormat;  // libsndfile's container and encoding
        bool exact;
    };
    const Case cases[] = {
        {"", "a.wav", false, SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
        {"", "a.flac", false, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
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

// A file read back as floats (16 bits as value / 32768, 24 bits as value / 2^23), and for 24-bit
// files the integers themselves.
struct FloatFile {
    std::vector<float> samples;
    std::vector<int> wide;  // 24-bit files: each value in the top 24 bits
    int rate = 0, encoding = 0;
    bool ok = false;
};

FloatFile decodeFloat(const std::string& path) {
    FloatFile f;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return f;
    f.rate = info.samplerate;
    f.encoding = info.format & SF_FORMAT_SUBMASK;
    f.samples.resize(std::size_t(2 * info.frames));
    f.ok = info.channels == 2 && sf_readf_float(file, f.samples.data(), info.frames) == info.frames;
    if (f.encoding == SF_FORMAT_PCM_24) {
        f.wide.resize(f.samples.size());
        sf_seek(file, 0, SEEK_SET);
        f.ok = f.ok && sf_readf_int(file, f.wide.data(), info.frames) == info.frames;
    }
    sf_close(file);
    return f;
}

// The mix at unit scale straight from the engine, as the renderer prepares it.
std::vector<float> unitMix(const std::string& song, std::size_t frames, int rate = 48000) {
    tessera::Engine engine;
    std::string error;
    EXPECT_EQ(engine.loadFile(song, error), tessera::Engine::Load::Ok) << error;
    engine.setSilentAfterEnd(false);
    if (rate != 48000) engine.setSampleRate(rate);
    std::vector<float> mix(2 * frames);
    engine.renderUnit(mix.data(), frames);
    return mix;
}

float peakOf(const std::vector<float>& samples) {
    float peak = 0;
    for (const float x : samples) peak = std::max(peak, std::fabs(x));
    return peak;
}

// The frequency of the left channel between two frames, from its upward zero crossings.
double frequency(const std::vector<float>& s, int rate, std::size_t from, std::size_t to) {
    std::size_t first = 0, last = 0;
    int crossings = 0;
    for (std::size_t f = from + 1; f < to; ++f) {
        if (s[2 * (f - 1)] < 0 && s[2 * f] >= 0) {
            if (crossings == 0) first = f;
            last = f;
            ++crossings;
        }
    }
    return crossings < 2 ? 0.0 : (crossings - 1) * double(rate) / double(last - first);
}

// 24 bits and floats hold the float mix at unit scale (no wrap; 24 bits truncated toward zero),
// at 48 kHz and through the resampler.
TEST_F(RenderFormats, DeeperSamplesHoldTheUnitMix) {
    struct Case {
        const char* args;
        int rate;
        int encoding;
    };
    const Case cases[] = {
        {"--bits 32f", 48000, SF_FORMAT_FLOAT},
        {"--bits 24", 48000, SF_FORMAT_PCM_24},
        {"--bits 32f --rate 44100", 44100, SF_FORMAT_FLOAT},
        {"--bits 24 --rate 96000 -f flac", 96000, SF_FORMAT_PCM_24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string path = dir_ + "deep";
        ASSERT_EQ(run(render(std::string(c.args) + " -f wav -o " + path)), 0);
        const FloatFile file = decodeFloat(path);
        ASSERT_TRUE(file.ok);
        EXPECT_EQ(file.rate, c.rate);
        EXPECT_EQ(file.encoding, c.encoding);
        const std::vector<float> mix = unitMix(kSong, kFrames, c.rate);
        ASSERT_EQ(file.samples.size(), mix.size());
        if (c.encoding == SF_FORMAT_FLOAT) {
            EXPECT_TRUE(file.samples == mix) << "the floats differ from the mix";
            continue;
        }
        int wrong = 0;
        for (std::size_t i = 0; i < mix.size(); ++i)
            wrong += (file.wide[i] >> 8) != int(std::trunc(double(mix[i]) * 8388608.0));
        EXPECT_EQ(wrong, 0) << "24-bit values that are not the mix truncated at 2^-23";
    }
}

// --normalize brings the loudest sample to the level asked for, within 0.1 dB, at every depth
// and rate; --gain moves the level by its decibels.
TEST_F(RenderFormats, NormalizeAndGainSetTheLevel) {
    const double mixPeak = 20 * std::log10(double(peakOf(unitMix(kSong, kFrames))));
    struct Case {
        const char* args;
        double peakDb;
    };
    const Case cases[] = {
        {"--normalize", -1.0},
        {"--normalize=-6 --bits 32f", -6.0},
        {"--normalize=-0.3 --bits 24 --rate 44100", -0.3},
        {"--normalize=0", 0.0},
        {"--gain 4.5 --bits 32f", mixPeak + 4.5},
        {"--gain=-10", mixPeak - 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string path = dir_ + "level.wav";
        ASSERT_EQ(run(render(std::string(c.args) + " -o " + path)), 0);
        const FloatFile file = decodeFloat(path);
        ASSERT_TRUE(file.ok);
        EXPECT_NEAR(20 * std::log10(double(peakOf(file.samples))), c.peakDb, 0.1);
    }
}

// A sine at 44.1 kHz keeps the pitch of the 48 kHz render, and the song's length in seconds.
TEST_F(RenderFormats, AnotherRateKeepsPitchAndLength) {
    const std::string song = dir_ + "sine.song";
    std::ofstream(song) << "instrument 1 waveform sine unison 1 gain 40 filter-type fixed lowpass 127 pan 64 "
                           "amp-sustain 127 amp-hold on gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx end\n"
                           "track 1 route 1 at 1 A4 1/1 end\n";
    double pitch[2] = {}, seconds[2] = {};
    const int rates[2] = {48000, 44100};
    for (int k = 0; k < 2; ++k) {
        const std::string path = dir_ + "rate" + std::to_string(k) + ".wav";
        ASSERT_EQ(
            run(kRender + " " + song + " --bits 32f --rate " + std::to_string(rates[k]) + " -o " + path), 0);
        const FloatFile file = decodeFloat(path);
        ASSERT_TRUE(file.ok);
        ASSERT_EQ(file.rate, rates[k]);
        const std::size_t frames = file.samples.size() / 2;
        seconds[k] = double(frames) / rates[k];
        pitch[k] =
            frequency(file.samples, rates[k], std::size_t(0.5 * rates[k]), std::size_t(1.5 * rates[k]));
    }
    EXPECT_NEAR(pitch[0], 440.0, 2.0) << "the fixture should play A4";
    EXPECT_NEAR(pitch[1], pitch[0], pitch[0] * 1e-4);
    EXPECT_NEAR(seconds[1], seconds[0], 1.0 / 44100);
}

// Stems: one file per channel that plays notes (of those not muted), named after the
// instrument; in float they add up to the mix written beside them.
TEST_F(RenderFormats, StemsAddUpToTheMix) {
    struct Case {
        const char* args;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"", {"ch01-lead.wav", "ch02-pad.wav", "ch03-bass.wav"}},
        {"--solo 1,3 --start 1.5", {"ch01-lead.wav", "ch03-bass.wav"}},
        {"--mute 2 --normalize --rate 32000", {"ch01-lead.wav", "ch03-bass.wav"}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string stems = dir_ + "stems" + std::to_string(index++);
        const std::string mixPath = dir_ + "mix.wav";
        // The default length: the stems take the mix's, found by the render.
        ASSERT_EQ(run(kRender + " " + kSong + " --bits 32f --stems " + stems + " " + c.args + " -o " +
                      mixPath + " 2>" + dir_ + "err"),
                  0);
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(stems))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.names);
        const FloatFile mix = decodeFloat(mixPath);
        ASSERT_TRUE(mix.ok);
        std::vector<double> sum(mix.samples.size());
        for (const std::string& name : c.names) {
            const FloatFile stem = decodeFloat(stems + "/" + name);
            ASSERT_TRUE(stem.ok) << name;
            ASSERT_EQ(stem.samples.size(), mix.samples.size()) << name;
            for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += stem.samples[i];
        }
        const double peak = peakOf(mix.samples);
        ASSERT_GT(peak, 0.01);
        double worst = 0;
        for (std::size_t i = 0; i < sum.size(); ++i)
            worst = std::max(worst, std::fabs(sum[i] - mix.samples[i]));
        EXPECT_LT(worst, peak * 1e-5) << "the stems do not add up to the mix";
    }
}

}  // namespace
