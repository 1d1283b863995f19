// Transposition in semitones from the octave, semitone and fine patch bytes.
#include "instrument/patch.h"

namespace tessera {

// 12 semitones per octave step; a fine step is 1/15 semitone, the single-precision 1/15.
float patchPitch(std::uint8_t octave, std::uint8_t semitone, std::uint8_t fine) {
    const int n = 12 * patch::signedValue(octave) + patch::signedValue(semitone);
    return float(n + patch::signedValue(fine) * double(0.06666667f));
}

}  // namespace tessera
