// Fuzz target: the MIDI importer on arbitrary bytes. It either refuses the file with one line
// that names it, or writes song text that compiles into a valid image.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "song/midi_import.h"
#include "song/song_image.h"
#include "song/song_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessera::MidiImport imported;
    std::string error;
    if (!tessera::importMidi(data, size, "fuzz.mid", imported, error)) {
        if (error.rfind("fuzz.mid: ", 0) != 0 || error.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    std::vector<std::uint8_t> image;
    if (!tessera::compileSongText(imported.text, "fuzz.song", image, error)) std::abort();
    if (tessera::validateImage(image.data(), image.size())) std::abort();
    return 0;
}
