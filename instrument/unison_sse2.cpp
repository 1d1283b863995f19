// The lockstep unison kernels on SSE2 lanes.
#include "dsp/lanes_sse2.h"
#include "instrument/unison_lanes.h"

namespace tessera {

[[gnu::flatten]] void unisonLanesSse2(WavetableLanes& lanes, int count, float* block) {
    wavetableLockstep<Sse2Lanes>(lanes, count, block);
}
[[gnu::flatten]] void unisonLanesSse2(NoiseLanes& lanes, int count, float* block) {
    noiseLockstep<Sse2Lanes>(lanes, count, block);
}

}  // namespace tessera
