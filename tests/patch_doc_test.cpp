// The patch byte reference in docs/song-format.md is generated from the patch layout table:
// this test renders it and fails when the document differs. To bring the document up to
// date after a change of the table, run it with TESSERA_WRITE_DOCS=1.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "common/patch_layout.h"

using namespace tessera;

namespace {

constexpr const char* kBegin =
    "<!-- patch bytes: generated from common/patch_layout.h by tests/patch_doc_test.cpp -->\n";
constexpr const char* kEnd = "<!-- end of the generated patch bytes -->\n";

constexpr double kBlockMs = 1000.0 * kBlockSize / kSampleRate;

std::string fixed(double x, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, x);
    return text;
}

// A number with about three significant digits.
std::string figure(double x) {
    const double a = std::fabs(x);
    if (a >= 100 || x == std::floor(x)) return fixed(x, 0);
    if (a >= 10) return fixed(x, 1);
    if (a >= 1) return fixed(x, 2);
    return fixed(x, 3);
}

std::string duration(double ms) {
    if (ms >= 1000) return figure(ms / 1000) + " s";
    return figure(ms) + " ms";
}

std::string decibels(double gain) {
    const double db = 20 * std::log10(gain);
    return (db >= 0 ? "+" : "−") + fixed(std::fabs(db), 1) + " dB";
}

std::string hertz(double hz) { return hz >= 1000 ? figure(hz / 1000) + " kHz" : figure(hz) + " Hz"; }

// "v → text" for each of the values, joined.
template <typename F>
std::string examples(std::initializer_list<int> values, F text) {
    std::string out;
    for (int v : values) out += (out.empty() ? "" : ", ") + std::to_string(v) + " → " + text(v);
    return out;
}

double unit(int v) { return v / 128.0; }
double cutoff(int v) { return (std::pow(2.0, unit(v)) - 1.0) * kSampleRate * 0.5; }

std::string choices(const patch::ByteInfo& info) {
    std::string out;
    for (const auto& named : info.values)
        out += (out.empty() ? "" : ", ") + std::to_string(named.value) + " `" + named.name + "`";
    return out;
}

std::string valueText(const patch::ByteInfo& info) {
    using patch::Unit;
    switch (info.unit) {
    case Unit::None: return "not used";
    case Unit::StageTime:
        return "1.07^(v+1) blocks: " + examples({0, 20, 40, 60, 80, 100, 127}, [](int v) {
                   return duration(std::pow(1.07, v + 1) * kBlockMs);
               });
    case Unit::Level:
        return "v/128: " + examples({16, 32, 64, 96, 128},
                                    [](int v) { return figure(unit(v)) + " (" + decibels(unit(v)) + ")"; });
    case Unit::Gain:
        return "1.01^(v+1) − 1 per oscillator: " + examples({0, 20, 40, 70, 100, 127}, [](int v) {
                   const double g = std::pow(1.01, v + 1) - 1;
                   return figure(g) + " (" + decibels(g) + ")";
               });
    case Unit::Switch: return "0 off, any other value on";
    case Unit::Nonzero: return "0 no, any other value yes";
    case Unit::Choice: return choices(info);
    case Unit::Pan: return "left gain 1 − v/128, right v/128: 0 left, 64 centre, 128 right";
    case Unit::ModDepth:
        return "vibrato ±v/400 semitones (" +
               examples({32, 127}, [](int v) { return "±" + figure(unit(v) * 32 * 0.01); }) +
               "); rise and fall up to v/4 semitones (127 → " + figure(unit(127) * 32) + ")";
    case Unit::ModRate:
        return "vibrato at v × " + fixed(40.0 / 128 / (2 * kPi), 4) + " Hz (" +
               examples({16, 64, 127}, [](int v) { return hertz(40.0 * unit(v) / (2 * kPi)); }) +
               "); a rise or fall takes 128/v s to reach its depth (" +
               examples({16, 127}, [](int v) { return duration(128000.0 / v); }) + ")";
    case Unit::ModAccel:
        return "the vibrato speeds up by v × " + fixed(40.0 * 0.001 * 750 / 128 / (2 * kPi), 4) +
               " Hz per second; a rise or fall speeds up by v/96000 of its depth per block, every block";
    case Unit::Octaves: return "12 semitones a step; 0..126 up, 127..255 count as v − 256 (255 → −1 octave)";
    case Unit::Semitones: return "1 semitone a step; 0..126 up, 127..255 count as v − 256 (255 → −1)";
    case Unit::FineSteps:
        return "1/15 semitone (" + figure(100.0 / 15) +
               " cents) a step; 127..255 count as v − 256 (249 → −7, −0.467 semitone)";
    case Unit::Count: return "1..16 (0 is silent, above 16 plays 16)";
    case Unit::UnisonMode:
        return "0 even detune, 1 random detune (oscillator 0 on the note), 2 harmonic stack (1, 2, 3 ... "
               "times the note, "
               "random levels), 3 stretched harmonic stack (levels 1, 1, 1/4, 1/9 ...)";
    case Unit::Spread:
        return "v/64 semitones: " +
               examples({8, 16, 64, 128}, [](int v) { return figure(unit(v) * 2) + " st"; });
    case Unit::GlideTime:
        return "(v+1) × 5 blocks: " +
               examples({0, 12, 40, 127, 255}, [](int v) { return duration((v + 1) * 5 * kBlockMs); });
    case Unit::Drive: return "waveshaper amount v/128 × 10 + 1: 0 clean, 128 → 11";
    case Unit::PhaserRate:
        return "v × " + fixed(1.2271846 / 128, 5) +
               " Hz: " + examples({32, 127}, [](int v) { return hertz(unit(v) * 1.2271846); });
    case Unit::PhaserMix: return "v/64 of the phaser added: 64 → 1";
    case Unit::HighCutoff:
        return "(2^(v/128) − 1) × 24000 + 1 Hz: " +
               examples({0, 1, 4, 16, 40, 64, 127}, [](int v) { return hertz(cutoff(v) + 1); });
    case Unit::LowCutoff:
        return "(2^(v/128) − 1) × 24000 Hz: " +
               examples({0, 4, 16, 40, 64, 100, 127}, [](int v) { return hertz(cutoff(v)); }) +
               " (0 is silent)";
    case Unit::Damping:
        return "damping (1 − v/128) × 1.413 = 1/Q: " +
               examples({0, 64, 100, 120},
                        [](int v) { return "Q " + figure(1.0 / ((1 - unit(v)) * 1.4132135)); }) +
               ", 128 no damping";
    case Unit::DelayLength:
        return "v × 1000 samples (" + duration(1000.0 * 1000 / kSampleRate) + " a step): " +
               examples({12, 24, 48, 240}, [](int v) { return duration(v * 1000.0 * 1000 / kSampleRate); }) +
               "; from 240 on 5 s, the most a delay line holds";
    case Unit::Gate:
        return "eight steps, the top bit first: 1 sounds, 0 is silent; while the player sets no tempo a step "
               "lasts one "
               "block (" +
               duration(kBlockMs) + ")";
    case Unit::Cents:
        return "v × 200/127 cents: " +
               examples({0, 10, 30, 60, 127}, [](int v) { return figure(v * 200.0 / 127) + " cents"; }) +
               " (0 silences the spectral tables)";
    case Unit::Fraction: return "v/127: 0 none, 127 full";
    }
    return "";
}

std::string generated() {
    std::string out = kBegin;
    out += "\n| byte | name | sets | value v means |\n|---|---|---|---|\n";
    for (const patch::ByteInfo& info : patch::kLayout) {
        if (info.unit == patch::Unit::None) continue;
        out += "| " + std::to_string(int(info.byte)) + " | `" + info.name + "` | " + info.meaning + " | " +
               valueText(info) + " |\n";
    }
    out += "\nBytes ";
    std::string spare;
    for (const patch::ByteInfo& info : patch::kLayout)
        if (info.unit == patch::Unit::None)
            spare += (spare.empty() ? "" : ", ") + std::to_string(int(info.byte));
    out += spare + " are not used.\n\n";
    out += kEnd;
    return out;
}

}  // namespace

TEST(PatchDoc, TheByteReferenceIsGeneratedFromTheLayout) {
    const std::string path = std::string(TESSERA_SOURCE_DIR) + "/docs/song-format.md";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string doc = buffer.str();
    const std::size_t begin = doc.find(kBegin), end = doc.find(kEnd);
    ASSERT_NE(begin, std::string::npos) << "the document lacks the marker: " << kBegin;
    ASSERT_NE(end, std::string::npos) << "the document lacks the marker: " << kEnd;
    const std::string current = doc.substr(begin, end + std::strlen(kEnd) - begin);
    const std::string wanted = generated();
    if (current != wanted && std::getenv("TESSERA_WRITE_DOCS")) {
        doc.replace(begin, current.size(), wanted);
        std::ofstream(path, std::ios::binary) << doc;
        GTEST_SKIP() << "rewrote " << path;
    }
    EXPECT_EQ(current, wanted)
        << "docs/song-format.md is out of date: run this test with TESSERA_WRITE_DOCS=1";
}
