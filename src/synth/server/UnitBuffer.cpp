/*
 * Turns a unit's float buffer number into a buffer of the World or of the unit's synth, and
 * searches again only when the number differs from the remembered one.
 */
#include "synth/server/UnitBuffer.h"

#include "synth/server/Graph.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"
#include "synth/server/World.h"

#include <cstdint>

namespace {

// One past the largest buffer number: values at or above it (and NaN) have no uint32 value.
constexpr float kBufferNumberLimit = 4294967296.f;

SndBuf* FindBuffer(Unit* unit, float bufNum)
{
    World* world = unit->mWorld;
    SndBuf* fallback = world->mNumBuffers > 0 ? &world->mBuffers[0] : nullptr;
    // Written as a negation because NaN fails the comparison and must reach the fallback before
    // the cast.
    if (!(bufNum < kBufferNumberLimit))
        return fallback;
    const auto n = static_cast<uint32_t>(bufNum);
    if (n < world->mNumBuffers)
        return &world->mBuffers[n];
    // With 1024 World buffers, number 1026 gives local index 2.
    const uint32_t local = n - world->mNumBuffers;
    const Graph* graph = unit->mParent;
    if (graph && graph->mNumLocalBufs > 0 && local < static_cast<uint32_t>(graph->mNumLocalBufs))
        return &graph->mLocalSndBufs[local];
    return fallback;
}

}  // namespace

SndBuf* Unit_GetBuffer(Unit* unit, float bufNum, float& rememberedNum, SndBuf*& rememberedBuf)
{
    // Raised before the comparison, so a negative input can't match the start value
    // kUnitBufferNotLookedUp.
    if (bufNum < 0.f)
        bufNum = 0.f;
    if (bufNum == rememberedNum)
        return rememberedBuf;
    rememberedBuf = FindBuffer(unit, bufNum);
    rememberedNum = bufNum;
    return rememberedBuf;
}
