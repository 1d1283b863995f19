// The reverb's comb kernel on AVX2 lanes; the build compiles this file for AVX2.
#include "dsp/lanes_avx2.h"
#include "dsp/reverb_lanes.h"

namespace tessera {

[[gnu::flatten]] void combLanesAvx2(CombLanes& c) { combLanes<Avx2Lanes>(c); }

[[gnu::flatten]] void allpassLanesAvx2(float* slots, double* signal, int count, double feedback) {
    allpassLanes<Avx2Lanes>(slots, signal, count, feedback);
}

}  // namespace tessera
