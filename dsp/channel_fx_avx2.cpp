// The lockstep channel chains on AVX2 lanes; the build compiles this file for AVX2.
#include "dsp/channel_fx_lanes.h"
#include "dsp/lanes_avx2.h"

namespace tessera {

[[gnu::flatten]] void channelChainLanesAvx2(ChainLanes& s, int groups) {
    static_assert(kMaxChainLanes == 2 * Avx2Lanes::kWidth);
    if (groups == 1)
        channelChainLanes<Avx2Lanes, 1>(s);
    else
        channelChainLanes<Avx2Lanes, 2>(s);
}

}  // namespace tessera
