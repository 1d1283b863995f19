// The song built into the program: an image compiled from songs/tessera.song at build time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {

extern const std::uint8_t kEmbeddedSong[];
extern const std::size_t kEmbeddedSongSize;

}  // namespace tessera
