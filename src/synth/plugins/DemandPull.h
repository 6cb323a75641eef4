#pragma once

// How a unit reads an input that a demand-rate unit feeds. A demand-rate unit computes nothing by
// itself: its consumer calls its calc function with a count of 0 to restart its stream, or with
// n >= 1 to have it write its next value, the one for the consumer's sample n - 1, to its one
// output float. The end of a stream is NaN, answered until the next restart.
//
// These are the consumer's four operations. Every demand-rate unit uses them for its own inputs
// as well, passing on the count it was called with, so that a chain of streams is pulled depth
// first and an audio-rate input anywhere in the chain is read at the sample being computed.

#include <bit>
#include <cstdint>

#include "synth/server/Unit.h"
#include "synth/server/Wire.h"

namespace demand {

constexpr int16_t kDemandRate = 3;
constexpr int16_t kAudioRate = 2;

// The value that ends a stream (a quiet NaN).
inline const float kEndOfStream = std::bit_cast<float>(0x7FC00000u);

// Whether input j is fed by a unit that itself runs at demand rate (a constant never is).
inline bool IsDemandSource(const Unit* unit, uint32_t j)
{
    const Unit* from = unit->mInputs[j]->mFromUnit;
    return from && from->mCalcRate == kDemandRate;
}

// Asks a demand-rate source for its next value (count >= 1) or restarts it (count 0).
inline void CallSource(Unit* from, int count)
{
    if (from->mCalcFunc)
        from->mCalcFunc(from, count);
}

// The next value of input j as seen at the consumer's sample 0; once per block or control period.
inline float DemandPull(Unit* unit, uint32_t j)
{
    if (IsDemandSource(unit, j))
        CallSource(unit->mInputs[j]->mFromUnit, 1);
    return unit->mInBuf[j][0];
}

// The value of input j for the consumer's sample offset - 1: a demand-rate source is asked with
// the offset, an audio-rate input is read at that sample (never outside its source's block), any
// other input is its one value. An offset of 0 restarts a demand-rate source and reads sample 0.
inline float DemandPullAt(Unit* unit, uint32_t j, int offset)
{
    Unit* from = unit->mInputs[j]->mFromUnit;
    const float* in = unit->mInBuf[j];
    if (!from)
        return in[0];
    if (from->mCalcRate == kAudioRate) {
        const int last = from->mBlockLength > 0 ? from->mBlockLength - 1 : 0;
        const int at = offset - 1;
        return in[at < 0 ? 0 : (at > last ? last : at)];
    }
    if (from->mCalcRate == kDemandRate)
        CallSource(from, offset);
    return in[0];
}

// Restarts the stream of input j; nothing for an input that is not a demand source.
inline void DemandReset(Unit* unit, uint32_t j)
{
    if (IsDemandSource(unit, j))
        CallSource(unit->mInputs[j]->mFromUnit, 0);
}

// The trigger rule of the drivers and streams: above 0 now, at or below 0 before. NaN on either
// side never fires.
inline bool IsEdge(float now, float before)
{
    return now > 0.f && before <= 0.f;
}

}  // namespace demand
