#include "synth/plugins/Wavetable.h"

#include <immintrin.h>

namespace wavetable {

namespace {

// The tail after the last whole group, one lookup at a time.
int32_t LookupTail(const float* table, int32_t phase, int32_t inc, int32_t loMask, float* out, int from, int n)
{
    for (int i = from; i < n; ++i) {
        out[i] = Lookup(table, phase, loMask);
        phase = Add(phase, inc);
    }
    return phase;
}

// Two phases' pairs, read with two-float loads into one register: a0 b0 a1 b1.
[[gnu::always_inline]] inline __m128 LoadTwoPairs(const char* base, uint32_t first, uint32_t second)
{
    const __m128 low = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(base + first)));
    return _mm_castpd_ps(_mm_loadh_pd(_mm_castps_pd(low), reinterpret_cast<const double*>(base + second)));
}

// The pairs of two phases, read with two-float loads into one register: a0 b0 a1 b1. `field`
// selects the pair-index bits of a phase for the bit-field extract.
[[gnu::target("avx2,bmi"), gnu::always_inline]] inline __m128 LoadPairsAt(const double* pairs, uint32_t field,
                                                                         uint32_t first, uint32_t second)
{
    const __m128d low = _mm_load_sd(pairs + __bextr_u64(first, field));
    return _mm_castpd_ps(_mm_loadh_pd(low, pairs + __bextr_u64(second, field)));
}

const bool gWide = WideLookupSupported();

}  // namespace

bool WideLookupSupported()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
}

int32_t LookupRunBaseline(const float* table, int32_t phase, int32_t inc, int32_t loMask, float* out, int n)
{
    int i = 0;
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
            const __m128 pairs01 = LoadTwoPairs(base, o0, o1);
            const __m128 pairs23 = LoadTwoPairs(base, o2, o3);
            const __m128 a = _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 b = _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(3, 1, 3, 1));
            _mm_storeu_ps(out + i, _mm_add_ps(_mm_mul_ps(factor, b), a));
            phases = _mm_add_epi32(phases, step);
        }
        phase = Add(phase, Times(inc, i));
    }
    return LookupTail(table, phase, inc, loMask, out, i, n);
}

// Eight phases a group: the same steps over twice the lanes. The pairs are still read with
// separate two-float loads; gathers read the same memory but are slower on the processors at hand.
// The pair offsets are made in the general registers, each with one add and one bit-field
// extract, rather than moved one by one out of the vector unit: those moves were the narrowest
// step of the whole kernel.
[[gnu::target("avx2,bmi")]] int32_t LookupRunWide(const float* table, int32_t phase, int32_t inc, int32_t loMask,
                                                  float* out, int n)
{
    int i = 0;
    if (n >= 8) {
        const auto* pairs = reinterpret_cast<const double*>(table);
        // Bits 16 and up of the phase, as many as the table has pair-index bits: loMask is
        // (pairs - 1) * 8, so that is its number of set bits.
        const uint32_t field = 16u | (static_cast<uint32_t>(__builtin_popcount(static_cast<uint32_t>(loMask))) << 8);
        const __m256i fraction = _mm256_set1_epi32(0xFFFF);
        const __m256i one = _mm256_set1_epi32(0x3F800000);
        const __m256i step = _mm256_set1_epi32(Times(inc, 8));
        __m256i phases = _mm256_add_epi32(
            _mm256_set1_epi32(phase), _mm256_setr_epi32(0, inc, Times(inc, 2), Times(inc, 3), Times(inc, 4),
                                                        Times(inc, 5), Times(inc, 6), Times(inc, 7)));
        const auto u = static_cast<uint32_t>(inc);
        const uint32_t c1 = u, c2 = 2 * u, c3 = 3 * u, c4 = 4 * u, c5 = 5 * u, c6 = 6 * u, c7 = 7 * u, c8 = 8 * u;
        auto p = static_cast<uint32_t>(phase);
        for (; i + 8 <= n; i += 8) {
            const __m256 factor = _mm256_castsi256_ps(
                _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(phases, fraction), 7), one));
            const __m128 p01 = LoadPairsAt(pairs, field, p, p + c1);
            const __m128 p23 = LoadPairsAt(pairs, field, p + c2, p + c3);
            const __m128 p45 = LoadPairsAt(pairs, field, p + c4, p + c5);
            const __m128 p67 = LoadPairsAt(pairs, field, p + c6, p + c7);
            // Lanes 0-3 of each register hold the pairs of phases 0, 1, 4, 5 and of 2, 3, 6, 7: the
            // shuffles work within each half, which puts a and b back in phase order.
            const __m256 low = _mm256_insertf128_ps(_mm256_castps128_ps256(p01), p45, 1);
            const __m256 high = _mm256_insertf128_ps(_mm256_castps128_ps256(p23), p67, 1);
            const __m256 a = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
            const __m256 b = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
            _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_mul_ps(factor, b), a));
            phases = _mm256_add_epi32(phases, step);
            p += c8;
        }
        phase = Add(phase, Times(inc, i));
    }
    return LookupTail(table, phase, inc, loMask, out, i, n);
}

int32_t LookupRun(const float* table, int32_t phase, int32_t inc, int32_t loMask, float* out, int n)
{
    return (gWide ? LookupRunWide : LookupRunBaseline)(table, phase, inc, loMask, out, n);
}

}  // namespace wavetable
