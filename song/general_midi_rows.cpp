// General MIDI program rows through the MIDI import: a Standard MIDI File of one note per
// program (volume 127, the program, the note), imported and compiled; song channel 1 holds the
// instrument the import chose.
#include "song/general_midi_rows.h"

#include <cstring>
#include <string>
#include <vector>

#include "song/image_codec.h"
#include "song/midi_import.h"
#include "song/song_text.h"

namespace tessera {

namespace {

std::vector<std::uint8_t> oneNoteFile(int program) {
    const std::uint8_t track[] = {
        0x00, 0xB0, 7,
        127,                                // volume 127: the instrument's own gain
        0x00, 0xC0, std::uint8_t(program),  // the program
        0x00, 0x90, 60,
        100,  0x60, 0x80,
        60,   0,  // middle C for a beat
        0x00, 0xFF, 0x2F,
        0x00,  // end of track
    };
    std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0,   0,   0,   6, 0, 0, 0,
                                      1,   0,   96,  'M', 'T', 'r', 'k', 0, 0, 0, std::uint8_t(sizeof track)};
    file.insert(file.end(), track, track + sizeof track);
    return file;
}

}  // namespace

bool generalMidiRows(GeneralMidiRows& rows) {
    for (int program = 0; program < 128; ++program) {
        const std::vector<std::uint8_t> file = oneNoteFile(program);
        MidiImport imported;
        std::string error;
        if (!importMidi(file.data(), file.size(), "program", imported, error)) return false;
        std::vector<std::uint8_t> image;
        if (!compileSongText(imported.text, "program", image, error)) return false;
        const std::size_t at = image::kPatchOffset + std::size_t(kPatchBytes);  // song channel 1
        if (image.size() < at + kPatchBytes) return false;
        std::memcpy(rows[std::size_t(program)].data(), image.data() + at, kPatchBytes);
    }
    return true;
}

}  // namespace tessera
