// Start positions and channel lists as the command lines write them.
#include "cli/song_place.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "cli/options.h"

namespace tessera::cli {

const char* const kStartForms = "seconds (45, 12.5s), a bar (b9) or a bar and beat (9:3)";

// Works on a local copy and assigns `position` only on success, so a rejected text leaves it
// unchanged. A leading "b" or any colon chooses bar and beat: "b9:3" and "9:3" both give bar 9,
// beat 3; "b9" keeps beat 1.
bool parseStartPosition(const std::string& text, StartPosition& position) {
    StartPosition parsed;
    const std::size_t colon = text.find(':');
    if (text.starts_with("b") || colon != std::string::npos) {
        parsed.musical = true;
        const std::string bars = text.substr(text.starts_with("b") ? 1 : 0);
        const std::size_t at = bars.find(':');
        if (!parseWhole(bars.substr(0, at), 1, 1000000, parsed.bar)) return false;
        if (at != std::string::npos && !parseWhole(bars.substr(at + 1), 1, 64, parsed.beat)) return false;
    } else {
        // Only one trailing "s" is dropped: "12.5s" becomes "12.5". The character check rules out
        // signs, exponents and spaces.
        const std::string number = text.ends_with("s") ? text.substr(0, text.size() - 1) : text;
        if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) return false;
        char* end = nullptr;
        errno = 0;
        parsed.seconds = std::strtod(number.c_str(), &end);
        // A text like "1.2.3" passes the character check, but strtod stops at the second dot, so
        // `end` is not at the terminator and the text is rejected.
        if (errno != 0 || *end != '\0' || !std::isfinite(parsed.seconds) || parsed.seconds > 1e7)
            return false;
    }
    position = parsed;
    return true;
}

std::optional<std::int64_t> startFrame(const StartPosition& position, const SongTextFacts& beats,
                                       std::string& error) {
    // Seconds become frames at 48000 per second: 12.5 s gives frame 600000.
    if (!position.musical) return std::llround(position.seconds * kSampleRate);
    if (beats.beatTicks.empty()) {
        error = "a start by bar and beat needs a song text";
        return std::nullopt;
    }
    if (position.beat > beats.beatsPerBar) {
        error =
            "bar " + std::to_string(position.bar) + " has " + std::to_string(beats.beatsPerBar) + " beats";
        return std::nullopt;
    }
    // Beats are stored bar after bar. Bar 9, beat 3 with 4 beats a bar gives index 8 × 4 + 2 = 34.
    const std::size_t index =
        std::size_t(position.bar - 1) * std::size_t(beats.beatsPerBar) + std::size_t(position.beat - 1);
    if (index >= beats.beatTicks.size()) {
        error = "the song ends before bar " + std::to_string(position.bar);
        return std::nullopt;
    }
    // Bar 1 starts at tick 1, the first block after the rewind: frame 0.
    return std::max<std::int64_t>(0, beats.beatTicks[index] - 1) * kBlockSize;
}

bool parseChannelList(const std::string& text, std::bitset<kChannels>& channels) {
    std::bitset<kChannels> parsed;
    std::size_t from = 0;
    while (true) {
        const std::size_t comma = text.find(',', from);
        long channel = 0;
        // With no comma left, `comma - from` wraps and substr takes the rest. An empty piece, as
        // in "1,,5" or "3,", fails parseWhole.
        if (!parseWhole(text.substr(from, comma - from), 0, kChannels - 1, channel)) return false;
        parsed.set(std::size_t(channel));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    // Channels are only added, never cleared, and only once every piece has been read.
    channels |= parsed;
    return true;
}

}  // namespace tessera::cli
