// Signal values reach integer parameters through one conversion whose result is defined for every
// float: truncation toward zero inside the range, the nearest end beyond it, 0 for NaN.

#include "synth/plugins/SafeConvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace safe_convert_test {
namespace {

constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
const float kInf = std::numeric_limits<float>::infinity();

struct Case {
    float value;
    int32_t as32;
    int64_t as64;
};

TEST(SafeConvertTest, EveryFloatHasADefinedInteger)
{
    const Case cases[] = {
        {0.f, 0, 0},
        {-0.f, 0, 0},
        {2.9f, 2, 2},
        {-2.9f, -2, -2},
        {0.999f, 0, 0},
        {-0.999f, 0, 0},
        // The largest float below 2^31 fits; 2^31 itself is the first that does not.
        {std::nextafter(2147483648.f, 0.f), 2147483520, 2147483520},
        {2147483648.f, kMax32, 2147483648LL},
        {-2147483648.f, kMin32, -2147483648LL},
        {std::nextafter(-2147483648.f, -kInf), kMin32, -2147483904LL},
        {3e9f, kMax32, 3000000000LL},
        {9.3e18f, kMax32, kMax64},
        {-9.3e18f, kMin32, kMin64},
        {kInf, kMax32, kMax64},
        {-kInf, kMin32, kMin64},
        {std::numeric_limits<float>::quiet_NaN(), 0, 0},
        {-std::numeric_limits<float>::quiet_NaN(), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(al_float_to_int32_sat(c.value), c.as32);
        EXPECT_EQ(al_float_to_int64_sat(c.value), c.as64);
        EXPECT_EQ(al_float_to_int32_sat(static_cast<double>(c.value)), c.as32);
        EXPECT_EQ(al_float_to_int64_sat(static_cast<double>(c.value)), c.as64);
    }
}

TEST(SafeConvertTest, DoublesNearTheLimitsTruncateBeforeSaturating)
{
    EXPECT_EQ(al_float_to_int32_sat(2147483647.9), kMax32);
    EXPECT_EQ(al_float_to_int32_sat(-2147483648.9), kMin32);
    EXPECT_EQ(al_float_to_int32_sat(-2147483647.9), -2147483647);
}

}  // namespace
}  // namespace safe_convert_test
