#pragma once

// The window and cosine tables of the FFT plans, shared by every plan of a size. Slot s of each
// holds the table of 2^s points or nothing; tables are 64-byte aligned blocks of the system
// allocator and are never freed. Slots 3 to 15 (8 to 32768 points) are filled before main and by
// InitializeFFTTables; larger sizes are filled when a plan first needs them (on the audio thread).

#include <atomic>
#include <cstdint>

constexpr int32_t kFFTTableSlots = 19;
constexpr int32_t kFFTStartupMaxLog2 = 15;

// Window types of a plan.
constexpr int32_t kFFTWindowRect = -1;  // no window
constexpr int32_t kFFTWindowSine = 0;
constexpr int32_t kFFTWindowHann = 1;

// Row 0 sine windows (sin(j * (pi / n))), row 1 Hann windows (cos(j * (2 pi / n)) * -0.5 + 0.5),
// n entries each; the steps use pi rounded to single precision, the products and the sine or
// cosine double precision, and each entry is rounded to single precision.
extern std::atomic<float*> fftWindow[2][kFFTTableSlots];
// cos(j * (2 pi / n)) for j = 0 .. n/4, computed like the windows.
extern std::atomic<float*> cosTable[kFFTTableSlots];

// The table of slot log2n, built now when missing. Null when the slot or type is out of range or
// memory cannot be had (the slot stays empty, so a later call tries again).
float* alfft_window_table(int32_t windowType, int32_t log2n);
float* alfft_cos_table(int32_t log2n);

// Builds the start-up tables, once per process.
void alfft_global_initialization();

// The same, for the World: returns at once when the tables exist.
void InitializeFFTTables();
