#pragma once

// The per-sample definition of every two-operand operator. The one-sample, demand-rate and block
// kernels all evaluate these, so a result never depends on which kernel produced it except where
// a kernel deliberately takes a shortcut. Every step is one single-precision operation in the order
// written: the build forbids contraction, and nothing here may be reassociated.

#include <cmath>
#include <cstdint>
#include <limits>

namespace binop {

// Truncation toward zero with the results the bitwise operators and shifts define for NaN and
// out-of-range values: the most negative integer, the value the processor's own conversion gives.
inline int32_t to_int32(float x)
{
    if (x >= -2147483648.f && x < 2147483648.f)
        return static_cast<int32_t>(x);
    return std::numeric_limits<int32_t>::min();
}

// The same for lcm and gcd, in 64 bits.
inline int64_t to_int64(float x)
{
    if (x >= -9223372036854775808.f && x < 9223372036854775808.f)
        return static_cast<int64_t>(x);
    return std::numeric_limits<int64_t>::min();
}

inline float add(float a, float b) { return a + b; }
inline float sub(float a, float b) { return a - b; }
inline float mul(float a, float b) { return a * b; }
inline float div(float a, float b) { return a / b; }
inline float idiv(float a, float b) { return std::floor(a / b); }

// The result takes the sign of b. The common cases, a within one period of the range, cost no
// division; a NaN dividend that is not negative passes through unchanged.
inline float mod(float a, float b)
{
    float t;
    if (a >= b) {
        t = a - b;
        if (t < b)
            return t;
    } else if (a < 0.f) {
        t = a + b;
        if (t >= 0.f)
            return t;
    } else {
        return a;
    }
    if (b == 0.f)
        return 0.f;
    return t - std::floor(t / b) * b;
}

inline float eq(float a, float b) { return a == b ? 1.f : 0.f; }
inline float neq(float a, float b) { return a != b ? 1.f : 0.f; }
inline float lt(float a, float b) { return a < b ? 1.f : 0.f; }
inline float gt(float a, float b) { return a > b ? 1.f : 0.f; }
inline float le(float a, float b) { return a <= b ? 1.f : 0.f; }
inline float ge(float a, float b) { return a >= b ? 1.f : 0.f; }

// The second operand wins whenever the comparison fails, NaN included.
inline float min(float a, float b) { return a < b ? a : b; }
inline float max(float a, float b) { return a > b ? a : b; }

inline float bit_and(float a, float b) { return static_cast<float>(to_int32(a) & to_int32(b)); }
inline float bit_or(float a, float b) { return static_cast<float>(to_int32(a) | to_int32(b)); }
inline float bit_xor(float a, float b) { return static_cast<float>(to_int32(a) ^ to_int32(b)); }

// Only the low five bits of the count are used, so every count is defined.
inline float left_shift(float a, float b)
{
    const uint32_t shifted = static_cast<uint32_t>(to_int32(a)) << (static_cast<uint32_t>(to_int32(b)) & 31u);
    return static_cast<float>(static_cast<int32_t>(shifted));
}

inline float right_shift(float a, float b)
{
    return static_cast<float>(to_int32(a) >> (static_cast<uint32_t>(to_int32(b)) & 31u));
}

// Magnitude as an unsigned number, defined for the most negative value too.
inline uint64_t magnitude(int64_t x)
{
    return x < 0 ? uint64_t{0} - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
}

// Greatest common divisor of two magnitudes, neither of them 0.
inline uint64_t euclid(uint64_t x, uint64_t y)
{
    while (y != 0) {
        const uint64_t r = x % y;
        x = y;
        y = r;
    }
    return x;
}

// Negative only when both operands are; gcd(0, y) is y with its sign.
inline float gcd(float a, float b)
{
    const int64_t x = to_int64(a);
    const int64_t y = to_int64(b);
    if (x == 0)
        return static_cast<float>(y);
    if (y == 0)
        return static_cast<float>(x);
    const bool negative = x < 0 && y < 0;
    const uint64_t mx = magnitude(x);
    const uint64_t my = magnitude(y);
    const uint64_t g = (mx == 1 || my == 1) ? 1 : euclid(mx, my);
    const float magnitudeResult = static_cast<float>(g);
    return negative ? -magnitudeResult : magnitudeResult;
}

// (x × y) / ±g, negative whenever an operand is. Computed in 128 bits: the 64-bit product can
// overflow and the signed 64-bit division of the most negative value by -1 would trap; within the
// 64-bit range the quotient is the same exact integer.
inline float lcm(float a, float b)
{
    const int64_t x = to_int64(a);
    const int64_t y = to_int64(b);
    if (x == 0 || y == 0)
        return 0.f;
    const bool negative = x < 0 && y < 0;
    const uint64_t mx = magnitude(x);
    const uint64_t my = magnitude(y);
    const __int128 g = (mx == 1 || my == 1) ? 1 : static_cast<__int128>(euclid(mx, my));
    const __int128 product = static_cast<__int128>(x) * static_cast<__int128>(y);
    return static_cast<float>(product / (negative ? -g : g));
}

inline float round(float a, float b)
{
    if (b == 0.f)
        return a;
    const float q = a / b;
    const float h = q + 0.5f;
    return std::floor(h) * b;
}

inline float round_up(float a, float b)
{
    if (b == 0.f)
        return a;
    return std::ceil(a / b) * b;
}

// Rounds down to a multiple of b, not toward zero.
inline float trunc(float a, float b)
{
    if (b == 0.f)
        return a;
    return std::floor(a / b) * b;
}

inline float atan2(float a, float b) { return std::atan2(a, b); }
inline float hypot(float a, float b) { return std::hypot(a, b); }

// The single-precision value nearest 1 - sqrt(2).
inline constexpr float kHypotxFactor = -0.41421357f;

// A cheap length: exact when one operand is 0, an overestimate otherwise.
inline float hypotx(float a, float b)
{
    const float x = std::fabs(a);
    const float y = std::fabs(b);
    const float m = x < y ? x : y;
    const float p = m * kHypotxFactor;
    const float s = x + y;
    return p + s;
}

// A negative base gives the negated power of its magnitude instead of NaN; a NaN base takes that
// branch too.
inline float pow(float a, float b)
{
    if (a >= 0.f)
        return std::pow(a, b);
    return -std::pow(-a, b);
}

inline float ring1(float a, float b) { return a * b + a; }
inline float ring2(float a, float b) { return (a * b + a) + b; }
inline float ring3(float a, float b) { return (a * a) * b; }
inline float ring4(float a, float b) { return (a * a) * b - (a * b) * b; }

inline float difsqr(float a, float b) { return a * a - b * b; }
inline float sumsqr(float a, float b) { return a * a + b * b; }
inline float sqrsum(float a, float b)
{
    const float s = a + b;
    return s * s;
}
inline float sqrdif(float a, float b)
{
    const float d = a - b;
    return d * d;
}
inline float absdif(float a, float b) { return std::fabs(a - b); }

inline float thresh(float a, float b) { return a < b ? 0.f : a; }
inline float amclip(float a, float b) { return (std::fabs(b) + b) * (a * 0.5f); }
inline float scaleneg(float a, float b) { return a >= 0.f ? a : a * b; }

// At demand rate scaleneg is computed without a branch, which for a negative a gives -a × b.
inline float scaleneg_demand(float a, float b) { return (std::fabs(a) - a) * (0.5f * b + 0.5f) + a; }

inline float clip2(float a, float b)
{
    if (a > b)
        return b;
    if (a < -b)
        return -b;
    return a;
}

// The demand form clips to [-|b|, |b|] also for a negative b.
inline float clip2_demand(float a, float b)
{
    const float m = std::fabs(b);
    return max(-m, min(m, a));
}

inline float excess(float a, float b)
{
    if (a > b)
        return a - b;
    if (a < -b)
        return a + b;
    return 0.f;
}

inline float excess_demand(float a, float b) { return a - clip2_demand(a, b); }

// Reflects a at the limits -b and b (swapped for a negative b).
inline float fold2(float a, float b)
{
    if (a >= b) {
        const float t = (b + b) - a;
        if (t >= -b)
            return t;
    } else if (a < -b) {
        const float t = (-b - b) - a;
        if (t < b)
            return t;
    } else {
        return a;
    }
    if (b == 0.f)
        return -b;
    const float x = a + b;
    const float r = b + b;
    const float r2 = r + r;
    float c = x - std::floor(x / r2) * r2;
    if (c >= r)
        c = r2 - c;
    return c - b;
}

// Shifts a by whole periods of 2b into [-b, b).
inline float wrap2(float a, float b)
{
    const float r = b + b;
    float t;
    if (a >= b) {
        t = a - r;
        if (t < b)
            return t;
    } else if (a < -b) {
        t = a + r;
        if (t >= -b)
            return t;
    } else {
        return a;
    }
    if (b == 0.f)
        return -b;
    return t - std::floor((t + b) / r) * r;
}

inline float firstarg(float a, float) { return a; }

// u in [0, 1): uniform between the operands, never reaching the larger one.
inline float rrand(float a, float b, float u)
{
    if (b > a)
        return a + u * (b - a);
    return b + u * (a - b);
}

// u in [0, 1): exponentially distributed between the operands, in double precision.
inline float exprand(float a, float b, double u)
{
    const double lo = a < b ? a : b;
    const double hi = b > a ? b : a;
    return static_cast<float>(std::exp(std::log(hi / lo) * u) * lo);
}

}  // namespace binop
