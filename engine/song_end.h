// Where a song ends when nobody asks for a length: 2 s into the silence that follows its last
// event, or an hour after that event for a song that never falls silent.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/constants.h"

namespace tessera {

struct Sequencer;
struct Synth;

class SongEnd {
public:
    static constexpr std::int64_t kSilenceFrames = 2 * std::int64_t(kSampleRate);
    static constexpr std::int64_t kLimitFrames = 3600 * std::int64_t(kSampleRate);

    // For a loaded song, rendered from its start.
    explicit SongEnd(const Sequencer& sequencer);

    // Looks at the next n frames of the song (2n values, left first) and returns how many of
    // them belong to it: n, or fewer when the song ends among them.
    std::int64_t take(const std::int16_t* values, std::int64_t n);

    bool ended() const { return ended_; }
    // True when the song ended at the limit, without falling silent.
    bool cutOff() const { return ended_ && !silent_; }
    std::int64_t frames() const { return done_; }  // frames taken so far
    std::int64_t limit() const { return lastEventFrame_ + kLimitFrames; }
    std::int64_t lastEventFrame() const { return lastEventFrame_; }  // where the last event falls

private:
    std::int64_t lastEventFrame_;
    std::int64_t done_ = 0;
    std::int64_t silentRun_ = 0;
    bool ended_ = false;
    bool silent_ = false;
};

// Renders a freshly prepared engine to the end of its song and returns the song's length in
// frames. Leaves the engine at that end. Gives up with -1 once *cancel turns true.
std::int64_t renderToSongEnd(Synth& synth, const std::atomic<bool>* cancel = nullptr);

}  // namespace tessera
