// The engine record: construction, song load, stop, and the dispatch of song events.
#include "engine/synth.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>

#include "common/constants.h"

namespace tessera {

static_assert(kLoadWorkers == 4, "one work area per load worker below");
static_assert(alignof(Synth) <= alignof(std::max_align_t), "the zeroed allocation's alignment");

// The members build themselves in declaration order (generator, sequencer, reverb, ducker,
// channels with their voices and effect chains, delay lines, FFT plan, work areas); none of
// that draws random numbers, and none writes the zeros the allocation brings (the patch
// rows, the event slots, the tables, the delay storage).
Synth::Synth()
    : spectral{SpectralWork(fftPlan), SpectralWork(fftPlan), SpectralWork(fftPlan), SpectralWork(fftPlan)} {}

std::unique_ptr<Synth> createSynth() { return std::unique_ptr<Synth>(new Synth); }

void rebuildSynth(Synth& synth) {
    std::destroy_at(&synth);
    rezeroPages(&synth, sizeof synth);
    std::construct_at(&synth);
}

void Synth::loadSong(const std::uint8_t* image, std::size_t size) {
    sequencer.load(image, size);
    applyAllPatches();
}

int coreCount() { return std::clamp(int(std::thread::hardware_concurrency()), 1, kMaxRenderThreads); }

void Synth::setThreads(int threads) {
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
        case EventType::Param: applyPatchParam(event.track, event.data[0], event.data[1]); break;
        case EventType::Tempo: {
            float bpm;
            std::memcpy(&bpm, event.data, sizeof bpm);
            stepSamples = stepSamplesForTempo(double(bpm));
            break;
        }
        }
    }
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
