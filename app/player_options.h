// The player's command line: tessera [OPTIONS] [SONG].
#pragma once

#include <bitset>
#include <optional>
#include <string>

#include "cli/song_place.h"
#include "common/constants.h"
#include "engine/engine.h"
#include "song/song_text.h"

namespace tessera {

// Where playback starts (--start), read and placed as the renderer does.
using cli::parseStartPosition;
using cli::startFrame;
using cli::StartPosition;

struct PlayerOptions {
    std::string song;        // empty: the built-in song
    std::string device;      // empty: the default ALSA device
    bool jack = false;       // play through JACK (--jack, or -d jack)
    bool noConnect = false;  // leave the JACK ports unconnected (--no-connect)
    bool live = false;       // play MIDI from the ALSA sequencer port "Tessera" (--live)
    bool livePlay = false;   // with --live, the song's own events play too (--play)
    StartPosition start;
    bool startGiven = false;
    bool loop = false;
    bool watch = false;
    bool clip = false;             // saturate a 16-bit overflow instead of wrapping (--clip)
    bool listDevices = false;      // --list-devices
    std::bitset<kChannels> muted;  // channels whose notes are not played (--mute, or all but --solo)
    int threads = 0;               // threads that render (--threads); 0: chosen as it plays
    bool help = false;
    bool version = false;
};

// The help: the usage line and every option, made from the table the arguments are read by.
std::string playerHelp();

// Reads the arguments (GNU style: options and the song in any order, --opt=value, -dNAME,
// "--" ends the options). Returns nothing on success, else one line saying what is wrong.
std::optional<std::string> parsePlayerOptions(int argc, char** argv, PlayerOptions& options);

}  // namespace tessera
