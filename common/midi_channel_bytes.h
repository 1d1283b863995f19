// The patch bytes a MIDI channel's volume, expression and pan set: the MIDI import writes them
// into songs and live MIDI plays them, so both hold these formulas from here.
#pragma once

#include <algorithm>
#include <cmath>

namespace tessera {

// The pan byte for a MIDI pan (controller 10): 0 left, 64 the middle, 127 right (128 on the
// byte's scale).
constexpr int midiPanByte(int value) { return value <= 64 ? value : 64 + (value - 64) * 64 / 63; }

// A gain byte b plays at the level 1.01^(b + 1) - 1; gainByteOf goes back, to the nearest
// byte within 0..255.
inline double gainLevel(int byte) { return std::pow(1.01, byte + 1) - 1.0; }
inline int gainByteOf(double level) {
    return std::clamp(int(std::lround(std::log(level + 1.0) / std::log(1.01) - 1.0)), 0, 255);
}

// The level of gain byte `base` scaled by a MIDI volume as a plain factor (volume / 127) and
// by the expression squared ((expression / 127)^2, 40 log10(e / 127) dB, as General MIDI
// players have it). Further factors multiply the result.
inline double midiChannelLevel(int base, int volume, int expression) {
    const double swell = double(expression) / 127.0;
    return gainLevel(base) * (double(volume) / 127.0) * (swell * swell);
}

}  // namespace tessera
