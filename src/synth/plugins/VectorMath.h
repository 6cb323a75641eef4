#pragma once

// The natural logarithm and the exponential on four single-precision lanes, without the math
// library: polynomials with their own range reduction, fixed to the bit so that a vector kernel
// gives the same numbers on every machine. The power, the unary operators and the mapping units
// build on these two. Every step is one single-precision operation in the order written.

#include <emmintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>

namespace simd::lanes {

inline __m128 bits_ps(uint32_t bits) { return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int32_t>(bits))); }
inline __m128i bits_epi(uint32_t bits) { return _mm_set1_epi32(static_cast<int32_t>(bits)); }

inline constexpr uint32_t kSignBit = 0x80000000u;

// The sign bit of each lane, all other bits clear.
inline __m128 sign_of(__m128 x) { return _mm_and_ps(x, bits_ps(kSignBit)); }
inline __m128 abs(__m128 x) { return _mm_andnot_ps(bits_ps(kSignBit), x); }

// mask ? a : b, lane by lane (mask lanes all ones or all zeros).
inline __m128 select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

// Horner's scheme from the highest coefficient down, each product rounded before its sum.
template <size_t N>
__m128 horner(__m128 t, const float (&coefficients)[N])
{
    __m128 p = _mm_set1_ps(coefficients[0]);
    for (size_t k = 1; k < N; ++k)
        p = _mm_add_ps(_mm_mul_ps(p, t), _mm_set1_ps(coefficients[k]));
    return p;
}

inline constexpr float kLogCoefficients[] = {0.070376836f,  -0.1151461f, 0.116769984f, -0.12420141f, 0.14249323f,
                                             -0.16668057f, 0.20000714f, -0.24999994f, 0.3333333f};
// The exponential's polynomial ends in + 1.
inline constexpr float kExpCoefficients[] = {0.00138612f, 0.008420792f, 0.04167007f, 0.16665561f,
                                             0.49999967f, 1.0000004f,   1.f};

// ln 2 split into a part exact in few bits and the remainder, so n × ln 2 loses nothing.
inline constexpr float kLn2Hi = 0.6933594f;    // 0.693359375
inline constexpr float kLn2Lo = 0.00021219444f;
inline constexpr float kLog2e = 1.442695f;
inline constexpr float kSqrtHalf = 0.70710677f;
inline constexpr float kExpOverflow = 88.72284f;  // from here up e^x is no finite float
inline constexpr float kExpUnderflow = -88.f;
inline constexpr uint32_t kMaxFloatBits = 0x7F7FFFFFu;

static_assert(std::bit_cast<uint32_t>(kLogCoefficients[0]) == 0x3D9021BBu);
static_assert(std::bit_cast<uint32_t>(kLogCoefficients[8]) == 0x3EAAAAAAu);
static_assert(std::bit_cast<uint32_t>(kExpCoefficients[0]) == 0x3AB5AE78u);
static_assert(std::bit_cast<uint32_t>(kExpCoefficients[5]) == 0x3F800003u);
static_assert(std::bit_cast<uint32_t>(kLn2Hi) == 0x3F318000u);
static_assert(std::bit_cast<uint32_t>(kLn2Lo) == 0x395E8083u);
static_assert(std::bit_cast<uint32_t>(kLog2e) == 0x3FB8AA3Bu);
static_assert(std::bit_cast<uint32_t>(kSqrtHalf) == 0x3F3504F3u);
static_assert(std::bit_cast<uint32_t>(kExpOverflow) == 0x42B17218u);

// Whether the logarithm reads the operand's sign bit into its mantissa (meaningless results for
// negative operands) or takes the magnitude.
enum class LogOf { kSigned, kMagnitude };

// Natural logarithm, read through the bit pattern: x = m × 2^e with m in [0.5, 1), moved to
// [sqrt(0.5), sqrt(2)) for the polynomial. Nothing is treated specially: +0 gives -88.029694,
// +inf 88.72284, and NaN, subnormals and (kSigned) negative operands finite values of no meaning.
template <LogOf Operand>
__m128 log(__m128 x)
{
    constexpr uint32_t kMantissaMask = Operand == LogOf::kSigned ? 0x807FFFFFu : 0x007FFFFFu;
    const __m128i bits = _mm_castps_si128(x);
    __m128i e = _mm_sub_epi32(_mm_and_si128(_mm_srli_epi32(bits, 23), bits_epi(0xFFu)), bits_epi(126u));
    const __m128 m = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, bits_epi(kMantissaMask)), bits_epi(0x3F000000u)));
    const __m128 small = _mm_cmplt_ps(m, _mm_set1_ps(kSqrtHalf));
    e = _mm_add_epi32(e, _mm_castps_si128(small));  // the mask is -1 where m is below sqrt(0.5)
    const __m128 t = _mm_add_ps(_mm_add_ps(m, _mm_set1_ps(-1.f)), _mm_and_ps(m, small));

    __m128 q = horner(t, kLogCoefficients);
    q = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(q, t), t), t);

    const __m128 f = _mm_cvtepi32_ps(e);
    q = _mm_sub_ps(q, _mm_mul_ps(f, _mm_set1_ps(kLn2Lo)));
    q = _mm_sub_ps(q, _mm_mul_ps(_mm_mul_ps(t, _mm_set1_ps(0.5f)), t));
    q = _mm_add_ps(q, t);
    return _mm_add_ps(_mm_mul_ps(f, _mm_set1_ps(kLn2Hi)), q);
}

// e^z without limits: the scale by 2^n goes straight into the exponent field, so beyond about
// ±87 the result is meaningless (an overflowed exponent wraps, a subnormal result comes out too
// small). A NaN gives NaN.
inline __m128 exp_unlimited(__m128 z)
{
    // Round to nearest, ties to even: the processor's default conversion mode.
    const __m128i n = _mm_cvtps_epi32(_mm_mul_ps(z, _mm_set1_ps(kLog2e)));
    const __m128 nf = _mm_cvtepi32_ps(n);
    const __m128 r =
        _mm_add_ps(_mm_sub_ps(z, _mm_mul_ps(nf, _mm_set1_ps(kLn2Hi))), _mm_mul_ps(nf, _mm_set1_ps(kLn2Lo)));

    const __m128 p = horner(r, kExpCoefficients);

    // Add n to p's exponent field.
    const __m128i pbits = _mm_castps_si128(p);
    const __m128i exponent = _mm_add_epi32(_mm_and_si128(pbits, bits_epi(0x7F800000u)), _mm_slli_epi32(n, 23));
    return _mm_castsi128_ps(_mm_or_si128(exponent, _mm_and_si128(pbits, bits_epi(0x807FFFFFu))));
}

// e^z with the limits applied: from 88.72284 up the largest finite float, below -88 zero. A NaN
// passes both tests and gives NaN. The limit itself is clamped too: e^88.72284 is just beyond the
// largest float, and scaling there would carry the exponent field into the NaN pattern.
inline __m128 exp(__m128 z)
{
    const __m128 overflow = _mm_cmpge_ps(z, _mm_set1_ps(kExpOverflow));
    const __m128 result = select(overflow, bits_ps(kMaxFloatBits), exp_unlimited(z));
    return _mm_andnot_ps(_mm_cmplt_ps(z, _mm_set1_ps(kExpUnderflow)), result);
}

}  // namespace simd::lanes
