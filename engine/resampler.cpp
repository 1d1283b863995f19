// The output resampler over libsoxr: converter setup, pre-roll and the streaming loop.
#include "engine/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cstring>

namespace tessera {

namespace {

constexpr unsigned kStereo = 2;
// The pre-roll's length in seconds. soxr compacts a queue only once its read position has
// moved 16 KiB into it, so a queue that moves slowly (the last stage's at 8000 Hz) last grows
// after about 0.9 s of stream (measured at every rate in the tests' table; nothing grows in
// the ten minutes after). Two seconds cover that with room; they cost 1 to 6 ms at setRates.
constexpr std::uint64_t kPreRollSeconds = 2;

// Output frames one full input chunk can give, rounded up, plus room: with at least this much
// output space soxr takes every input frame it is offered in one call.
std::size_t outputCapacityFor(int outputRate) {
    const std::uint64_t perChunk =
        (std::uint64_t(Resampler::kInputFrames) * std::uint64_t(outputRate) + kSampleRate - 1) / kSampleRate;
    return std::size_t(perChunk) + 64;
}

}  // namespace

void Resampler::SoxrDeleter::operator()(soxr* converter) const { soxr_delete(converter); }

Resampler::Resampler() = default;
Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

Resampler::Converter Resampler::createConverter(int outputRate) {
    // Float samples in and out, channels interleaved; soxr's high quality (20-bit precision,
    // linear phase, passband to 91.3% of the lower Nyquist frequency); one thread, so that the
    // converter never starts threads of its own on the rendering thread's behalf.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    Converter converter(
        soxr_create(double(kInputRate), double(outputRate), kStereo, &error, &io, &quality, &runtime));
    if (error) converter.reset();
    return converter;
}

bool Resampler::setRates(int outputRate) {
    if (outputRate < kMinRate || outputRate > kMaxRate) return false;
    if (outputRate == kInputRate) {
        outputRate_ = outputRate;
        converter_.reset();
        input_.reset();
        output_.reset();
        outputCapacity_ = inputPos_ = inputLen_ = outputPos_ = outputLen_ = 0;
        dropFrames_ = 0;
        return true;
    }
    Converter converter = createConverter(outputRate);
    if (!converter) return false;
    const std::size_t capacity = outputCapacityFor(outputRate);
    // Value-initialised: the pre-roll reads the input buffer as silence.
    auto input = std::make_unique<float[]>(kInputFrames * kStereo);
    auto output = std::make_unique<float[]>(capacity * kStereo);
    outputRate_ = outputRate;
    converter_ = std::move(converter);
    input_ = std::move(input);
    output_ = std::move(output);
    outputCapacity_ = capacity;
    preRoll();
    return true;
}

void Resampler::reset() {
    if (passthrough()) return;
    // soxr_clear would rebuild the filters as well; a new converter takes the very path of
    // setRates, so that a reset is a fresh start by construction.
    Converter converter = createConverter(outputRate_);
    // Out of memory: the old converter stays, with its history (render keeps working).
    if (!converter) return;
    converter_ = std::move(converter);
    preRoll();
}

void Resampler::preRoll() {
    // Whole seconds of silence: at any whole rate in Hz they span a whole number of output
    // frames, so the frames to drop are an exact count.
    const std::uint64_t silence = kPreRollSeconds * kInputRate;
    std::uint64_t dropped = 0;
    std::fill(input_.get(), input_.get() + kInputFrames * kStereo, 0.0f);
    for (std::uint64_t fed = 0; fed < silence;) {
        const std::size_t chunk = std::size_t(std::min<std::uint64_t>(kInputFrames, silence - fed));
        std::size_t taken = 0, given = 0;
        if (soxr_process(converter_.get(), input_.get(), chunk, &taken, output_.get(), outputCapacity_,
                         &given))
            break;
        fed += taken;
        dropped += given;
        if (taken == 0 && given == 0) break;
    }
    // The silence becomes exactly kPreRollSeconds * rate output frames; soxr holds back
    // those it cannot finish yet, and render drops them as they come.
    const std::uint64_t silenceOut = kPreRollSeconds * std::uint64_t(outputRate_);
    dropFrames_ = silenceOut > dropped ? silenceOut - dropped : 0;
    inputPos_ = inputLen_ = 0;
    outputPos_ = outputLen_ = 0;
}

void Resampler::refill(FrameSource& source) {
    outputPos_ = outputLen_ = 0;
    while (outputPos_ == outputLen_) {
        if (inputPos_ == inputLen_) {
            source.pull(input_.get(), kInputFrames);
            inputPos_ = 0;
            inputLen_ = kInputFrames;
        }
        std::size_t taken = 0, given = 0;
        const soxr_error_t error =
            soxr_process(converter_.get(), input_.get() + inputPos_ * kStereo, inputLen_ - inputPos_, &taken,
                         output_.get(), outputCapacity_, &given);
        if (error || (taken == 0 && given == 0)) {
            // A failed converter (soxr only fails on memory): silence rather than a stuck loop.
            std::fill(output_.get(), output_.get() + outputCapacity_ * kStereo, 0.0f);
            outputPos_ = 0;
            outputLen_ = outputCapacity_;
            return;
        }
        inputPos_ += taken;
        const std::size_t drop = std::size_t(std::min<std::uint64_t>(dropFrames_, given));
        dropFrames_ -= drop;
        outputPos_ = drop;
        outputLen_ = given;
    }
}

void Resampler::render(float* out, std::size_t frames, FrameSource& source) {
    if (passthrough()) {
        if (frames > 0) source.pull(out, frames);
        return;
    }
    while (frames > 0) {
        if (outputPos_ == outputLen_) refill(source);
        const std::size_t n = std::min(frames, outputLen_ - outputPos_);
        std::memcpy(out, output_.get() + outputPos_ * kStereo, n * kStereo * sizeof(float));
        out += n * kStereo;
        outputPos_ += n;
        frames -= n;
    }
}

}  // namespace tessera
