#include "synth/plugins/VectorPow.h"

#include <emmintrin.h>

#include <cstddef>

#include "synth/plugins/VectorRamp.h"

namespace simd {
namespace {

inline __m128 bits_ps(uint32_t bits) { return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int32_t>(bits))); }
inline __m128i bits_epi(uint32_t bits) { return _mm_set1_epi32(static_cast<int32_t>(bits)); }

// Horner's scheme from the highest coefficient down, each product rounded before its sum.
template <size_t N>
__m128 horner(__m128 t, const uint32_t (&coefficients)[N])
{
    __m128 p = bits_ps(coefficients[0]);
    for (size_t k = 1; k < N; ++k)
        p = _mm_add_ps(_mm_mul_ps(p, t), bits_ps(coefficients[k]));
    return p;
}

const uint32_t kLogCoefficients[] = {0x3D9021BBu, 0xBDEBD1B8u, 0x3DEF251Au, 0xBDFE5D4Fu, 0x3E11E9BFu,
                                     0xBE2AAE50u, 0x3E4CCEACu, 0xBE7FFFFCu, 0x3EAAAAAAu};
// The exponential's polynomial ends in + 1.0.
const uint32_t kExpCoefficients[] = {0x3AB5AE78u, 0x3C09F75Du, 0x3D2AAE3Cu, 0x3E2AA7C5u,
                                     0x3EFFFFF5u, 0x3F800003u, 0x3F800000u};

// ln 2 split into a part exact in few bits and the remainder, so e × ln 2 loses nothing.
const uint32_t kLn2Hi = 0x3F318000u;  // 0.693359375
const uint32_t kLn2Lo = 0x395E8083u;  // 0.00021219444

// Natural logarithm of |x|, read through the bit pattern: x = m × 2^e with m in [0.5, 1), moved
// to [sqrt(0.5), sqrt(2)) for the polynomial.
__m128 log_abs(__m128 x)
{
    const __m128i bits = _mm_castps_si128(x);
    __m128i e = _mm_sub_epi32(_mm_and_si128(_mm_srli_epi32(bits, 23), bits_epi(0xFFu)), bits_epi(126u));
    const __m128 m = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, bits_epi(0x007FFFFFu)), bits_epi(0x3F000000u)));
    const __m128 small = _mm_cmplt_ps(m, bits_ps(0x3F3504F3u));
    e = _mm_add_epi32(e, _mm_castps_si128(small));  // the mask is -1 where m is below sqrt(0.5)
    const __m128 t = _mm_add_ps(_mm_sub_ps(m, _mm_set1_ps(1.f)), _mm_and_ps(m, small));

    __m128 p = horner(t, kLogCoefficients);
    p = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(p, t), t), t);

    const __m128 f = _mm_cvtepi32_ps(e);
    p = _mm_sub_ps(p, _mm_mul_ps(f, bits_ps(kLn2Lo)));
    p = _mm_sub_ps(p, _mm_mul_ps(_mm_mul_ps(t, _mm_set1_ps(0.5f)), t));
    return _mm_add_ps(_mm_mul_ps(f, bits_ps(kLn2Hi)), _mm_add_ps(p, t));
}

// e^z with the limits applied: overflow gives the largest finite float, z below -88 gives 0, and
// so does a zero base (baseIsZero is a lane mask).
__m128 exp_limited(__m128 z, __m128 baseIsZero)
{
    // Round to nearest, ties to even: the processor's default conversion mode.
    const __m128i n = _mm_cvtps_epi32(_mm_mul_ps(z, bits_ps(0x3FB8AA3Bu)));
    const __m128 nf = _mm_cvtepi32_ps(n);
    const __m128 r = _mm_add_ps(_mm_sub_ps(z, _mm_mul_ps(nf, bits_ps(kLn2Hi))), _mm_mul_ps(nf, bits_ps(kLn2Lo)));

    const __m128 q = horner(r, kExpCoefficients);

    // Add n to q's exponent field.
    const __m128i qbits = _mm_castps_si128(q);
    const __m128i exponent = _mm_add_epi32(_mm_slli_epi32(n, 23), _mm_and_si128(qbits, bits_epi(0x7F800000u)));
    __m128 result = _mm_castsi128_ps(_mm_or_si128(exponent, _mm_and_si128(qbits, bits_epi(0x807FFFFFu))));

    const __m128 overflow = _mm_cmpgt_ps(z, bits_ps(0x42B17218u));
    result = _mm_or_ps(_mm_andnot_ps(overflow, result), _mm_and_ps(overflow, bits_ps(0x7F7FFFFFu)));
    const __m128 zero = _mm_or_ps(_mm_cmplt_ps(z, _mm_set1_ps(-88.f)), baseIsZero);
    return _mm_andnot_ps(zero, result);
}

template <bool Signed>
__m128 power(__m128 base, __m128 logBase, __m128 exponent)
{
    const __m128 result = exp_limited(_mm_mul_ps(logBase, exponent), _mm_cmpeq_ps(base, _mm_setzero_ps()));
    if constexpr (Signed)
        return _mm_or_ps(result, _mm_and_ps(base, bits_ps(0x80000000u)));
    return result;
}

// Operand kinds, each giving the lanes for the next group of four samples.
struct VectorOperand {
    const float* samples;
    __m128 next()
    {
        const __m128 v = _mm_loadu_ps(samples);
        samples += 4;
        return v;
    }
};

struct ScalarOperand {
    __m128 value;
    __m128 next() const { return value; }
};

struct RampOperand {
    VectorRamp ramp;
    __m128 next() { return ramp.next(); }
};

template <bool Signed, class Base, class Exponent>
void run(float* out, Base base, Exponent exponent, uint32_t n)
{
    for (uint32_t i = 0; i < n; i += 4) {
        const __m128 x = base.next();
        _mm_storeu_ps(out + i, power<Signed>(x, log_abs(x), exponent.next()));
    }
}

// A scalar base's logarithm is formed once for the block.
template <bool Signed>
void run_scalar_base(float* out, float base, const float* exponent, uint32_t n)
{
    const __m128 x = _mm_set1_ps(base);
    const __m128 logBase = log_abs(x);
    VectorOperand y{exponent};
    for (uint32_t i = 0; i < n; i += 4)
        _mm_storeu_ps(out + i, power<Signed>(x, logBase, y.next()));
}

RampOperand ramp_operand(detail::scalar_ramp_argument<float> ramp)
{
    return {VectorRamp::start(ramp.value, ramp.slope)};
}

}  // namespace

void spow_vec_simd(float* out, const float* base, const float* exponent, uint32_t n)
{
    run<true>(out, VectorOperand{base}, VectorOperand{exponent}, n);
}

void spow_vec_simd(float* out, const float* base, float exponent, uint32_t n)
{
    run<true>(out, VectorOperand{base}, ScalarOperand{_mm_set1_ps(exponent)}, n);
}

void spow_vec_simd(float* out, const float* base, detail::scalar_ramp_argument<float> exponent, uint32_t n)
{
    run<true>(out, VectorOperand{base}, ramp_operand(exponent), n);
}

void spow_vec_simd(float* out, float base, const float* exponent, uint32_t n)
{
    run_scalar_base<true>(out, base, exponent, n);
}

void spow_vec_simd(float* out, detail::scalar_ramp_argument<float> base, const float* exponent, uint32_t n)
{
    run<true>(out, ramp_operand(base), VectorOperand{exponent}, n);
}

void pow_vec_simd(float* out, float base, const float* exponent, uint32_t n)
{
    run_scalar_base<false>(out, base, exponent, n);
}

}  // namespace simd
