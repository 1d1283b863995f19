// The player: builds the engine, loads the built-in song, streams it to the default audio
// device and stops when Enter is pressed.
#include <cstdio>

#include "engine/synth.h"
#include "song/embedded_song.h"

int main() {
    std::printf("Initialising synth..");
    std::fflush(stdout);
    // The engine lives until the process ends: the streaming thread renders from it to the
    // last moment, so it is deliberately never destroyed.
    Synth* synth = createSynth().release();

    std::printf("ready\nLoading song...");
    std::fflush(stdout);
    synth->loadSong(kEmbeddedSong, kEmbeddedSongSize);
    std::printf("loaded\n");
    std::fflush(stdout);

    synth->start();
    std::printf("Playing.  Press Enter to quit");
    std::fflush(stdout);

    // One line ends playback; so does the end of standard input.
    for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
    }

    synth->stopAll();
    return 0;
}
