// The velocity a MIDI note-on plays at. A note's level in the engine is proportional to its
// velocity value (v/128 of full level), so a MIDI velocity v becomes 127 (v/127)^2, rounded:
// its level is 40 log10(v/127) dB below that of velocity 127, the curve General MIDI players
// use by default (v64 is about -12 dB, v16 about -36 dB). Velocities 1..127 give at least 1,
// so no struck note is silent; below about v12 the steps of one value are larger than the
// curve's (v1..v11 all play at -42 dB). Velocity 0 (a note-off) and values above 127 give
// 0 and 127.
#pragma once

namespace tessera {

constexpr int midiVelocity(int v) {
    if (v <= 0) return 0;
    if (v >= 127) return 127;
    const int value = int(double(v) * double(v) / 127.0 + 0.5);
    return value < 1 ? 1 : value;
}

static_assert(midiVelocity(127) == 127 && midiVelocity(64) == 32 && midiVelocity(16) == 2 &&
              midiVelocity(1) == 1);

}  // namespace tessera
