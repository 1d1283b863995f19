// The channels' stereo delay step and the length setter shared with the reverb's lines.
#include "dsp/delay_line.h"

#include <algorithm>
#include <limits>

#include "common/denormal.h"
#include "common/finite.h"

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

// With a length of at least a block, no slot is read twice in a block and no read sees this
// block's writes, so the block runs as a few stretches of consecutive slots, each a loop
// without carried state.
//
// A line of length 0 or 1 at slot 0 reads back at each step what the step before stored. With
// a feedback of 0 that is +0 as long as the sums stay finite (an input or the stored sample
// not finite makes it a NaN), so the block is the stored sample followed by zeros. (The
// channels without a delay have such lines.)
void DelayLine::processBlock(const float* in, float* out) {
    if (length < kBlockSize) {
        if (length <= 1 && pos == 0 && feedback == 0.0f && allFinite(line, 1) && allFinite(in, kBlockSize)) {
            out[0] = line[0];
            for (int i = 1; i < kBlockSize; ++i) out[i] = 0.0f;
            line[0] = 0.0f;
            updateCountdown(out);
        } else {
            for (int i = 0; i < kBlockSize; ++i) out[i] = process(in[i]);
        }
        return;
    }
    const double gain = feedback;
    forEachRun(kBlockSize, [&](float* slot, int first, std::int32_t run) {
        for (int k = 0; k < run; ++k) {
            const float y = slot[k];
            out[first + k] = y;
            slot[k] = flushDenormal((double(y) + in[first + k]) * gain);
        }
    });
    updateCountdown(out);
}

// The countdown after a block whose outputs were out: set to length at the last audible one,
// then one down per step; without one, kBlockSize steps down, stopping at the lowest value.
void DelayLine::updateCountdown(const float* out) {
    int lastAudible = kBlockSize - 1;
    while (lastAudible >= 0 && !(double(out[lastAudible]) >= 0.001)) --lastAudible;
    if (lastAudible >= 0) {
        silenceCountdown = length - (kBlockSize - lastAudible);
    } else {
        const std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
        silenceCountdown = std::int32_t(std::max(lowest, std::int64_t(silenceCountdown) - kBlockSize));
    }
}

// The slots a line steps through lie below the longest length it has had (a position
// beyond a shortened length is one of them), and below 1 for a line of length 0.
void DelayLine::clear() {
    std::fill(line, line + std::max(reach, 1), 0.0f);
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
    if (length > reach) reach = length;
}

}  // namespace tessera
