// Float-for-float comparisons for the tests of the fast paths against their plain forms.
#pragma once

#include <bit>
#include <cstdint>

#include <gtest/gtest.h>

namespace tessera::testing_support {

inline std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Float-for-float equality of two arrays, naming the first difference.
inline ::testing::AssertionResult sameBits(const float* expected, const float* actual, int n) {
    for (int i = 0; i < n; ++i) {
        if (bits(expected[i]) != bits(actual[i]))
            return ::testing::AssertionFailure()
                   << "first difference at " << i << ": expected " << expected[i] << ", got " << actual[i];
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tessera::testing_support
