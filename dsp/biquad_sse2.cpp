// The lockstep filter kernel on SSE2 lanes.
#include "dsp/biquad_lanes.h"
#include "dsp/lanes_sse2.h"

namespace tessera {

[[gnu::flatten]] void biquadLanesSse2(BiquadLanes& f, int groups) { biquadLanes<Sse2Lanes>(f, groups); }

}  // namespace tessera
