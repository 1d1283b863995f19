// The player's command line.
#include "app/player_options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tessera {
namespace {

enum LongOnly : int { kStart = 256, kLoop, kMute, kSolo, kWatch, kVersion };

constexpr option kLongOptions[] = {
    {"device", required_argument, nullptr, 'd'},  {"start", required_argument, nullptr, kStart},
    {"loop", no_argument, nullptr, kLoop},        {"mute", required_argument, nullptr, kMute},
    {"solo", required_argument, nullptr, kSolo},  {"watch", no_argument, nullptr, kWatch},
    {"threads", required_argument, nullptr, 'j'}, {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},  {nullptr, 0, nullptr, 0},
};

// A whole decimal number in [lo, hi], nothing else.
bool parseWhole(const std::string& text, long lo, long hi, long& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
        return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return value >= lo && value <= hi;
}

// "1,5,7": channel numbers 0..23.
bool parseChannels(const std::string& text, std::bitset<kChannels>& channels) {
    std::size_t from = 0;
    while (true) {
        const std::size_t comma = text.find(',', from);
        long channel = 0;
        if (!parseWhole(text.substr(from, comma - from), 0, kChannels - 1, channel)) return false;
        channels.set(std::size_t(channel));
        if (comma == std::string::npos) return true;
        from = comma + 1;
    }
}

}  // namespace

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
        std::string number = text.ends_with("s") ? text.substr(0, text.size() - 1) : text;
        if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) return false;
        char* end = nullptr;
        errno = 0;
        parsed.seconds = std::strtod(number.c_str(), &end);
        if (errno != 0 || *end != '\0' || !std::isfinite(parsed.seconds) || parsed.seconds > 1e7)
            return false;
    }
    position = parsed;
    return true;
}

std::optional<long> startFrame(const StartPosition& position, const SongTextFacts& beats,
                               std::string& error) {
    if (!position.musical) return std::lround(position.seconds * kSampleRate);
    if (beats.beatTicks.empty()) {
        error = "a start by bar and beat needs a song text";
        return std::nullopt;
    }
    if (position.beat > beats.beatsPerBar) {
        error =
            "bar " + std::to_string(position.bar) + " has " + std::to_string(beats.beatsPerBar) + " beats";
        return std::nullopt;
    }
    const std::size_t index =
        std::size_t(position.bar - 1) * std::size_t(beats.beatsPerBar) + std::size_t(position.beat - 1);
    if (index >= beats.beatTicks.size()) {
        error = "the song ends before bar " + std::to_string(position.bar);
        return std::nullopt;
    }
    // Bar 1 starts at tick 1, the first block after the rewind: frame 0.
    return long(std::max<std::int64_t>(0, beats.beatTicks[index] - 1) * kBlockSize);
}

std::optional<std::string> parsePlayerOptions(int argc, char** argv, PlayerOptions& options) {
    std::bitset<kChannels> muted, solo;
    bool soloGiven = false;
    optind = 0;  // a fresh scan, also when called more than once
    opterr = 0;  // the messages are ours
    while (true) {
        int index = 0;
        const int c = getopt_long(argc, argv, ":hd:j:", kLongOptions, &index);
        if (c == -1) break;
        const std::string value = optarg ? optarg : "";
        switch (c) {
        case 'h': options.help = true; break;
        case kVersion: options.version = true; break;
        case 'd':
            if (value.empty()) return "--device needs a device name";
            options.device = value;
            break;
        case kStart:
            if (!parseStartPosition(value, options.start))
                return "--start needs seconds (45, 12.5s), a bar (b9) or a bar and beat (9:3), not '" +
                       value + "'";
            options.startGiven = true;
            break;
        case 'j': {
            long threads = 0;
            if (!parseWhole(value, 1, kMaxRenderThreads, threads))
                return "--threads needs a whole number from 1 to " + std::to_string(kMaxRenderThreads) +
                       ", not '" + value + "'";
            options.threads = int(threads);
            break;
        }
        case kLoop: options.loop = true; break;
        case kWatch: options.watch = true; break;
        case kMute:
        case kSolo:
            if (!parseChannels(value, c == kMute ? muted : solo))
                return std::string(c == kMute ? "--mute" : "--solo") +
                       " needs channel numbers 0..23 separated by commas, not '" + value + "'";
            if (c == kSolo) soloGiven = true;
            break;
        case ':': return std::string(argv[optind - 1]) + " needs a value";
        default: {
            const std::string arg = argv[optind - 1];
            if (!arg.starts_with("--")) return "unknown option '-" + std::string(1, char(optopt)) + "'";
            const std::string name = arg.substr(0, arg.find('='));
            if (optopt != 0) return name + " takes no value";
            return "unknown option '" + name + "'";
        }
        }
    }
    if (optind < argc) options.song = argv[optind++];
    if (optind < argc) return "more than one song given ('" + std::string(argv[optind]) + "')";
    if (options.help || options.version) return std::nullopt;
    options.muted = muted;
    if (soloGiven) options.muted |= ~solo;
    if (options.watch && (options.song.empty() || options.song == "-")) return "--watch needs a song file";
    return std::nullopt;
}

}  // namespace tessera
