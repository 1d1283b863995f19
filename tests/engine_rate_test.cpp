// The engine at output rates other than its own 48 kHz, with a real song: a held sine keeps
// its pitch, level and timing; requests of any size give the same samples; position, the
// song's end and seek count output frames; a new rate starts the song over as a fresh engine.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"

namespace tessera {
namespace {

constexpr int kEngineRate = Engine::kEngineRate;

// One A4 (note 45) held from the first tick to 4 s: one sine oscillator, no pitch modulation,
// a voice filter left open, open output filters, no gate, drive, phaser, echo or reverb, so
// that the tone stands still from the end of its decay (about 30 ms) to its release. Panned
// left of centre (left 0.75, right 0.25) so that a swap of the sides shows. The other
// channels build no tables, which keeps the load short.
std::string sineSong() {
    std::string text =
        "title \"steady sine\"\n"
        "tempo 120\n"
        "instrument 1 \"sine\"\n"
        "  waveform sine  unison 1  gain 40\n"
        "  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
        "  amp-attack 20  amp-decay 40  amp-sustain 96  amp-hold on  amp-release 40\n"
        "  filter-type fixed  pitch-mod none\n"
        "  pan 32  lowpass 127  highpass 0\n"
        "end\n";
    for (int channel = 0; channel < 24; ++channel)
        if (channel != 1) text += "instrument " + std::to_string(channel) + " waveform 8 end\n";
    text +=
        "track 1\n"
        "  at 1  A4 2/1  |\n"  // two bars of 4/4 at 120 bpm: 4 s
        "end\n";
    return text;
}

// The steady stretch: well past the attack and decay, and before the release at 4 s.
constexpr double kSteadyFrom = 0.5, kSteadyTo = 3.5;  // s
// The song's end lies about 6 s in (2 s into the silence after the release).
constexpr double kPastTheEnd = 6.5;  // s

std::unique_ptr<Engine> sineEngine(int rate) {
    auto engine = std::make_unique<Engine>();
    const std::string text = sineSong();
    std::string error;
    EXPECT_EQ(engine->loadBytes(text.data(), text.size(), "sine.song", error), Engine::Load::Ok) << error;
    EXPECT_TRUE(engine->setSampleRate(rate)) << rate;
    return engine;
}

std::size_t framesAt(int rate, double seconds) { return std::size_t(double(rate) * seconds); }

// Renders `frames` frames in requests whose sizes cycle through `pieces` (one request
// without them).
template <class Sample, class Render>
std::vector<Sample> renderInPieces(std::size_t frames, const std::vector<std::size_t>& pieces,
                                   Render render) {
    std::vector<Sample> out(2 * frames);
    for (std::size_t done = 0, i = 0; done < frames; ++i) {
        const std::size_t n = pieces.empty() ? frames : std::min(pieces[i % pieces.size()], frames - done);
        render(out.data() + 2 * done, n);
        done += n;
    }
    return out;
}

std::vector<float> renderFloat(Engine& engine, std::size_t frames,
                               const std::vector<std::size_t>& pieces = {}) {
    return renderInPieces<float>(frames, pieces,
                                 [&](float* out, std::size_t n) { engine.renderFloat(out, n); });
}

std::vector<std::int16_t> renderS16(Engine& engine, std::size_t frames,
                                    const std::vector<std::size_t>& pieces = {}) {
    return renderInPieces<std::int16_t>(frames, pieces,
                                        [&](std::int16_t* out, std::size_t n) { engine.renderS16(out, n); });
}

// A steady tone measured over frames from..to of a render whose first frame is output frame
// `start`: the upward zero crossings of the left side (linearly interpolated between
// samples) fitted by least squares to t = t0 + n / hz, and the RMS level of each side over
// the whole cycles between the first and the last of them.
struct ToneMeasure {
    double hz = 0;
    double crossingAt = 0;  // s: the fitted crossing nearest the reference time, the tone's phase
    double levelLeft = 0, levelRight = 0;
};

ToneMeasure measureTone(const std::vector<float>& out, int rate, std::size_t from, std::size_t to,
                        double referenceSeconds, std::size_t start = 0) {
    std::vector<double> crossings;  // s
    std::size_t firstFrame = 0, lastFrame = 0;
    for (std::size_t k = from + 1; k < to; ++k) {
        const double previous = out[2 * (k - 1)], y = out[2 * k];
        if (previous < 0 && y >= 0) {
            if (crossings.empty()) firstFrame = k;
            lastFrame = k;
            crossings.push_back((double(start + k - 1) + previous / (previous - y)) / rate);
        }
    }
    ToneMeasure m;
    if (crossings.size() < 3) return m;
    const double n = double(crossings.size());
    double sumN = 0, sumT = 0, sumNN = 0, sumNT = 0;
    for (std::size_t i = 0; i < crossings.size(); ++i) {
        sumN += double(i);
        sumT += crossings[i];
        sumNN += double(i) * double(i);
        sumNT += double(i) * crossings[i];
    }
    const double period = (n * sumNT - sumN * sumT) / (n * sumNN - sumN * sumN);
    const double t0 = (sumT - period * sumN) / n;
    m.hz = 1.0 / period;
    m.crossingAt = t0 + std::round((referenceSeconds - t0) / period) * period;

    double sumLeft = 0, sumRight = 0;
    for (std::size_t k = firstFrame; k < lastFrame; ++k) {
        sumLeft += double(out[2 * k]) * out[2 * k];
        sumRight += double(out[2 * k + 1]) * out[2 * k + 1];
    }
    m.levelLeft = std::sqrt(sumLeft / double(lastFrame - firstFrame));
    m.levelRight = std::sqrt(sumRight / double(lastFrame - firstFrame));
    return m;
}

// The steady stretch of a render from the song's start.
ToneMeasure steadyTone(const std::vector<float>& out, int rate) {
    return measureTone(out, rate, framesAt(rate, kSteadyFrom), framesAt(rate, kSteadyTo), 2.0);
}

double dB(double ratio) { return 20.0 * std::log10(ratio); }

// Output rates of every kind: integer ratios down and up, the 44.1 kHz family, and 44101 Hz,
// whose ratio to 48000 has no small fraction.
const int kRates[] = {8000, 22050, 44100, 44101, 96000, 192000};

// At every rate the held tone has the 48 kHz render's frequency (within 0.23 ppm: 44101 Hz
// taken for 44100 Hz would be 23 ppm off; measured: 0.001 ppm or less), level on each side
// (within 0.1 dB; measured: 0.0001 dB or less) and phase (within a tenth of an engine frame,
// 2 us; measured: 0.8 us or less at 8 kHz, 0.4 us above), so no delay, drift, lost block or
// swapped side survives it.
TEST(EngineRate, HeldToneKeepsPitchLevelAndTimeAtEveryRate) {
    const ToneMeasure expected =
        steadyTone(renderFloat(*sineEngine(kEngineRate), framesAt(kEngineRate, kSteadyTo)), kEngineRate);
    // The fixture is what it claims: A4, three times louder on the left. (The sine table of
    // the band that plays it holds a whole number of samples, 218, so the tone is 440.37 Hz.)
    ASSERT_NEAR(expected.hz, 440.0, 0.5);
    ASSERT_NEAR(dB(expected.levelLeft / expected.levelRight), dB(3.0), 0.01);

    for (int rate : kRates) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        auto engine = sineEngine(rate);
        const ToneMeasure m = steadyTone(renderFloat(*engine, framesAt(rate, kSteadyTo), {960, 333}), rate);
        EXPECT_NEAR(m.hz, expected.hz, 1e-4);
        EXPECT_NEAR(dB(m.levelLeft / expected.levelLeft), 0.0, 0.1);
        EXPECT_NEAR(dB(m.levelRight / expected.levelRight), 0.0, 0.1);
        EXPECT_NEAR(m.crossingAt, expected.crossingAt, 2e-6);
    }
}

// The song at 44100 Hz, rendered whole in one request and again in requests of 1, 100, 333,
// 960 and 1024 frames: the same samples, bit for bit, from the first note through its release
// and the song's end into the silence after it. Float, 16-bit and unit-scale requests mixed in
// one render take their frames from that same stream.
TEST(EngineRate, RequestSizesGiveTheSameSamples) {
    constexpr int kRate = 44100;
    const std::size_t frames = framesAt(kRate, kPastTheEnd);
    const std::vector<float> whole = renderFloat(*sineEngine(kRate), frames);
    const std::vector<std::int16_t> wholeS16 = renderS16(*sineEngine(kRate), frames);

    for (std::size_t piece : {1, 100, 333, 960, 1024}) {
        SCOPED_TRACE(testing::Message() << "requests of " << piece << " frames");
        EXPECT_TRUE(renderFloat(*sineEngine(kRate), frames, {piece}) == whole);
        EXPECT_TRUE(renderS16(*sineEngine(kRate), frames, {piece}) == wholeS16);
    }

    // Requests of 333, 100 and 960 frames, each of the next kind in turn.
    auto engine = sineEngine(kRate);
    constexpr double kUnit = 12000.0 / 32768.0;  // the mix at unit scale: 1.0 is 16-bit full scale
    const std::size_t pieces[] = {333, 100, 960};
    std::size_t mismatches[3] = {};
    std::vector<float> floats(2 * 960), units(2 * 960);
    std::vector<std::int16_t> values(2 * 960);
    for (std::size_t done = 0, i = 0; done < frames; ++i) {
        const std::size_t n = std::min(pieces[i % 3], frames - done);
        switch (i % 3) {
        case 0:
            engine->renderFloat(floats.data(), n);
            for (std::size_t s = 0; s < 2 * n; ++s) mismatches[0] += floats[s] != whole[2 * done + s];
            break;
        case 1:
            engine->renderS16(values.data(), n);
            for (std::size_t s = 0; s < 2 * n; ++s) mismatches[1] += values[s] != wholeS16[2 * done + s];
            break;
        default:
            engine->renderUnit(units.data(), n);
            for (std::size_t s = 0; s < 2 * n; ++s)
                mismatches[2] += units[s] != float(double(whole[2 * done + s]) * kUnit);
            break;
        }
        done += n;
    }
    EXPECT_EQ(mismatches[0], 0u) << "float requests";
    EXPECT_EQ(mismatches[1], 0u) << "16-bit requests";
    EXPECT_EQ(mismatches[2], 0u) << "unit-scale requests";
    EXPECT_EQ(engine->position(), std::int64_t(frames));
}

// Position and the song's end in output frames at every rate: the position is the frames
// rendered; the end, found by the render on the way or measured by length(), is the 48 kHz
// end scaled to the rate (within a frame); it is not known well before the render gets there;
// from it on the 16-bit frames are silent.
TEST(EngineRate, PositionAndTheSongsEndCountOutputFrames) {
    std::int64_t end48 = -1, lastEvent48 = -1;
    {
        auto engine = sineEngine(kEngineRate);
        lastEvent48 = engine->lastEventFrame();
        renderS16(*engine, framesAt(kEngineRate, kPastTheEnd));
        end48 = engine->endFrame();
    }
    ASSERT_GT(end48, std::int64_t(kEngineRate) * 6);  // 2 s after the release, which ends after 4 s
    ASSERT_LT(end48, std::int64_t(kEngineRate) * 13 / 2);

    constexpr std::size_t kChunk = 1000;
    for (int rate : kRates) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        const double scale = double(rate) / kEngineRate;
        const double expectedEnd = double(end48) * scale;
        auto engine = sineEngine(rate);
        EXPECT_NEAR(double(engine->lastEventFrame()), double(lastEvent48) * scale, 1.0);

        std::vector<std::int16_t> out;
        std::vector<std::int16_t> chunk(2 * kChunk);
        while (!engine->atEnd() && out.size() < 2 * framesAt(rate, 10.0)) {
            // The resampler reads ahead of the output by at most 165 ms (at 8 kHz).
            if (double(engine->position()) < expectedEnd - 0.2 * rate) {
                ASSERT_EQ(engine->endFrame(), -1) << "at " << engine->position();
            }
            engine->renderS16(chunk.data(), kChunk);
            out.insert(out.end(), chunk.begin(), chunk.end());
            ASSERT_EQ(engine->position(), std::int64_t(out.size() / 2));
        }
        ASSERT_TRUE(engine->atEnd());
        const std::int64_t end = engine->endFrame();
        EXPECT_NEAR(double(end), expectedEnd, 1.0);
        EXPECT_LT(engine->position() - end, std::int64_t(kChunk));  // at the end as soon as it got there
        EXPECT_EQ(sineEngine(rate)->length(), end);

        // Half a second more: the position counts on, and nothing sounds from the end on.
        engine->renderS16(chunk.data(), kChunk);
        out.insert(out.end(), chunk.begin(), chunk.end());
        const std::vector<std::int16_t> more = renderS16(*engine, framesAt(rate, 0.5));
        out.insert(out.end(), more.begin(), more.end());
        EXPECT_EQ(engine->position(), std::int64_t(out.size() / 2));
        EXPECT_TRUE(std::all_of(out.begin() + 2 * end, out.end(), [](std::int16_t v) { return v == 0; }));
        // ... while the tone sounded before it.
        EXPECT_TRUE(std::any_of(out.begin(), out.begin() + 2 * end, [](std::int16_t v) { return v != 0; }));
    }
}

// Seek at 44100 Hz. The position becomes the target. The resampler starts afresh at the 48 kHz
// frame at or after the target's time: where that time is a whole engine frame (output frames
// that are multiples of 147 = 44100 / 300) the frames after the resampler's start-up are those
// of the uninterrupted render; elsewhere the tone runs early by less than one engine frame,
// by exactly the gap to that frame.
TEST(EngineRate, SeekCountsOutputFramesAndLandsAtTheirTime) {
    constexpr int kRate = 44100;
    const std::size_t span = framesAt(kRate, kSteadyTo);
    const std::vector<float> whole = renderFloat(*sineEngine(kRate), span);
    const std::size_t settle = framesAt(kRate, 0.05), checked = framesAt(kRate, 0.5);

    auto engine = sineEngine(kRate);
    EXPECT_FALSE(engine->seek(-1));
    EXPECT_EQ(engine->position(), 0);

    struct Step {
        const char* what;
        std::size_t renderFirst;  // frames rendered before the seek
        std::int64_t target;
    };
    const Step steps[] = {
        {"forward from the start, on the grid", 0, 147 * 300},
        {"forward from where it stands, on the grid", 333, 147 * 500},
        {"backward, on the grid", 0, 147 * 200},
        {"off the grid", 100, 50000},
        {"backward, off the grid", 0, 30001},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        renderFloat(*engine, step.renderFirst);
        ASSERT_TRUE(engine->seek(step.target));
        EXPECT_EQ(engine->position(), step.target);
        const std::vector<float> after = renderFloat(*engine, checked, {333});
        EXPECT_EQ(engine->position(), step.target + std::int64_t(checked));

        const std::size_t from = std::size_t(step.target);
        const double reference = double(from + checked / 2) / kRate;
        const ToneMeasure uninterrupted = measureTone(whole, kRate, from + settle, from + checked, reference);
        const ToneMeasure seeked = measureTone(after, kRate, settle, checked, reference, from);
        const std::int64_t engineFrame = (step.target * kEngineRate + kRate - 1) / kRate;
        const double early = double(engineFrame) / kEngineRate - double(step.target) / kRate;
        ASSERT_GE(early, 0.0);
        ASSERT_LT(early, 1.0 / kEngineRate);
        EXPECT_NEAR(uninterrupted.crossingAt - seeked.crossingAt, early, 5e-7);
        if (early == 0.0) {
            double worst = 0;
            for (std::size_t k = settle; k < checked; ++k)
                for (int side = 0; side < 2; ++side)
                    worst =
                        std::max(worst, std::abs(double(after[2 * k + side]) - whole[2 * (from + k) + side]));
            EXPECT_LT(worst, 1e-5);  // -84 dB under the tone (measured: 1.6e-7 at most)
        }
    }

    // Past the song's end: there at once, and silent.
    const std::int64_t beyond = std::int64_t(framesAt(kRate, kPastTheEnd));
    ASSERT_TRUE(engine->seek(beyond));
    EXPECT_EQ(engine->position(), beyond);
    EXPECT_TRUE(engine->atEnd());
    const std::vector<std::int16_t> silence = renderS16(*engine, 4410);
    EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](std::int16_t v) { return v == 0; }));
}

// A new rate starts the song over: the frames are a fresh engine's at that rate, bit for bit,
// back at 48 kHz too; a rate out of range is refused and changes nothing.
TEST(EngineRate, NewRateStartsTheSongOverAsAFreshEngine) {
    const std::size_t frames = 30000;
    auto engine = sineEngine(44100);
    renderFloat(*engine, 12345, {960});
    for (int rate : {96000, 22050, kEngineRate, 8000}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        ASSERT_TRUE(engine->setSampleRate(rate));
        EXPECT_EQ(engine->sampleRate(), rate);
        EXPECT_EQ(engine->position(), 0);
        EXPECT_TRUE(renderFloat(*engine, frames, {333}) == renderFloat(*sineEngine(rate), frames));
    }
    for (int rate : {0, 7999, 192001, -44100}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        EXPECT_FALSE(engine->setSampleRate(rate));
        EXPECT_EQ(engine->sampleRate(), 8000);
        EXPECT_EQ(engine->position(), std::int64_t(frames));
    }
}

}  // namespace
}  // namespace tessera
