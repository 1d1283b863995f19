// Reading a song from a file: either song text or a compiled song image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessera {

enum class SongFileStatus { Ok, Unreadable, Invalid };

// Reads a song text file or an image file and checks it. A file holding a zero byte is
// taken as an image (every valid image has zero bytes in its count table; song text has
// none); any other file is compiled as song text. On success fills image and returns Ok;
// otherwise sets error to one message naming the file and returns Unreadable (the file
// could not be read) or Invalid (it is not a valid song).
SongFileStatus readSong(const std::string& path, std::vector<std::uint8_t>& image, std::string& error);

// The same, as a yes or no.
bool readSongFile(const std::string& path, std::vector<std::uint8_t>& image, std::string& error);

// Tells an image from song text by the rule above.
bool looksLikeImage(const std::vector<std::uint8_t>& bytes);

}  // namespace tessera
