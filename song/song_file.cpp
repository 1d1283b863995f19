// Reading a song from a file: song text is compiled, an image is checked.
#include "song/song_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "song/song_image.h"
#include "song/song_text.h"

namespace tessera {

bool looksLikeImage(const std::vector<std::uint8_t>& bytes) {
    return std::find(bytes.begin(), bytes.end(), std::uint8_t(0)) != bytes.end();
}

SongFileStatus readSong(const std::string& path, std::vector<std::uint8_t>& image, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open: " + std::strerror(errno);
        return SongFileStatus::Unreadable;
    }
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        error = path + ": cannot read";
        return SongFileStatus::Unreadable;
    }
    if (looksLikeImage(bytes)) {
        if (auto problem = validateImage(bytes.data(), bytes.size())) {
            error = path + ": not a valid song image: " + *problem;
            return SongFileStatus::Invalid;
        }
        image = std::move(bytes);
        return SongFileStatus::Ok;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::vector<std::uint8_t> compiled;
    if (!compileSongText(text, path, compiled, error)) return SongFileStatus::Invalid;
    image = std::move(compiled);
    return SongFileStatus::Ok;
}

bool readSongFile(const std::string& path, std::vector<std::uint8_t>& image, std::string& error) {
    return readSong(path, image, error) == SongFileStatus::Ok;
}

}  // namespace tessera
