/*
 * Computes powers four samples at a time as e^(exponent × ln |base|), then puts the base's sign
 * back in the signed forms. The public overloads wrap their arguments in operand kinds that share
 * a next() call, and run draws one group from each operand per pass, so base and exponent stay in
 * step. A fixed base takes a separate loop.
 */
#include "synth/plugins/VectorPow.h"

#include <emmintrin.h>

#include "synth/plugins/VectorMath.h"
#include "synth/plugins/VectorRamp.h"

namespace simd {
namespace {

// ln |x|: the power's base enters through its magnitude.
__m128 log_abs(__m128 x) { return lanes::log<lanes::LogOf::kMagnitude>(x); }

// e^z with the limits applied, and zero where the base is zero (baseIsZero is a lane mask).
__m128 exp_limited(__m128 z, __m128 baseIsZero) { return _mm_andnot_ps(baseIsZero, lanes::exp(z)); }

// The base comes along with its logarithm because the logarithm has lost both the sign and the
// exact zero. Signed, base -2 with exponent 2 gives e^(2 × 0.693) = 4, then -4.
template <bool Signed>
__m128 power(__m128 base, __m128 logBase, __m128 exponent)
{
    // The logarithm of zero is finite, about -88.03, so without the mask exponent 0 would give 1
    // and a negative exponent a huge value.
    const __m128 result = exp_limited(_mm_mul_ps(logBase, exponent), _mm_cmpeq_ps(base, _mm_setzero_ps()));
    if constexpr (Signed)
        return _mm_or_ps(result, lanes::sign_of(base));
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
        // next() moves a vector or ramp on, so it is called once and x serves both the logarithm
        // and the zero and sign tests.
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
    // Value 1 and slope 0.25 start the lanes at 1, 1.25, 1.5, 1.75, with a step of 1 per group.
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
