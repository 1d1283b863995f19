// The lockstep unison kernels on AVX2 lanes; the build compiles this file for AVX2.
#include "dsp/lanes_avx2.h"
#include "instrument/unison_lanes.h"

namespace tessera {

[[gnu::flatten]] void unisonLanesAvx2(WavetableLanes& lanes, int count, float* block) {
    wavetableLockstep<Avx2Lanes>(lanes, count, block);
}
[[gnu::flatten]] void unisonLanesAvx2(NoiseLanes& lanes, int count, float* block) {
    noiseLockstep<Avx2Lanes>(lanes, count, block);
}

}  // namespace tessera
