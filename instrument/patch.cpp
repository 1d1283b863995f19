// Transposition in semitones from the octave, semitone and fine patch bytes.
#include "instrument/patch.h"

namespace tessera {

// The three bytes' curves summed: the octave and semitone parts are whole numbers, so their
// sum is exact and the fine part is added to it.
float patchPitch(std::uint8_t octave, std::uint8_t semitone, std::uint8_t fine) {
    return float(patch::curveValue(patch::Octave, octave) + patch::curveValue(patch::Semitone, semitone) +
                 patch::curveValue(patch::Fine, fine));
}

}  // namespace tessera
