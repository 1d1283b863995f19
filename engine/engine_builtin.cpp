// The built-in song, in a file of its own: a program that links the engine without the song
// (the song compiler, which builds it) never references it.
#include "engine/engine.h"
#include "song/embedded_song.h"

namespace tessera {

void Engine::loadBuiltin() {
    loadImage(std::vector<std::uint8_t>(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize));
}

}  // namespace tessera
