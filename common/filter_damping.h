// Dampings (1/Q) of the second-order filters on a channel's output, as floats.
#pragma once

namespace tessera {

// sqrt(2) rounded to float: the flat (Butterworth) response. A Biquad is built with it; on a
// channel's output it never sounds, since the channel gives both its filters kOutputDamping
// and new coefficients before their first block.
inline constexpr float kFlatDamping = 1.4142135f;

// Slightly below sqrt(2), a touch of resonance. The damping of a channel's output low-pass
// and high-pass until the patch's damping bytes take effect (one block after they arrive, so
// it shapes every channel's first block), and the scale of those bytes' curve: a byte of 0
// gives exactly this, 128 no damping.
inline constexpr float kOutputDamping = 1.4132135f;

}  // namespace tessera
