// Block rendering: the 16-bit conversion and the step length.
#pragma once

#include <cstdint>

#include "common/constants.h"

namespace tessera {

// The 16-bit value a device receives for a float sample: x * 12000 truncated toward zero
// to 32 bits, low 16 bits kept (wraps beyond the 16-bit range). Out-of-range and NaN give 0.
std::int16_t toPcm16(float sample);

// Samples per sequencer step for a tempo: 2,880,000 / (bpm * 8), rounded to float.
float stepSamplesForTempo(double bpm);

}  // namespace tessera
