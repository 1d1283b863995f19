// The status line the player shows on a terminal: position, length, bar and beat, a level
// meter per side, and what the keys changed (paused, looping, volume, muted channels), fitted
// to the terminal's width.
#pragma once

#include <cstdint>
#include <string>

#include "song/song_text.h"

namespace tessera {

struct PlayerStatus {
    long position = 0;                     // song frame
    long length = 0;                       // frames up to the song's last event
    const SongTextFacts* beats = nullptr;  // for a song text: where its beats fall
    int peakLeft = 0;                      // largest 16-bit magnitude since the last redraw
    int peakRight = 0;
    bool reloading = false;  // a new version is being prepared
    bool paused = false;
    bool looping = false;
    double gainDb = 0.0;
    std::uint32_t muted = 0;     // channels muted with the keys, bit c for channel c
    std::int64_t overloads = 0;  // 16-bit values that left their range
    std::string prompt;          // a channel number being typed ("mute channel: 1")
};

// "m:ss.s"; hours as "h:mm:ss.s".
std::string clockText(long frames);

// The bar and beat (from 1) that hold a song frame, as "BAR:BEAT"; past the last beat the
// beats go on at the last beat's length.
std::string barText(long frame, const SongTextFacts& beats);

// A meter of cells covering -48..0 dB below full scale, 4 dB each: '#' lit, '.' dark.
std::string meterText(int peak, int cells);

// Channel numbers of a mask, runs joined: "1,3-5".
std::string channelsText(std::uint32_t mask);

// One line, without a line end, of at most columns - 1 characters (so that the cursor never
// reaches the last column, where a terminal wraps), 0: any length. A narrow terminal first
// gets shorter meters, then none, then no bar; position and length always stay.
std::string statusLine(const PlayerStatus& status, int columns = 0);

}  // namespace tessera
