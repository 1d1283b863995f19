// Standard MIDI Files (formats 0, 1 and 2; timed in ticks or SMPTE frames) turned into song
// text: the tempo map and meter, one song channel per MIDI channel and program (drums: one per
// kit piece), General MIDI programs played by the instrument library, velocities on General
// MIDI's curve, volume, expression, pan, the sustain pedal and pitch bends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessera {

struct MidiImport {
    std::string text;                   // the song text, ready to compile
    std::vector<std::string> warnings;  // one line each: what was left out or changed
};

// True when the bytes start like a Standard MIDI File ("MThd").
bool looksLikeMidi(const std::uint8_t* data, std::size_t size);

// Imports a Standard MIDI File. On failure returns false and sets error to one line naming
// the file and what is wrong (a format above 2, a frame rate SMPTE has not, or a file that
// cannot be read as MIDI).
bool importMidi(const std::uint8_t* data, std::size_t size, const std::string& fileName, MidiImport& result,
                std::string& error);

}  // namespace tessera
