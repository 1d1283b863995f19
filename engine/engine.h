// The engine's front door: one synthesizer with its song and its place in it. The C interface,
// the player, the tools and every other host drive the engine through this class alone; the
// record behind it (synth.h), its block renderer and its worker pool are the engine's own.
//
// Threads: an Engine is used by one thread at a time; calls must not overlap. The one
// exception is stop(), which another thread may call while it holds the lock under which the
// rendering thread renders. Different engines share nothing and run side by side. An engine
// may render each block on helper threads of its own (setThreads), with the same frames.
//
// Allocation: construction, the loads, rewind, seek backward, setThreads, setSampleRate and
// the length measurement allocate; rendering, position, live notes and most parameters do not,
// so they may run on a real-time audio thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/worker_pool.h"  // kMaxRenderThreads, coreCount

namespace tessera {

struct Synth;
struct SongTextFacts;
class Resampler;
class SongEnd;
class TableCache;

class Engine {
public:
    // How a load went: Ok; Unreadable (a file that cannot be read); Invalid (no song image,
    // song text or MIDI file). A failed load leaves the engine as it was.
    enum class Load { Ok, Unreadable, Invalid };

    // The engine computes at this rate; other output rates are resampled from it.
    static constexpr int kEngineRate = 48000;
    static constexpr int kMinRate = 8000, kMaxRate = 192000;
    // The song's end: this many engine frames into the silence after its last event, or this
    // many after that event for a song that never falls silent.
    static constexpr std::int64_t kEndSilenceFrames = 2 * std::int64_t(kEngineRate);
    static constexpr std::int64_t kEndLimitFrames = 3600 * std::int64_t(kEngineRate);

    // An engine without a song: it renders silence. Throws std::bad_alloc when the record's
    // memory cannot be had.
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // --- Loading -------------------------------------------------------------------------
    // A checked song image (song/song_image.h); the empty vector is no song. The engine is
    // rebuilt and stands at the song's first frame.
    void loadImage(std::vector<std::uint8_t> image);
    // Song text, an image or a Standard MIDI File, told apart by their contents, from memory
    // (named `name` in messages) or from a file ("-": standard input). On failure error holds
    // one line and the engine keeps its song and position. Text without a song is the empty
    // song. What a MIDI import left out or changed, and the song text's warnings, are kept in
    // warnings().
    Load loadBytes(const void* data, std::size_t size, const std::string& name, std::string& error);
    Load loadFile(const std::string& path, std::string& error);
    void loadBuiltin();
    bool hasSong() const { return !image_.empty(); }
    const std::vector<std::uint8_t>& image() const { return image_; }
    const std::vector<std::string>& warnings() const { return warnings_; }

    // Back to the song's first frame, bit for bit as after the load, whatever was played live.
    void rewind();

    // --- Rendering -------------------------------------------------------------------------
    // The next `frames` frames at the output rate, left and right interleaved:
    //   renderS16   the 16-bit values a sound device receives: the mix times 12000, truncated
    //               toward zero and wrapped to 16 bits;
    //   renderFloat the float mix those values are made from (a 16-bit full scale is about 2.73);
    //   renderUnit  the mix at unit scale: 1.0 is the 16-bit full scale (mix * 12000 / 32768),
    //               never wrapped.
    // Requests of any size give the same stream, and the three may be mixed freely. Past the
    // song's end they give silence (see setSilentAfterEnd).
    void renderS16(std::int16_t* interleaved, std::size_t frames);
    void renderFloat(float* interleaved, std::size_t frames);
    void renderUnit(float* interleaved, std::size_t frames);

    // --- Level and mix ---------------------------------------------------------------------
    // A gain in dB on the float mix before every output (0 dB, the default, leaves the frames
    // exactly as they are).
    void setGain(double dB);
    double gainDb() const { return gainDb_; }
    // 16-bit values saturate at the ends of their range instead of wrapping round (the default
    // wraps, as the device has always received the mix).
    void setClip(bool clip) { clip_ = clip; }
    // A muted channel is kept out of the mix and the reverb sends; it still renders and the
    // ducker still hears it, so the other channels sound exactly as with it (and the channels
    // of one song, each rendered alone, add up to its mix). Kept through loads and rewinds.
    void setChannelMuted(int channel, bool muted);
    bool channelMuted(int channel) const;
    // Samples whose 16-bit value left the range (wrapped, or clipped with setClip) since the
    // load, rewind or last seek, counted at 48000 frames per second; and the channel that was
    // loudest in the first block that overflowed (-1: none yet).
    std::int64_t overloads() const { return overloads_; }
    int overloadChannel() const { return overloadChannel_; }
    // Channels silenced since the load or rewind because their sound ran away (past the level
    // in engine/runaway.h, or not finite), bit c for channel c: the other channels play on.
    // The 48 kHz frame of the block where the first was silenced (-1: none), and the patch
    // byte most likely responsible for channel c's runaway (-1: none of the known settings).
    std::uint32_t containedChannels() const;
    std::int64_t firstContainedFrame() const { return firstContained_; }
    int runawayByte(int channel) const;

    // --- Position, seek and the song's end (all in output frames) ---------------------------
    // Frames rendered since the load, rewind or the last seek's target.
    std::int64_t position() const { return position_; }
    // Afterwards the engine renders from `frame` exactly what an uninterrupted render gives
    // there (bit for bit, on any thread count) at 48000 frames per second; at other rates the
    // resampler starts afresh at that frame. Forward it renders on from where it stands;
    // backward it starts over from the load; a second or more renders on every core (helper
    // threads for the while, if the engine has fewer). False (and nothing done) for a
    // negative frame.
    bool seek(std::int64_t frame);
    // The song's end: 2 s into the silence after its last event (at most an hour after that
    // event for a song that never falls silent), the frame where the tools stop by default.
    // -1 until the render (or a length measurement) has reached it; the render finds it on
    // the way, so a host needs no second pass.
    std::int64_t endFrame() const;
    bool atEnd() const;
    // True when the end the render found is the limit: the song never fell silent.
    bool endCutOff() const;
    // Where the song's last event falls: known at once after a load.
    std::int64_t lastEventFrame() const;
    // The song's end, measured if not yet known: a second engine renders the song to its end
    // on a thread of its own (on every core), once per load; this engine does not move. Waits
    // for the measurement; lengthIfKnown() does not wait: it starts the measurement and
    // returns -1 until it is done. -1 when the measurement's memory cannot be had; 0 without
    // a song.
    std::int64_t length();
    std::int64_t lengthIfKnown();
    // Past the end: silence (the default), or the engine's own frames on and on (a renderer
    // asked for a fixed length).
    void setSilentAfterEnd(bool silent) { silentAfterEnd_ = silent; }

    // --- Output rate ---------------------------------------------------------------------
    // Frames per second of the output, 8000 to 192000 (false outside). At 48000 (the default)
    // the frames are the engine's own; other rates go through a high-quality resampler.
    // The engine goes back to the song's start.
    bool setSampleRate(int rate);
    int sampleRate() const { return rate_; }

    // --- Threads -------------------------------------------------------------------------
    // Threads that render each block, the calling one included: 1 (the default), at most 256,
    // or 0: one per core, each block taken by them or by the calling thread alone, whichever
    // the blocks' measured costs show to be quicker (a busy machine, a light song: one thread).
    // Every count gives the same frames; the place in the song is kept.
    // Throws std::system_error or std::bad_alloc when the threads cannot be had (the engine
    // then renders on one thread).
    void setThreads(int threads);
    int threads() const;
    // The pool's policy: a block with fewer sounding oscillators than this renders on the
    // calling thread alone, which costs less CPU time than waking the helpers (0: every block
    // goes to the pool).
    void setPoolThreshold(int oscillators);
    // A store of built wavetable parts that the following loads and rewinds take tables from
    // and keep theirs in (nullptr, the default: every table is built), for programs that load
    // the same instruments over and over. The store must outlive its use; the frames are the
    // same either way.
    void setTableCache(TableCache* cache) { tableCache_ = cache; }

    // --- Live control ----------------------------------------------------------------------
    // From the next block on, before the song's own events of that block. Channel 0..23,
    // note 0..255, velocity and value 0..255 (velocity 128 is full level); out of range, or
    // without a song, nothing happens.
    void noteOn(int channel, int note, int velocity);
    void noteOff(int channel, int note);
    // A patch byte, as a song's parameter event sets it, except that the bytes read together
    // (octave, semitone and fine; the four gate bytes) take the channel's live row, earlier
    // live changes included, where a song's events keep the row as loaded. A waveform or
    // spectral byte also rebuilds the channel's wavetables (milliseconds: not on a real-time
    // thread).
    void setParam(int channel, int index, int value);
    // The channel's pitch bend in semitones (0: none), from the next block on: every voice of
    // the channel, sounding or still to come, moves with it, as a song's bend events move it.
    // Up to 256 semitones either way; beyond, not finite, or without a song nothing happens.
    void setPitchBend(int channel, double semitones);
    // A change of a channel's wavetable bytes while it plays, with the build kept off the
    // audio thread: the audio thread orders the tables (orderTables: the row and where the
    // engine's generator stands, no allocation), any other thread builds them (buildTables:
    // milliseconds, allocating), and the audio thread puts them in place (installTables: no
    // allocation, no copy of the tables). Installed in the block they were ordered, the frames
    // are those of setParam with the same bytes there.
    struct TableOrder {
        int channel = -1;
        std::uint8_t row[kPatchBytes] = {};
        std::uint32_t seed = 0;          // the engine's generator when ordered
        const Engine* engine = nullptr;  // the engine and record they are for
        std::uint64_t generation = 0;
    };
    class BuiltTables;
    // False, with nothing ordered, without a song or for a channel out of range. The row is
    // the channel's whole patch row; only its wavetable bytes are read.
    bool orderTables(int channel, const std::uint8_t* row, TableOrder& order) const;
    // Throws std::bad_alloc when the memory cannot be had.
    static std::unique_ptr<BuiltTables> buildTables(const TableOrder& order);
    // From the next block on the channel plays the built tables (its sounding voices too, as
    // when setParam rebuilds them) and its row has their wavetable bytes; the generator moves on
    // as if the engine had built them. The tables the channel played before come back in
    // `tables`, to be freed away from the audio thread (empty when they were the record's own).
    // False, with `tables` as it was, when they were ordered by another engine or a load,
    // rewind or seek back came after the order.
    bool installTables(std::unique_ptr<BuiltTables>& tables);

    // Stops the song's events and silences every voice (see the thread rule above).
    void stop();
    // True once stop() has stopped the song's events (until a load, rewind or seek back).
    bool stopped() const;

    // Why a patch byte's value can make a channel's sound grow without bound (the engine then
    // silences the channel), or nullptr when it cannot: for checkers of songs.
    static const char* runawaySetting(int index, int value);

    // The song's last event for an image, without an engine (0 for an invalid image).
    static std::int64_t lastEventFrameOf(const std::vector<std::uint8_t>& image);

private:
    // The engine's 48 kHz stream: the next frame of the block, rendering a block when the last
    // one is used up (the song's end is looked for in each new block).
    Load adopt(Load result, std::vector<std::uint8_t> image, SongTextFacts& facts, std::string& error);
    void nextBlock();
    void noteOverload(int values);
    void restart();
    void skipEngineFrames(std::int64_t frames);
    void pullEngine(float* interleaved, std::size_t frames);
    template <class Write>
    void render(std::size_t frames, Write write);
    void stopMeasuring();

    std::unique_ptr<Synth> synth_;
    std::vector<std::uint8_t> image_;
    std::vector<std::string> warnings_;
    std::unique_ptr<std::uint8_t[]> liveRows_;  // the patch rows live control changed
    // Tables installed while playing, which the channels' voices read instead of the record's
    // own (empty: the record's), and the record they were installed in.
    std::unique_ptr<BuiltTables> liveTables_[kChannels];
    std::uint64_t generation_ = 0;

    // The 48 kHz stream: the block in hand, its 16-bit values, and where it stands.
    float block_[2 * kBlockSize] = {};
    std::int16_t blockPcm_[2 * kBlockSize] = {};
    int blockPos_ = kBlockSize;     // next frame of the block in hand; kBlockSize: none left
    std::int64_t engineFrame_ = 0;  // frames of the 48 kHz stream handed out
    std::unique_ptr<SongEnd> end_;  // looks for the end in each new block
    bool pristine_ = true;          // the record is as createSynth builds it: nothing to undo
    std::int64_t endEngineFrame_ = -1;
    bool silentAfterEnd_ = true;

    int rate_ = kEngineRate;
    std::unique_ptr<Resampler> resampler_;
    std::int64_t position_ = 0;

    int poolThreshold_ = 0;
    TableCache* tableCache_ = nullptr;

    double gainDb_ = 0.0;
    double gain_ = 1.0;  // the factor; exactly 1 at 0 dB
    bool clip_ = false;
    std::uint32_t muted_ = 0;
    std::int64_t overloads_ = 0;
    int overloadChannel_ = -1;
    std::int64_t firstContained_ = -1;

    // The background measurement of the song's end.
    std::thread measure_;
    std::atomic<std::int64_t> measured_{-2};  // -2: not started; -3: running; else the result
    std::atomic<bool> cancelMeasure_{false};
};

// Wavetables built for a channel while it plays (Engine::buildTables), until installed.
class Engine::BuiltTables {
public:
    ~BuiltTables();
    // The order they were built for.
    const TableOrder& order() const { return order_; }

private:
    friend class Engine;
    struct Bank;
    BuiltTables();
    TableOrder order_;
    std::unique_ptr<Bank> bank_;  // empty: the tables of an engine's record, given back
};

}  // namespace tessera
