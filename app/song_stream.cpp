// What the player streams: decks of engine and song position, swapped at block boundaries.
#include "app/song_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "song/image_codec.h"

namespace tessera {
namespace {

// A reload is rendered on to this far ahead of the stream before it is handed over, and is
// handed over only once it stands at least kMargin ahead (in song frames): the stream moves
// on while it renders, and a pass of the streaming thread asks for up to about 20 ms.
constexpr long kLead = 24000;   // 0.5 s
constexpr long kMargin = 9600;  // 0.2 s
// A block of fewer sounding oscillators renders on the streaming thread alone (about 100 us
// of a 1333 us block on one core): the player wakes its render threads only for heavy songs,
// and a light song costs the CPU time of one thread.
constexpr int kParallelOscillators = 512;

// A seek renders on in steps of this many seconds, so that a newer seek can take over from
// the deck on its way (a step of a second or more renders on every core).
constexpr long kSeekSeconds = 5;

long roundUp(long frame, long period) { return (frame + period - 1) / period * period; }
long gcd(long a, long b) { return b == 0 ? a : gcd(b, a % b); }

}  // namespace

long loopFrameOf(const SongTextFacts& beats, long lastEventFrame) {
    const auto& ticks = beats.beatTicks;
    const std::int64_t perBar = beats.beatsPerBar;
    if (ticks.size() < 2 || perBar < 1) return -1;
    const std::int64_t beatLength = std::max<std::int64_t>(1, ticks.back() - ticks[ticks.size() - 2]);
    const std::int64_t last = std::int64_t(ticks.size()) - 1;
    for (std::int64_t bar = 1;; ++bar) {
        const std::int64_t beat = bar * perBar;
        const std::int64_t tick =
            beat <= last ? ticks[std::size_t(beat)] : ticks.back() + (beat - last) * beatLength;
        // Bar 1 starts at tick 1, the first block: frame 0.
        const long frame = long((tick - 1) * kBlockSize);
        // The last event falls in the block that ends at lastEventFrame.
        if (frame >= lastEventFrame - kBlockSize && frame > 0) return frame;
    }
}

void muteChannels(std::vector<std::uint8_t>& image, const std::bitset<kChannels>& muted) {
    if (image.size() < image::kHeaderSize) return;
    for (std::size_t i = 0; i < std::size_t(kRoutedTracks) * 3; ++i) {
        std::uint8_t& target = image[image::kRoutingOffset + i];
        if (target < kChannels && muted.test(target)) target = 0;
    }
}

long SongStream::swapPeriod(int rate) {
    // Output frame p stands at 48 kHz frame p * 48000 / rate: a whole engine block when
    // p * 750 / rate is whole (750 blocks a second).
    constexpr long kBlocksPerSecond = Engine::kEngineRate / kBlockSize;
    return rate / gcd(rate, kBlocksPerSecond);
}

long SongStream::outputFrameOf(long songFrame, int rate) {
    if (rate == Engine::kEngineRate) return songFrame;
    return long((std::int64_t(songFrame) * rate + Engine::kEngineRate - 1) / Engine::kEngineRate);
}

long SongStream::songFrameOf(long outputFrame, int rate) {
    if (rate == Engine::kEngineRate) return outputFrame;
    return long(std::int64_t(outputFrame) * Engine::kEngineRate / rate);
}

SongStream::SongStream(const StreamSettings& settings, std::vector<std::uint8_t> image)
    : settings_(settings), image_(std::move(image)) {
    loop_.store(settings_.loop);
    loopFrame_.store(settings_.loopFrame);
    rate_.store(settings_.rate);
    preparedRate_ = settings_.rate;
    current_ = prepare(image_, settings_.startFrame, Deck::Kind::Reload).release();
    preparedRate_ = rate_.load();  // 48000 when the engine refused the rate
    position_.store(songFrameOf(current_->frame(), current_->rate()));
    finished_.store(current_->ended() && !settings_.loop);
}

SongStream::~SongStream() {
    cancel_.store(true);
    if (worker_.joinable()) worker_.join();
    cancel_.store(false);
    delete pending_.exchange(nullptr);
    delete current_;
}

std::unique_ptr<SongStream::Deck> SongStream::prepare(const std::vector<std::uint8_t>& image, long frame,
                                                      Deck::Kind kind) {
    std::vector<std::uint8_t> muted = image;
    muteChannels(muted, settings_.muted);
    auto deck = std::make_unique<Deck>();
    deck->engine = std::make_unique<Engine>();
    const int rate = rate_.load();
    if (rate != Engine::kEngineRate && !deck->engine->setSampleRate(rate)) rate_.store(Engine::kEngineRate);
    deck->engine->setThreads(settings_.threads);
    deck->engine->setPoolThreshold(kParallelOscillators);
    deck->engine->setSilentAfterEnd(detectsEnd());
    deck->engine->setClip(settings_.clip);
    deck->engine->loadImage(std::move(muted));
    // Live mutes change what the reverb hears: a deck renders its way in with them.
    deck->mutedMask = liveMuted_.load();
    for (int c = 0; c < kChannels; ++c) deck->engine->setChannelMuted(c, (deck->mutedMask >> c & 1u) != 0);
    deck->detectsEnd = detectsEnd();
    deck->kind = kind;
    lengthFrames_.store(songFrameOf(long(deck->engine->lastEventFrame()), deck->rate()));
    fastForward(*deck, outputFrameOf(frame, deck->rate()));
    return deck;
}

void SongStream::fastForward(Deck& deck, long frame) {
    if (deck.frame() < frame && !deck.ended()) deck.engine->seek(frame);
}

long SongStream::loopEnd() const {
    const long bars = loopFrame_.load(std::memory_order_relaxed);
    return bars >= 0 ? bars : measuredEnd_.load(std::memory_order_relaxed);
}

void SongStream::fill(void* context, std::int16_t* dest, int n) {
    static_cast<SongStream*>(context)->fillFrames(dest, n);
}

void SongStream::applyControls(Deck& deck) {
    Engine& engine = *deck.engine;
    const double gain = gainDb_.load(std::memory_order_relaxed);
    if (engine.gainDb() != gain) engine.setGain(gain);
    const std::uint32_t mask = liveMuted_.load(std::memory_order_relaxed);
    if (mask != deck.mutedMask) {
        for (int c = 0; c < kChannels; ++c) engine.setChannelMuted(c, (mask >> c & 1u) != 0);
        deck.mutedMask = mask;
    }
}

void SongStream::noteOverloads(Deck& deck) {
    overloads_.store(overloadsBefore_ + deck.engine->overloads(), std::memory_order_relaxed);
    if (overloadChannel_.load(std::memory_order_relaxed) < 0 && deck.engine->overloadChannel() >= 0)
        overloadChannel_.store(deck.engine->overloadChannel(), std::memory_order_relaxed);
    const std::uint32_t fresh =
        deck.engine->containedChannels() & ~contained_.load(std::memory_order_relaxed);
    if (fresh == 0) return;
    const std::vector<std::uint8_t>& image = deck.engine->image();
    for (int c = 0; c < kChannels; ++c) {
        if (!(fresh >> c & 1u)) continue;
        const int index = deck.engine->runawayByte(c);
        runaway_[c].store(index >= 0 && image.size() >= std::size_t(kChannels) * kPatchBytes
                              ? index * 256 + image[std::size_t(c) * kPatchBytes + std::size_t(index)]
                              : -1,
                          std::memory_order_relaxed);
    }
    contained_.fetch_or(fresh, std::memory_order_release);
}

void SongStream::fillFrames(std::int16_t* dest, int n) {
    const int frames = n / 2;
    int done = 0;
    // Paused: silence, and the song stands where it is (a seek still lands). So too while the
    // playing engine's rate is not the output's, until an engine at the new rate takes over.
    const bool paused = paused_.load();
    while (!paused && done < frames) {
        swapIfDue();
        Deck& deck = *current_;
        if (deck.rate() != rate_.load(std::memory_order_relaxed)) break;
        if (deck.ended()) {
            if (!loop_.load()) finished_.store(true);
            break;
        }
        applyControls(deck);
        // Up to the next block boundary, where a waiting deck may take over, and no further
        // than the loop point. Past the song's end the engine hands out silence.
        const long period = swapPeriod(deck.rate());
        long k = std::min<long>(frames - done, period - deck.frame() % period);
        const long loopAt = loopEnd() >= 0 ? outputFrameOf(loopEnd(), deck.rate()) : -1;
        if (loop_.load() && loopAt > deck.frame()) k = std::min(k, loopAt - deck.frame());
        deck.engine->renderS16(dest + 2 * done, std::size_t(k));
        noteOverloads(deck);
        if (deck.ended() && !loop_.load()) finished_.store(true);
        done += int(k);
    }
    if (paused) swapIfDue();
    if (done < frames)
        std::memset(dest + 2 * done, 0, sizeof(std::int16_t) * std::size_t(2 * (frames - done)));
    position_.store(songFrameOf(current_->frame(), current_->rate()), std::memory_order_relaxed);

    int left = 0, right = 0;
    for (int f = 0; f < done; ++f) {
        left = std::max(left, std::abs(int(dest[2 * f])));
        right = std::max(right, std::abs(int(dest[2 * f + 1])));
    }
    if (left > peakLeft_.load(std::memory_order_relaxed)) peakLeft_.store(left, std::memory_order_relaxed);
    if (right > peakRight_.load(std::memory_order_relaxed))
        peakRight_.store(right, std::memory_order_relaxed);
}

void SongStream::swapIfDue() {
    Deck* waiting = pending_.load(std::memory_order_acquire);
    if (!waiting || stopped_.load(std::memory_order_relaxed)) return;
    Deck* playing = current_;
    bool take = false;
    switch (waiting->kind) {
    case Deck::Kind::Jump: take = true; break;
    case Deck::Kind::Loop: {
        const long loopAt = loopEnd();
        take = loop_.load() && (playing->ended() ||
                                (loopAt >= 0 && playing->frame() >= outputFrameOf(loopAt, playing->rate())));
        break;
    }
    case Deck::Kind::Reload:
        // Both decks stand at the same engine frame: the same output frame at one rate, at a
        // place where the output frame falls on an engine block boundary.
        if (playing->ended() || waiting->rate() != playing->rate() ||
            playing->frame() % swapPeriod(playing->rate()) != 0)
            break;
        if (waiting->frame() == playing->frame()) {
            take = true;
        } else if (waiting->frame() < playing->frame()) {
            // Too late: the worker renders it on and hands it over again.
            if (pending_.compare_exchange_strong(waiting, nullptr)) waiting->outcome.store(kMissed);
            return;
        }
        break;
    }
    if (!take || !pending_.compare_exchange_strong(waiting, nullptr)) return;
    overloadsBefore_ += playing->engine->overloads();
    waiting->replaced = playing;
    current_ = waiting;
    waiting->outcome.store(kTaken, std::memory_order_release);
}

void SongStream::stop() {
    stopped_.store(true);
    finished_.store(true);
    current_->engine->stop();
}

void SongStream::takePeaks(int& left, int& right) {
    left = peakLeft_.exchange(0, std::memory_order_relaxed);
    right = peakRight_.exchange(0, std::memory_order_relaxed);
}

void SongStream::reload(std::vector<std::uint8_t> image) { reload(std::move(image), loopFrame_.load()); }

void SongStream::reload(std::vector<std::uint8_t> image, long loopFrame) {
    nextImage_ = std::move(image);
    loopFrame_.store(loopFrame);
    measuredEnd_.store(-1);
    poll();
}

void SongStream::seek(long frame) {
    seekTarget_ = std::clamp(frame, 0L, std::max(0L, lengthFrames()));
    seekAsked_ = true;
    poll();
}

void SongStream::seekBy(long frames) { seek((seekTarget_ >= 0 ? seekTarget_ : position()) + frames); }

void SongStream::setLoop(bool loop) {
    loop_.store(loop);
    if (loop) finished_.store(false);
    poll();
}

void SongStream::poll() {
    if (rate_.load() != preparedRate_) {
        // The output's rate changed: an engine at the new rate takes over where the song
        // stands (or where a seek on its way goes), as a seek there.
        preparedRate_ = rate_.load();
        if (seekTarget_ < 0) seekTarget_ = position();
        seekAsked_ = true;
    }
    if (worker_.joinable()) {
        if (!workerDone_.load()) {
            // A newer version or seek makes the deck being prepared (or a waiting loop)
            // pointless; a loop switched off needs no deck either.
            if (!nextImage_.empty() || seekAsked_ || (workerKind_ == Deck::Kind::Loop && !loop_.load()))
                cancel_.store(true);
            return;
        }
        worker_.join();
        cancel_.store(false);
        if (workerKind_ == Deck::Kind::Jump && !seekAsked_) seekTarget_ = -1;
    }
    if (stopped_.load()) return;
    if (!nextImage_.empty()) {
        image_ = std::move(nextImage_);
        nextImage_.clear();
        startWorker(Deck::Kind::Reload, 0);
    } else if (seekAsked_) {
        seekAsked_ = false;
        startWorker(Deck::Kind::Jump, seekTarget_);
    } else if (loop_.load() && !loopPrepared_.load() && !finished()) {
        startWorker(Deck::Kind::Loop, 0);
    }
}

void SongStream::startWorker(Deck::Kind kind, long frame) {
    workerDone_.store(false);
    workerKind_ = kind;
    loopPrepared_ = kind == Deck::Kind::Loop;
    worker_ = std::thread([this, kind, frame, image = image_] {
        std::unique_ptr<Deck> deck = prepare(image, kind == Deck::Kind::Jump ? 0 : frame, kind);
        const int rate = deck->rate();
        if (kind == Deck::Kind::Jump) {
            // In steps, so that a newer seek need not wait for this one. At other rates than
            // 48000 the target is the first output frame at or after the song frame that
            // stands on a whole engine frame, where the fresh resampler starts in time.
            const long whole = rate / gcd(rate, Engine::kEngineRate);
            const long target = roundUp(outputFrameOf(frame, rate), whole);
            while (!cancel_.load() && deck->frame() < target && !deck->ended())
                fastForward(*deck, std::min(target, deck->frame() + kSeekSeconds * rate));
        }
        if (kind == Deck::Kind::Loop && loopFrame_.load() < 0 && measuredEnd_.load() < 0) {
            // The end of the final sound: the song's end less its closing silence.
            std::int64_t end = -1;
            while (!cancel_.load() && (end = deck->engine->lengthIfKnown()) < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (end > 0)
                measuredEnd_.store(std::max<long>(
                    kBlockSize, songFrameOf(long(end), rate) - long(Engine::kEndSilenceFrames)));
        }
        while (!cancel_.load()) {
            if (kind == Deck::Kind::Reload) {
                // Catch up with the stream, then stand a little ahead of it.
                while (!cancel_.load() && !deck->ended() &&
                       deck->frame() < outputFrameOf(position() + kMargin, rate))
                    fastForward(*deck, roundUp(std::min(outputFrameOf(position() + kLead, rate),
                                                        deck->frame() + rate),
                                               swapPeriod(rate)));
                if (deck->ended() && !loop_.load()) break;  // the song would end at once anyway
            }
            deck->outcome.store(kWaiting);
            pending_.store(deck.get(), std::memory_order_release);
            while (deck->outcome.load(std::memory_order_acquire) == kWaiting && !cancel_.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (deck->outcome.load(std::memory_order_acquire) == kWaiting) {
                Deck* expected = deck.get();
                if (pending_.compare_exchange_strong(expected, nullptr)) break;  // withdrawn
                while (deck->outcome.load(std::memory_order_acquire) == kWaiting) std::this_thread::yield();
            }
            if (deck->outcome.load(std::memory_order_acquire) == kTaken) {
                Deck* playing = deck.release();
                delete playing->replaced;
                playing->replaced = nullptr;
                break;
            }
        }
        // The deck playing now (a new one, or the old one when this was given up) needs a
        // loop of its own.
        loopPrepared_ = false;
        workerDone_.store(true);
    });
}

}  // namespace tessera
