#pragma once

// Reading tables held as interpolation pairs with a 32-bit fixed-point phase. A table of P points
// v(0..P-1) is stored as P pairs (a, b) = (2 v(k) - v(k+1), v(k+1) - v(k)), so that the value at
// k + f is a + (1 + f) b: one two-float read and one multiply-add. Bits 16 and up of the phase
// select the pair, bits 0 to 15 are the fraction; one cycle is P * 65536 phase units and the
// phase wraps without a test.

#include <bit>
#include <cstdint>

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
// sample. Several samples at a time: the pair offsets and factors are made for a group of phases
// at once and the pairs read with two-float loads; the multiply and add are the same
// single-precision operations in the same order as Lookup, so the results are the same bit for
// bit. Eight at a time where the processor has AVX2 and BMI1's bit-field extract, else four with
// the baseline vector unit.
// `out` may be any memory that does not overlap the table.
int32_t LookupRun(const float* table, int32_t phase, int32_t inc, int32_t loMask, float* out, int n);

// The two forms LookupRun chooses between, for tests that hold them to each other; the wide one
// only where WideLookupSupported.
int32_t LookupRunBaseline(const float* table, int32_t phase, int32_t inc, int32_t loMask, float* out, int n);
int32_t LookupRunWide(const float* table, int32_t phase, int32_t inc, int32_t loMask, float* out, int n);
bool WideLookupSupported();

}  // namespace wavetable
