// What the player streams: the song's engine behind the output's frame callback, with start
// position, muted channels, the end of a song file, looping and live reload. A reload or a
// loop prepares a second engine off the streaming thread; the streaming thread swaps it in at
// a block boundary, so the stream never waits for a load.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "engine/pcm_frames.h"
#include "engine/song_end.h"
#include "engine/synth.h"

namespace tessera {

struct StreamSettings {
    long startFrame = 0;           // song frame where playback (and each loop) starts
    bool stopAtEnd = false;        // a song file: stop 2 s into the final silence
    bool loop = false;             // instead of stopping, start again at startFrame
    std::bitset<kChannels> muted;  // channels whose notes are not played
    int threads = 1;               // threads that render each engine's blocks (Synth::setThreads)
};

// Clears every routing entry that names a muted channel, so that no note reaches it.
void muteChannels(std::vector<std::uint8_t>& image, const std::bitset<kChannels>& muted);

class SongStream {
public:
    // One engine with its place in the song.
    struct Deck {
        std::unique_ptr<Synth> engine;
        PcmFrames frames;             // the engine's 16-bit hand-out
        long frame = 0;               // song frame of the next frame it hands out
        SongEnd end;                  // once it has found the end, the deck hands out silence
        bool atEnd = false;           // takes over when the playing deck ends, not at its own frame
        std::atomic<int> outcome{0};  // set by the streaming thread: kTaken or kMissed
        Deck* replaced = nullptr;     // the deck it took over from, for its worker to free

        explicit Deck(std::unique_ptr<Synth> prepared)
            : engine(std::move(prepared)), frames(*engine), end(engine->sequencer) {}
    };
    static constexpr int kWaiting = 0, kTaken = 1, kMissed = 2;

    // Prepares the first engine for the song image, up to the start frame. Main thread.
    SongStream(const StreamSettings& settings, std::vector<std::uint8_t> image);
    ~SongStream();
    SongStream(const SongStream&) = delete;
    SongStream& operator=(const SongStream&) = delete;

    // The output's frame callback: n 16-bit values, left and right. Streaming thread.
    static void fill(void* context, std::int16_t* dest, int n);
    void fillFrames(std::int16_t* dest, int n);

    // Stops the song and silences every voice of the playing engine; nothing takes over after
    // it. Any thread but the streaming one, under the output lock.
    void stop();
    // The engine playing. Under the output lock, or on the streaming thread.
    Synth& engine() { return *current_->engine; }

    // A new version of the song: prepared in the background and swapped in at the same song
    // position. A newer one given while one is being prepared replaces it. Main thread.
    void reload(std::vector<std::uint8_t> image);
    // Frees what the streaming thread let go, starts pending preparations (reloads, the next
    // loop). Main thread, a few times per second.
    void poll();

    // Song frame of the next frame handed out; the song's length (time of its last event) in
    // frames; true once a song file has ended and nothing follows. Any thread.
    long position() const { return position_.load(std::memory_order_relaxed); }
    long lengthFrames() const { return lengthFrames_.load(std::memory_order_relaxed); }
    bool finished() const { return finished_.load(); }
    // Peak magnitudes of the values handed out since the last call, per side. Main thread.
    void takePeaks(int& left, int& right);
    // True while a reload waits to be heard.
    bool reloading() const { return worker_.joinable() || !nextImage_.empty(); }

private:
    std::unique_ptr<Deck> prepare(const std::vector<std::uint8_t>& image, long frame, bool atEnd);
    // Renders a deck on to the given frame, silently. Any thread but the streaming one.
    void fastForward(Deck& deck, long frame) const;
    // Whether the end of the song matters: for a song file, or a loop.
    bool detectsEnd() const { return settings_.stopAtEnd || settings_.loop; }
    void startWorker(bool loopDeck);
    void swapIfDue();

    StreamSettings settings_;
    std::vector<std::uint8_t> image_;      // the version playing (or being prepared)
    std::vector<std::uint8_t> nextImage_;  // a newer version waiting for the worker

    Deck* current_ = nullptr;              // owned; touched only by the streaming thread once it runs
    std::atomic<Deck*> pending_{nullptr};  // published by the worker, taken by the streaming thread
    std::thread worker_;
    std::atomic<bool> workerDone_{false};
    std::atomic<bool> cancel_{false};        // the main thread asks the worker to give up its deck
    std::atomic<bool> loopPrepared_{false};  // a deck for the next loop exists or is on its way
    std::unique_ptr<Deck> prepared_;         // the worker's result

    std::atomic<long> position_{0};
    std::atomic<long> lengthFrames_{0};
    std::atomic<bool> finished_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int> peakLeft_{0};
    std::atomic<int> peakRight_{0};
};

}  // namespace tessera
