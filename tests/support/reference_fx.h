// The plain forms of the effects, pass after pass and sample by sample: the references that
// the fused and block-wise forms must match bit for bit.
#pragma once

namespace tessera {

struct ChannelFx;
struct ChannelFxSettings;

namespace testing_support {

// ChannelFx::process as three passes over the block: phaser and waveshaper sample by sample on
// the chain's own members, then the low-pass, then the high-pass (Biquad::process).
void processChannelFxReference(ChannelFx& fx, float* block, const ChannelFxSettings& settings);

}  // namespace testing_support

}  // namespace tessera
