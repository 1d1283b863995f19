// The player: builds the engine, loads the built-in song, streams it to the default audio
// device and stops when Enter is pressed.
#include <cstdio>
#include <string>

#include "app/player.h"
#include "song/embedded_song.h"

using namespace tessera;

namespace {

// The player lives until the process ends: the streaming thread renders from it to the last
// moment, so it is deliberately never destroyed (and stays reachable from here).
Player* player = nullptr;

// The streaming thread's lines: a lost device, its return, underruns.
void printNotice(void*, const char* line) { std::fprintf(stderr, "tessera: %s\n", line); }

}  // namespace

int main() {
    std::printf("Initialising synth..");
    std::fflush(stdout);
    player = new Player();
    std::string error;
    if (!player->openDefaultDevice(error)) {
        std::printf("\n");
        std::fflush(stdout);
        std::fprintf(stderr, "tessera: %s\n", error.c_str());
        return 1;
    }

    std::printf("ready\nLoading song...");
    std::fflush(stdout);
    player->load(kEmbeddedSong, kEmbeddedSongSize);
    std::printf("loaded\n");
    std::fflush(stdout);

    player->output().setNotices(nullptr, printNotice);
    player->start();
    std::printf("Playing.  Press Enter to quit");
    std::fflush(stdout);

    // One line ends playback; so does the end of standard input.
    for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
    }

    player->stop();
    // 1 when the device was lost and never came back.
    return player->output().deviceLost() ? 1 : 0;
}
