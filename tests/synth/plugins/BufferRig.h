#pragma once
// Small helpers for tests of units that read and write sound buffers: filling a buffer, reading
// it back, and finding a unit of a running synth to look at its done flag.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "synth/server/Graph.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"
#include "synth/server/UnitDef.h"
#include "synth/server/World.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {

// Allocates World buffer `bufnum` with `frames` frames of `channels` channels and writes `values`
// (interleaved) into its start.
inline void AllocFilled(RigWorld& world, int bufnum, int frames, int channels, const std::vector<float>& values)
{
    ASSERT_EQ(world.Perform("/b_alloc", {bufnum, frames, channels}), 0);
    SndBuf& buf = world.world()->mBuffers[bufnum];
    ASSERT_LE(values.size(), static_cast<size_t>(buf.samples));
    std::copy(values.begin(), values.end(), buf.data);
}

// Every sample of World buffer `bufnum`, interleaved.
inline std::vector<float> BufferSamples(RigWorld& world, int bufnum)
{
    const SndBuf& buf = world.world()->mBuffers[bufnum];
    if (!buf.data)
        return {};
    return std::vector<float>(buf.data, buf.data + buf.samples);
}

// The first unit of type `name` in synth `node`, or null.
inline Unit* FindUnit(RigWorld& world, int32_t node, const std::string& name)
{
    Graph* graph = World_GetGraph(world.world(), node);
    if (!graph)
        return nullptr;
    for (uint32_t i = 0; i < graph->mNumUnits; ++i) {
        Unit* unit = graph->mUnits[i];
        if (name == reinterpret_cast<const char*>(unit->mUnitDef->mName))
            return unit;
    }
    return nullptr;
}

// 0, 1, 2, ... as float.
inline std::vector<float> Ramp(int n)
{
    std::vector<float> v;
    for (int i = 0; i < n; ++i)
        v.push_back(static_cast<float>(i));
    return v;
}

}  // namespace unit_rig
