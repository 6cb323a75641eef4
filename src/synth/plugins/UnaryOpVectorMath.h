#pragma once

// The one-operand operators on four single-precision lanes, as the vector kernels compute them:
// no library calls, no branches (both sides of a choice are computed and blended per lane), and
// fixed to the bit except where the processor's reciprocal estimate enters. Several differ from
// the plain formulas at special inputs; each function says where.
//
// The array functions at the end take an output and an input of n samples, n a multiple of 16;
// input and output may be the same buffer.

#include <emmintrin.h>

#include <cstdint>

#include "synth/plugins/VectorMath.h"

namespace simd::lanes {

inline __m128 one() { return _mm_set1_ps(1.f); }

// Rounding toward -inf and +inf. Lanes of magnitude 2^23 and more are whole already and pass
// through, as do infinities and NaN; a zero result keeps the operand's sign (ceil(-0.5) is -0).
inline __m128 floor(__m128 x)
{
    const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    const __m128 r = _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, x), one()));
    const __m128 small = _mm_cmplt_ps(abs(x), _mm_set1_ps(8388608.f));
    return select(small, _mm_or_ps(r, sign_of(x)), x);
}

inline __m128 ceil(__m128 x)
{
    const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    const __m128 r = _mm_add_ps(t, _mm_and_ps(_mm_cmplt_ps(t, x), one()));
    const __m128 small = _mm_cmplt_ps(abs(x), _mm_set1_ps(8388608.f));
    return select(small, _mm_or_ps(r, sign_of(x)), x);
}

inline __m128 frac(__m128 x) { return _mm_sub_ps(x, floor(x)); }

// +0 gives +0 (the plain form flips the sign bit: -0).
inline __m128 invert(__m128 x) { return _mm_sub_ps(_mm_setzero_ps(), x); }

// 1 with the operand's sign, 0 with it for a zero: -0 gives -0 and NaN ±1 by its sign bit.
inline __m128 sign(__m128 x)
{
    return _mm_or_ps(_mm_and_ps(_mm_cmpneq_ps(x, _mm_setzero_ps()), one()), sign_of(x));
}

inline __m128 sqrt(__m128 x) { return _mm_or_ps(_mm_sqrt_ps(abs(x)), sign_of(x)); }

// The reciprocal estimate and one Newton step; 0 and the infinities give NaN.
inline __m128 recip(__m128 x)
{
    const __m128 r = _mm_rcp_ps(x);
    return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one(), _mm_mul_ps(x, r)), r), r);
}

// x / (1 + |x|) through a refined reciprocal: about 22 correct bits.
inline __m128 distort(__m128 x)
{
    const __m128 c = _mm_add_ps(abs(x), one());
    __m128 d = _mm_rcp_ps(c);
    d = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one(), _mm_mul_ps(c, d)), d), d);
    return _mm_mul_ps(d, x);
}

inline __m128 softclip(__m128 x)
{
    const __m128 a = abs(x);
    const __m128 outer = _mm_div_ps(_mm_add_ps(a, _mm_set1_ps(-0.25f)), x);
    return select(_mm_cmplt_ps(a, _mm_set1_ps(0.5f)), x, outer);
}

// min(x, 1) yields 1 for a NaN operand, so NaN gives 1 (the plain form: NaN).
inline __m128 ramp(__m128 x) { return _mm_max_ps(_mm_min_ps(x, one()), _mm_setzero_ps()); }

inline __m128 scurve(__m128 x)
{
    const __m128 t = _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(3.f), _mm_add_ps(x, x)), _mm_mul_ps(x, x));
    const __m128 below = _mm_cmplt_ps(x, _mm_setzero_ps());
    const __m128 above = _mm_cmpgt_ps(x, one());
    return select(above, one(), _mm_andnot_ps(below, t));
}

// ---- built on the exponential ----

inline __m128 midiratio(__m128 x)
{
    return exp(_mm_mul_ps(_mm_mul_ps(x, _mm_set1_ps(0.083333336f)), _mm_set1_ps(0.6931472f)));
}

inline __m128 dbamp(__m128 x)
{
    return exp(_mm_mul_ps(_mm_mul_ps(x, _mm_set1_ps(0.05f)), _mm_set1_ps(2.3025851f)));
}

// exp's limits times 440: +inf above the overflow point, 0 below -88.
inline __m128 midicps(__m128 x)
{
    const __m128 a = _mm_mul_ps(_mm_mul_ps(_mm_add_ps(x, _mm_set1_ps(-69.f)), _mm_set1_ps(0.083333336f)),
                                _mm_set1_ps(0.6931472f));
    return _mm_mul_ps(exp(a), _mm_set1_ps(440.f));
}

inline __m128 octcps(__m128 x)
{
    const __m128 a = _mm_mul_ps(_mm_add_ps(x, _mm_set1_ps(-4.75f)), _mm_set1_ps(0.6931472f));
    return _mm_mul_ps(exp(a), _mm_set1_ps(440.f));
}

// ---- built on the logarithm ----
// The signed forms keep the operand's sign bit in the mantissa: meaningless for negative operands.
// Zero gives a large finite negative number instead of -inf.

inline __m128 log2(__m128 x) { return _mm_mul_ps(log<LogOf::kSigned>(x), _mm_set1_ps(1.442695f)); }
inline __m128 log10(__m128 x) { return _mm_mul_ps(log<LogOf::kSigned>(x), _mm_set1_ps(0.4342945f)); }

inline __m128 ratiomidi(__m128 x)
{
    return _mm_mul_ps(_mm_mul_ps(log<LogOf::kSigned>(x), _mm_set1_ps(1.442695f)), _mm_set1_ps(12.f));
}

// The magnitude's level: -1 gives 0.
inline __m128 ampdb(__m128 x)
{
    return _mm_mul_ps(_mm_mul_ps(log<LogOf::kMagnitude>(x), _mm_set1_ps(0.4342945f)), _mm_set1_ps(20.f));
}

// The magnitude's pitch: -440 gives 69.
inline __m128 cpsmidi(__m128 x)
{
    const __m128 l = log<LogOf::kMagnitude>(_mm_mul_ps(x, _mm_set1_ps(0.0022727272f)));
    return _mm_add_ps(_mm_mul_ps(_mm_mul_ps(l, _mm_set1_ps(1.442695f)), _mm_set1_ps(12.f)), _mm_set1_ps(69.f));
}

inline __m128 cpsoct(__m128 x)
{
    const __m128 l = log<LogOf::kMagnitude>(_mm_mul_ps(x, _mm_set1_ps(0.0022727272f)));
    return _mm_add_ps(_mm_mul_ps(l, _mm_set1_ps(1.442695f)), _mm_set1_ps(4.75f));
}

// ---- trigonometric ----

// |x| reduced by multiples of pi/4: j is the even octant count, z the remainder in [-pi/4, pi/4]
// (pi/4 in three parts, so the reduction stays exact for moderate |x|). Beyond |x| of about 1.69e9
// the octant count saturates and the results mean nothing; accuracy falls well before that.
struct Octant {
    __m128 z;
    __m128 zz;
    __m128i j;
};

inline Octant reduce_octant(__m128 x)
{
    const __m128 a = abs(x);
    __m128i j = _mm_add_epi32(_mm_cvttps_epi32(_mm_mul_ps(a, _mm_set1_ps(1.2732395f))), bits_epi(1u));
    j = _mm_and_si128(j, bits_epi(~1u));
    const __m128 y = _mm_cvtepi32_ps(j);
    __m128 z = _mm_sub_ps(a, _mm_mul_ps(y, _mm_set1_ps(0.78515625f)));
    z = _mm_sub_ps(z, _mm_mul_ps(y, _mm_set1_ps(0.00024187565f)));
    z = _mm_sub_ps(z, _mm_mul_ps(y, _mm_set1_ps(3.774895e-08f)));
    return {z, _mm_mul_ps(z, z), j};
}

// cos(z) for |z| <= pi/4.
inline __m128 cos_poly(const Octant& o)
{
    __m128 c = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(2.4433157e-05f), o.zz), _mm_set1_ps(-0.0013887316f));
    c = _mm_add_ps(_mm_mul_ps(c, o.zz), _mm_set1_ps(0.041666646f));
    c = _mm_mul_ps(_mm_mul_ps(c, o.zz), o.zz);
    c = _mm_sub_ps(c, _mm_mul_ps(o.zz, _mm_set1_ps(0.5f)));
    return _mm_add_ps(c, one());
}

// sin(z) for |z| <= pi/4.
inline __m128 sin_poly(const Octant& o)
{
    __m128 s = _mm_sub_ps(_mm_set1_ps(0.008332161f), _mm_mul_ps(o.zz, _mm_set1_ps(0.00019515296f)));
    s = _mm_add_ps(_mm_mul_ps(s, o.zz), _mm_set1_ps(-0.16666655f));
    s = _mm_mul_ps(_mm_mul_ps(s, o.zz), o.z);
    return _mm_add_ps(s, o.z);
}

// Lanes where j has the bit `mask` set (2: bit 1), as a float mask.
inline __m128 bit_set(__m128i j, uint32_t mask)
{
    const __m128i b = bits_epi(mask);
    return _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(j, b), b));
}

// Bit 2 of j moved to the sign bit.
inline __m128 octant_sign(__m128i j) { return _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(j, bits_epi(4u)), 29)); }

inline __m128 sin(__m128 x)
{
    const Octant o = reduce_octant(x);
    const __m128 p = select(bit_set(o.j, 2u), cos_poly(o), sin_poly(o));
    return _mm_xor_ps(p, _mm_xor_ps(sign_of(x), octant_sign(o.j)));
}

inline __m128 cos(__m128 x)
{
    const Octant o = reduce_octant(x);
    const __m128i j2 = _mm_sub_epi32(o.j, bits_epi(2u));
    const __m128 p = select(bit_set(j2, 2u), cos_poly(o), sin_poly(o));
    // Negated where bit 2 of j - 2 is clear.
    return _mm_xor_ps(p, _mm_xor_ps(octant_sign(j2), bits_ps(kSignBit)));
}

inline __m128 tan(__m128 x)
{
    const Octant o = reduce_octant(x);
    __m128 t = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.0093892105f), o.zz), _mm_set1_ps(0.003112703f));
    t = _mm_add_ps(_mm_mul_ps(t, o.zz), _mm_set1_ps(0.024435297f));
    t = _mm_add_ps(_mm_mul_ps(t, o.zz), _mm_set1_ps(0.05340957f));
    t = _mm_add_ps(_mm_mul_ps(t, o.zz), _mm_set1_ps(0.13338825f));
    t = _mm_add_ps(_mm_mul_ps(t, o.zz), _mm_set1_ps(0.33333156f));
    t = _mm_add_ps(_mm_mul_ps(t, _mm_mul_ps(o.z, o.zz)), o.z);
    // Odd octant pairs take the cotangent.
    t = select(bit_set(o.j, 2u), _mm_div_ps(_mm_set1_ps(-1.f), t), t);
    return _mm_xor_ps(t, sign_of(x));
}

// Arc sine of a lane of magnitude a (<= 1), without the sign.
inline __m128 asin_magnitude(__m128 a)
{
    const __m128 big = _mm_cmpgt_ps(a, _mm_set1_ps(0.5f));
    const __m128 z = select(big, _mm_sqrt_ps(_mm_mul_ps(_mm_sub_ps(one(), a), _mm_set1_ps(0.5f))), a);
    const __m128 zz = _mm_mul_ps(z, z);
    __m128 p = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.042157013f), zz), _mm_set1_ps(0.024185503f));
    p = _mm_add_ps(_mm_mul_ps(p, zz), _mm_set1_ps(0.04546902f));
    p = _mm_add_ps(_mm_mul_ps(p, zz), _mm_set1_ps(0.0749531f));
    p = _mm_add_ps(_mm_mul_ps(p, zz), _mm_set1_ps(0.16666752f));
    p = _mm_add_ps(_mm_mul_ps(p, _mm_mul_ps(z, zz)), z);
    const __m128 folded = _mm_sub_ps(_mm_sub_ps(_mm_set1_ps(1.5707964f), p), p);
    return select(big, folded, p);
}

// Beyond [-1, 1] the result is 0 (the plain form: NaN); NaN gives NaN.
inline __m128 asin(__m128 x)
{
    const __m128 a = abs(x);
    const __m128 r = _mm_xor_ps(asin_magnitude(a), sign_of(x));
    return _mm_andnot_ps(_mm_cmpgt_ps(a, one()), r);
}

inline __m128 acos(__m128 x)
{
    const __m128 a = abs(x);
    const __m128 w = select(_mm_cmpgt_ps(a, _mm_set1_ps(0.5f)),
                            _mm_sqrt_ps(_mm_mul_ps(_mm_sub_ps(one(), a), _mm_set1_ps(0.5f))), x);
    const __m128 s = asin(w);
    const __m128 twice = _mm_add_ps(s, s);
    const __m128 middle = _mm_sub_ps(_mm_set1_ps(1.5707964f), s);
    const __m128 low = _mm_sub_ps(_mm_set1_ps(3.1415927f), twice);
    __m128 r = select(_mm_cmpgt_ps(x, _mm_set1_ps(0.5f)), twice, middle);
    r = select(_mm_cmplt_ps(x, _mm_set1_ps(-0.5f)), low, r);
    return _mm_andnot_ps(_mm_cmpgt_ps(a, one()), r);
}

// +inf gives pi/2.
inline __m128 atan(__m128 x)
{
    const __m128 a = abs(x);
    const __m128 far = _mm_cmpgt_ps(a, _mm_set1_ps(2.4142137f));
    const __m128 mid = _mm_andnot_ps(far, _mm_cmpgt_ps(a, _mm_set1_ps(0.41421357f)));
    const __m128 zFar = _mm_div_ps(_mm_set1_ps(-1.f), a);
    const __m128 zMid = _mm_div_ps(_mm_add_ps(a, _mm_set1_ps(-1.f)), _mm_add_ps(a, one()));
    const __m128 z = select(far, zFar, select(mid, zMid, a));
    const __m128 y0 = _mm_or_ps(_mm_and_ps(far, _mm_set1_ps(1.5707964f)), _mm_and_ps(mid, _mm_set1_ps(0.7853982f)));
    const __m128 zz = _mm_mul_ps(z, z);
    __m128 r = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.08054285f), zz), _mm_set1_ps(-0.13877878f));
    r = _mm_add_ps(_mm_mul_ps(r, zz), _mm_set1_ps(0.19977732f));
    r = _mm_add_ps(_mm_mul_ps(r, zz), _mm_set1_ps(-0.3333295f));
    r = _mm_add_ps(_mm_mul_ps(r, _mm_mul_ps(z, zz)), _mm_add_ps(y0, z));
    return _mm_xor_ps(r, sign_of(x));
}

// An odd polynomial near 0, 1 - 2 / (e^2|x| + 1) beyond 0.625, exactly ±1 beyond 22.
inline __m128 tanh(__m128 x)
{
    const __m128 x2 = _mm_mul_ps(x, x);
    __m128 small = _mm_sub_ps(_mm_set1_ps(0.020639088f), _mm_mul_ps(x2, _mm_set1_ps(0.0057049887f)));
    small = _mm_add_ps(_mm_mul_ps(small, x2), _mm_set1_ps(-0.053739715f));
    small = _mm_add_ps(_mm_mul_ps(small, x2), _mm_set1_ps(0.13331442f));
    small = _mm_add_ps(_mm_mul_ps(small, x2), _mm_set1_ps(-0.3333328f));
    small = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(small, x2), x), x);

    const __m128 a = abs(x);
    const __m128 e = exp_unlimited(_mm_add_ps(a, a));
    __m128 big = _mm_sub_ps(one(), _mm_div_ps(_mm_set1_ps(2.f), _mm_add_ps(e, one())));
    big = select(_mm_cmpgt_ps(a, _mm_set1_ps(22.f)), one(), big);
    big = _mm_or_ps(big, sign_of(x));
    return select(_mm_cmplt_ps(a, _mm_set1_ps(0.625f)), small, big);
}

}  // namespace simd::lanes

namespace simd {

// Array forms of the lane functions above: n samples, n a multiple of 16 (frac_vec_simd: exactly
// 64). Input and output may be the same buffer.
void acos_vec_simd(float* out, const float* in, uint32_t n);
void tanh_vec_simd(float* out, const float* in, uint32_t n);
void log2_vec_simd(float* out, const float* in, uint32_t n);
void log10_vec_simd(float* out, const float* in, uint32_t n);
void amp2db_vec_simd(float* out, const float* in, uint32_t n);
void freq2midi_vec_simd(float* out, const float* in, uint32_t n);
void ratio2midi_vec_simd(float* out, const float* in, uint32_t n);
void freq2oct_vec_simd(float* out, const float* in, uint32_t n);
void frac_vec_simd(float* out, const float* in);

}  // namespace simd
