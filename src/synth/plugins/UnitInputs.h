#pragma once

// Small readers shared by the low-frequency, line, range and noise families.

#include <cstdint>

#include "synth/server/Unit.h"
#include "synth/server/Wire.h"

namespace unit_inputs {

constexpr int16_t kScalarRate = 0;
constexpr int16_t kControlRate = 1;
constexpr int16_t kAudioRate = 2;
constexpr int16_t kDemandRate = 3;

inline float In0(const Unit* unit, uint32_t input) { return unit->mInBuf[input][0]; }
inline bool IsAudio(const Unit* unit, uint32_t input) { return unit->mInputs[input]->mCalcRate == kAudioRate; }
inline int16_t RateOf(const Unit* unit, uint32_t input) { return static_cast<int16_t>(unit->mInputs[input]->mCalcRate); }

// An input read sample by sample. An audio-rate wire holds a block; any other wire holds a single
// value, which then stands for every sample, so a kernel never reads past a one-value buffer.
struct SampleInput {
    const float* samples;
    int stride;
    float operator[](int i) const { return samples[i * stride]; }
};

inline SampleInput PerSample(const Unit* unit, uint32_t input)
{
    return {unit->mInBuf[input], IsAudio(unit, input) ? 1 : 0};
}

// Writes 0 to the one value of every output, whatever count it is called with.
inline void ZeroFirstSamples(Unit* unit, int /*numSamples*/)
{
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i)
        unit->mOutBuf[i][0] = 0.f;
}

// A unit that has no demand form, declared at demand rate, would be asked for up to a block of
// samples into its one-value output when a consumer pulls it. Such a unit is silent and done
// instead. Returns true when the constructor has nothing more to do.
inline bool SilentAtDemandRate(Unit* unit)
{
    if (unit->mCalcRate != kDemandRate)
        return false;
    unit->mCalcFunc = ZeroFirstSamples;
    unit->mDone = 1;
    ZeroFirstSamples(unit, 1);
    return true;
}

}  // namespace unit_inputs
