// The lockstep filter kernel on AVX2 lanes; the build compiles this file for AVX2.
#include "dsp/biquad_lanes.h"
#include "dsp/lanes_avx2.h"

namespace tessera {

[[gnu::flatten]] void biquadLanesAvx2(BiquadLanes& f, int groups) { biquadLanes<Avx2Lanes>(f, groups); }

}  // namespace tessera
