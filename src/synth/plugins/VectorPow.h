#pragma once

// Power on four single-precision lanes without the math library: a polynomial logarithm and a
// polynomial exponential, fixed to the bit so results are reproducible everywhere. Zero bases give
// zero for every exponent, overflow gives the largest finite float and results below about e^-88
// give 0. The signed form gives a negative base the negated power of its magnitude.
//
// Every routine writes n samples (a multiple of 4) from a base and an exponent, each a vector of n
// samples, one scalar, or a ramp.

#include <cstdint>

namespace simd {
namespace detail {

// v + i·s for sample i, formed four lanes at a time.
template <class T>
struct scalar_ramp_argument {
    T value;
    T slope;
};

}  // namespace detail

void spow_vec_simd(float* out, const float* base, const float* exponent, uint32_t n);
void spow_vec_simd(float* out, const float* base, float exponent, uint32_t n);
void spow_vec_simd(float* out, const float* base, detail::scalar_ramp_argument<float> exponent, uint32_t n);
void spow_vec_simd(float* out, float base, const float* exponent, uint32_t n);
void spow_vec_simd(float* out, detail::scalar_ramp_argument<float> base, const float* exponent, uint32_t n);

// Without the sign: for a base that is not negative.
void pow_vec_simd(float* out, float base, const float* exponent, uint32_t n);

}  // namespace simd
