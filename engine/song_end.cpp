// The default end of a song, found while rendering it.
#include "engine/song_end.h"

#include <algorithm>

#include "engine/pcm_frames.h"
#include "engine/synth.h"
#include "song/sequencer.h"

namespace tessera {

namespace {

// The song clock value after which no list releases anything more.
std::int32_t lastEventTime(const Sequencer& sequencer) {
    std::int32_t last = 0;
    for (int list = 0; list < kEventLists; ++list)
        for (int track = 0; track < kTracks; ++track) {
            // Clamping keeps a negative or oversized count from reading past the event slots.
            const int count = std::clamp(sequencer.eventCount[list][track], 0, kMaxEvents);
            for (int k = 0; k < count; ++k) last = std::max(last, sequencer.events[list][track][k].time);
        }
    return last;
}

}  // namespace

// Event times count in blocks, so time t falls at frame t * kBlockSize; widening to 64 bits first
// keeps the product from overflowing.
SongEnd::SongEnd(const Sequencer& sequencer)
    : lastEventFrame_(std::int64_t(lastEventTime(sequencer)) * kBlockSize) {}

std::int64_t SongEnd::take(const std::int16_t* values, std::int64_t n) {
    if (ended_) return 0;
    // A chunk never runs past the limit, so reaching it sets ended_ with silent_ still false.
    n = std::min(n, limit() - done_);
    for (std::int64_t f = 0; f < n; ++f) {
        const bool silent = values[2 * f] == 0 && values[2 * f + 1] == 0;
        silentRun_ = silent ? silentRun_ + 1 : 0;
        // The silent run may have begun before the last event; once past that frame, a long enough
        // run ends the song at once.
        if (done_ + f + 1 > lastEventFrame_ && silentRun_ >= kSilenceFrames) {
            done_ += f + 1;  // the song ends exactly 2 s into its final silence
            ended_ = silent_ = true;
            return f + 1;
        }
    }
    done_ += n;
    ended_ = done_ >= limit();
    return n;
}

std::int64_t renderToSongEnd(Synth& synth, const std::atomic<bool>* cancel) {
    SongEnd end(synth.sequencer);
    PcmFrames frames(synth);
    constexpr int kChunk = 960;
    std::int16_t values[2 * kChunk];
    while (!end.ended()) {
        // Checked once per 960-frame chunk; a relaxed load is enough, since the flag only needs to
        // be seen eventually.
        if (cancel && cancel->load(std::memory_order_relaxed)) return -1;
        frames.fill(values, 2 * kChunk);
        end.take(values, kChunk);
    }
    return end.frames();
}

}  // namespace tessera
