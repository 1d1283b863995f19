// The patch row of the instrument the MIDI import plays for each General MIDI program, for live
// program changes: the same instrument, at the same gain, as an imported file with that program
// at full volume gets.
#pragma once

#include <array>
#include <cstdint>

#include "common/constants.h"

namespace tessera {

using GeneralMidiRows = std::array<std::array<std::uint8_t, kPatchBytes>, 128>;

// Row p for program p (0..127: MIDI's programs 1..128). Found by importing a one-note file per
// program and compiling the import's song text, so the rows follow the import's own choice of
// instrument. Tens of milliseconds: not for an audio thread. False when an import fails.
bool generalMidiRows(GeneralMidiRows& rows);

}  // namespace tessera
