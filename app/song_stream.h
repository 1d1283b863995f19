// What the player streams: the song's engine behind the output's frame callback, with start
// position, muted channels, the end of a song file, looping, live reload and the transport
// (pause, seek, volume, live mutes). A reload, a seek or a loop prepares a second engine off
// the streaming thread; the streaming thread swaps it in at a block boundary, so the stream
// never waits for a load. Pause, volume and mutes reach the streaming thread through atomics
// that it applies to the playing engine at the next block boundary.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "engine/engine.h"
#include "song/song_text.h"

namespace tessera {

struct StreamSettings {
    long startFrame = 0;     // song frame where playback (and each loop) starts
    bool stopAtEnd = false;  // a song file: stop 2 s into the final silence
    bool loop = false;       // instead of stopping, start again from the song's frame 0
    // Where a loop goes back to frame 0: the bar end after the song's last event (see
    // loopFrameOf); -1: the end of the final sound, measured by a second engine.
    long loopFrame = -1;
    std::bitset<kChannels> muted;    // channels whose notes are not played
    int threads = 1;                 // threads that render each engine's blocks (Engine::setThreads)
    bool clip = false;               // 16-bit values saturate instead of wrapping (Engine::setClip)
    int rate = Engine::kEngineRate;  // output frames per second: each engine renders at it
};

// The first bar line at or after the song's last event (frames; bar lines from the song
// text's beats, going on at the last beat's length past them); -1 without beats. The last
// event falls in the block that ends at lastEventFrame (Engine::lastEventFrame).
long loopFrameOf(const SongTextFacts& beats, long lastEventFrame);

// Clears every routing entry that names a muted channel, so that no note reaches it.
void muteChannels(std::vector<std::uint8_t>& image, const std::bitset<kChannels>& muted);

class SongStream {
public:
    // One engine with its place in the song (its position: the output frame, at its engine's
    // rate, of the next frame it hands out). Past the song's end its engine hands out silence.
    struct Deck {
        std::unique_ptr<Engine> engine;
        enum class Kind { Reload, Loop, Jump };
        bool detectsEnd = false;      // the song's end matters (see SongStream::detectsEnd)
        Kind kind = Kind::Reload;     // Reload: takes over at its own frame; Loop: at the loop
                                      // point (or the end); Jump: at once (a seek)
        std::uint32_t mutedMask = 0;  // the live mutes applied to its engine
        std::atomic<int> outcome{0};  // set by the streaming thread: kTaken or kMissed
        Deck* replaced = nullptr;     // the deck it took over from, for its worker to free

        long frame() const { return long(engine->position()); }
        int rate() const { return engine->sampleRate(); }
        bool ended() const { return detectsEnd && engine->atEnd(); }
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

    // The output's rate from now on (an output that came back at another rate). The next poll
    // prepares an engine at that rate at the song position; until it takes over, the stream
    // hands out silence and the position stands. Any thread.
    void setRate(int rate) { rate_.store(rate); }
    int rate() const { return rate_.load(); }
    // Output frames from one place where a deck may take over to the next: the fewest that
    // span whole engine blocks (64 at 48000 Hz, 294 at 44100 Hz, 128 at 96000 Hz).
    static long swapPeriod(int rate);
    // A 48 kHz song frame as an output frame at the rate (the first at or after it), and an
    // output frame as the song frame it falls in.
    static long outputFrameOf(long songFrame, int rate);
    static long songFrameOf(long outputFrame, int rate);

    // Stops the song and silences every voice of the playing engine; nothing takes over after
    // it. Any thread but the streaming one, under the output lock.
    void stop();
    // The engine playing. Under the output lock, or on the streaming thread.
    Engine& engine() { return *current_->engine; }

    // A new version of the song: prepared in the background and swapped in at the same song
    // position. A newer one given while one is being prepared replaces it. Main thread.
    void reload(std::vector<std::uint8_t> image);
    // As reload, with the new version's loop point (StreamSettings::loopFrame).
    void reload(std::vector<std::uint8_t> image, long loopFrame);
    // Frees what the streaming thread let go, starts pending preparations (reloads, seeks, the
    // next loop). Main thread, a few times per second.
    void poll();

    // --- Transport. Main thread; the streaming thread applies them at its next pass. ---------
    // Paused, the stream hands out silence and the song position stands; resumed, it goes on
    // with the next frame.
    void setPaused(bool paused) { paused_.store(paused); }
    bool paused() const { return paused_.load(); }
    // Moves playback to a song frame (kept within 0 and the song's last event), through an
    // engine prepared in the background; the stream plays on meanwhile. seekBy counts from
    // the target of a seek still on its way, so that quick presses add up.
    void seek(long frame);
    void seekBy(long frames);
    bool seeking() const { return seekTarget_ >= 0; }
    // Looping on or off while playing.
    void setLoop(bool loop);
    bool looping() const { return loop_.load(); }
    // Volume in dB on the float mix before the 16-bit hand-out (Engine::setGain).
    void setGain(double dB) { gainDb_.store(dB); }
    double gainDb() const { return gainDb_.load(); }
    // Channels kept out of the output (Engine::setChannelMuted; they still render and duck).
    void setMutedChannels(std::uint32_t mask) { liveMuted_.store(mask); }
    std::uint32_t mutedChannels() const { return liveMuted_.load(); }
    // 16-bit values that left their range in what was handed out, and the loudest channel
    // of the first block that overflowed (-1: none). Any thread.
    std::int64_t overloads() const { return overloads_.load(std::memory_order_relaxed); }
    int overloadChannel() const { return overloadChannel_.load(std::memory_order_relaxed); }
    // Channels that ran away and were silenced (bit c), and for channel c the patch byte most
    // likely responsible and its value, as index * 256 + value (-1: none known). Any thread.
    std::uint32_t containedChannels() const { return contained_.load(std::memory_order_acquire); }
    int runawaySetting(int c) const { return runaway_[c].load(std::memory_order_relaxed); }
    // The frame where a loop goes back to the start (-1: not known yet). Any thread.
    long loopEnd() const;

    // Song frame (48 kHz) of the next frame handed out; the song's length (time of its last
    // event) in song frames; true once a song file has ended and nothing follows. Any thread.
    long position() const { return position_.load(std::memory_order_relaxed); }
    long lengthFrames() const { return lengthFrames_.load(std::memory_order_relaxed); }
    bool finished() const { return finished_.load(); }
    // Peak magnitudes of the values handed out since the last call, per side. Main thread.
    void takePeaks(int& left, int& right);
    // True while a reload waits to be heard.
    bool reloading() const { return worker_.joinable() || !nextImage_.empty(); }

private:
    // A deck at the rate asked for, standing at the song frame.
    std::unique_ptr<Deck> prepare(const std::vector<std::uint8_t>& image, long frame, Deck::Kind kind);
    // Moves a deck on to the given output frame, silently. Any thread but the streaming one.
    static void fastForward(Deck& deck, long frame);
    // Whether the end of the song matters: for a song file, or a loop.
    bool detectsEnd() const { return settings_.stopAtEnd || loop_.load(); }
    void startWorker(Deck::Kind kind, long frame);
    void swapIfDue();
    // Brings the playing engine's volume and mutes up to the main thread's. Streaming thread.
    void applyControls(Deck& deck);
    void noteOverloads(Deck& deck);

    StreamSettings settings_;
    std::vector<std::uint8_t> image_;      // the version playing (or being prepared)
    std::vector<std::uint8_t> nextImage_;  // a newer version waiting for the worker

    Deck* current_ = nullptr;              // owned; touched only by the streaming thread once it runs
    std::atomic<Deck*> pending_{nullptr};  // published by the worker, taken by the streaming thread
    std::thread worker_;
    std::atomic<bool> workerDone_{false};
    std::atomic<bool> cancel_{false};        // the main thread asks the worker to give up its deck
    std::atomic<bool> loopPrepared_{false};  // a deck for the next loop exists or is on its way
    long seekTarget_ = -1;                   // a seek asked for or on its way (main thread)
    bool seekAsked_ = false;                 // ... and not yet given to the worker
    Deck::Kind workerKind_ = Deck::Kind::Reload;

    std::atomic<bool> paused_{false};
    std::atomic<int> rate_{Engine::kEngineRate};
    int preparedRate_ = Engine::kEngineRate;  // the rate the main thread last prepared for
    std::atomic<bool> loop_{false};
    std::atomic<double> gainDb_{0.0};
    std::atomic<std::uint32_t> liveMuted_{0};
    std::atomic<long> loopFrame_{-1};    // from the song text's bars, or -1
    std::atomic<long> measuredEnd_{-1};  // the end of the final sound, once measured
    std::atomic<std::int64_t> overloads_{0};
    std::atomic<int> overloadChannel_{-1};
    std::atomic<std::uint32_t> contained_{0};
    std::atomic<int> runaway_[kChannels] = {};
    std::int64_t overloadsBefore_ = 0;  // counted by decks already replaced (streaming thread)
    std::unique_ptr<Deck> prepared_;    // the worker's result

    std::atomic<long> position_{0};
    std::atomic<long> lengthFrames_{0};
    std::atomic<bool> finished_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int> peakLeft_{0};
    std::atomic<int> peakRight_{0};
};

}  // namespace tessera
