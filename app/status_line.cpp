// The player's status line.
#include "app/status_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/constants.h"

namespace tessera {

// Counts in whole tenths of a second, truncating, with kSampleRate / 10 frames to a tenth; a
// negative position shows as zero. For example, 65.04 seconds gives "1:05.0".
std::string clockText(long frames) {
    const long tenths = std::max(0L, frames) / (kSampleRate / 10);
    const long seconds = tenths / 10;
    char text[48];
    // From one hour on, the hours lead and the minutes take two digits: 3725.4 seconds gives
    // "1:02:05.4".
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld.%ld", seconds / 3600, seconds / 60 % 60,
                      seconds % 60, tenths % 10);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld.%ld", seconds / 60, seconds % 60, tenths % 10);
    return text;
}

// beatTicks must be ascending, because upper_bound searches it. An empty list or fewer than one
// beat per bar gives an empty string.
std::string barText(long frame, const SongTextFacts& beats) {
    const auto& ticks = beats.beatTicks;
    if (ticks.empty() || beats.beatsPerBar < 1) return "";
    const std::int64_t tick = frame / kBlockSize + 1;  // frame 0 lies in tick 1, where bar 1 starts
    // upper_bound finds the first beat after the tick, and one before it is the beat that holds
    // the tick. Before the first beat this is -1, which the next line turns into beat 0.
    std::int64_t index = std::upper_bound(ticks.begin(), ticks.end(), tick) - ticks.begin() - 1;
    if (index < 0) index = 0;
    // Past the last beat, whole beats of the last beat's length are added. With beats at ticks 100
    // and 120 and tick 165, the index grows by (165 - 120) / 20 = 2. A lone beat has no length, so
    // it stays beat 0.
    if (std::size_t(index) == ticks.size() - 1 && ticks.size() > 1) {
        const std::int64_t beatLength = std::max<std::int64_t>(1, ticks.back() - ticks[ticks.size() - 2]);
        index += (tick - ticks.back()) / beatLength;
    }
    // Example: index 9 with 4 beats per bar gives "3:2".
    return std::to_string(index / beats.beatsPerBar + 1) + ":" +
           std::to_string(index % beats.beatsPerBar + 1);
}

// Each cell stands for 4 dB below full scale (32767), so the meter spans 4 * cells dB. With 12
// cells, peak 16384 is about -6 dB, (-6 + 48) / 4 = 10.5, and the ceiling gives 11 cells lit. A
// peak of 0 or less leaves every cell dark.
std::string meterText(int peak, int cells) {
    int lit = 0;
    if (peak > 0) {
        const double db = 20.0 * std::log10(double(peak) / 32767.0);
        lit = std::clamp(int(std::ceil((db + 4.0 * cells) / 4.0)), 0, cells);
    }
    return std::string(std::size_t(lit), '#') + std::string(std::size_t(cells - lit), '.');
}

// Each run of set bits is written once, starting from its lowest bit; a bit whose lower neighbour
// is set is skipped. A run of two becomes a comma pair and a longer run a dash range: bits 1 and 2
// give "1,2", and bits 1, 3, 4 and 5 give "1,3-5".
std::string channelsText(std::uint32_t mask) {
    std::string text;
    for (int c = 0; c < 32; ++c) {
        if ((mask >> c & 1u) == 0 || (c > 0 && (mask >> (c - 1) & 1u) != 0)) continue;
        int last = c;
        while (last + 1 < 32 && (mask >> (last + 1) & 1u) != 0) ++last;
        if (!text.empty()) text += ",";
        text += std::to_string(c);
        if (last > c) text += (last == c + 1 ? "," : "-") + std::to_string(last);
    }
    return text;
}

std::string statusLine(const PlayerStatus& status, int columns) {
    const std::string clock = clockText(status.position) + " / " + clockText(status.length);
    std::string bar;
    if (status.beats && !status.beats->beatTicks.empty())
        bar = "  bar " + barText(status.position, *status.beats);
    auto meters = [&](int cells) {
        return "  L " + meterText(status.peakLeft, cells) + "  R " + meterText(status.peakRight, cells);
    };
    std::string extras;
    if (status.paused) extras += "  paused";
    if (status.looping) extras += "  loop";
    if (status.gainDb != 0.0) {
        char volume[32];
        std::snprintf(volume, sizeof volume, "  vol %+.0f dB", status.gainDb);
        extras += volume;
    }
    if (status.muted != 0) extras += "  mute " + channelsText(status.muted);
    if (status.overloads > 0) extras += "  overload " + std::to_string(status.overloads);
    if (status.reloading) extras += "  reloading";
    if (!status.prompt.empty()) extras += "  " + status.prompt;

    // A width of zero or less sets no limit, so the line has full 12-cell meters.
    if (columns <= 0) return clock + bar + meters(12) + extras;
    // One column is always left free; widths of 1 and 2 both leave room for one character.
    const std::size_t room = std::size_t(std::max(1, columns - 1));
    // The meters shrink by one cell per side at a time, from 12 down to 3, until the line fits.
    for (int cells = 12; cells >= 3; --cells) {
        std::string line = clock + bar + meters(cells) + extras;
        if (line.size() <= room) return line;
    }
    // Next the meters are dropped, and then the bar as well.
    for (const std::string& line : {clock + bar + extras, clock + extras})
        if (line.size() <= room) return line;
    // If even that is too long, the text is cut at the room, so on a very narrow terminal the
    // clock itself is cut.
    return (clock + extras).substr(0, room);
}

}  // namespace tessera
