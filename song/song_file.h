// Reading a song from a file: either song text or a compiled song image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "song/song_text.h"

namespace tessera {

// Empty: the file holds no song at all (nothing, or only blanks and comments); the image is
// then the empty song and error says so, for a caller that refuses it.
enum class SongFileStatus { Ok, Unreadable, Invalid, Empty };

// Reads a song text file, an image file or a Standard MIDI File and checks it; the path "-"
// reads standard input (named "<stdin>" in messages). A file that starts with "MThd" is
// imported as MIDI and compiled, with what the import left out in facts (when given). A valid image is taken
// as an image. A file holding zero bytes whose other bytes are all text (printable ASCII, tabs, line ends,
// bytes from 0x80) and more than the zero bytes is song text with stray zero bytes, reported at the first
// one's place; any other file with a zero byte is an image (every image has zero bytes in its count table,
// song text has none); the rest is compiled as song text, after a UTF-8 byte-order mark at its
// start. On success fills image (and facts, when given: from song text; empty for an image) and
// returns Ok; otherwise sets error to one line naming the file and returns Unreadable (the file
// could not be read: it is missing, a directory, or a read failed), Invalid (not a valid song),
// or Empty for song text without a song in it.
SongFileStatus readSong(const std::string& path, std::vector<std::uint8_t>& image, std::string& error,
                        SongTextFacts* facts = nullptr);

// The same for a song already in memory, named `name` in messages; never Unreadable.
SongFileStatus songFromBytes(std::vector<std::uint8_t> bytes, const std::string& name,
                             std::vector<std::uint8_t>& image, std::string& error,
                             SongTextFacts* facts = nullptr);

// Reads a whole file, or standard input for "-"; any failure is one line naming the file.
bool readFileBytes(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error);

// The same, as a yes or no.
bool readSongFile(const std::string& path, std::vector<std::uint8_t>& image, std::string& error);

// Tells an image from song text by the rule above, for bytes that are not a valid image.
bool looksLikeImage(const std::vector<std::uint8_t>& bytes);

}  // namespace tessera
