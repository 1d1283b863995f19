// Fuzz target: the song text compiler on arbitrary text. It either fails with one message
// that names the file, or builds a valid image whose dump compiles back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "song/song_image.h"
#include "song/song_text.h"

using namespace tessera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint8_t> image;
    std::string error;
    if (!compileSongText(text, "fuzz.song", image, error)) {
        if (error.rfind("fuzz.song:", 0) != 0) std::abort();
        return 0;
    }
    if (validateImage(image.data(), image.size())) std::abort();
    std::string dumped;
    std::vector<std::uint8_t> again;
    if (!dumpSongText(image.data(), image.size(), dumped, error)) std::abort();
    if (!compileSongText(dumped, "dump", again, error)) std::abort();
    if (again != image) std::abort();
    return 0;
}
