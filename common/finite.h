// Finite checks for blocks of samples: an infinity or a NaN anywhere in the block.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

namespace tessera {

// True when every value is finite. Works on the bit patterns (magnitude bits at or above
// those of infinity), so the loop has no branch and vectorises.
inline bool allFinite(const float* x, int n) {
    std::uint32_t largest = 0;
    for (int i = 0; i < n; ++i) largest = std::max(largest, std::bit_cast<std::uint32_t>(x[i]) & 0x7FFFFFFFu);
    return largest < 0x7F800000u;
}

inline bool allFinite(const double* x, int n) {
    std::uint64_t largest = 0;
    for (int i = 0; i < n; ++i)
        largest =
            std::max<std::uint64_t>(largest, std::bit_cast<std::uint64_t>(x[i]) & 0x7FFFFFFFFFFFFFFFull);
    return largest < 0x7FF0000000000000ull;
}

}  // namespace tessera
