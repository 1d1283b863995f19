// The player: builds the engine, loads the built-in song, streams it to the default audio
// device and stops when Enter is pressed.
#include <cstdio>
#include <string>

#include "engine/synth.h"
#include "song/embedded_song.h"

using namespace tessera;

namespace {

// The engine lives until the process ends: the streaming thread renders from it to the last
// moment, so it is deliberately never destroyed (and stays reachable from here).
Synth* engine = nullptr;

}  // namespace

int main() {
    std::printf("Initialising synth..");
    std::fflush(stdout);
    engine = createSynth().release();
    std::string error;
    if (!engine->output.open(error)) {
        std::printf("\n");
        std::fflush(stdout);
        std::fprintf(stderr, "tessera: %s\n", error.c_str());
        return 1;
    }

    std::printf("ready\nLoading song...");
    std::fflush(stdout);
    engine->loadSong(kEmbeddedSong, kEmbeddedSongSize);
    std::printf("loaded\n");
    std::fflush(stdout);

    engine->start();
    std::printf("Playing.  Press Enter to quit");
    std::fflush(stdout);

    // One line ends playback; so does the end of standard input.
    for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
    }

    engine->stopAll();
    return 0;
}
