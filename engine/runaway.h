// Runaway levels: the bound past which a channel, its delays, the reverb bus or the reverb's
// state count as a fault, and the patch settings that can drive a channel there.
#pragma once

#include <bit>
#include <cstdint>

#include "common/constants.h"
#include "common/patch_layout.h"

namespace tessera {

// A level whose 16-bit conversion (x 12000, truncated to 32 bits) no longer means anything:
// 2^31 / 12000, about 1.79e5, or 96 dB above the 16-bit full scale. A song whose mix stays in
// the 16-bit range never comes near it in any channel, and a channel beyond it is past
// repair: its values would wrap every other channel's sound away.
inline constexpr double kRunawayLevel = 2147483648.0 / kOutputScale;

// True when every value is below kRunawayLevel in magnitude (and so finite). Works on the bit
// patterns, as allFinite does: a non-negative double's bits grow with its value, and those
// of infinity and NaN lie above every finite one, so the loop has no branch and vectorises.
inline bool allWithinRunawayLevel(const double* x, int n) {
    constexpr std::uint64_t bound = std::bit_cast<std::uint64_t>(kRunawayLevel);
    std::uint64_t largest = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t magnitude = std::bit_cast<std::uint64_t>(x[i]) & 0x7FFFFFFFFFFFFFFFull;
        largest = magnitude > largest ? magnitude : largest;
    }
    return largest < bound;
}

inline bool allWithinRunawayLevel(const float* x, int n) {
    constexpr std::uint32_t bound = std::bit_cast<std::uint32_t>(float(kRunawayLevel));
    std::uint32_t largest = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint32_t magnitude = std::bit_cast<std::uint32_t>(x[i]) & 0x7FFFFFFFu;
        largest = magnitude > largest ? magnitude : largest;
    }
    return largest < bound;
}

// Why a patch byte's value can make a channel's sound grow without bound (the renderer then
// silences the channel), or nullptr when it cannot.
inline const char* runawaySetting(int index, int value) {
    switch (index) {
    case patch::HighpassDamping:
        return value > 128 ? "above 128 the channel's high-pass filter is unstable" : nullptr;
    case patch::LowpassDamping:
        return value > 128 ? "above 128 the channel's low-pass filter is unstable" : nullptr;
    case patch::DelayLeftFeedback:
        return value >= 128 ? "from 128 on the channel's left echo never dies away" : nullptr;
    case patch::DelayRightFeedback:
        return value >= 128 ? "from 128 on the channel's right echo never dies away" : nullptr;
    default: return nullptr;
    }
}

// The byte of a channel's patch row most likely to have made it run away: the first one
// runawaySetting names, or -1 for none.
inline int runawayByte(const std::uint8_t* row) {
    for (int index = 0; index < kPatchBytes; ++index)
        if (runawaySetting(index, row[index])) return index;
    return -1;
}

}  // namespace tessera
