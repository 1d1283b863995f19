// The channel chains in lockstep: their states go into lanes, the kernel built for the chosen
// instruction set runs them, and the states come back.
#include "dsp/channel_fx_lockstep.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "dsp/channel_fx_lanes.h"

namespace tessera {

namespace {

// All 64 bits set: the per-lane true value of the masks the kernel selects with (shapeOn, fade);
// zero is false.
constexpr double kAllOnes = std::bit_cast<double>(~std::uint64_t(0));

// Lane j of s takes chain fx (its settings already taken) on block, with the waveshaper's
// drive; a null fx makes an idle lane, which runs on the padding row with every state zero.
void loadLane(ChainLanes& s, int j, const ChannelFx* fx, float* block, float drive) {
    // An idle lane gets zero state, drive 1 and both masks false, and its row points at the
    // padding block, so the kernel reads and writes there instead of any channel's samples.
    if (!fx) {
        s.lfoX[j] = s.lfoY[j] = s.allpassCoef[j] = s.feedbackState[j] = 0.0;
        for (auto& stage : s.allpass) stage[j] = 0.0;
        s.lfoCoef[j] = s.sweepMin[j] = s.sweepRange[j] = s.feedback[j] = s.mix[j] = 0.0;
        s.drive[j] = 1.0;
        s.shapeOn[j] = s.shaperPrev[j] = 0.0;
        for (int f = 0; f < 2; ++f) {
            for (int k = 0; k < 5; ++k) s.coef[f][k][j] = s.prevCoef[f][k][j] = 0.0;
            s.fade[f][j] = s.x1[f][j] = s.x2[f][j] = s.y1[f][j] = s.y2[f][j] = 0.0;
        }
        s.rows[j] = s.padding;
        return;
    }
    s.lfoX[j] = fx->lfoX;
    s.lfoY[j] = fx->lfoY;
    s.allpassCoef[j] = fx->allpassCoef;
    s.feedbackState[j] = fx->feedbackState;
    for (int k = 0; k < 6; ++k) s.allpass[k][j] = fx->allpass[k];
    s.lfoCoef[j] = fx->lfoCoef;
    s.sweepMin[j] = fx->sweepMin;
    s.sweepRange[j] = double(fx->sweepMax) - fx->sweepMin;
    s.feedback[j] = fx->feedback;
    s.mix[j] = fx->mix;
    s.drive[j] = drive;
    // The shaper mask is set only when drive differs from 1, so the kernel can pick shaped or
    // unshaped samples per lane.
    s.shapeOn[j] = drive != 1.0f ? kAllOnes : 0.0;
    s.shaperPrev[j] = fx->shaperPrev;
    const Biquad* filters[2] = {&fx->lowPass, &fx->highPass};
    for (int f = 0; f < 2; ++f) {
        const Biquad& b = *filters[f];
        for (int k = 0; k < 5; ++k) {
            s.coef[f][k][j] = b.coef[k];
            s.prevCoef[f][k][j] = b.prevCoef[k];
        }
        // A pending coefficient fade becomes a per-lane mask; storeLane writes fadePending back as
        // 0 after the block.
        s.fade[f][j] = b.fadePending ? kAllOnes : 0.0;
        s.x1[f][j] = b.x1;
        s.x2[f][j] = b.x2;
        s.y1[f][j] = b.y1;
        s.y2[f][j] = b.y2;
    }
    s.rows[j] = block;
}

// Only the running state goes back, narrowed to float; coefficients, sweep limits, mix and drive
// are not written back.
void storeLane(const ChainLanes& s, int j, ChannelFx& fx) {
    fx.lfoX = float(s.lfoX[j]);
    fx.lfoY = float(s.lfoY[j]);
    fx.allpassCoef = float(s.allpassCoef[j]);
    fx.feedbackState = float(s.feedbackState[j]);
    for (int k = 0; k < 6; ++k) fx.allpass[k] = float(s.allpass[k][j]);
    fx.shaperPrev = float(s.shaperPrev[j]);
    Biquad* filters[2] = {&fx.lowPass, &fx.highPass};
    for (int f = 0; f < 2; ++f) {
        Biquad& b = *filters[f];
        b.x1 = float(s.x1[f][j]);
        b.x2 = float(s.x2[f][j]);
        b.y1 = float(s.y1[f][j]);
        b.y2 = float(s.y2[f][j]);
        b.fadePending = 0;
    }
}

}  // namespace

void processChannelFxLockstep(ChannelFx* const* chains, float* const* blocks,
                              const ChannelFxSettings* const* settings, int count, LaneSet laneSet) {
    const int width = laneWidth(laneSet);
    ChainLanes s;
    // Chains are taken in batches of at most kMaxChainLanes, and each batch reuses the one
    // ChainLanes.
    for (int first = 0; first < count; first += kMaxChainLanes) {
        const int n = count - first < kMaxChainLanes ? count - first : kMaxChainLanes;
        // n is rounded up to whole registers: with width 4 and n = 5, lanes = 8, so lanes 5..7 are
        // idle.
        const int lanes = (n + width - 1) / width * width;
        // Idle lanes read and write the padding row, so it is zeroed before any batch that has
        // them.
        if (lanes > n) std::memset(s.padding, 0, sizeof s.padding);
        for (int j = 0; j < lanes; ++j) {
            ChannelFx* fx = j < n ? chains[first + j] : nullptr;
            // Settings are taken before the lane is loaded, so the copied coefficients reflect
            // them.
            if (fx) fx->takeSettings(*settings[first + j]);
            loadLane(s, j, fx, fx ? blocks[first + j] : nullptr, fx ? settings[first + j]->drive : 1.0f);
        }
        switch (laneSet) {
        case LaneSet::Sse2: channelChainLanesSse2(s, lanes / width); break;
        case LaneSet::Avx2: channelChainLanesAvx2(s, lanes / width); break;
        }
        // Idle lanes are not stored back; only the n real chains receive their state.
        for (int j = 0; j < n; ++j) storeLane(s, j, *chains[first + j]);
    }
}

}  // namespace tessera
