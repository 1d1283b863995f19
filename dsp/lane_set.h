// Which instruction set the lockstep kernels (dsp/lanes.h) run on.
#pragma once

namespace tessera {

enum class LaneSet { Sse2, Avx2 };

// Avx2 when the processor has it, otherwise Sse2 (every x86-64 has SSE2). Decided once.
LaneSet widestLaneSet();
bool laneSetAvailable(LaneSet lanes);

}  // namespace tessera
