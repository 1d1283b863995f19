// The output resampler: the engine's 48 kHz stereo frames turned into frames at the host's rate
// (8000..192000 Hz), streamed in requests of any size, over libsoxr's high-quality converter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/constants.h"

struct soxr;  // libsoxr's converter, kept out of this header

namespace tessera {

// Where the resampler takes its 48 kHz input from: fills `frames` stereo frames, left and
// right interleaved. Called on the rendering thread, from inside Resampler::render: with
// Resampler::kInputFrames frames each time while converting, with the request's own count
// in passthrough.
class FrameSource {
public:
    virtual void pull(float* interleaved, std::size_t frames) = 0;

protected:
    ~FrameSource() = default;
};

// Turns a 48 kHz stereo stream into one at another rate. At 48000 Hz it converts nothing
// (passthrough(): the caller hands the engine's exact frames on instead; render still
// forwards them unchanged).
//
// Timing: output frame k is the input's value at k / outputRate seconds, where input frame i
// stands at i / 48000 s; an impulse at input frame i arrives at output frame
// i * outputRate / 48000. soxr preloads its filters with silence and trims their group delay
// itself, so its first output is already time-aligned; what the delay costs is read-ahead:
// render pulls input ahead of the time of the frames it hands out, by at most 25 ms at
// 32 kHz and above, 45 ms at 16 to 22.05 kHz, 82 ms at 9 to 12 kHz and 165 ms at 8 kHz
// (measured; the lower the rate, the longer soxr's filter and its transform blocks).
//
// Delay compensation is a pre-roll, not a trim of soxr_delay() frames: setRates and reset
// feed the fresh converter two seconds of silence and drop exactly the output frames that
// silence becomes (whole seconds span whole output frames at any rate in Hz), so the first
// frame handed out is the one at the input's start. The silence leaves the converter's
// history at zero, as at a fresh start. It also lets soxr's internal queues grow to their
// working size (they do during the first second of a stream), so that render never
// allocates.
//
// Requests of any size give the same samples: the converter is always driven with whole
// input chunks and a fixed output space, refilled only when the last output is used up, so
// its calls do not depend on how the output is asked for. Same input, same output (on one
// machine; soxr picks its vector code for the processor).
class Resampler {
public:
    static constexpr int kMinRate = 8000;    // Hz
    static constexpr int kMaxRate = 192000;  // Hz
    static constexpr int kInputRate = kSampleRate;
    // Input frames per pull from the source: four engine blocks.
    static constexpr std::size_t kInputFrames = 4 * kBlockSize;

    Resampler();
    ~Resampler();
    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Sets the output rate in Hz and starts a fresh stream (as reset). Allocates and builds
    // the converter's filters (about a millisecond, plus up to 3 ms of pre-roll): not on the
    // rendering thread while it renders. A rate outside kMinRate..kMaxRate, or a converter
    // that cannot be built, returns false and leaves the resampler as it was.
    bool setRates(int outputRate);
    int outputRate() const { return outputRate_; }  // Hz; 48000 until setRates says otherwise
    // True at 48000 Hz: nothing to convert.
    bool passthrough() const { return outputRate_ == kInputRate; }

    // Writes exactly `frames` stereo frames at the output rate into `out` (left and right
    // interleaved), pulling input from `source` in chunks of kInputFrames as needed. The
    // rendering thread only; no allocation, no locks.
    void render(float* out, std::size_t frames, FrameSource& source);

    // Forgets all history (after a seek or a rewind): the next output is exactly as after
    // setRates with the same rate. Builds a new converter, so it allocates like setRates.
    void reset();

private:
    struct SoxrDeleter {
        void operator()(soxr* converter) const;
    };
    using Converter = std::unique_ptr<soxr, SoxrDeleter>;

    static Converter createConverter(int outputRate);
    // Runs the converter over the pre-roll silence and sets how many output frames are
    // still to be dropped.
    void preRoll();
    // Runs the converter until it has output frames to hand out (past any still dropped).
    void refill(FrameSource& source);

    int outputRate_ = kInputRate;
    Converter converter_;
    std::unique_ptr<float[]> input_;             // kInputFrames interleaved frames
    std::unique_ptr<float[]> output_;            // outputCapacity_ interleaved frames
    std::size_t outputCapacity_ = 0;             // frames
    std::size_t inputPos_ = 0, inputLen_ = 0;    // frames of input_ fed / filled
    std::size_t outputPos_ = 0, outputLen_ = 0;  // frames of output_ handed out / filled
    std::uint64_t dropFrames_ = 0;               // pre-roll output frames still to drop
};

}  // namespace tessera
