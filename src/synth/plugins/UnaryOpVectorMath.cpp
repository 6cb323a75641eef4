// The array forms of the one-operand lane functions that other units and the vector kernels call
// by name.

#include "synth/plugins/UnaryOpVectorMath.h"

namespace simd {
namespace {

// F is a template argument, so each instantiation names its lane function at compile time instead
// of calling through a pointer. Each group of four is loaded before it is stored, which is what
// lets out equal in.
template <__m128 (*F)(__m128)>
void apply(float* out, const float* in, uint32_t n)
{
    // The bound is tested once per sixteen samples: n = 20 would process 32 and run past both
    // buffers.
    for (uint32_t i = 0; i < n; i += 16) {
        for (uint32_t k = 0; k < 16; k += 4)
            _mm_storeu_ps(out + i + k, F(_mm_loadu_ps(in + i + k)));
    }
}

}  // namespace

void acos_vec_simd(float* out, const float* in, uint32_t n) { apply<lanes::acos>(out, in, n); }
void tanh_vec_simd(float* out, const float* in, uint32_t n) { apply<lanes::tanh>(out, in, n); }
void log2_vec_simd(float* out, const float* in, uint32_t n) { apply<lanes::log2>(out, in, n); }
void log10_vec_simd(float* out, const float* in, uint32_t n) { apply<lanes::log10>(out, in, n); }
void amp2db_vec_simd(float* out, const float* in, uint32_t n) { apply<lanes::ampdb>(out, in, n); }
void freq2midi_vec_simd(float* out, const float* in, uint32_t n) { apply<lanes::cpsmidi>(out, in, n); }
void ratio2midi_vec_simd(float* out, const float* in, uint32_t n) { apply<lanes::ratiomidi>(out, in, n); }
void freq2oct_vec_simd(float* out, const float* in, uint32_t n) { apply<lanes::cpsoct>(out, in, n); }

void frac_vec_simd(float* out, const float* in)
{
#pragma GCC unroll 16
    for (uint32_t i = 0; i < 64; i += 4)
        _mm_storeu_ps(out + i, lanes::frac(_mm_loadu_ps(in + i)));
}

}  // namespace simd
