// The real transforms behind the FFT plans: a radix-4 complex transform of n/2 points on
// four-float vectors, and the split between that and the real spectrum.

#include "synth/common/fftlib.h"

#include <xmmintrin.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

const int64_t Ntbl[21] = {
    1,       2,       4,       8,       16,       32,       64,       128,      256,      512,     1024,
    2048,    4096,    8192,    16384,   32768,    65536,    131072,   262144,   524288,   1048576,
};

const uint8_t BRcnt[256] = {
    0,   128, 64,  192, 32,  160, 96,  224, 16,  144, 80,  208, 48,  176, 112, 240, 8,   136, 72,  200, 40,  168,
    104, 232, 24,  152, 88,  216, 56,  184, 120, 248, 4,   132, 68,  196, 36,  164, 100, 228, 20,  148, 84,  212,
    52,  180, 116, 244, 12,  140, 76,  204, 44,  172, 108, 236, 28,  156, 92,  220, 60,  188, 124, 252, 2,   130,
    66,  194, 34,  162, 98,  226, 18,  146, 82,  210, 50,  178, 114, 242, 10,  138, 74,  202, 42,  170, 106, 234,
    26,  154, 90,  218, 58,  186, 122, 250, 6,   134, 70,  198, 38,  166, 102, 230, 22,  150, 86,  214, 54,  182,
    118, 246, 14,  142, 78,  206, 46,  174, 110, 238, 30,  158, 94,  222, 62,  190, 126, 254, 1,   129, 65,  193,
    33,  161, 97,  225, 17,  145, 81,  209, 49,  177, 113, 241, 9,   137, 73,  201, 41,  169, 105, 233, 25,  153,
    89,  217, 57,  185, 121, 249, 5,   133, 69,  197, 37,  165, 101, 229, 21,  149, 85,  213, 53,  181, 117, 245,
    13,  141, 77,  205, 45,  173, 109, 237, 29,  157, 93,  221, 61,  189, 125, 253, 3,   131, 67,  195, 35,  163,
    99,  227, 19,  147, 83,  211, 51,  179, 115, 243, 11,  139, 75,  203, 43,  171, 107, 235, 27,  155, 91,  219,
    59,  187, 123, 251, 7,   135, 71,  199, 39,  167, 103, 231, 23,  151, 87,  215, 55,  183, 119, 247, 15,  143,
    79,  207, 47,  175, 111, 239, 31,  159, 95,  223, 63,  191, 127, 255,
};

namespace {

// A radix-4 stage that combines four transforms of q points into one of s = 4q points reads the
// twiddles w^j, w^2j and w^3j (w = e^(-2 pi i / s)) for j = 0 .. q - 1. Its table holds them for
// two consecutive j per vector, ready for a complex product of two values at once: per pair of j,
// for k = 1, 2, 3, the vector (cos, cos, cos', cos') and the vector (sin, -sin, sin', -sin') of
// the angles 2 pi k j / s. Stage sizes are 2^3 .. 2^(kFftMaxLog2 - 1); the table of a stage size
// serves every transform that has such a stage.
constexpr int32_t kFloatsPerTwiddlePair = 24;
std::atomic<float*> gStageTables[kFftMaxLog2];

// The index pairs (i, j), i < j, that trade places when 2^t values are put into bit-reversed
// order: entry 0 holds the number of pairs, the pairs follow. One table per size serves every
// transform of that size, so the permutation runs without a branch per index.
std::atomic<uint32_t*> gSwapTables[kFftMaxLog2];

uint32_t Reversed(uint32_t i, int32_t bits)
{
    return ((uint32_t{BRcnt[i & 255]} << 16) | (uint32_t{BRcnt[(i >> 8) & 255]} << 8) | BRcnt[(i >> 16) & 255]) >>
           (24 - bits);
}

uint32_t* BuildSwapTable(int32_t log2m)
{
    const auto m = static_cast<uint32_t>(Ntbl[log2m]);
    uint32_t pairs = 0;
    for (uint32_t i = 0; i < m; ++i)
        pairs += i < Reversed(i, log2m) ? 1 : 0;
    void* block = nullptr;
    if (posix_memalign(&block, 64, (1 + 2 * size_t{pairs}) * sizeof(uint32_t)) != 0)
        return nullptr;
    auto* table = static_cast<uint32_t*>(block);
    table[0] = pairs;
    uint32_t* out = table + 1;
    for (uint32_t i = 0; i < m; ++i) {
        const uint32_t j = Reversed(i, log2m);
        if (i < j) {
            *out++ = i;
            *out++ = j;
        }
    }
    return table;
}

float* AllocTable(size_t floats)
{
    void* block = nullptr;
    if (posix_memalign(&block, 64, floats * sizeof(float)) != 0)
        return nullptr;
    return static_cast<float*>(block);
}

// cos and sin of 2 pi m / n for 0 <= m < n, by quarter-wave symmetry from the cosine table of n
// points (cos(2 pi j / n) for j = 0 .. n/4).
void CosSin(const float* cosTable, int64_t n, int64_t m, float& c, float& s)
{
    const int64_t quarter = n / 4;
    const int64_t r = m % quarter;
    const float a = cosTable[r];            // cos of the angle within its quadrant
    const float b = cosTable[quarter - r];  // sin of it
    switch (m / quarter) {
        case 0: c = a; s = b; break;
        case 1: c = -b; s = a; break;
        case 2: c = -a; s = -b; break;
        default: c = b; s = -a; break;
    }
}

float* BuildStageTable(int32_t log2s, const float* cosTable, int32_t log2n)
{
    const int64_t s = Ntbl[log2s];
    const int64_t q = s / 4;
    const int64_t n = Ntbl[log2n];
    const int64_t step = n / s;  // table index per unit of the stage's angle
    float* table = AllocTable(static_cast<size_t>(q / 2 * kFloatsPerTwiddlePair));
    if (!table)
        return nullptr;
    float* out = table;
    for (int64_t j = 0; j < q; j += 2) {
        for (int64_t k = 1; k <= 3; ++k) {
            float c0, s0, c1, s1;
            CosSin(cosTable, n, k * j * step, c0, s0);
            CosSin(cosTable, n, k * (j + 1) * step, c1, s1);
            const float re[4] = {c0, c0, c1, c1};
            const float im[4] = {s0, -s0, s1, -s1};
            std::memcpy(out, re, sizeof re);
            std::memcpy(out + 4, im, sizeof im);
            out += 8;
        }
    }
    return table;
}

// The first radix-4 stage size of a complex transform of 2^log2m points: after a radix-2 first
// stage when log2m is odd (8), after a radix-4 one when it is even (16).
int32_t FirstStageLog2(int32_t log2m)
{
    return (log2m & 1) ? 3 : 4;
}

bool StageTablesReady(int32_t log2n)
{
    const int32_t log2m = log2n - 1;
    if (!gSwapTables[log2m].load(std::memory_order_acquire))
        return false;
    for (int32_t t = FirstStageLog2(log2m); t <= log2m; t += 2)
        if (!gStageTables[t].load(std::memory_order_acquire))
            return false;
    return true;
}

// --- The complex transform, on interleaved (re, im) values ---------------------------------

inline __m128 Load(const float* p) { return _mm_loadu_ps(p); }
inline void Store(float* p, __m128 v) { _mm_storeu_ps(p, v); }
inline __m128 SwapReIm(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)); }
// The two complex values of a vector in the other order.
inline __m128 SwapPairs(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)); }
inline __m128 SignMask(bool a, bool b, bool c, bool d)
{
    return _mm_castsi128_ps(_mm_set_epi32(d ? INT32_MIN : 0, c ? INT32_MIN : 0, b ? INT32_MIN : 0, a ? INT32_MIN : 0));
}

// Two complex products a * w at once, w given as its table vectors (cos, cos, ...) and
// (sin, -sin, ...); the conjugate twiddle for the inverse flips the sign of the second.
inline __m128 Mul(__m128 a, __m128 wr, __m128 wi)
{
    return _mm_add_ps(_mm_mul_ps(a, wr), _mm_mul_ps(SwapReIm(a), wi));
}

void BitReverse(float* z, int32_t log2m)
{
    const uint32_t* table = gSwapTables[log2m].load(std::memory_order_acquire);
    const uint32_t* pair = table + 1;
    const uint32_t* end = pair + 2 * size_t{table[0]};
    for (; pair != end; pair += 2) {
        uint64_t a, b;
        std::memcpy(&a, z + 2 * size_t{pair[0]}, 8);
        std::memcpy(&b, z + 2 * size_t{pair[1]}, 8);
        std::memcpy(z + 2 * size_t{pair[0]}, &b, 8);
        std::memcpy(z + 2 * size_t{pair[1]}, &a, 8);
    }
}

// Two-point transforms of consecutive pairs.
void Radix2First(float* z, int64_t m)
{
    const __m128 lowerMinus = SignMask(false, false, true, true);
    for (int64_t i = 0; i < m; i += 2) {
        const __m128 a = Load(z + 2 * i);
        const __m128 x0 = _mm_movelh_ps(a, a);
        const __m128 x1 = _mm_movehl_ps(a, a);
        Store(z + 2 * i, _mm_add_ps(x0, _mm_xor_ps(x1, lowerMinus)));
    }
}

// Four-point transforms of consecutive fours: no twiddles, the quarter turn is a swap.
template <bool kInverse>
void Radix4First(float* z, int64_t m)
{
    // -i t (forward) or +i t (inverse) of the value in the upper half, after SwapReIm of it.
    const __m128 turn = kInverse ? SignMask(false, false, true, false) : SignMask(false, false, false, true);
    for (int64_t i = 0; i < m; i += 4) {
        float* p = z + 2 * i;
        const __m128 a = Load(p);      // x0, x1
        const __m128 b = Load(p + 4);  // x2, x3
        const __m128 lo = _mm_movelh_ps(a, b);  // x0, x2
        const __m128 hi = _mm_movehl_ps(b, a);  // x1, x3
        const __m128 sum = _mm_add_ps(lo, hi);  // t0, t2
        const __m128 dif = _mm_sub_ps(lo, hi);  // t1, t3
        const __m128 e = _mm_movelh_ps(sum, dif);  // t0, t1
        __m128 f = _mm_movehl_ps(dif, sum);        // t2, t3
        f = _mm_xor_ps(_mm_shuffle_ps(f, f, _MM_SHUFFLE(2, 3, 1, 0)), turn);  // t2, -+i t3
        Store(p, _mm_add_ps(e, f));
        Store(p + 4, _mm_sub_ps(e, f));
    }
}

// Combines the four transforms of q points at j, j + q, j + 2q and j + 3q of every group of 4q
// points (inputs in bit-reversed order, so the second quarter takes w^2j and the third w^j).
template <bool kInverse>
void Radix4Stage(float* z, int64_t m, int64_t q, const float* table)
{
    const __m128 conj = kInverse ? SignMask(true, true, true, true) : _mm_setzero_ps();
    const __m128 turn = kInverse ? SignMask(true, false, true, false) : SignMask(false, true, false, true);
    for (int64_t base = 0; base < m; base += 4 * q) {
        float* p0 = z + 2 * base;
        float* p1 = p0 + 2 * q;
        float* p2 = p1 + 2 * q;
        float* p3 = p2 + 2 * q;
        const float* tw = table;
        for (int64_t j = 0; j < 2 * q; j += 4, tw += kFloatsPerTwiddlePair) {
            const __m128 x0 = Load(p0 + j);
            const __m128 y1 = Mul(Load(p1 + j), _mm_load_ps(tw + 8), _mm_xor_ps(_mm_load_ps(tw + 12), conj));
            const __m128 y2 = Mul(Load(p2 + j), _mm_load_ps(tw), _mm_xor_ps(_mm_load_ps(tw + 4), conj));
            const __m128 y3 = Mul(Load(p3 + j), _mm_load_ps(tw + 16), _mm_xor_ps(_mm_load_ps(tw + 20), conj));
            const __m128 t0 = _mm_add_ps(x0, y1);
            const __m128 t1 = _mm_sub_ps(x0, y1);
            const __m128 t2 = _mm_add_ps(y2, y3);
            const __m128 t3 = _mm_xor_ps(SwapReIm(_mm_sub_ps(y2, y3)), turn);
            Store(p0 + j, _mm_add_ps(t0, t2));
            Store(p2 + j, _mm_sub_ps(t0, t2));
            Store(p1 + j, _mm_add_ps(t1, t3));
            Store(p3 + j, _mm_sub_ps(t1, t3));
        }
    }
}

// The unscaled complex transform of 2^log2m interleaved values (log2m >= 2), in place.
template <bool kInverse>
void ComplexTransform(float* z, int32_t log2m)
{
    const int64_t m = Ntbl[log2m];
    BitReverse(z, log2m);
    if (log2m & 1)
        Radix2First(z, m);
    else
        Radix4First<kInverse>(z, m);
    for (int32_t t = FirstStageLog2(log2m); t <= log2m; t += 2)
        Radix4Stage<kInverse>(z, m, Ntbl[t] / 4, gStageTables[t].load(std::memory_order_acquire));
}

// --- Real spectrum from the complex one, and back -------------------------------------------

// (cos, cos, cos', cos') and (sin, sin, sin', sin') of the angles 2 pi k / n and 2 pi (k + 1) / n.
inline __m128 CosPair(const float* cosTable, int64_t k)
{
    return _mm_set_ps(cosTable[k + 1], cosTable[k + 1], cosTable[k], cosTable[k]);
}
inline __m128 SinPair(const float* cosTable, int64_t quarter, int64_t k)
{
    const float s0 = cosTable[quarter - k];
    const float s1 = cosTable[quarter - k - 1];
    return _mm_set_ps(s1, s1, s0, s0);
}

// Z = the transform of z[j] = x[2j] + i x[2j+1] (m = n/2 points) becomes the packed spectrum X:
// with P = Z[k] + conj Z[m-k], Q = Z[k] - conj Z[m-k] and R = e^(-2 pi i k / n) Q,
// X[k] = (P - iR) / 2 and X[m-k] = (conj P - i conj R) / 2. Bins k and k + 1 go through one vector
// with bins m - k and m - k - 1; the vector and the scalar steps round alike.
void SplitSpectrum(float* d, int32_t log2n, const float* cosTable)
{
    const int64_t m = Ntbl[log2n - 1];
    const int64_t quarter = m / 2;
    const float zr = d[0];
    const float zi = d[1];
    d[0] = zr + zi;
    d[1] = zr - zi;
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 conj = SignMask(false, true, false, true);
    int64_t k = 1;
    for (; k + 1 < quarter; k += 2) {
        float* a = d + 2 * k;
        float* b = d + 2 * (m - k - 1);
        const __m128 x = Load(a);                                            // Z[k], Z[k+1]
        const __m128 y = _mm_xor_ps(SwapPairs(Load(b)), conj);               // conj Z[m-k], conj Z[m-k-1]
        const __m128 cos = CosPair(cosTable, k);
        const __m128 sin = SinPair(cosTable, quarter, k);
        const __m128 p = _mm_add_ps(x, y);
        const __m128 q = _mm_sub_ps(x, y);
        const __m128 r = _mm_add_ps(_mm_mul_ps(cos, q), _mm_xor_ps(_mm_mul_ps(sin, SwapReIm(q)), conj));
        const __m128 swapped = SwapReIm(r);                                  // ri, rr
        Store(a, _mm_mul_ps(half, _mm_add_ps(p, _mm_xor_ps(swapped, conj))));
        const __m128 mirror = _mm_mul_ps(half, _mm_sub_ps(_mm_xor_ps(p, conj), swapped));
        Store(b, SwapPairs(mirror));
    }
    for (; k < quarter; ++k) {
        float* a = d + 2 * k;
        float* b = d + 2 * (m - k);
        const float c = cosTable[k];
        const float s = cosTable[quarter - k];
        const float pr = a[0] + b[0];
        const float pi = a[1] - b[1];
        const float qr = a[0] - b[0];
        const float qi = a[1] + b[1];
        const float rr = c * qr + s * qi;
        const float ri = c * qi + -(s * qr);
        a[0] = 0.5f * (pr + ri);
        a[1] = 0.5f * (pi + -rr);
        b[0] = 0.5f * (pr - ri);
        b[1] = 0.5f * (-pi - rr);
    }
    // The middle bin pairs with itself: X[m/2] = conj Z[m/2].
    d[2 * quarter + 1] = -d[2 * quarter + 1];
}

// The inverse of SplitSpectrum, times 2 * scale: with E = X[k] + conj X[m-k] and
// O = (X[k] - conj X[m-k]) e^(2 pi i k / n), Z[k] = E + iO and Z[m-k] = conj E + i conj O.
void JoinSpectrum(float* d, int32_t log2n, const float* cosTable, float scale)
{
    const int64_t m = Ntbl[log2n - 1];
    const int64_t quarter = m / 2;
    const float x0 = d[0];
    const float xn = d[1];
    d[0] = (x0 + xn) * scale;
    d[1] = (x0 - xn) * scale;
    const __m128 scales = _mm_set1_ps(scale);
    const __m128 conj = SignMask(false, true, false, true);
    const __m128 turn = SignMask(true, false, true, false);
    int64_t k = 1;
    for (; k + 1 < quarter; k += 2) {
        float* a = d + 2 * k;
        float* b = d + 2 * (m - k - 1);
        const __m128 x = Load(a);
        const __m128 y = _mm_xor_ps(SwapPairs(Load(b)), conj);
        const __m128 cos = CosPair(cosTable, k);
        const __m128 sin = SinPair(cosTable, quarter, k);
        const __m128 e = _mm_add_ps(x, y);
        const __m128 dif = _mm_sub_ps(x, y);
        const __m128 o = _mm_add_ps(_mm_mul_ps(cos, dif), _mm_xor_ps(_mm_mul_ps(sin, SwapReIm(dif)), turn));
        const __m128 swapped = SwapReIm(o);  // oi, or
        Store(a, _mm_mul_ps(_mm_add_ps(e, _mm_xor_ps(swapped, turn)), scales));
        Store(b, SwapPairs(_mm_mul_ps(_mm_add_ps(_mm_xor_ps(e, conj), swapped), scales)));
    }
    for (; k < quarter; ++k) {
        float* a = d + 2 * k;
        float* b = d + 2 * (m - k);
        const float c = cosTable[k];
        const float s = cosTable[quarter - k];
        const float er = a[0] + b[0];
        const float ei = a[1] - b[1];
        const float dr = a[0] - b[0];
        const float di = a[1] + b[1];
        const float orr = c * dr + -(s * di);
        const float oi = c * di + s * dr;
        a[0] = (er + -oi) * scale;
        a[1] = (ei + orr) * scale;
        b[0] = (er + oi) * scale;
        b[1] = (-ei + orr) * scale;
    }
    d[2 * quarter] = 2.f * d[2 * quarter] * scale;
    d[2 * quarter + 1] = -2.f * d[2 * quarter + 1] * scale;
}

bool Usable(int32_t log2n, const float* cosTable)
{
    if (log2n < kFftMinLog2 || log2n > kFftMaxLog2 || !cosTable)
        return false;
    return StageTablesReady(log2n) || fftlib_prepare(log2n, cosTable);
}

}  // namespace

bool fftlib_prepare(int32_t log2n, const float* cosTable)
{
    if (log2n < kFftMinLog2 || log2n > kFftMaxLog2 || !cosTable)
        return false;
    const int32_t log2m = log2n - 1;
    if (!gSwapTables[log2m].load(std::memory_order_acquire)) {
        uint32_t* swaps = BuildSwapTable(log2m);
        if (!swaps)
            return false;
        gSwapTables[log2m].store(swaps, std::memory_order_release);
    }
    for (int32_t t = FirstStageLog2(log2m); t <= log2m; t += 2) {
        if (gStageTables[t].load(std::memory_order_acquire))
            continue;
        float* table = BuildStageTable(t, cosTable, log2n);
        if (!table)
            return false;
        gStageTables[t].store(table, std::memory_order_release);
    }
    return true;
}

void rffts(float* data, int32_t log2n, int32_t rows, const float* cosTable)
{
    if (rows <= 0 || !Usable(log2n, cosTable))
        return;
    const int64_t n = Ntbl[log2n];
    for (int32_t r = 0; r < rows; ++r) {
        float* row = data + r * n;
        ComplexTransform<false>(row, log2n - 1);
        SplitSpectrum(row, log2n, cosTable);
    }
}

void riffts(float* data, int32_t log2n, int32_t rows, const float* cosTable)
{
    if (rows <= 0 || !Usable(log2n, cosTable))
        return;
    const int64_t n = Ntbl[log2n];
    const float scale = static_cast<float>(1.0 / static_cast<double>(n));
    for (int32_t r = 0; r < rows; ++r) {
        float* row = data + r * n;
        JoinSpectrum(row, log2n, cosTable, scale);
        ComplexTransform<true>(row, log2n - 1);
    }
}
