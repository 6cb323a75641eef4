#pragma once

// The per-sample definition of every one-operand operator that needs no random numbers. The
// one-sample, demand-rate and plain block kernels all evaluate these; the vector kernels compute
// several operators differently (UnaryOpVectorMath.h). Every step is one single-precision operation
// in the order written, or one call of the C library's single-precision function: the build
// forbids contraction, and nothing here may be reassociated.

#include <xmmintrin.h>

#include <cmath>

#include "synth/plugins/BinaryOpFormulas.h"

namespace unop {

// Constants as single-precision values.
inline constexpr float kOneTwelfth = 0.083333336f;   // 1/12
inline constexpr float kOneOver440 = 0.0022727272f;  // 1/440
inline constexpr float kTwentieth = 0.05f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr double kPi = 3.141592653589793;

// Sign flipped, NaN payloads kept.
inline float invert(float x) { return -x; }
inline float logical_not(float x) { return x > 0.f ? 0.f : 1.f; }

// Truncated to a 32-bit integer (NaN and values beyond the range give the most negative one, as the
// bitwise binary operators do), every bit inverted, converted back.
inline float bit_not(float x) { return static_cast<float>(~binop::to_int32(x)); }

inline float abs(float x) { return std::fabs(x); }
inline float ceil(float x) { return std::ceil(x); }
inline float floor(float x) { return std::floor(x); }
inline float frac(float x) { return x - std::floor(x); }
inline float sign(float x) { return x > 0.f ? 1.f : (x < 0.f ? -1.f : 0.f); }
inline float squared(float x) { return x * x; }
inline float cubed(float x) { return (x * x) * x; }

// The root of the magnitude with the operand's sign; -0 stays -0.
inline float sqrt(float x) { return x < 0.f ? -std::sqrt(-x) : std::sqrt(x); }

// The processor's reciprocal estimate refined by one Newton step: about 22 correct bits. 0, the
// infinities and subnormals give NaN.
inline float recip(float x)
{
    const float r = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x)));
    return (r + r) - ((x * r) * r);
}

inline float thru(float x) { return x; }
inline float zero(float) { return 0.f; }

// Pitch and level conversions.
inline float midicps(float x) { return std::exp2((x + -69.f) * kOneTwelfth) * 440.f; }
inline float cpsmidi(float x) { return std::log2(x * kOneOver440) * 12.f + 69.f; }
inline float midiratio(float x) { return std::exp2(x * kOneTwelfth); }
inline float ratiomidi(float x) { return std::log2(x) * 12.f; }
inline float dbamp(float x) { return ::exp10f(x * kTwentieth); }
inline float ampdb(float x) { return std::log10(x) * 20.f; }
inline float octcps(float x) { return std::exp2(x + -4.75f) * 440.f; }
inline float cpsoct(float x) { return std::log2(x * kOneOver440) + 4.75f; }

inline float exp(float x) { return std::exp(x); }
inline float log(float x) { return std::log(x); }
inline float log2(float x) { return std::log2(x); }
// The only logarithm that takes the magnitude first.
inline float log10(float x) { return std::log10(std::fabs(x)); }

inline float sin(float x) { return std::sin(x); }
inline float cos(float x) { return std::cos(x); }
inline float tan(float x) { return std::tan(x); }
inline float asin(float x) { return std::asin(x); }
inline float acos(float x) { return std::acos(x); }
inline float atan(float x) { return std::atan(x); }
inline float sinh(float x) { return std::sinh(x); }
inline float cosh(float x) { return std::cosh(x); }
inline float tanh(float x) { return std::tanh(x); }

// Soft limiting.
inline float distort(float x) { return x / (1.f + std::fabs(x)); }
inline float softclip(float x)
{
    const float a = std::fabs(x);
    return a <= 0.5f ? x : (a + -0.25f) / x;
}

// Windows on [0, 1]: zero outside, both ends inside. A NaN operand fails both range tests.
inline bool outside_window(float x) { return x < 0.f || x > 1.f; }
inline float rect_window(float x) { return outside_window(x) ? 0.f : 1.f; }
inline float han_window(float x) { return outside_window(x) ? 0.f : std::cos(x * kTwoPi) * -0.5f + 0.5f; }
inline float wel_window(float x)
{
    return outside_window(x) ? 0.f : static_cast<float>(std::sin(static_cast<double>(x) * kPi));
}
inline float tri_window(float x)
{
    if (outside_window(x))
        return 0.f;
    return x < 0.5f ? x + x : 2.f - (x + x);
}

// Curves from 0 to 1 over [0, 1]; a NaN operand gives NaN.
inline float ramp(float x)
{
    if (x <= 0.f)
        return 0.f;
    return x >= 1.f ? 1.f : x;
}

inline float scurve(float x)
{
    if (x <= 0.f)
        return 0.f;
    if (x >= 1.f)
        return 1.f;
    return (3.f - (x + x)) * (x * x);
}

}  // namespace unop
