// The lockstep channel chains on SSE2 lanes.
#include "dsp/channel_fx_lanes.h"
#include "dsp/lanes_sse2.h"

namespace tessera {

[[gnu::flatten]] void channelChainLanesSse2(ChainLanes& s, int groups) {
    static_assert(kMaxChainLanes == 4 * Sse2Lanes::kWidth);
    // Groups run from 1 to 4, since four SSE2 groups fill kMaxChainLanes; each case fixes the
    // count as a template argument, and default takes 4.
    switch (groups) {
    case 1: channelChainLanes<Sse2Lanes, 1>(s); break;
    case 2: channelChainLanes<Sse2Lanes, 2>(s); break;
    case 3: channelChainLanes<Sse2Lanes, 3>(s); break;
    default: channelChainLanes<Sse2Lanes, 4>(s); break;
    }
}

}  // namespace tessera
