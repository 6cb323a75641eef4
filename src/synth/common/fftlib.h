#pragma once

// The transform library behind the FFT plans: real transforms of 2^log2n floats, in place.
//
// The forward transform turns n real samples into the packed spectrum
//   [X0, X(n/2), Re X1, Im X1, ..., Re X(n/2 - 1), Im X(n/2 - 1)]
// with X[k] = sum x[j] e^(-2 pi i k j / n), unscaled; the inverse takes that layout back to the
// samples, including the factor 1/n, so that riffts(rffts(x)) = x within rounding.
//
// Both run the n real samples as n/2 complex values through one complex transform and split (or
// join) the halves of the spectrum. Every twiddle factor comes from the cosine table of the full
// size (cos(2 pi j / n) for j = 0 .. n/4) and from stage tables derived from it once per stage
// size; no transform calls a trigonometric function. The bit-reversed order is reached through a
// table of index swaps per size, built once.

#include <cstdint>

// Sizes the library can transform: 2^kFftMinLog2 .. 2^kFftMaxLog2 points.
constexpr int32_t kFftMinLog2 = 3;
constexpr int32_t kFftMaxLog2 = 18;

// The powers of two 2^0 .. 2^20.
extern const int64_t Ntbl[21];
// Entry i is the 8-bit bit reversal of i.
extern const uint8_t BRcnt[256];

// Builds the stage and swap tables that a transform of 2^log2n points needs, from its cosine
// table, where they do not exist yet (with the system allocator; tables are kept for the life of
// the process). False when log2n is out of range, cosTable is null or memory for a table cannot be had.
bool fftlib_prepare(int32_t log2n, const float* cosTable);

// Forward and inverse transforms of `rows` consecutive rows of 2^log2n floats, each in place.
// Nothing happens for rows <= 0, for a size out of range, or when the tables the size needs are
// missing and cannot be built (fftlib_prepare).
void rffts(float* data, int32_t log2n, int32_t rows, const float* cosTable);
void riffts(float* data, int32_t log2n, int32_t rows, const float* cosTable);
