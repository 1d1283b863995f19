// The player's command line.
#include "app/player_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/song_place.h"

namespace tessera {
namespace {

// Long-only options take keys from 256 up, above any byte value, so they stay apart from the short
// letters 'd', 'j' and 'h' that serve as their own keys in the switch below.
enum LongOnly : int {
    kStart = 256,
    kLoop,
    kMute,
    kSolo,
    kWatch,
    kClip,
    kListDevices,
    kVersion,
    kJack,
    kNoConnect,
    kLive,
    kPlay
};

// The options, as read and as the help lists them.
constexpr cli::Option kOptions[] = {
    {'d', "device", "NAME", "play on this ALSA device instead of \"default\" (\"jack\": as --jack)"},
    {0, "jack", nullptr,
     "play through a JACK server (jackd or PipeWire's JACK): ports tessera:out_left and out_right, "
     "connected to the system's playback ports; the sound follows the server's rate",
     kJack},
    {0, "no-connect", nullptr, "with --jack, leave the ports unconnected", kNoConnect},
    {0, "live", nullptr,
     "play the song's instruments from MIDI: an ALSA sequencer port \"Tessera\" (connect a keyboard with "
     "aconnect); MIDI channel n plays song channel n, and the song's own notes stop",
     kLive},
    {0, "play", nullptr, "with --live, the song plays on under the live notes", kPlay},
    {0, "start", "TIME",
     "start at TIME: seconds (45, 12.5s), or for a song text or MIDI file a bar (b9) or a bar and beat "
     "(9:3)",
     kStart},
    {0, "loop", nullptr,
     "at the song's end (the end of the bar of its last event, or of its final sound) go back to its start "
     "at once, over and over (from its start also with --start)",
     kLoop},
    {0, "mute", "CH,...", "do not play the notes of these channels (0..23)", kMute},
    {0, "solo", "CH,...", "play the notes of these channels only", kSolo},
    {0, "watch", nullptr,
     "reload the song file whenever it is saved; playback goes on from the same place with the new "
     "version",
     kWatch},
    {0, "clip", nullptr,
     "a mix too loud for 16 bits saturates at full scale instead of wrapping round (the crackle the "
     "status line warns of)",
     kClip},
    {0, "list-devices", nullptr, "list the ALSA devices that can play (their names for -d) and exit",
     kListDevices},
    {'j', "threads", "N",
     "threads that render, 1 to 256 (default: up to one per core, one while more would not play "
     "faster); every count plays the same sound"},
    {'h', "help", nullptr, "show this help"},
    {0, "version", nullptr, "show the version", kVersion},
};

}  // namespace

std::string playerHelp() {
    return cli::helpText("tessera", kOptions, "[SONG]",
                         "Plays SONG (a song text, a song image or a Standard MIDI File, imported as by "
                         "tessera-song import), or the built-in song without one.\n"
                         "A song file stops 2 s into its final silence.",
                         "Keys while it plays, when standard input is a terminal:\n"
                         "space pauses and resumes; Left and Right seek 5 s back and on, Down and Up "
                         "(or PgDn and PgUp) 30 s; + and - set the volume 1 dB up and down;\n"
                         "m then a channel number mutes or unmutes the channel, s then a number solos "
                         "it (or, soloed already, lets every channel play again); Enter or a short "
                         "pause ends the number;\n"
                         "l turns looping on and off; q, Esc or Enter quits.\n"
                         "Without a terminal, a line or the end of standard input stops.");
}

// Mute and solo are gathered in local bitsets and merged only after every argument is read, and
// operands are collected so that a second song can be reported. On an error return, options may be
// left partly filled.
std::optional<std::string> parsePlayerOptions(int argc, char** argv, PlayerOptions& options) {
    // Kept local because solo can only be turned into mutes once all arguments are read, and both
    // options may be given together.
    std::bitset<kChannels> muted, solo;
    bool soloGiven = false;
    std::vector<std::string> songs;
    cli::ArgumentReader reader(kOptions, argc, argv);
    for (cli::Argument argument = reader.next(); argument.kind != cli::Argument::Kind::End;
         argument = reader.next()) {
        using Kind = cli::Argument::Kind;
        switch (argument.kind) {
        // continue skips the key switch below; an operand has no key.
        case Kind::Operand: songs.push_back(argument.value); continue;
        // Reader errors end the parse at once, with the option word as written.
        case Kind::MissingValue: return argument.word + " needs a value";
        case Kind::UnexpectedValue: return argument.word + " takes no value";
        case Kind::UnknownOption: return "unknown option '" + argument.word + "'";
        default: break;
        }
        const std::string& value = argument.value;
        switch (const int key = argument.key()) {
        case 'h': options.help = true; break;
        case kVersion: options.version = true; break;
        case 'd':
            // Rejects an empty value such as --device= rather than storing it, since an empty
            // device means the default ALSA device.
            if (value.empty()) return "--device needs a device name";
            options.device = value;
            // -d jack also sets jack, while device still holds "jack".
            if (value == "jack") options.jack = true;
            break;
        case kJack: options.jack = true; break;
        case kNoConnect: options.noConnect = true; break;
        case kLive: options.live = true; break;
        case kPlay: options.livePlay = true; break;
        case kStart:
            // parseStartPosition fills options.start; startGiven records that a start was given at
            // all.
            if (!parseStartPosition(value, options.start))
                return "--start needs seconds (45, 12.5s), a bar (b9) or a bar and beat (9:3), not '" +
                       value + "'";
            options.startGiven = true;
            break;
        case 'j': {
            long threads = 0;
            // parseWhole bounds the value to 1..kMaxRenderThreads. If -j is absent, threads stays
            // 0, which leaves the count to be chosen while playing.
            if (!cli::parseWhole(value, 1, kMaxRenderThreads, threads))
                return "--threads needs a whole number from 1 to " + std::to_string(kMaxRenderThreads) +
                       ", not '" + value + "'";
            options.threads = int(threads);
            break;
        }
        case kLoop: options.loop = true; break;
        case kClip: options.clip = true; break;
        case kListDevices: options.listDevices = true; break;
        case kWatch: options.watch = true; break;
        case kMute:
        case kSolo:
            // The same branch serves both options, choosing the bitset and the name in the message
            // by key.
            if (!cli::parseChannelList(value, key == kMute ? muted : solo))
                return std::string(key == kMute ? "--mute" : "--solo") +
                       " needs channel numbers 0..23 separated by commas, not '" + value + "'";
            // Recorded separately because the solo set is only applied when --solo appeared.
            if (key == kSolo) soloGiven = true;
            break;
        }
    }
    // The first song is stored before the count check, so it is kept even when a second one makes
    // this fail.
    if (!songs.empty()) options.song = songs[0];
    if (songs.size() > 1) return "more than one song given ('" + songs[1] + "')";
    // Help, version and device listing return before the mute merge and the pairing checks, so
    // --help --no-connect succeeds and options.muted is left as it was.
    if (options.help || options.version || options.listDevices) return std::nullopt;
    options.muted = muted;
    // Every channel outside the solo set is muted, on top of any --mute. For example, --solo 3
    // mutes all channels but 3, and --solo 3 --mute 3 mutes every channel.
    if (soloGiven) options.muted |= ~solo;
    // A song of "-" counts as having no file to watch, just as no song does.
    if (options.watch && (options.song.empty() || options.song == "-")) return "--watch needs a song file";
    // These pairing checks run last, so a misplaced --no-connect or --play is only reported once
    // every argument has parsed.
    if (options.noConnect && !options.jack) return "--no-connect goes with --jack";
    if (options.livePlay && !options.live) return "--play goes with --live";
    return std::nullopt;
}

}  // namespace tessera
