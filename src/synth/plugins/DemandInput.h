#pragma once

// How a demand-rate unit reads its inputs when a consumer pulls it with a count n: n = 0 resets
// the inputs' streams, n > 0 asks for the value at the consumer's sample n - 1. Only a demand-rate
// source is called; an audio-rate one is read at that sample and anything else as it stands.
// NaN marks the end of a stream.

#include <bit>
#include <cstdint>

#include "synth/server/Unit.h"
#include "synth/server/Wire.h"

namespace demand_input {

inline constexpr int16_t kDemandRate = 3;
inline constexpr int16_t kAudioRate = 2;

// The quiet NaN every operator hands on when a stream ends, whatever NaN it was given.
inline constexpr uint32_t kEndOfStreamBits = 0x7FC00000u;
inline float end_of_stream() { return std::bit_cast<float>(kEndOfStreamBits); }

// The value of input `index` at the consumer's sample n - 1: a demand-rate source is pulled, an
// audio-rate one read at that sample (never past its own block), anything else read as is.
inline float pull(Unit* unit, int index, int n)
{
    const float* buffer = unit->mInBuf[index];
    Unit* from = unit->mInputs[index]->mFromUnit;
    if (from) {
        if (from->mCalcRate == kDemandRate) {
            if (from->mCalcFunc)
                from->mCalcFunc(from, n);
        } else if (from->mCalcRate == kAudioRate) {
            const int last = from->mBlockLength > 0 ? from->mBlockLength - 1 : 0;
            return buffer[n - 1 < last ? n - 1 : last];
        }
    }
    return buffer[0];
}

// Restarts input `index`'s stream when a demand-rate unit feeds it.
inline void reset(Unit* unit, int index)
{
    Unit* from = unit->mInputs[index]->mFromUnit;
    if (from && from->mCalcRate == kDemandRate && from->mCalcFunc)
        from->mCalcFunc(from, 0);
}

}  // namespace demand_input
