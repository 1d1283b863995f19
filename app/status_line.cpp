// The player's status line.
#include "app/status_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/constants.h"

namespace tessera {

std::string clockText(long frames) {
    const long tenths = std::max(0L, frames) / (kSampleRate / 10);
    const long seconds = tenths / 10;
    char text[48];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld.%ld", seconds / 3600, seconds / 60 % 60,
                      seconds % 60, tenths % 10);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld.%ld", seconds / 60, seconds % 60, tenths % 10);
    return text;
}

std::string barText(long frame, const SongTextFacts& beats) {
    const auto& ticks = beats.beatTicks;
    if (ticks.empty() || beats.beatsPerBar < 1) return "";
    const std::int64_t tick = frame / kBlockSize + 1;  // frame 0 lies in tick 1, where bar 1 starts
    std::int64_t index = std::upper_bound(ticks.begin(), ticks.end(), tick) - ticks.begin() - 1;
    if (index < 0) index = 0;
    if (std::size_t(index) == ticks.size() - 1 && ticks.size() > 1) {
        const std::int64_t beatLength = std::max<std::int64_t>(1, ticks.back() - ticks[ticks.size() - 2]);
        index += (tick - ticks.back()) / beatLength;
    }
    return std::to_string(index / beats.beatsPerBar + 1) + ":" +
           std::to_string(index % beats.beatsPerBar + 1);
}

std::string meterText(int peak, int cells) {
    int lit = 0;
    if (peak > 0) {
        const double db = 20.0 * std::log10(double(peak) / 32767.0);
        lit = std::clamp(int(std::ceil((db + 4.0 * cells) / 4.0)), 0, cells);
    }
    return std::string(std::size_t(lit), '#') + std::string(std::size_t(cells - lit), '.');
}

std::string statusLine(const PlayerStatus& status) {
    std::string line = clockText(status.position) + " / " + clockText(status.length);
    if (status.beats && !status.beats->beatTicks.empty())
        line += "  bar " + barText(status.position, *status.beats);
    line += "  L " + meterText(status.peakLeft, 12) + "  R " + meterText(status.peakRight, 12);
    if (status.reloading) line += "  reloading";
    return line;
}

}  // namespace tessera
