// Checks of a song image as it arrives from a file or from the song compiler, and read
// access to its header fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "song/image_codec.h"

namespace tessera {

// Length in bytes that an image with these counts must have: the header plus 8 bytes per
// event. Only meaningful when no count is above 20000.
std::size_t imageExpectedSize(const std::uint8_t* image);

// True when the image ends with the bend mark right after its last event plane (its parameter
// events of index 224 are then pitch bends; see kPitchBendParam). Never reads outside the bytes.
bool imageHasBendMark(const std::uint8_t* image, std::size_t size);

// Returns a message naming the first fault, or nothing when the image is one the player
// accepts: the header is complete, no count is above 20000 (one of 0 or less is an empty
// list), the length is the header plus 8 bytes per counted event (and the bend mark, if it
// holds bends), tracks 16..23 hold no note
// events, and routing entries above 23 (fill bytes) stand only in the rows of tracks without
// note events.
std::optional<std::string> validateImage(const std::uint8_t* image, std::size_t size);

}  // namespace tessera
