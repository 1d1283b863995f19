// The engine's pitch scale: semitones above 32.7032 Hz (note 0 is C1, note 45 is A4 at 440 Hz).
#pragma once

#include <cmath>

namespace tessera {

// Frequency in Hz of pitch p: 2^((p + 60.376316) / 12), with 60.376316 (12 log2 32.7032)
// and 1/12 taken as the single-precision constants, the arithmetic in double.
inline double pitchToFrequency(double p) {
    return std::pow(2.0, (p + double(60.376316f)) * double(0.083333336f));
}

}  // namespace tessera
