#pragma once

// FFT plans: the one real-to-complex transform of the server, as the spectral units use it
// through the interface table. A plan of full size N and window size W reads W samples, windows
// them and zero-pads them to N for the forward transform, and writes W windowed samples (then
// N - W zeros) from the inverse. Spectra are packed as fftlib.h describes: DC, Nyquist, then
// (re, im) of bins 1 .. N/2 - 1, unscaled; the inverse includes 1/N.

#include <cstddef>
#include <cstdint>

// Where a plan's memory comes from: the caller's allocator (the spectral units pass the World's
// real-time pool).
struct ALFFT_Allocator {
    void* (*alloc)(void* user, size_t bytes);  // null when there is no memory
    void (*free)(void* user, void* block);
    void* user;
};

// Direction argument of alfft_create. Every plan does both transforms; the value is not kept.
constexpr int kALFFT_Inverse = 0;
constexpr int kALFFT_Forward = 1;

// Transform sizes: powers of two from 8 to 262144 points.
constexpr size_t kALFFT_MinSize = 8;
constexpr size_t kALFFT_MaxSize = 262144;

struct alfft {
    uint32_t fullSize;        // N
    uint32_t windowSize;      // W
    uint32_t log2FullSize;
    uint32_t log2WindowSize;  // 0 for W = 1
    int16_t windowType;       // -1 rectangular, 0 sine, 1 Hann
    float* input;             // the caller's: W samples forward, N spectrum floats inverse
    float* output;            // the caller's: N floats (spectrum forward, samples inverse)
    float* work;              // N floats inside the plan's own block, 128-byte aligned
};

// A plan in one block from the allocator (the record, then the work buffer). Null when the full
// size is not a power of two from 8 to 262144 (the allocator is not called), when the window size
// is not a power of two no larger than it, for a window type other than -1, 0 or 1, when the
// allocator gives no memory, or when the tables the plan needs cannot be built. Builds missing
// tables of sizes above 32768 with the system allocator, on the calling thread.
alfft* alfft_create(size_t fullSize, size_t windowSize, int windowType, float* input, float* output, int direction,
                    ALFFT_Allocator* allocator);

// Forward: the unscaled spectrum of the windowed, zero-padded input into the output. The input is
// not modified.
void alfft_dofft(alfft* plan);

// Inverse: the samples of the packed spectrum in the input, times 1/N and the window, into the
// first W floats of the output, and zeros into the rest. Input and output may be the same buffer.
void alfft_doifft(alfft* plan);

// Returns the plan's block to the allocator it came from.
void alfft_destroy(alfft* plan, ALFFT_Allocator* allocator);
