// The channels' stereo delay step and the length setter shared with the reverb's lines.
#include "dsp/delay_line.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "common/denormal.h"

namespace tessera {

// Reads the sample written length steps ago, stores (output + input) x feedback in its
// place, and keeps the countdown that tells the mixer whether echoes still ring.
float DelayLine::process(float x) {
    const float y = line[pos];
    line[pos] = flushDenormal((double(y) + x) * feedback);
    if (++pos >= length) pos = 0;
    // Only a positive output of at least 0.001 counts as audible.
    if (double(y) >= 0.001) silenceCountdown = length;
    // Only the sign of the countdown matters; stopping at the lowest value keeps a line
    // that is stepped for hours from overflowing.
    if (silenceCountdown > std::numeric_limits<std::int32_t>::min()) --silenceCountdown;
    return y;
}

void DelayLine::clear() {
    std::fill(std::begin(line), std::end(line), 0.0f);
    filterState = 0.0f;
    silenceCountdown = 0;
}

// A length above the storage (a delay byte of 241 and up gives more than five seconds)
// is clamped to it. pos is left alone: a slot beyond a shortened length is used once
// more and then the position wraps to 0.
void DelayLine::setLength(std::int64_t samples) {
    if (samples < 0) samples = 0;
    if (samples > kDelayCapacity) samples = kDelayCapacity;
    length = std::int32_t(samples);
}

}  // namespace tessera
