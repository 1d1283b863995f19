// The player's command line: tessera [OPTIONS] [SONG].
#pragma once

#include <bitset>
#include <optional>
#include <string>

#include "common/constants.h"
#include "engine/synth.h"
#include "song/song_text.h"

namespace tessera {

// Where playback starts: a time in seconds, or a bar and beat of a song text.
struct StartPosition {
    bool musical = false;  // bar and beat (needs a song text) rather than seconds
    double seconds = 0.0;
    long bar = 1;   // from 1
    long beat = 1;  // from 1
};

struct PlayerOptions {
    std::string song;    // empty: the built-in song
    std::string device;  // empty: the default ALSA device
    StartPosition start;
    bool startGiven = false;
    bool loop = false;
    bool watch = false;
    std::bitset<kChannels> muted;  // channels whose notes are not played (--mute, or all but --solo)
    int threads = coreCount();     // threads that render (--threads)
    bool help = false;
    bool version = false;
};

inline constexpr const char* kPlayerUsage =
    "usage: tessera [OPTIONS] [SONG]\n"
    "Plays SONG (a song text, a song image or a Standard MIDI File, imported as by\n"
    "tessera-song import), or the built-in song without one.\n"
    "Enter or the end of standard input stops; a song file also stops 2 s into its final silence.\n"
    "\n"
    "  -d, --device NAME   play on this ALSA device instead of \"default\"\n"
    "  --start TIME        start at TIME: seconds (45, 12.5s), or for a song text or MIDI file a\n"
    "                      bar (b9)\n"
    "                      or a bar and beat (9:3)\n"
    "  --loop              play again from the start position whenever the song ends\n"
    "  --mute CH,...       do not play the notes of these channels (0..23)\n"
    "  --solo CH,...       play the notes of these channels only\n"
    "  --watch             reload the song file whenever it is saved; playback goes on from the\n"
    "                      same place with the new version\n"
    "  -j, --threads N     threads that render, 1 to 256 (default: the number of cores); every\n"
    "                      count plays the same sound\n"
    "  -h, --help          show this help\n"
    "  --version           show the version\n";

// Reads the arguments (GNU style: options and the song in any order, --opt=value, -dNAME,
// "--" ends the options). Returns nothing on success, else one line saying what is wrong.
std::optional<std::string> parsePlayerOptions(int argc, char** argv, PlayerOptions& options);

// Reads a TIME of --start. Returns false for anything else.
bool parseStartPosition(const std::string& text, StartPosition& position);

// The first frame of playback for a start position: seconds are rounded to the nearest frame;
// bar and beat go through the song's beats (bar 1 starts at frame 0). Returns nothing when a
// bar and beat is asked of a song without beats or lies beyond them; error says why.
std::optional<long> startFrame(const StartPosition& position, const SongTextFacts& beats, std::string& error);

}  // namespace tessera
