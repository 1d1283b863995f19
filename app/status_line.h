// The status line the player shows on a terminal: position, length, bar and beat, and a
// level meter per side.
#pragma once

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
};

// "m:ss.s"; hours as "h:mm:ss.s".
std::string clockText(long frames);

// The bar and beat (from 1) that hold a song frame, as "BAR:BEAT"; past the last beat the
// beats go on at the last beat's length.
std::string barText(long frame, const SongTextFacts& beats);

// A meter of cells covering -48..0 dB below full scale, 4 dB each: '#' lit, '.' dark.
std::string meterText(int peak, int cells);

// One line, without a line end.
std::string statusLine(const PlayerStatus& status);

}  // namespace tessera
