// For the tests of the fast paths against their plain forms: float-for-float comparison, and
// tests run once per lane set, skipped where the processor lacks it.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "dsp/channel_fx.h"
#include "dsp/lane_set.h"

namespace tessera::testing_support {

inline std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Float-for-float equality of two arrays, naming the first difference. A NaN matches any NaN:
// which of two operands' NaN an instruction passes on (and with it the sign) follows the
// operand order the compiler picks for an addition or a multiplication, and nothing reads it
// (a channel block that is not finite becomes silence, a NaN sample goes out as 0).
inline ::testing::AssertionResult sameBits(const float* expected, const float* actual, int n) {
    for (int i = 0; i < n; ++i) {
        if (std::isnan(expected[i]) && std::isnan(actual[i])) continue;
        if (bits(expected[i]) != bits(actual[i]))
            return ::testing::AssertionFailure()
                   << "first difference at " << i << ": expected " << expected[i] << ", got " << actual[i];
    }
    return ::testing::AssertionSuccess();
}

// A test run for each lane set (GetParam()), skipped where the processor lacks it.
class LaneSetTest : public ::testing::TestWithParam<LaneSet> {
protected:
    void SetUp() override {
        if (!laneSetAvailable(GetParam())) GTEST_SKIP() << "the processor lacks this lane set";
    }
};

// Names the lane set in the instantiated tests' names.
inline std::string laneSetName(const ::testing::TestParamInfo<LaneSet>& info) {
    return info.param == LaneSet::Avx2 ? "Avx2" : "Sse2";
}

// The whole state of two channel chains, float for float: the scalars, the all-pass stages and
// both output filters with their coefficients.
inline void expectSameChain(const ChannelFx& expected, const ChannelFx& actual) {
    const float e[] = {expected.shaperPrev,  expected.lfoX,          expected.lfoY,
                       expected.allpassCoef, expected.feedbackState, expected.lowPass.x1,
                       expected.lowPass.x2,  expected.lowPass.y1,    expected.lowPass.y2,
                       expected.highPass.x1, expected.highPass.x2,   expected.highPass.y1,
                       expected.highPass.y2};
    const float a[] = {actual.shaperPrev,    actual.lfoX,        actual.lfoY,        actual.allpassCoef,
                       actual.feedbackState, actual.lowPass.x1,  actual.lowPass.x2,  actual.lowPass.y1,
                       actual.lowPass.y2,    actual.highPass.x1, actual.highPass.x2, actual.highPass.y1,
                       actual.highPass.y2};
    EXPECT_TRUE(sameBits(e, a, int(std::size(e)))) << "scalar state";
    EXPECT_TRUE(sameBits(expected.allpass, actual.allpass, 6)) << "allpass stages";
    EXPECT_TRUE(sameBits(expected.lowPass.coef, actual.lowPass.coef, 5)) << "low-pass coefficients";
    EXPECT_TRUE(sameBits(expected.highPass.coef, actual.highPass.coef, 5)) << "high-pass coefficients";
    EXPECT_EQ(expected.lowPass.fadePending, actual.lowPass.fadePending);
    EXPECT_EQ(expected.highPass.fadePending, actual.highPass.fadePending);
}

}  // namespace tessera::testing_support
