// The engine's front door: loads, the 48 kHz block stream with its song end, seek, the output
// rate, threads and live control over the one engine record.
#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/patch_layout.h"
#include "engine/pcm_frames.h"
#include "engine/playback.h"
#include "engine/resampler.h"
#include "engine/runaway.h"
#include "engine/song_end.h"
#include "engine/synth.h"
#include "song/sequencer.h"
#include "song/song_file.h"
#include "wavetable/instrument_tables.h"

namespace tessera {

namespace {

// Negative states of measured_, which otherwise holds the song's length in engine frames; endFrame
// reads any negative value as unknown.
constexpr std::int64_t kNotMeasured = -2, kMeasuring = -3, kMeasureFailed = -4;

Engine::Load loadResult(SongFileStatus status) {
    switch (status) {
    case SongFileStatus::Ok:
    case SongFileStatus::Empty: return Engine::Load::Ok;  // text without a song: the empty song
    case SongFileStatus::Unreadable: return Engine::Load::Unreadable;
    case SongFileStatus::Invalid: return Engine::Load::Invalid;
    }
    // Reached only by a status outside the four named.
    return Engine::Load::Invalid;
}

}  // namespace

// The resampler pulls the engine's 48 kHz frames through this.
class EngineSource final : public FrameSource {
public:
    // Holds a reference to the engine and a member pointer that is called on every pull. render
    // builds one on its stack when resampling, so it never outlives the engine.
    explicit EngineSource(Engine& engine, void (Engine::*pull)(float*, std::size_t))
        : engine_(engine), pull_(pull) {}
    void pull(float* interleaved, std::size_t frames) override { (engine_.*pull_)(interleaved, frames); }

private:
    Engine& engine_;
    void (Engine::*pull_)(float*, std::size_t);
};

// The patch rows start zeroed; restart then prepares the record and copies the rows in.
Engine::Engine() : synth_(createSynth()), liveRows_(new std::uint8_t[kChannels * kPatchBytes]()) {
    restart();
}

// The measuring thread writes measured_ and reads cancelMeasure_ of this engine, so it is
// cancelled and joined first.
Engine::~Engine() { stopMeasuring(); }

// ---- Loading ----------------------------------------------------------------------------

void Engine::loadImage(std::vector<std::uint8_t> image) {
    // A measurement still running on the old image would store its length into measured_; stopping
    // it also resets measured_ to kNotMeasured for the new song.
    stopMeasuring();
    image_ = std::move(image);
    warnings_.clear();
    restart();
}

// A song read from text, an image or MIDI becomes the engine's, with what its reading warned of.
Engine::Load Engine::adopt(Load result, std::vector<std::uint8_t> image, SongTextFacts& facts,
                           std::string& error) {
    // On failure the engine keeps its current song and warnings; error holds what the reader gave.
    if (result != Load::Ok) return result;
    loadImage(std::move(image));
    // This comes after loadImage, which empties warnings_: the import warnings go first, then the
    // reading's own.
    warnings_ = std::move(facts.importWarnings);
    warnings_.insert(warnings_.end(), facts.warnings.begin(), facts.warnings.end());
    error.clear();
    return Load::Ok;
}

Engine::Load Engine::loadBytes(const void* data, std::size_t size, const std::string& name,
                               std::string& error) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::vector<std::uint8_t> image;
    SongTextFacts facts;
    const Load result =
        loadResult(songFromBytes(std::vector<std::uint8_t>(bytes, bytes + size), name, image, error, &facts));
    return adopt(result, std::move(image), facts, error);
}

Engine::Load Engine::loadFile(const std::string& path, std::string& error) {
    std::vector<std::uint8_t> image;
    SongTextFacts facts;
    const Load result = loadResult(readSong(path, image, error, &facts));
    return adopt(result, std::move(image), facts, error);
}

void Engine::rewind() { restart(); }

// The record is built anew in its place (its pages go back to the system) and prepared from
// the image exactly as the player prepares it; the render threads stay.
void Engine::restart() {
    // pristine_ marks a record untouched since it was built, which needs no rebuilding. The worker
    // pool and the thread settings are carried over the rebuild.
    if (!pristine_) {
        std::unique_ptr<WorkerPool> pool = std::move(synth_->pool);
        const bool autoThreads = synth_->autoThreads;
        const ThreadChoice choice = synth_->threadChoice;  // what the blocks' costs taught so far
        rebuildSynth(*synth_);
        synth_->pool = std::move(pool);
        synth_->autoThreads = autoThreads;
        synth_->threadChoice = choice;
    }
    // Without a song nothing below changes the record, so the next restart may skip rebuilding it.
    // With one, prepareToPlay changes it and the next restart rebuilds.
    pristine_ = !hasSong();
    for (auto& tables : liveTables_) tables.reset();  // the voices read the new record's own
    // Table orders taken before this point carry an older generation, and installTables refuses
    // them.
    ++generation_;
    synth_->parallelFrom = poolThreshold_;
    synth_->mutedChannels = muted_;
    synth_->tableCache = tableCache_;
    if (hasSong()) prepareToPlay(*synth_, image_.data(), image_.size());
    // setParam and installTables edit these copies of the prepared rows.
    for (int c = 0; c < kChannels; ++c)
        std::memcpy(&liveRows_[std::size_t(c) * kPatchBytes], synth_->sequencer.patchRow(c), kPatchBytes);
    end_ = std::make_unique<SongEnd>(synth_->sequencer);
    // -1 while the end is still to be found; a record without a song ends at frame 0.
    endEngineFrame_ = hasSong() ? -1 : 0;
    // As if the last block were used up, so the first pull renders a new one.
    blockPos_ = kBlockSize;
    engineFrame_ = 0;
    position_ = 0;
    overloads_ = 0;
    overloadChannel_ = -1;
    firstContained_ = -1;
    if (resampler_) resampler_->reset();
}

// ---- The 48 kHz stream ------------------------------------------------------------------

namespace {

// The 16-bit value of a mix sample, as toPcm16 gives it (x * 12000 truncated toward zero,
// wrapped to 16 bits; beyond the 32-bit range and NaN, 0), or saturated with clip. A value
// that leaves the 16-bit range counts in overloads.
inline std::int16_t pcmOf(float x, bool clip, int& overloads) {
    const double scaled = double(x) * kOutputScale;
    // Truncation keeps any value strictly between -32769 and 32768 in range: -32768.9 gives -32768
    // and 32767.9 gives 32767.
    const bool over = scaled >= 32768.0 || scaled <= -32769.0;
    // Only NaN fails scaled == scaled; it passes the range test above and gives 0.
    if (!over) return scaled == scaled ? std::int16_t(scaled) : std::int16_t(0);  // toward zero
    ++overloads;
    if (clip) return scaled > 0.0 ? std::int16_t(32767) : std::int16_t(-32768);
    return toPcm16(x);
}

}  // namespace

void Engine::nextBlock() {
    blockPos_ = 0;
    pristine_ = false;
    // After the end, with silentAfterEnd_, the synth is not advanced and the block is zeros.
    if (silentAfterEnd_ && endEngineFrame_ >= 0 && engineFrame_ >= endEngineFrame_) {
        std::memset(block_, 0, sizeof block_);
        std::memset(blockPcm_, 0, sizeof blockPcm_);
        return;
    }
    synth_->renderBlock();
    // The engine frame at which the first block with a contained channel starts.
    if (firstContained_ < 0 && synth_->containedChannels != 0) firstContained_ = engineFrame_;
    const float* left = synth_->blockLeft;
    const float* right = synth_->blockRight;
    // At unit gain the samples are copied unchanged; any other gain scales in double and rounds
    // once.
    if (gain_ == 1.0) {
        for (int i = 0; i < kBlockSize; ++i) {
            block_[2 * i] = left[i];
            block_[2 * i + 1] = right[i];
        }
    } else {
        for (int i = 0; i < kBlockSize; ++i) {
            block_[2 * i] = float(double(left[i]) * gain_);
            block_[2 * i + 1] = float(double(right[i]) * gain_);
        }
    }
    int overloads = 0;
    for (int k = 0; k < 2 * kBlockSize; ++k) {
        const double scaled = double(block_[k]) * kOutputScale;
        // The fast path for in-range values gives the same result as pcmOf. NaN fails both tests
        // and goes to pcmOf, which gives 0.
        if (scaled < 32768.0 && scaled > -32769.0)
            blockPcm_[k] = std::int16_t(std::int32_t(scaled));  // toward zero, within range
        else
            blockPcm_[k] = pcmOf(block_[k], clip_, overloads);
    }
    if (overloads > 0) noteOverload(overloads);
    // Once the end is known, SongEnd is fed no more blocks.
    if (endEngineFrame_ >= 0) return;
    // take returns how many frames of this block come before the end.
    const std::int64_t kept = end_->take(blockPcm_, kBlockSize);
    if (!end_->ended()) return;
    endEngineFrame_ = end_->frames();
    // A length found by playing stands for the measurement only while none has started; a running
    // measurement stores its own.
    if (measured_.load() == kNotMeasured) measured_.store(endEngineFrame_);
    if (silentAfterEnd_) {
        // With kept = 100, the zeros start at interleaved index 200.
        std::fill(block_ + 2 * kept, block_ + 2 * kBlockSize, 0.0f);
        std::fill(blockPcm_ + 2 * kept, blockPcm_ + 2 * kBlockSize, std::int16_t(0));
    }
}

// Counts a block's overflowing values and, the first time, finds the channel that added the
// most to the block (from its panned samples, still at hand from the render).
void Engine::noteOverload(int values) {
    overloads_ += values;
    // Only the first overload since the last seek or restart names a channel.
    if (overloadChannel_ >= 0) return;
    // Starting below any level; strict > keeps the lower channel on ties, and NaN levels never
    // win.
    double loudest = -1.0;
    for (int c = 0; c < kChannels; ++c) {
        if (!synth_->channelMixed[c]) continue;
        for (int side = 0; side < 2; ++side)
            for (int i = 0; i < kBlockSize; ++i) {
                const double level = std::abs(synth_->channelOut[c][side][i]);
                if (level > loudest) {
                    loudest = level;
                    overloadChannel_ = c;
                }
            }
    }
}

std::uint32_t Engine::containedChannels() const { return synth_->containedChannels; }

int Engine::runawayByte(int channel) const {
    if (channel < 0 || channel >= kChannels) return -1;
    return tessera::runawayByte(synth_->sequencer.patchRow(channel));
}

void Engine::skipEngineFrames(std::int64_t frames) {
    while (frames > 0) {
        // Taken only between blocks. Rendering stops at the end, so every later block is silence
        // and skipping them needs no rendering.
        if (silentAfterEnd_ && endEngineFrame_ >= 0 && engineFrame_ >= endEngineFrame_ &&
            blockPos_ >= kBlockSize) {
            // Past the end nothing sounds: jump there, standing inside a silent block.
            const std::int64_t target = engineFrame_ + frames;
            std::memset(block_, 0, sizeof block_);
            std::memset(blockPcm_, 0, sizeof blockPcm_);
            // A target on a block boundary leaves blockPos_ at kBlockSize, so the next pull calls
            // nextBlock, which gives silence past the end.
            blockPos_ = int(target % kBlockSize);
            if (blockPos_ == 0) blockPos_ = kBlockSize;
            engineFrame_ = target;
            return;
        }
        if (blockPos_ >= kBlockSize) nextBlock();
        const int k = int(std::min<std::int64_t>(frames, kBlockSize - blockPos_));
        blockPos_ += k;
        engineFrame_ += k;
        frames -= k;
    }
}

void Engine::pullEngine(float* interleaved, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        // Frame by frame, rendering a block whenever the last is used up.
        if (blockPos_ >= kBlockSize) nextBlock();
        interleaved[2 * i] = block_[2 * blockPos_];
        interleaved[2 * i + 1] = block_[2 * blockPos_ + 1];
        ++blockPos_;
        ++engineFrame_;
    }
}

// Hands the output on in runs: write(first frame, frames at engine scale, their 16-bit values,
// count), both interleaved.
template <class Write>
void Engine::render(std::size_t frames, Write write) {
    // Without a resampler the runs are slices of block_ and blockPcm_ themselves, each no longer
    // than the rest of the block or the request.
    if (!resampler_) {
        for (std::size_t done = 0; done < frames;) {
            if (blockPos_ >= kBlockSize) nextBlock();
            const std::size_t n = std::min(frames - done, std::size_t(kBlockSize - blockPos_));
            write(done, block_ + 2 * blockPos_, blockPcm_ + 2 * blockPos_, n);
            blockPos_ += int(n);
            engineFrame_ += std::int64_t(n);
            done += n;
        }
    } else {
        // The resampler pulls 48 kHz frames through pullEngine and gives up to 256 output frames
        // per chunk, converted to 16 bits here.
        EngineSource source(*this, &Engine::pullEngine);
        constexpr std::size_t kChunk = 256;
        float out[2 * kChunk];
        std::int16_t pcm[2 * kChunk];
        for (std::size_t done = 0; done < frames;) {
            const std::size_t n = std::min(kChunk, frames - done);
            resampler_->render(out, n, source);
            int overloads = 0;  // counted at the engine's rate, in its blocks
            for (std::size_t i = 0; i < 2 * n; ++i) pcm[i] = pcmOf(out[i], clip_, overloads);
            write(done, out, pcm, n);
            done += n;
        }
    }
    // position_ counts output frames, at rate_.
    position_ += std::int64_t(frames);
}

void Engine::renderS16(std::int16_t* interleaved, std::size_t frames) {
    render(frames, [interleaved](std::size_t at, const float*, const std::int16_t* pcm, std::size_t n) {
        std::memcpy(interleaved + 2 * at, pcm, 2 * n * sizeof *pcm);
    });
}

void Engine::renderFloat(float* interleaved, std::size_t frames) {
    render(frames, [interleaved](std::size_t at, const float* mix, const std::int16_t*, std::size_t n) {
        std::memcpy(interleaved + 2 * at, mix, 2 * n * sizeof *mix);
    });
}

void Engine::renderUnit(float* interleaved, std::size_t frames) {
    // 12000 / 32768 = 0.3662109375. A sample whose 16-bit value would be v comes out near v /
    // 32768, with no clipping; a mix of 2.0 gives about 0.732.
    constexpr double kUnit = kOutputScale / 32768.0;  // 12000 / 32768, exact in binary
    render(frames, [interleaved](std::size_t at, const float* mix, const std::int16_t*, std::size_t n) {
        for (std::size_t i = 0; i < 2 * n; ++i) interleaved[2 * at + i] = float(double(mix[i]) * kUnit);
    });
}

// ---- Position, seek, end ----------------------------------------------------------------

bool Engine::seek(std::int64_t frame) {
    if (frame < 0) return false;
    // The 48 kHz frame that output frame stands at (the first at or after it).
    const std::int64_t target = rate_ == kEngineRate ? frame : (frame * kEngineRate + rate_ - 1) / rate_;
    // Going back renders again from the start.
    if (target < engineFrame_) restart();
    // A long way renders on every core: every thread count gives the same frames.
    const std::int64_t distance = target - engineFrame_;
    // With automatic threads, threads is 0 and nothing is widened. A fixed count below the cores
    // widens for a distance of a second or more.
    const int threads = synth_->autoThreads ? 0 : synth_->threads();
    const bool widen = distance >= kEngineRate && (threads != 0 && threads < coreCount());
    if (widen) {
        // If it fails, the skip runs with the threads as they were.
        try {
            synth_->setThreads(coreCount());
        } catch (...) {
        }
    }
    skipEngineFrames(distance);
    overloads_ = 0;  // counted from the seek's target on
    overloadChannel_ = -1;
    if (widen) {
        try {
            synth_->setThreads(threads);
        } catch (...) {
            // If restoring fails, the engine drops to one thread.
            synth_->setThreads(1);
        }
    }
    // Its history belongs to frames before the jump.
    if (resampler_) resampler_->reset();
    // The requested output frame, not the rounded-up engine frame.
    position_ = frame;
    return true;
}

namespace {
std::int64_t toOutputFrames(std::int64_t engineFrames, int rate) {
    // Also rounds up: engine frame 1 at 44100 Hz gives (44100 + 47999) / 48000 = 1.
    return rate == Engine::kEngineRate
               ? engineFrames
               : (engineFrames * rate + Engine::kEngineRate - 1) / Engine::kEngineRate;
}
}  // namespace

std::int64_t Engine::endFrame() const {
    // The end met during playback wins. Otherwise a finished measurement is used, and -1 is
    // returned while measuring, after failure or before either.
    if (endEngineFrame_ >= 0) return toOutputFrames(endEngineFrame_, rate_);
    const std::int64_t measured = measured_.load();
    return measured >= 0 ? toOutputFrames(measured, rate_) : -1;
}

bool Engine::atEnd() const {
    const std::int64_t end = endFrame();
    return end >= 0 && position_ >= end;
}

bool Engine::endCutOff() const { return end_->cutOff(); }

std::int64_t Engine::lastEventFrame() const { return toOutputFrames(end_->lastEventFrame(), rate_); }

std::int64_t Engine::lastEventFrameOf(const std::vector<std::uint8_t>& image) {
    // Returns engine frames, not converted to any output rate, and 0 when the image does not load.
    auto sequencer = std::make_unique<Sequencer>();
    try {
        sequencer->load(image.data(), image.size());
    } catch (...) {
        return 0;
    }
    return SongEnd(*sequencer).lastEventFrame();
}

std::int64_t Engine::lengthIfKnown() {
    if (!hasSong()) return 0;
    const std::int64_t known = endFrame();
    if (known >= 0) return known;
    std::int64_t state = kNotMeasured;
    // The exchange lets one caller start the measurement; the others see kMeasuring and return -1.
    if (measured_.compare_exchange_strong(state, kMeasuring)) {
        // Assigning to a std::thread that is still joinable would call std::terminate.
        if (measure_.joinable()) measure_.join();
        cancelMeasure_.store(false);
        try {
            // The thread gets its own copy of the image and its own record on every core, and
            // touches only measured_ and cancelMeasure_ of this engine.
            measure_ = std::thread([this, image = image_] {
                std::int64_t frames = kMeasureFailed;
                try {
                    auto synth = createSynth();
                    synth->setThreads(coreCount());
                    synth->parallelFrom = 0;
                    prepareToPlay(*synth, image.data(), image.size());
                    frames = renderToSongEnd(*synth, &cancelMeasure_);
                } catch (...) {
                }
                // A failure stays in measured_ until stopMeasuring resets it, so lengthIfKnown
                // starts no new measurement meanwhile.
                measured_.store(frames >= 0 ? frames : kMeasureFailed);
            });
        } catch (...) {
            // A thread that could not start counts as a failed measurement.
            measured_.store(kMeasureFailed);
        }
    }
    return -1;
}

std::int64_t Engine::length() {
    const std::int64_t now = lengthIfKnown();
    if (now >= 0) return now;
    // Blocks until the measurement ends. endFrame then gives -1 if it failed and playback has not
    // met the end.
    if (measure_.joinable()) measure_.join();
    return endFrame();
}

void Engine::stopMeasuring() {
    // renderToSongEnd is given this flag, and the thread is joined before the flag is cleared.
    cancelMeasure_.store(true);
    if (measure_.joinable()) measure_.join();
    cancelMeasure_.store(false);
    measured_.store(kNotMeasured);
}

// ---- Output rate, threads ------------------------------------------------------------------

bool Engine::setSampleRate(int rate) {
    if (rate < kMinRate || rate > kMaxRate) return false;
    if (rate == kEngineRate) {
        resampler_.reset();
    } else {
        auto resampler = std::make_unique<Resampler>();
        // An unsupported rate keeps the current rate and resampler.
        if (!resampler->setRates(rate)) return false;
        resampler_ = std::move(resampler);
    }
    rate_ = rate;
    // The stream starts again at frame 0 for the new rate.
    restart();
    return true;
}

void Engine::setThreads(int threads) {
    try {
        synth_->setThreads(threads);
    } catch (...) {
        synth_->setThreads(1);
        throw;
    }
}

int Engine::threads() const { return synth_->threads(); }

void Engine::setPoolThreshold(int oscillators) {
    // Negative counts clamp to 0.
    poolThreshold_ = std::max(oscillators, 0);
    synth_->parallelFrom = poolThreshold_;
}

// ---- Live control ------------------------------------------------------------------------

void Engine::noteOn(int channel, int note, int velocity) {
    if (!hasSong() || channel < 0 || channel >= kChannels || note < 0 || note > 255 || velocity < 0 ||
        velocity > 255)
        return;
    // Live notes draw from the record's random generator.
    synth_->channels[channel].noteOn(note, float(velocity * kByteUnit), synth_->random);
}

void Engine::noteOff(int channel, int note) {
    if (!hasSong() || channel < 0 || channel >= kChannels || note < 0 || note > 255) return;
    synth_->channels[channel].noteOff(note);
}

void Engine::setParam(int channel, int index, int value) {
    if (!hasSong() || channel < 0 || channel >= kChannels || index < 0 || index >= kPatchBytes || value < 0 ||
        value > 255)
        return;
    std::uint8_t* row = &liveRows_[std::size_t(channel) * kPatchBytes];
    row[index] = std::uint8_t(value);
    // The pitch and gate bytes read the others of the row: the live one, with this value.
    synth_->applyPatchParam(channel, std::uint8_t(index), std::uint8_t(value), row);
    synth_->heldSilent &= ~(1u << channel);  // held silent after a runaway: the host decides
    if (patch::buildsWavetables(index)) {
        Channel& tables = synth_->channels[channel];
        // The tables are rebuilt here, on the calling thread, from the live row and the record's
        // generator.
        buildChannelTables(tables.bank, row, synth_->spectralWork()[0], synth_->random);
        if (liveTables_[channel]) {  // installed ones played until now: back to the record's own
            tables.useBank(tables.bank);
            liveTables_[channel].reset();
        }
    }
}

// ---- Tables built away from the audio thread ------------------------------------------

struct Engine::BuiltTables::Bank {
    WaveTableBank bank;
};

Engine::BuiltTables::BuiltTables() = default;
Engine::BuiltTables::~BuiltTables() = default;

// Captures what a build elsewhere needs: a copy of the row, the record's current seed, and this
// engine with its generation, so installTables can refuse the order after a restart.
bool Engine::orderTables(int channel, const std::uint8_t* row, TableOrder& order) const {
    if (!hasSong() || channel < 0 || channel >= kChannels || row == nullptr) return false;
    order.channel = channel;
    std::memcpy(order.row, row, kPatchBytes);
    order.seed = synth_->random.seed();
    order.engine = this;
    order.generation = generation_;
    return true;
}

std::unique_ptr<Engine::BuiltTables> Engine::buildTables(const TableOrder& order) {
    // Reads nothing but the order, using its own FFT plan, its own work space and a generator
    // started at the ordered seed.
    std::unique_ptr<BuiltTables> built(new BuiltTables);
    built->order_ = order;
    built->bank_ = std::make_unique<BuiltTables::Bank>();
    const SpectralFft plan = makeSpectralFft();
    const auto work = std::make_unique<SpectralWork>(plan);
    Random random(order.seed);
    buildChannelTables(built->bank_->bank, order.row, *work, random);
    return built;
}

bool Engine::installTables(std::unique_ptr<BuiltTables>& tables) {
    // Refuses tables ordered by another engine or before the last restart.
    if (!tables || !tables->bank_ || !hasSong() || tables->order_.engine != this ||
        tables->order_.generation != generation_)
        return false;
    const TableOrder& order = tables->order_;
    const int c = order.channel;
    std::uint8_t* row = &liveRows_[std::size_t(c) * kPatchBytes];
    int draws = 0;
    // Only the bytes that build wavetables are taken from the order; the row's other live bytes
    // stay.
    for (int index = 0; index < kPatchBytes; ++index) {
        if (!patch::buildsWavetables(index)) continue;
        row[index] = order.row[index];
        synth_->applyPatchParam(c, std::uint8_t(index), order.row[index], row);
    }
    // buildTables drew from a generator of its own; the record's generator is moved on by the
    // draws tablePartDraws counts over the row's parts.
    for (int part = 0; part < tablePartCount(order.row); ++part) draws += tablePartDraws(order.row, part);
    synth_->random.setSeed(seedAfterDraws(synth_->random.seed(), draws));
    synth_->heldSilent &= ~(1u << c);
    synth_->channels[c].useBank(tables->bank_->bank);
    // The engine keeps the bank alive while the channel reads it; the caller's pointer receives
    // the tables held before, possibly null.
    std::swap(liveTables_[c], tables);
    pristine_ = false;  // the voices read tables outside the record: a rewind builds it anew
    return true;
}

void Engine::setPitchBend(int channel, double semitones) {
    // The negated test rejects NaN as well as bends beyond 256 semitones.
    if (!hasSong() || channel < 0 || channel >= kChannels || !(std::fabs(semitones) <= 256.0)) return;
    synth_->channels[channel].patch.pitchBend = semitones;
    pristine_ = false;  // a rewind builds the record anew: the song's own bend again
}

void Engine::stop() { synth_->stopAll(); }

void Engine::setGain(double dB) {
    gainDb_ = dB;
    // 0 dB gives exactly 1, which nextBlock copies unchanged; -6 dB gives 10^-0.3, about 0.501.
    gain_ = dB == 0.0 ? 1.0 : std::pow(10.0, dB / 20.0);
}

void Engine::setChannelMuted(int channel, bool muted) {
    if (channel < 0 || channel >= kChannels) return;
    const std::uint32_t bit = 1u << channel;
    // restart hands muted_ to each new record, so mutes outlast a rewind.
    muted_ = muted ? muted_ | bit : muted_ & ~bit;
    synth_->mutedChannels = muted_;
}

bool Engine::channelMuted(int channel) const {
    return channel >= 0 && channel < kChannels && (muted_ >> channel & 1u) != 0;
}

const char* Engine::runawaySetting(int index, int value) { return tessera::runawaySetting(index, value); }

// False without a song.
bool Engine::stopped() const { return hasSong() && !synth_->sequencer.playing; }

// The engine's published end limits are SongEnd's own.
static_assert(Engine::kEndSilenceFrames == SongEnd::kSilenceFrames &&
              Engine::kEndLimitFrames == SongEnd::kLimitFrames);

}  // namespace tessera
