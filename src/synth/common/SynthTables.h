#pragma once

#include <cstdint>

// Sine lookup tables shared by every unit that needs a sine without computing one per sample.
// They are filled once per process and only read afterwards, from any thread.

constexpr int32_t kSineTableSize = 8192;

// sin(2*pi*i/8192) for i = 0..8192 (the last entry closes the cycle for interpolating readers).
extern float gSine[kSineTableSize + 1];
// 1 / gSine[i]; the entries around the zeros of the sine hold a large finite value instead of
// an infinity.
extern float gInvSine[kSineTableSize + 1];
// gSine[0..8191] as interpolation pairs (see SignalAsWavetable).
extern float gSineWavetable[2 * kSineTableSize];

// Fills the three tables; later calls return at once.
void InitializeSynthTables();

// Stores n signal points as n pairs (2*s[i] - s[i+1], s[i+1] - s[i]), wrapping at the end, so a
// reader holding the fraction as 1 + f interpolates with one multiply-add: p + (1 + f) * q.
void SignalAsWavetable(const float* signal, float* wavetable, int32_t n);

// The inverse of SignalAsWavetable: s[i] = p + q of pair i. Does nothing for n < 1.
void WavetableAsSignal(const float* wavetable, float* signal, int32_t n);
