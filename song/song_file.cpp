// Reading a song from a file: song text is compiled, an image is checked.
#include "song/song_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "song/midi_import.h"
#include "song/song_image.h"
#include "song/song_text.h"

namespace tessera {
namespace {

// No song comes near this: the largest valid image is a few megabytes, and song text or a MIDI
// file of this size would take minutes to compile. Anything longer (/dev/zero, a wrong file) is
// refused after reading one byte past it, before it can fill the memory.
constexpr std::size_t kMaxSongFileBytes = std::size_t(64) << 20;

bool isTextByte(std::uint8_t b) { return b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b != 0x7F); }

// Reads the whole file, or standard input for "-", up to kMaxSongFileBytes. Any failure, a
// directory or a file too large included, is one message naming the file.
bool readAll(const std::string& path, const std::string& name, std::vector<std::uint8_t>& bytes,
             std::string& error) {
    const bool standardInput = path == "-";
    const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = name + ": cannot open: " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    int failure = 0;
    if (::fstat(fd, &info) != 0)
        failure = errno;
    else if (S_ISDIR(info.st_mode))
        failure = EISDIR;
    bool tooLarge = failure == 0 && S_ISREG(info.st_mode) && std::uint64_t(info.st_size) > kMaxSongFileBytes;
    std::uint8_t buffer[65536];
    while (failure == 0 && !tooLarge) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = errno;
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        tooLarge = bytes.size() > kMaxSongFileBytes;
    }
    if (!standardInput) ::close(fd);
    if (tooLarge) {
        bytes.clear();
        bytes.shrink_to_fit();
        error =
            name + ": too large for a song (more than " + std::to_string(kMaxSongFileBytes >> 20) + " MiB)";
        return false;
    }
    if (failure != 0) error = name + ": cannot read: " + std::strerror(failure);
    return failure == 0;
}

}  // namespace

bool looksLikeImage(const std::vector<std::uint8_t>& bytes) {
    const auto zeros = std::count(bytes.begin(), bytes.end(), std::uint8_t(0));
    const bool textApartFromZeros =
        std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0 || isTextByte(b); });
    return zeros > 0 && !(textApartFromZeros && std::size_t(zeros) * 2 < bytes.size());
}

bool readFileBytes(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
    return readAll(path, path == "-" ? "<stdin>" : path, bytes, error);
}

SongFileStatus readSong(const std::string& path, std::vector<std::uint8_t>& image, std::string& error,
                        SongTextFacts* facts) {
    const std::string name = path == "-" ? "<stdin>" : path;
    std::vector<std::uint8_t> bytes;
    if (!readAll(path, name, bytes, error)) return SongFileStatus::Unreadable;
    return songFromBytes(std::move(bytes), name, image, error, facts);
}

SongFileStatus songFromBytes(std::vector<std::uint8_t> bytes, const std::string& name,
                             std::vector<std::uint8_t>& image, std::string& error, SongTextFacts* facts) {
    if (facts) *facts = SongTextFacts{};
    if (looksLikeMidi(bytes.data(), bytes.size())) {
        MidiImport imported;
        if (!importMidi(bytes.data(), bytes.size(), name, imported, error)) return SongFileStatus::Invalid;
        if (!compileSongText(imported.text, name, image, error, facts)) return SongFileStatus::Invalid;
        if (facts) facts->importWarnings = std::move(imported.warnings);
        return SongFileStatus::Ok;
    }
    if (!validateImage(bytes.data(), bytes.size())) {
        image = std::move(bytes);
        return SongFileStatus::Ok;
    }
    if (looksLikeImage(bytes)) {
        error = name + ": not a valid song image: " + *validateImage(bytes.data(), bytes.size());
        return SongFileStatus::Invalid;
    }
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte-order mark
    std::vector<std::uint8_t> compiled;
    if (!compileSongText(text, name, compiled, error, facts)) return SongFileStatus::Invalid;
    image = std::move(compiled);
    if (isBlankSongText(text)) {
        error = name + ": empty song";
        return SongFileStatus::Empty;
    }
    return SongFileStatus::Ok;
}

bool readSongFile(const std::string& path, std::vector<std::uint8_t>& image, std::string& error) {
    return readSong(path, image, error) == SongFileStatus::Ok;
}

}  // namespace tessera
