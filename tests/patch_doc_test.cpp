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
#include "instrument/patch.h"

using namespace tessera;

namespace {

// Both markers belong to the replaced span: the test cuts from the start of kBegin to the end of
// kEnd, and generated() starts and ends with them, so a rewrite keeps the markers in place.
constexpr const char* kBegin =
    "<!-- patch bytes: generated from common/patch_layout.h by tests/patch_doc_test.cpp -->\n";
constexpr const char* kEnd = "<!-- end of the generated patch bytes -->\n";

// This is the length of one block in milliseconds. Stage and glide times are counted in blocks and
// multiplied by it.
constexpr double kBlockMs = 1000.0 * kBlockSize / kSampleRate;

// Rounds with printf's %f to the given number of decimals; with 0 decimals it prints no point.
std::string fixed(double x, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, x);
    return text;
}

// A number with about three significant digits.
std::string figure(double x) {
    // Whole numbers and anything from 100 up print without decimals; smaller values get one, two
    // or three decimals as their size falls. So 250.4 → 250, 3.0 → 3, 12.34 → 12.3, 1.234 → 1.23
    // and 0.01234 → 0.012. The size test uses the absolute value, so −12.34 prints −12.3.
    const double a = std::fabs(x);
    if (a >= 100 || x == std::floor(x)) return fixed(x, 0);
    if (a >= 10) return fixed(x, 1);
    if (a >= 1) return fixed(x, 2);
    return fixed(x, 3);
}

// Switches to seconds from 1000 ms on: 1500 ms prints 1.50 s and 999 ms prints 999 ms.
std::string duration(double ms) {
    if (ms >= 1000) return figure(ms / 1000) + " s";
    return figure(ms) + " ms";
}

// Prints one decimal with an explicit sign, using a Unicode minus. Gain 0.5 gives 20 × log10(0.5)
// ≈ −6.02, printed −6.0 dB; gain 1 prints +0.0 dB.
std::string decibels(double gain) {
    const double db = 20 * std::log10(gain);
    return (db >= 0 ? "+" : "−") + fixed(std::fabs(db), 1) + " dB";
}

// 1500 prints 1.50 kHz and 440 prints 440 Hz.
std::string hertz(double hz) { return hz >= 1000 ? figure(hz / 1000) + " kHz" : figure(hz) + " Hz"; }

// "v → text" for each of the values, joined.
template <typename F>
std::string examples(std::initializer_list<int> values, F text) {
    std::string out;
    // The separator goes in only once something has been written, so the list has no leading
    // comma.
    for (int v : values) out += (out.empty() ? "" : ", ") + std::to_string(v) + " → " + text(v);
    return out;
}

std::string choices(const patch::ByteInfo& info) {
    std::string out;
    for (const auto& named : info.values)
        out += (out.empty() ? "" : ", ") + std::to_string(named.value) + " `" + named.name + "`";
    return out;
}

// The block rate, which turns amounts per block into amounts per second.
constexpr double kBlocksPerSecond = double(kSampleRate) / kBlockSize;

// Hz of a vibrato turning its phase by this much a block.
double vibratoHz(double rate) { return rate * kVibratoRadians * kBlocksPerSecond / (2 * kPi); }

// The value column: the byte's curve as its table entry writes it, followed by examples
// computed with the same curve's function (f) and what the setting means where that needs
// more than the curve.
std::string valueText(const patch::ByteInfo& info) {
    using patch::Curve;
    const patch::CurveInfo& curve = patch::curveInfo(info.curve);
    const std::string formula = curve.formula;
    // f runs the curve's own function, so every printed example matches what the curve computes.
    // Only the cases that print examples call it.
    const auto f = [&curve](int v) { return curve.value(std::uint8_t(v)); };
    switch (info.curve) {
    case Curve::None:
    case Curve::Switch:
    case Curve::Nonzero:
    case Curve::Count:
    // These curves are described by their formula alone, with no examples.
    case Curve::UnisonMode: return formula;
    case Curve::Choice: return choices(info);
    case Curve::StageTime:
        return formula + ": " +
               examples({0, 20, 40, 60, 80, 100, 127}, [&](int v) { return duration(f(v) * kBlockMs); });
    case Curve::Level:
        return formula + ": " + examples({16, 32, 64, 96, 128}, [&](int v) {
                   return figure(f(v)) + " (" + decibels(f(v)) + ")";
               });
    case Curve::Gain:
        return formula + " per oscillator: " + examples({0, 20, 40, 70, 100, 127}, [&](int v) {
                   return figure(f(v)) + " (" + decibels(f(v)) + ")";
               });
    case Curve::Pan: return formula + ": 0 left, 64 centre, 128 right";
    case Curve::ModDepth:
        // The printed vibrato swing is f(v) × kVibratoSemitones, while the rise or fall depth
        // prints f(v) itself in semitones.
        return formula + ": vibrato ±depth × " + fixed(double(kVibratoSemitones), 2) + " semitones (" +
               examples({32, 127}, [&](int v) { return "±" + figure(f(v) * double(kVibratoSemitones)); }) +
               "); rise and fall up to depth semitones (" +
               examples({127}, [&](int v) { return figure(f(v)); }) + ")";
    case Curve::ModRate:
        // The Hz of f(1) is printed as the factor that v multiplies. A rise or fall that reaches
        // its depth in 1/f(v) blocks lasts 1000 / (f(v) × blocks per second) ms.
        return formula + ": vibrato at v × " + fixed(vibratoHz(f(1)), 4) + " Hz (" +
               examples({16, 64, 127}, [&](int v) { return hertz(vibratoHz(f(v))); }) +
               "); a rise or fall takes 1/rate blocks to reach its depth (" +
               examples({16, 127}, [&](int v) { return duration(1000.0 / (f(v) * kBlocksPerSecond)); }) + ")";
    case Curve::ModAccel:
        // The vibrato's rate grows by f(1) × kVibratoAccelScale each block. Multiplying by blocks
        // per second gives the growth per second, and vibratoHz turns that into Hz per second.
        return formula + ", added to the rate every block: a vibrato takes " +
               figure(double(kVibratoAccelScale)) + " of it and speeds up by v × " +
               fixed(vibratoHz(f(1) * double(kVibratoAccelScale) * kBlocksPerSecond), 4) +
               " Hz per second; a rise or fall takes all of it";
    case Curve::Octaves:
        // f yields semitones here, so f(255) is divided by 12 to print octaves, and negated
        // because 255 counts as v − 256.
        return formula + "; 0..126 up, 127..255 count as v − 256 (255 → −" + figure(-f(255) / 12) +
               " octave)";
    case Curve::Semitones:
        return formula + "; 0..126 up, 127..255 count as v − 256 (255 → −" + figure(-f(255)) + ")";
    case Curve::FineSteps:
        // f(1) × 100 prints one step in cents. 249 is shown both as signedValue(249) steps and as
        // f(249) semitones.
        return formula + " (" + figure(f(1) * 100) + " cents); 127..255 count as v − 256 (249 → −" +
               figure(-patch::signedValue(249)) + ", −" + figure(-f(249)) + " semitone)";
    case Curve::Spread:
        return formula + ": " + examples({8, 16, 64, 128}, [&](int v) { return figure(f(v)) + " st"; });
    case Curve::GlideTime:
        return formula + ": " +
               examples({0, 12, 40, 127, 255}, [&](int v) { return duration(f(v) * kBlockMs); });
    case Curve::Drive: return formula + ": 0 clean, 128 → " + figure(f(128));
    case Curve::PhaserRate: return formula + ": " + examples({32, 127}, [&](int v) { return hertz(f(v)); });
    case Curve::PhaserMix: return formula + ": 64 → " + figure(f(64));
    case Curve::HighCutoff:
    case Curve::LowCutoff:
        return formula + ": " +
               examples({0, 1, 4, 16, 40, 64, 100, 127}, [&](int v) { return hertz(f(v)); }) +
               (f(0) == 0 ? " (0 is silent)" : "");
    case Curve::Damping:
        return formula + ": " +
               examples({0, 64, 100, 120}, [&](int v) { return "Q " + figure(1.0 / f(v)); }) +
               ", 128 no damping";
    case Curve::DelayLength:
        // f counts samples, which 1000 / kSampleRate converts to milliseconds; f(1) is shown as
        // the length of one step.
        return formula + " (" + duration(f(1) * 1000 / kSampleRate) + " a step): " +
               examples({12, 24, 48, 240}, [&](int v) { return duration(f(v) * 1000 / kSampleRate); }) +
               "; from 240 on 5 s, the most a delay line holds";
    case Curve::Gate:
        return formula + "; while the player sets no tempo a step lasts one block (" + duration(kBlockMs) +
               ")";
    case Curve::Cents:
        return formula + ": " +
               examples({0, 10, 30, 60, 127}, [&](int v) { return figure(f(v)) + " cents"; }) +
               " (0 silences the spectral tables)";
    case Curve::BandExponent:
    case Curve::Fraction: return formula + ": 0 none, 127 full";
    }
    // Reached only if info.curve holds a value that none of the cases name.
    return "";
}

// Rows follow kLayout's order and skip Curve::None bytes, which are then listed together as
// unused. The text runs from kBegin through kEnd, the same span the test cuts out of the document.
std::string generated() {
    std::string out = kBegin;
    out += "\n| byte | name | sets | value v means |\n|---|---|---|---|\n";
    for (const patch::ByteInfo& info : patch::kLayout) {
        if (info.curve == patch::Curve::None) continue;
        out += "| " + std::to_string(int(info.byte)) + " | `" + info.name + "` | " + info.meaning + " | " +
               valueText(info) + " |\n";
    }
    out += "\nBytes ";
    std::string spare;
    for (const patch::ByteInfo& info : patch::kLayout)
        if (info.curve == patch::Curve::None)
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
    // The first occurrence of each marker is used.
    const std::size_t begin = doc.find(kBegin), end = doc.find(kEnd);
    ASSERT_NE(begin, std::string::npos) << "the document lacks the marker: " << kBegin;
    ASSERT_NE(end, std::string::npos) << "the document lacks the marker: " << kEnd;
    const std::string current = doc.substr(begin, end + std::strlen(kEnd) - begin);
    const std::string wanted = generated();
    // Only the variable's presence counts: any value, even 0, rewrites the file.
    if (current != wanted && std::getenv("TESSERA_WRITE_DOCS")) {
        // Only the marked span is replaced; text outside the markers is written back unchanged.
        doc.replace(begin, current.size(), wanted);
        std::ofstream(path, std::ios::binary) << doc;
        // After a rewrite the run ends as skipped, so it never passes on a document it has just
        // changed.
        GTEST_SKIP() << "rewrote " << path;
    }
    EXPECT_EQ(current, wanted)
        << "docs/song-format.md is out of date: run this test with TESSERA_WRITE_DOCS=1";
}
