#pragma once

// Arithmetic and small helpers shared by the delay, buffer, grain, scope and reverb units:
// interpolation between line samples, the gain that makes a fed-back line decay, the flush of
// values too small or too large to keep in a recursive state, and how a unit reads one of its
// inputs sample by sample whatever rate the input arrives at.

#include <bit>
#include <cmath>
#include <cstdint>

#include "synth/plugins/SafeConvert.h"
#include "synth/server/InterfaceTable.h"
#include "synth/server/Rate.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"
#include "synth/server/Wire.h"

namespace delay_kernels {

inline constexpr int kCalcAudio = 2;
inline constexpr int kCalcDemand = 3;
inline constexpr double kLog001 = -6.907755278982137;  // ln 0.001: a fall of 60 dB

inline bool IsAudio(const Unit* unit, int input) { return unit->mInputs[input]->mCalcRate == kCalcAudio; }
inline float In0(const Unit* unit, int input) { return unit->mInBuf[input][0]; }
inline float SlopeFactor(const Unit* unit) { return static_cast<float>(unit->mRate->mSlopeFactor); }

// How far to step through an input's buffer per sample: an audio-rate wire holds a sample per
// output sample, any other wire one value, which then stands for the whole block.
inline int Stride(const Unit* unit, int input) { return IsAudio(unit, input) ? 1 : 0; }

// Between y1 (at the integer part of the position) and y2 (the next sample the position moves
// toward), frac of the way.
inline float linear_interp(float frac, float y1, float y2) { return (y2 - y1) * frac + y1; }

// Four-point third-order Hermite interpolation; the position lies between y1 and y2, frac from y1.
// With frac 0 the result is y1.
inline float cubic_interp(float frac, float y0, float y1, float y2, float y3)
{
    const float c0 = y1;
    const float c1 = 0.5f * (y2 - y0);
    const float c2 = y0 - 2.5f * y1 + 2.f * y2 - 0.5f * y3;
    const float c3 = 0.5f * (y3 - y0) + 1.5f * (y1 - y2);
    return ((c3 * frac + c2) * frac + c1) * frac + c0;
}

// The gain that makes a signal fed back every delayTime seconds fall by 60 dB in |decayTime|
// seconds, with the sign of decayTime; 0 when either is 0.
inline float DecayGain(float delayTime, float decayTime)
{
    if (delayTime == 0.f || decayTime == 0.f)
        return 0.f;
    const double g =
        std::exp(static_cast<double>(delayTime) * kLog001 / std::fabs(static_cast<double>(decayTime)));
    return std::copysign(static_cast<float>(g), decayTime);
}

// Recursive state keeps a value only while it is neither tiny (denormal territory) nor huge;
// NaN becomes 0 as well.
inline double FlushTiny(double x)
{
    const double a = std::fabs(x);
    return (a > 1e-15 && a < 1e15) ? x : 0.0;
}

inline float FlushTinyF(float x)
{
    const float a = std::fabs(x);
    return (a > 1e-15f && a < 1e15f) ? x : 0.f;
}

// max(lo, min(hi, x)): NaN lands on hi, so the result is always one of the bounds or x.
inline float Clip(float x, float lo, float hi)
{
    const float upper = x < hi ? x : hi;
    return lo < upper ? upper : lo;
}

// The smallest power of two not below n (1 for n <= 1); n must stay below 2^62.
inline int64_t PowerOfTwoAtLeast(int64_t n)
{
    return n <= 1 ? 1 : int64_t{1} << std::bit_width(static_cast<uint64_t>(n - 1));
}

// A buffer the units may read and write: it has sample memory and a positive sample count.
inline bool HasSamples(const SndBuf* buf) { return buf && buf->data && buf->samples > 0; }

// The unit gives up for good: it says why, outputs silence from now on and counts as done.
inline void GiveUpForMemory(InterfaceTable* ft, Unit* unit, const char* where)
{
    ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. with the -m option)\n", where);
    unit->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(unit, 1);
    unit->mDone = 1;
}

}  // namespace delay_kernels
