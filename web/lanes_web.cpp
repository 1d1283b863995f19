// The lockstep kernels' AVX2 entry points in the WebAssembly build: that build runs the SSE2
// kernels (as WebAssembly SIMD, the same IEEE operations lane for lane) and never chooses
// AVX2 (compat.h answers no to every processor feature), so these are never called.
#include "dsp/biquad_lanes.h"
#include "dsp/channel_fx_lanes.h"
#include "dsp/reverb_lanes.h"
#include "instrument/unison_lanes.h"

namespace tessera {

void biquadLanesAvx2(BiquadLanes&, int) { __builtin_trap(); }
void channelChainLanesAvx2(ChainLanes&, int) { __builtin_trap(); }
void combLanesAvx2(CombLanes&) { __builtin_trap(); }
void allpassLanesAvx2(float*, double*, int, double) { __builtin_trap(); }
void unisonLanesAvx2(WavetableLanes&, int, float*) { __builtin_trap(); }
void unisonLanesAvx2(NoiseLanes&, int, float*) { __builtin_trap(); }

}  // namespace tessera
