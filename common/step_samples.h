// The length of one sequencer step in samples, one eighth of a beat. Process-wide: the
// tempo handling writes it, the voice's step gate and the synced delay lengths read it.
#pragma once

namespace tessera {

// 0 until a tempo is set; a player without Tempo events keeps it at 0.
inline float stepSamples = 0.0f;

}  // namespace tessera
