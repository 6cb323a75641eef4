#pragma once

// Reading tables held as interpolation pairs with a 32-bit fixed-point phase. A table of P points
// v(0..P-1) is stored as P pairs (a, b) = (2 v(k) - v(k+1), v(k+1) - v(k)), so that the value at
// k + f is a + (1 + f) b: one two-float read and one multiply-add. Bits 16 and up of the phase
// select the pair, bits 0 to 15 are the fraction; one cycle is P * 65536 phase units and the
// phase wraps without a test.

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wavetable {

// Phase units per radian for a table of one point: 65536 / (2 pi).
inline constexpr double kRadToIncPerPoint = 10430.378350470453;

// Phase arithmetic wraps modulo 2^32.
inline int32_t Add(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int32_t Sub(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// The interpolated value at `phase`; loMask = (pairs - 1) * 8 keeps the byte offset of the pair.
inline float Lookup(const float* table, int32_t phase, int32_t loMask)
{
    const uint32_t bits = static_cast<uint32_t>(phase);
    const uint32_t byteOffset = (bits >> 13) & static_cast<uint32_t>(loMask);
    const float* pair = table + byteOffset / sizeof(float);
    // The 16 fraction bits placed in the mantissa of 1.0 give 1 + fraction without a conversion.
    const float factor = std::bit_cast<float>(0x3F800000u | ((bits & 0xFFFFu) << 7));
    return factor * pair[1] + pair[0];
}

// Phase arithmetic wraps modulo 2^32: k times inc.
inline int32_t Times(int32_t inc, int32_t k)
{
    return static_cast<int32_t>(static_cast<uint32_t>(inc) * static_cast<uint32_t>(k));
}

// Writes out[i] = Lookup(table, phase + i * inc) for i < n and returns the phase after the last
// sample. Four samples at a time where the baseline vector unit allows: the pair offsets and
// factors are made for four phases at once and the four pairs read with two-float loads; the
// multiply and add are the same single-precision operations in the same order as Lookup, so the
// results are the same bit for bit. `out` may be any memory that does not overlap the table.
inline int32_t LookupRun(const float* table, int32_t phase, int32_t inc, int32_t loMask, float* out, int n)
{
    int i = 0;
#if defined(__SSE2__)
    if (n >= 4) {
        const char* base = reinterpret_cast<const char*>(table);
        const __m128i mask = _mm_set1_epi32(loMask);
        const __m128i fraction = _mm_set1_epi32(0xFFFF);
        const __m128i one = _mm_set1_epi32(0x3F800000);
        const __m128i step = _mm_set1_epi32(Times(inc, 4));
        __m128i phases = _mm_add_epi32(_mm_set1_epi32(phase), _mm_setr_epi32(0, inc, Times(inc, 2), Times(inc, 3)));
        for (; i + 4 <= n; i += 4) {
            const __m128i offsets = _mm_and_si128(_mm_srli_epi32(phases, 13), mask);
            const __m128 factor =
                _mm_castsi128_ps(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(phases, fraction), 7), one));
            const auto o0 = static_cast<uint32_t>(_mm_cvtsi128_si32(offsets));
            const auto o1 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(offsets, 0x55)));
            const auto o2 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(offsets, 0xAA)));
            const auto o3 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(offsets, 0xFF)));
            __m128 pairs01 = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(base + o0)));
            pairs01 = _mm_castpd_ps(_mm_loadh_pd(_mm_castps_pd(pairs01), reinterpret_cast<const double*>(base + o1)));
            __m128 pairs23 = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(base + o2)));
            pairs23 = _mm_castpd_ps(_mm_loadh_pd(_mm_castps_pd(pairs23), reinterpret_cast<const double*>(base + o3)));
            const __m128 a = _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 b = _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(3, 1, 3, 1));
            _mm_storeu_ps(out + i, _mm_add_ps(_mm_mul_ps(factor, b), a));
            phases = _mm_add_epi32(phases, step);
        }
        phase = Add(phase, Times(inc, i));
    }
#endif
    for (; i < n; ++i) {
        out[i] = Lookup(table, phase, loMask);
        phase = Add(phase, inc);
    }
    return phase;
}

}  // namespace wavetable
