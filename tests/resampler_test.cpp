// The output resampler: pitch, level and timing at every kind of output rate, requests of any
// size giving the same samples, a reset as a fresh start, bounded read-ahead, and a render
// that never allocates.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/resampler.h"

using namespace tessera;

namespace {

// 48 kHz test signals, each a pure function of the frame number from a position the test can
// rewind, so that a reset can start the same input again.
class TestSource : public FrameSource {
public:
    void pull(float* interleaved, std::size_t frames) override {
        for (std::size_t i = 0; i < frames; ++i, ++pos) {
            interleaved[2 * i] = left(pos);
            interleaved[2 * i + 1] = right(pos);
        }
    }
    virtual float left(std::uint64_t frame) const = 0;
    virtual float right(std::uint64_t frame) const = 0;

    std::uint64_t pos = 0;  // frames pulled so far

protected:
    ~TestSource() = default;
};

// A sine on the left and the same sine at half the level on the right.
class Tone final : public TestSource {
public:
    Tone(double hz, double level) : hz_(hz), level_(level) {}
    double at(double seconds) const {
        return level_ * std::sin(2.0 * 3.14159265358979323846 * hz_ * seconds);
    }
    float left(std::uint64_t frame) const override { return float(at(double(frame) / kSampleRate)); }
    float right(std::uint64_t frame) const override { return float(0.5 * at(double(frame) / kSampleRate)); }

private:
    double hz_, level_;
};

// One sample of 1.0 on the left at a given frame; the right stays silent.
class Impulse final : public TestSource {
public:
    explicit Impulse(std::uint64_t at) : at_(at) {}
    float left(std::uint64_t frame) const override { return frame == at_ ? 1.0f : 0.0f; }
    float right(std::uint64_t) const override { return 0.0f; }

private:
    std::uint64_t at_;
};

// White noise in -0.5..0.5, a different sequence on each side (a hash of the frame number).
class Noise final : public TestSource {
public:
    static float hash(std::uint64_t x) {
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return float(double(x >> 40) / double(1 << 24) - 0.5);
    }
    float left(std::uint64_t frame) const override { return hash(2 * frame); }
    float right(std::uint64_t frame) const override { return hash(2 * frame + 1); }
};

// Renders `frames` output frames in requests whose sizes cycle through `pieces`.
std::vector<float> render(Resampler& resampler, FrameSource& source, std::size_t frames,
                          const std::vector<std::size_t>& pieces = {}) {
    std::vector<float> out(2 * frames);
    std::size_t done = 0;
    for (std::size_t i = 0; done < frames; ++i) {
        const std::size_t n = pieces.empty() ? frames : std::min(pieces[i % pieces.size()], frames - done);
        resampler.render(out.data() + 2 * done, n, source);
        done += n;
    }
    return out;
}

const std::vector<std::size_t> kOddPieces = {1, 100, 333, 960};

// Output rates of every kind: integer ratios both ways, the 44.1 kHz family, and 44101 Hz,
// whose ratio to 48000 has no small fraction.
const int kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 44101, 88200, 96000, 176400, 192000};

TEST(Resampler, PassesThroughAt48kHzAndRefusesRatesOutOfRange) {
    Resampler resampler;
    EXPECT_TRUE(resampler.passthrough());  // before any setRates
    EXPECT_EQ(resampler.outputRate(), 48000);

    ASSERT_TRUE(resampler.setRates(44100));
    EXPECT_FALSE(resampler.passthrough());
    for (int rate : {0, -48000, 7999, 192001}) {
        EXPECT_FALSE(resampler.setRates(rate)) << rate;
        EXPECT_EQ(resampler.outputRate(), 44100) << rate;
    }
    EXPECT_TRUE(resampler.setRates(8000));
    EXPECT_TRUE(resampler.setRates(192000));

    // Back at 48000 the source's own frames come out, bit for bit, in requests of any size.
    ASSERT_TRUE(resampler.setRates(48000));
    EXPECT_TRUE(resampler.passthrough());
    Noise noise;
    const std::vector<float> out = render(resampler, noise, 5000, kOddPieces);
    for (std::size_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(out[2 * i], noise.left(i)) << i;
        ASSERT_EQ(out[2 * i + 1], noise.right(i)) << i;
    }
}

// A 1 kHz tone at every rate, rendered in odd-sized requests: the same pitch (by zero
// crossings), the level within 0.1 dB on each side, the ideal tone at the ideal time sample
// for sample (which no delay, drift or dropped frame survives: a shift of a thousandth of a
// sample at 8 kHz exceeds the bound), and no step between two samples larger than the
// tone's steepest.
TEST(Resampler, ToneKeepsPitchLevelAndTimeAtEveryRate) {
    constexpr double kHz = 1000.0, kLevel = 0.5;
    for (int rate : kRates) {
        SCOPED_TRACE(rate);
        Resampler resampler;
        ASSERT_TRUE(resampler.setRates(rate));
        Tone tone(kHz, kLevel);
        const std::size_t frames = std::size_t(rate) * 6 / 10;  // 0.6 s
        const std::vector<float> out = render(resampler, tone, frames, kOddPieces);
        // From 0.1 s on, past the ringing of the tone's sudden start.
        const std::size_t from = std::size_t(rate) / 10;

        double firstCrossing = -1, lastCrossing = -1;
        int cycles = -1;
        double sumLeft = 0, sumRight = 0, worstError = 0, worstStep = 0;
        for (std::size_t k = from; k < frames; ++k) {
            const double y = out[2 * k], previous = out[2 * (k - 1)];
            if (previous < 0 && y >= 0) {
                const double crossing = double(k - 1) + previous / (previous - y);
                if (cycles < 0) firstCrossing = crossing;
                lastCrossing = crossing;
                ++cycles;
            }
            sumLeft += y * y;
            sumRight += double(out[2 * k + 1]) * out[2 * k + 1];
            worstError = std::max(worstError, std::abs(y - tone.at(double(k) / rate)));
            worstStep = std::max(worstStep, std::abs(y - previous));
        }
        const double measuredHz = cycles * double(rate) / (lastCrossing - firstCrossing);
        EXPECT_NEAR(measuredHz, kHz, 0.05);

        const double n = double(frames - from);
        const double levelLeft = std::sqrt(2.0 * sumLeft / n), levelRight = std::sqrt(2.0 * sumRight / n);
        EXPECT_NEAR(20.0 * std::log10(levelLeft / kLevel), 0.0, 0.1);
        EXPECT_NEAR(20.0 * std::log10(levelRight / (0.5 * kLevel)), 0.0, 0.1);

        EXPECT_LT(worstError, 2e-5 * kLevel);  // -94 dB (measured: -119 dB or less)
        const double steepest = 2.0 * kLevel * std::sin(3.14159265358979323846 * kHz / rate);
        EXPECT_LT(worstStep, steepest * 1.01);
    }
}

// An impulse at input frame i arrives at output frame i * rate / 48000: exactly where that is
// a whole frame, within one frame elsewhere. At frame 0 it shows that the pre-roll's frames
// are dropped to the frame; the right side stays silent.
TEST(Resampler, ImpulseArrivesAtItsTime) {
    for (int rate : kRates) {
        for (std::uint64_t at : {std::uint64_t(0), std::uint64_t(4801), std::uint64_t(48000)}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, impulse at " << at);
            Resampler resampler;
            ASSERT_TRUE(resampler.setRates(rate));
            Impulse impulse(at);
            const std::size_t frames = std::size_t(rate) + std::size_t(rate) / 10;  // past frame 48000's time
            const std::vector<float> out = render(resampler, impulse, frames);
            std::size_t peak = 0;
            float rightPeak = 0;
            for (std::size_t k = 0; k < frames; ++k) {
                if (std::abs(out[2 * k]) > std::abs(out[2 * peak])) peak = k;
                rightPeak = std::max(rightPeak, std::abs(out[2 * k + 1]));
            }
            const double expected = double(at) * rate / kSampleRate;
            if (expected == std::floor(expected))
                EXPECT_EQ(double(peak), expected);
            else
                EXPECT_LE(std::abs(double(peak) - expected), 1.0);
            EXPECT_GT(out[2 * peak], 0.0f);
            EXPECT_EQ(rightPeak, 0.0f);
        }
    }
}

// The same stream however it is asked for: one request, requests of 1, 100, 333 and 960
// frames, and large ones, all bit for bit; a reset (or setting the rate anew) starts the
// stream over exactly as a fresh resampler.
TEST(Resampler, RequestSizesAndResetsGiveTheSameSamples) {
    constexpr std::size_t kFrames = 40000;
    for (int rate : kRates) {
        SCOPED_TRACE(rate);
        Resampler resampler;
        ASSERT_TRUE(resampler.setRates(rate));
        Noise noise;
        const std::vector<float> whole = render(resampler, noise, kFrames);

        for (const std::vector<std::size_t>& pieces : {kOddPieces, std::vector<std::size_t>{4096, 7}}) {
            Resampler split;
            ASSERT_TRUE(split.setRates(rate));
            Noise again;
            EXPECT_TRUE(render(split, again, kFrames, pieces) == whole) << "pieces from " << pieces[0];
        }

        // Part of the way in, then back to the start.
        render(resampler, noise, 12345, kOddPieces);
        resampler.reset();
        noise.pos = 0;
        EXPECT_TRUE(render(resampler, noise, kFrames, kOddPieces) == whole) << "after reset";

        // Through another rate and back.
        ASSERT_TRUE(resampler.setRates(rate == 44100 ? 96000 : 44100));
        render(resampler, noise, 1000);
        ASSERT_TRUE(resampler.setRates(rate));
        noise.pos = 0;
        EXPECT_TRUE(render(resampler, noise, kFrames) == whole) << "after setRates";
    }
}

// The source is read ahead of the output by the converter's delay, which is bounded: at
// most 25 ms of input beyond the time of the last frame handed out at 32 kHz and above,
// 200 ms at the lowest rates (whose filters are longest), never growing over a second.
TEST(Resampler, ReadsAheadBoundedly) {
    for (int rate : kRates) {
        SCOPED_TRACE(rate);
        Resampler resampler;
        ASSERT_TRUE(resampler.setRates(rate));
        Noise noise;
        std::vector<float> out(2 * 960);
        std::uint64_t handedOut = 0;
        double worstLead = 0;
        for (int i = 0; handedOut < std::uint64_t(rate); ++i) {
            const std::size_t n = kOddPieces[i % kOddPieces.size()];
            resampler.render(out.data(), n, noise);
            handedOut += n;
            worstLead = std::max(worstLead, double(noise.pos) - double(handedOut) * kSampleRate / rate);
        }
        EXPECT_LE(worstLead, (rate >= 32000 ? 0.025 : 0.2) * kSampleRate);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMallocCounted = false;  // the sanitizers' allocators keep their own books
#else
constexpr bool kMallocCounted = true;
#endif

// Bytes the C allocator has handed out and not taken back. soxr allocates with malloc and
// grows its queues with realloc, which a counting operator new would not see.
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// After setRates (or reset) rendering allocates nothing: soxr's queues reach their working
// size during the pre-roll, not in the first second of the stream.
TEST(Resampler, RenderNeverAllocates) {
    if (!kMallocCounted) GTEST_SKIP() << "allocations are not counted under the sanitizers";
    for (int rate : kRates) {
        SCOPED_TRACE(rate);
        Resampler resampler;
        ASSERT_TRUE(resampler.setRates(rate));
        Noise noise;
        std::vector<float> out(2 * 960);
        for (int pass = 0; pass < 2; ++pass) {
            const std::size_t before = heapInUse();
            for (std::size_t done = 0, i = 0; done < std::size_t(rate) * 2; ++i) {
                const std::size_t n = kOddPieces[i % kOddPieces.size()];
                resampler.render(out.data(), n, noise);
                done += n;
            }
            EXPECT_EQ(heapInUse(), before) << (pass == 0 ? "after setRates" : "after reset");
            resampler.reset();
            noise.pos = 0;
        }
    }
}

}  // namespace
