// The engine record: construction, song load, stop, and the dispatch of song events.
#include "engine/synth.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <thread>

#include "common/constants.h"
#include "engine/runaway.h"

namespace tessera {

static_assert(alignof(Synth) <= alignof(std::max_align_t), "the zeroed allocation's alignment");

// The members build themselves in declaration order (generator, sequencer, reverb, ducker,
// channels with their voices and effect chains, delay lines, work areas; the FFT plan comes
// with the first spectral build); none of that draws random numbers, and none writes the
// zeros the allocation brings (the patch rows, the event slots, the tables, the delay
// storage).
Synth::Synth() = default;

std::unique_ptr<Synth> createSynth() { return std::unique_ptr<Synth>(new Synth); }

// The FFT plan depends on nothing of the record: the new record takes the old one's.
void rebuildSynth(Synth& synth) {
    std::unique_ptr<const SpectralFft> plan = std::move(synth.fftPlan);
    std::destroy_at(&synth);
    rezeroPages(&synth, sizeof synth);
    std::construct_at(&synth);
    synth.fftPlan = std::move(plan);
}

SpectralWork* Synth::spectralWork() {
    if (!fftPlan) fftPlan = std::make_unique<const SpectralFft>(makeSpectralFft());
    for (SpectralWork& work : spectral) work.fftPlan = fftPlan.get();
    return spectral;
}

void Synth::loadSong(const std::uint8_t* image, std::size_t size) {
    sequencer.load(image, size);
    applyAllPatches();
}

void Synth::setThreads(int threads) {
    autoThreads = threads == 0;
    if (autoThreads) threads = coreCount();
    threads = std::min(threads, kMaxRenderThreads);
    if (threads <= 1)
        pool.reset();
    else if (!pool || pool->threads() != threads)
        pool = std::make_unique<WorkerPool>(threads);
}

void Synth::stopAll() {
    sequencer.stop();
    for (auto& channel : channels) channel.killAll();
}

float stepSamplesForTempo(double bpm) { return float(2880000.0 / (bpm * 8.0)); }

void Synth::setTempo(double bpm) { stepSamples = stepSamplesForTempo(bpm); }

void Synth::pumpEvents() {
    sequencer.tick();
    SeqEvent event;
    while (sequencer.fetch(event)) {
        switch (event.type) {
        case EventType::NoteOn: trackNoteOn(event.track, event.data[0], event.data[1]); break;
        case EventType::NoteOff: trackNoteOff(event.track, event.data[0]); break;
        case EventType::Param:
            // A bend event moves its track's channel (tracks and channels are numbered alike).
            if (event.bend) {
                channels[event.track].patch.pitchBend =
                    bendSemitones(bendUnits(event.data[1], event.reserved[0], event.reserved[1]));
                break;
            }
            releaseIfCured(event.track, event.data[0], event.data[1]);
            applyPatchParam(event.track, event.data[0], event.data[1]);
            break;
        }
    }
}

// A channel held silent plays again once a parameter event sets a byte that can run away
// to a safe value, or, when its row holds no such setting, on any parameter event.
void Synth::releaseIfCured(int c, int index, int value) {
    if (c < 0 || c >= kChannels || !(heldSilent >> c & 1u)) return;
    const bool cures = runawayByte(sequencer.patchRow(c)) < 0 ||
                       (runawaySetting(index, 255) != nullptr && runawaySetting(index, value) == nullptr);
    if (cures) heldSilent &= ~(1u << c);
}

// Notes of tracks 16..23 have no routing row and reach no channel; an entry of 0 names no
// channel and entries above 23 name none either.
void Synth::trackNoteOn(int track, int note, int velocity) {
    if (track < 0 || track >= kRoutedTracks) return;
    const float level = float(velocity * kByteUnit);
    for (const std::uint8_t target : sequencer.routing[track]) {
        if (target != 0 && target < kChannels) channels[target].noteOn(note, level, random);
    }
}

void Synth::trackNoteOff(int track, int note) {
    if (track < 0 || track >= kRoutedTracks) return;
    for (const std::uint8_t target : sequencer.routing[track]) {
        if (target != 0 && target < kChannels) channels[target].noteOff(note);
    }
}

}  // namespace tessera
