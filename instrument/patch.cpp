// Transposition in semitones from the octave, semitone and fine patch bytes.
#include "instrument/patch.h"

namespace tessera {

namespace {

// A patch byte read as signed: x below 127, x - 256 from 127 on (so 127 is -129).
int signedPatchByte(std::uint8_t x) { return x < 127 ? int(x) : int(x) - 256; }

}  // namespace

// 12 semitones per octave step; a fine step is 1/15 semitone, the single-precision 1/15.
float patchPitch(std::uint8_t octave, std::uint8_t semitone, std::uint8_t fine) {
    const int n = 12 * signedPatchByte(octave) + signedPatchByte(semitone);
    return float(n + signedPatchByte(fine) * double(0.06666667f));
}

}  // namespace tessera
