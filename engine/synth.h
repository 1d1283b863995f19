// The engine record: the song, the 24 instrument channels, their stereo delays and mixer
// settings, the master reverb and ducker, the mix buses, and the state every render reads
// (generator, step length). One allocation holds it all; nothing is allocated after the
// song is loaded. The allocation comes zeroed from the operating system and the record's
// constructors write only what does not start at zero, so the memory a song never uses
// (channels it does not play, tables it does not build, delay storage beyond the lengths it
// sets) is never written and never backed by pages. It knows no device: PcmFrames
// (pcm_frames.h) hands its blocks out as 16-bit frames, and the player streams those
// (app/player.h).
//
// Its code: synth.cpp (building, loading, stopping, the song's events), render.cpp (the
// block), patch_params.cpp (what each patch byte sets), table_load.cpp (the channels'
// wavetables at load, on several threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/constants.h"
#include "common/random.h"
#include "common/worker_pool.h"
#include "common/zeroed_allocation.h"
#include "dsp/delay_line.h"
#include "dsp/ducker.h"
#include "dsp/reverb.h"
#include "engine/thread_choice.h"
#include "instrument/channel.h"
#include "song/sequencer.h"
#include "wavetable/spectral.h"
#include "wavetable/table_cache.h"

namespace tessera {

// Most threads that build wavetables at load; each has a spectral work area in the record.
inline constexpr int kLoadWorkers = 4;

struct Synth : ZeroedAllocation {
    float blockLeft[kBlockSize] = {};   // left samples of the block last rendered
    float blockRight[kBlockSize] = {};  // right samples
    Random random;                      // every table build, note start and noise oscillator draws here
    float stepSamples = 0.0f;           // samples per sequencer step; 0 until a tempo is set
    float channelBlocks[kChannels][kBlockSize] = {};  // row c: the block channel c rendered last
    Sequencer sequencer;
    Reverb reverb;
    Ducker ducker;
    Channel channels[kChannels];
    DelayLine delayLeft[kChannels];
    DelayLine delayRight[kChannels];
    std::uint8_t delaySync[kChannels] = {};  // delay lengths count in sequencer steps
    float panLeft[kChannels] = {};
    float panRight[kChannels] = {};
    float reverbSend[kChannels] = {};
    float duckSend[kChannels] = {};
    std::int32_t duckTarget[kChannels] = {};
    float duckSum[kBlockSize] = {};
    float duckGain[kBlockSize] = {};
    float mixLeft[kBlockSize] = {};
    float mixRight[kBlockSize] = {};
    float reverbInLeft[kBlockSize] = {};
    float reverbInRight[kBlockSize] = {};
    // The spectral tables' FFT plan, shared by the work areas: made by the first build that
    // needs it (spectralWork), and kept when the record is built anew (rebuildSynth).
    std::unique_ptr<const SpectralFft> fftPlan;
    SpectralWork spectral[kLoadWorkers];  // the spectral table builders' work areas, at load
    // Threads that build the wavetables at load: 0 for one per core; at most kLoadWorkers.
    // The tables and the generator come out the same for every count.
    std::int32_t loadThreads = 0;
    // Where the load takes the table parts built before, and keeps those it builds (none:
    // every part is built). Lent by the host (Engine::setTableCache).
    TableCache* tableCache = nullptr;
    // Rendering on several threads: each channel's block panned through its delay lines,
    // left and right, before the mix adds them in channel order (scratch, written before it
    // is read); and the pool (none: the blocks render on the calling thread alone).
    double channelOut[kChannels][2][kBlockSize];
    std::unique_ptr<WorkerPool> pool;
    // With a pool, the sounding oscillators a block needs before its channels go to the
    // pool; a lighter block renders on the calling thread alone, which costs less CPU time
    // than waking the workers (the player, which needs the cores only for heavy songs). 0:
    // every block goes to the pool.
    std::int32_t parallelFrom = 0;
    // Whether the pool's use is chosen as the song plays (setThreads(0)): each block goes to
    // the pool or stays on the calling thread, whichever has been measured the cheaper lately.
    bool autoThreads = false;
    ThreadChoice threadChoice;
    // Channels kept out of the mix and the reverb sends (bit c: channel c): they still render
    // and the ducker still hears them, so the others sound exactly as with them, and the
    // channels' outputs add up to the mix. 0: every channel is heard.
    std::uint32_t mutedChannels = 0;
    // Whether channel c's panned block in channelOut belongs to the last block rendered.
    bool channelMixed[kChannels] = {};
    // Whether channel c was silenced in this block for a runaway level (set by its own pan
    // task, gathered by the mix), and the channels silenced so since the load (bit c).
    // A channel that ran away does so again with its next note (its settings are unstable),
    // and its growth until the check catches it would be heard, so it is held silent: kept
    // out of the mix and the reverb sends as a muted channel is (it still takes its notes, so
    // the generator's draws stay those of the song) until a parameter event may have cured it
    // (releaseIfCured; heldSilent, bit c).
    bool channelContained[kChannels] = {};
    std::uint32_t containedChannels = 0;
    std::uint32_t heldSilent = 0;

    // Builds every member; every patch byte is 0, the generator's seed is 1, no tempo is
    // set and the song is not loaded. Only through new (createSynth): the constructors
    // rely on the zeroed allocation.
    Synth();
    Synth(const Synth&) = delete;
    Synth& operator=(const Synth&) = delete;

    // Copies a song image into the sequencer, then applies every channel's patch row and
    // builds its wavetables. Before rendering starts (prepareToPlay in playback.h).
    void loadSong(const std::uint8_t* image, std::size_t size);
    // The work areas with the FFT plan in place (made here the first time). Not while the
    // areas are in use.
    SpectralWork* spectralWork();
    // Stops the song and silences every voice. While another thread renders, the caller
    // holds the lock under which that thread renders.
    void stopAll();

    // The threads that render each block's channels, the calling one included: 1 (the
    // default) renders on the calling thread alone; more start a pool of workers that stay
    // until the count changes or the engine goes; 0 starts one per core and lets each block
    // take the pool only while that has been measured to pay (a light song, or a machine
    // whose other cores are busy, renders on the calling thread). Every count gives the same
    // blocks, bit for bit. Counts above kMaxRenderThreads count as that. Allocates: before
    // rendering, never while another thread renders.
    void setThreads(int threads);
    int threads() const { return pool ? pool->threads() : 1; }
    // The oscillators of the voices sounding now: in channel c, and over the channels that
    // sounded in the last block.
    int channelOscillators(int c) const;
    int soundingOscillators() const;

    // Renders the next block into blockLeft/blockRight.
    void renderBlock();
    // The part of a block between the events and the reverb: the channels, the ducker and
    // each channel's pan and delay lines into the mix and the reverb sends; one list of tasks,
    // on the calling thread alone or spread over the pool.
    void renderChannels();
    // Channel c's block panned through its delay lines, left and right; false when the
    // channel adds nothing: silent with quiet delays, or silenced because it was not finite
    // or reached the runaway level (engine/runaway.h).
    bool panChannel(int c, double* left, double* right);
    // Adds one channel's panned block to the mix and to the reverb sends.
    void addToMix(int c, const double* left, const double* right);
    // The ducker's detector adds the block of channel c, which it sends to.
    void addDuckSend(int c);
    // A ducked channel that sounds takes the ducker's gain.
    void duckChannel(int c);
    // A channel whose block ran away: the block becomes silence, the channel's voices
    // are cut, and its filters, effect chain and delay lines are emptied.
    void silenceChannel(int c);
    // Sets the step length from a tempo in beats per minute.
    void setTempo(double bpm);

    // Event dispatch at the start of each block.
    void pumpEvents();
    void trackNoteOn(int track, int note, int velocity);
    void trackNoteOff(int track, int note);
    // A parameter event for channel c: a channel held silent after a runaway plays again
    // when the event may have cured it.
    void releaseIfCured(int c, int index, int value);

    // Patch parameters: one byte of one channel, and all rows at load. The pitch and gate
    // bytes combine the value with the other bytes of `row`: the channel's row as loaded
    // (nullptr, a song's parameter events), or the row live control has set.
    void applyPatchParam(int channel, std::uint8_t index, std::uint8_t value,
                         const std::uint8_t* row = nullptr);
    void applyAllPatches();
    // Every channel's wavetables from its patch row, drawing from the generator exactly as
    // the channels' builds one after the other would. At load.
    void buildAllTables();
};

// Allocates and builds the engine in one piece.
std::unique_ptr<Synth> createSynth();
// Builds an engine from createSynth anew in its place, in the state createSynth gives: the
// pages it wrote go back to the operating system and read as zero again.
void rebuildSynth(Synth& synth);

// Samples per sequencer step for a tempo: 2,880,000 / (bpm * 8), rounded to float.
float stepSamplesForTempo(double bpm);

}  // namespace tessera
