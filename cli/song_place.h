// Values the player and the renderer read alike: where in a song to start (--start) and lists
// of channels (--mute, --solo).
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>

#include "common/constants.h"
#include "song/song_text.h"

namespace tessera::cli {

// Where a render or playback starts: a time in seconds, or a bar and beat of a song text.
struct StartPosition {
    bool musical = false;  // bar and beat (needs a song text) rather than seconds
    double seconds = 0.0;
    long bar = 1;   // from 1
    long beat = 1;  // from 1
};

// Reads a TIME: seconds ("45", "12.5s"), a bar ("b9") or a bar and beat ("9:3"). False for
// anything else, and the position is left as it was.
bool parseStartPosition(const std::string& text, StartPosition& position);

// What a TIME looks like, for messages: "seconds (45, 12.5s), a bar (b9) or a bar and beat (9:3)".
extern const char* const kStartForms;

// The first 48 kHz frame for a start position: seconds rounded to the nearest frame; a bar and
// beat through the song's beats (bar 1 starts at frame 0). Nothing when a bar and beat is asked
// of a song without beats or lies beyond them; error says why.
std::optional<std::int64_t> startFrame(const StartPosition& position, const SongTextFacts& beats,
                                       std::string& error);

// "1,5,7": channel numbers 0..23, added to channels. False (channels unchanged) for anything else.
bool parseChannelList(const std::string& text, std::bitset<kChannels>& channels);

}  // namespace tessera::cli
