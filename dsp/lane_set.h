// Which instruction set the lockstep kernels (lanes_sse2.h, lanes_avx2.h) run on.
#pragma once

namespace tessera {

enum class LaneSet { Sse2, Avx2 };

// Avx2 when the processor has it, otherwise Sse2 (every x86-64 has SSE2). Decided once.
LaneSet widestLaneSet();
bool laneSetAvailable(LaneSet lanes);

// Doubles per register of each set.
constexpr int laneWidth(LaneSet lanes) { return lanes == LaneSet::Avx2 ? 4 : 2; }

}  // namespace tessera
