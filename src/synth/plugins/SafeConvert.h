#pragma once

// Float-to-integer conversion for values that come from signals: a plain cast of NaN, an infinity
// or a value beyond the integer's range is undefined behaviour, and a bus number, operator, stage
// count or done action can be any float a client sends. Every unit converts through these, so an
// out-of-range value always lands on the same defined integer: truncation toward zero inside the
// range, the nearest end of the range beyond it, 0 for NaN.

#include <cstdint>
#include <limits>

namespace al_detail {

template <class Int, class Real>
constexpr Int SaturatingTruncate(Real value)
{
    // The limits below are exact powers of two in both float and double, so the comparisons are
    // exact: 2^31 is the first float that does not fit an int32.
    constexpr Real kUpper = static_cast<Real>(std::numeric_limits<Int>::max() / 2 + 1) * Real(2);
    constexpr Real kLower = static_cast<Real>(std::numeric_limits<Int>::min());
    if (!(value == value))
        return 0;
    if (value >= kUpper)
        return std::numeric_limits<Int>::max();
    if (value < kLower)
        return std::numeric_limits<Int>::min();
    return static_cast<Int>(value);
}

}  // namespace al_detail

constexpr int32_t al_float_to_int32_sat(float value) { return al_detail::SaturatingTruncate<int32_t>(value); }
constexpr int32_t al_float_to_int32_sat(double value) { return al_detail::SaturatingTruncate<int32_t>(value); }
constexpr int64_t al_float_to_int64_sat(float value) { return al_detail::SaturatingTruncate<int64_t>(value); }
constexpr int64_t al_float_to_int64_sat(double value) { return al_detail::SaturatingTruncate<int64_t>(value); }
