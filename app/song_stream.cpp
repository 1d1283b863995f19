// What the player streams: decks of engine and song position, swapped at block boundaries.
#include "app/song_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "engine/playback.h"
#include "song/sequencer.h"

namespace tessera {
namespace {

// A reload is rendered on to this far ahead of the stream before it is handed over, and is
// handed over only once it stands at least kMargin ahead (in frames): the stream moves on
// while it renders, and a pass of the streaming thread asks for up to about 20 ms.
constexpr long kLead = 24000;   // 0.5 s
constexpr long kMargin = 9600;  // 0.2 s
constexpr long kScratchFrames = 4096;
// A block of fewer sounding oscillators renders on the streaming thread alone (about 100 us
// of a 1333 us block on one core): the player wakes its render threads only for heavy songs,
// and a light song costs the CPU time of one thread.
constexpr int kParallelOscillators = 512;

long roundUpToBlock(long frame) { return (frame + kBlockSize - 1) / kBlockSize * kBlockSize; }

}  // namespace

void muteChannels(std::vector<std::uint8_t>& image, const std::bitset<kChannels>& muted) {
    if (image.size() < image::kHeaderSize) return;
    for (std::size_t i = 0; i < std::size_t(kRoutedTracks) * 3; ++i) {
        std::uint8_t& target = image[image::kRoutingOffset + i];
        if (target < kChannels && muted.test(target)) target = 0;
    }
}

SongStream::SongStream(const StreamSettings& settings, std::vector<std::uint8_t> image)
    : settings_(settings), image_(std::move(image)) {
    current_ = prepare(image_, settings_.startFrame, false).release();
    position_.store(current_->frame);
    finished_.store(current_->end.ended() && !settings_.loop);
}

SongStream::~SongStream() {
    cancel_.store(true);
    if (worker_.joinable()) worker_.join();
    cancel_.store(false);
    delete pending_.exchange(nullptr);
    delete current_;
}

std::unique_ptr<SongStream::Deck> SongStream::prepare(const std::vector<std::uint8_t>& image, long frame,
                                                      bool atEnd) {
    std::vector<std::uint8_t> muted = image;
    muteChannels(muted, settings_.muted);
    auto engine = createSynth();
    engine->setThreads(settings_.threads);
    engine->parallelFrom = kParallelOscillators;
    prepareToPlay(*engine, muted.data(), muted.size());
    auto deck = std::make_unique<Deck>(std::move(engine));
    deck->atEnd = atEnd;
    lengthFrames_.store(deck->end.lastEventFrame());
    fastForward(*deck, frame);
    return deck;
}

void SongStream::fastForward(Deck& deck, long frame) const {
    std::int16_t scratch[2 * kScratchFrames];
    while (deck.frame < frame && !deck.end.ended()) {
        const int n = int(std::min(kScratchFrames, frame - deck.frame));
        deck.frames.fill(scratch, 2 * n);
        if (detectsEnd()) deck.end.take(scratch, n);
        deck.frame += n;
    }
}

void SongStream::fill(void* context, std::int16_t* dest, int n) {
    static_cast<SongStream*>(context)->fillFrames(dest, n);
}

void SongStream::fillFrames(std::int16_t* dest, int n) {
    const int frames = n / 2;
    int done = 0;
    while (done < frames) {
        swapIfDue();
        Deck& deck = *current_;
        if (deck.end.ended()) break;
        // Up to the next block boundary, where a waiting deck may take over.
        const int k = int(std::min<long>(frames - done, kBlockSize - deck.frame % kBlockSize));
        std::int16_t* out = dest + 2 * done;
        deck.frames.fill(out, 2 * k);
        if (detectsEnd()) {
            const int kept = int(deck.end.take(out, k));
            if (deck.end.ended()) {
                std::memset(out + 2 * kept, 0, sizeof(std::int16_t) * std::size_t(2 * (k - kept)));
                if (!settings_.loop) finished_.store(true);
            }
        }
        deck.frame += k;
        done += k;
    }
    if (done < frames)
        std::memset(dest + 2 * done, 0, sizeof(std::int16_t) * std::size_t(2 * (frames - done)));
    position_.store(current_->frame, std::memory_order_relaxed);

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
    if (playing->end.ended()) {
        take = settings_.loop;
    } else if (!waiting->atEnd && playing->frame % kBlockSize == 0) {
        if (waiting->frame == playing->frame) {
            take = true;
        } else if (waiting->frame < playing->frame) {
            // Too late: the worker renders it on and hands it over again.
            if (pending_.compare_exchange_strong(waiting, nullptr)) waiting->outcome.store(kMissed);
            return;
        }
    }
    if (!take || !pending_.compare_exchange_strong(waiting, nullptr)) return;
    waiting->replaced = playing;
    current_ = waiting;
    waiting->outcome.store(kTaken, std::memory_order_release);
}

void SongStream::stop() {
    stopped_.store(true);
    finished_.store(true);
    current_->engine->stopAll();
}

void SongStream::takePeaks(int& left, int& right) {
    left = peakLeft_.exchange(0, std::memory_order_relaxed);
    right = peakRight_.exchange(0, std::memory_order_relaxed);
}

void SongStream::reload(std::vector<std::uint8_t> image) {
    nextImage_ = std::move(image);
    poll();
}

void SongStream::poll() {
    if (worker_.joinable()) {
        if (!workerDone_.load()) {
            // A newer version makes the one being prepared (or a waiting loop) pointless.
            if (!nextImage_.empty()) cancel_.store(true);
            return;
        }
        worker_.join();
        cancel_.store(false);
    }
    if (!nextImage_.empty()) {
        image_ = std::move(nextImage_);
        nextImage_.clear();
        startWorker(false);
    } else if (settings_.loop && !loopPrepared_ && position() > lengthFrames() && !finished()) {
        startWorker(true);
    }
}

void SongStream::startWorker(bool loopDeck) {
    workerDone_.store(false);
    loopPrepared_ = loopDeck;
    worker_ = std::thread([this, loopDeck, image = image_] {
        std::unique_ptr<Deck> deck = prepare(image, loopDeck ? settings_.startFrame : 0, loopDeck);
        while (!cancel_.load()) {
            if (!loopDeck) {
                // Catch up with the stream, then stand a little ahead of it.
                while (!cancel_.load() && !deck->end.ended() && deck->frame < position() + kMargin)
                    fastForward(*deck, roundUpToBlock(std::min(position() + kLead, deck->frame + 48000)));
                if (deck->end.ended() && !settings_.loop) break;  // the song would end at once anyway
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
                Deck* taken = deck.release();
                delete taken->replaced;
                taken->replaced = nullptr;
                // The new deck plays: a loop needs preparing again for it.
                loopPrepared_ = false;
                break;
            }
        }
        workerDone_.store(true);
    });
}

}  // namespace tessera
