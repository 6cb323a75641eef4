#include "synth/server/UnitBuffer.h"

#include "synth/server/Graph.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"
#include "synth/server/World.h"
#include "tests/synth/server/SynthTestWorld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A World of 1024 buffers and a unit inside a synth that has made two local buffers.
class UnitBufferTest : public al_test::SynthTestWorld {
protected:
    void SetUp() override
    {
        SynthTestWorld::SetUp();
        ASSERT_EQ(world->mNumBuffers, 1024u);
        graph.mLocalSndBufs = local;
        graph.mNumLocalBufs = 2;
        graph.mMaxLocalBufs = 2;
        unit.mWorld = world;
        unit.mParent = &graph;
    }

    SndBuf* Lookup(float bufNum)
    {
        float remembered = kUnitBufferNotLookedUp;
        SndBuf* found = nullptr;
        return Unit_GetBuffer(&unit, bufNum, remembered, found);
    }

    SndBuf local[2] = {};
    Graph graph{};
    Unit unit{};
};

TEST_F(UnitBufferTest, NumbersReachWorldBuffersThenLocalBuffersElseBufferZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float bufNum;
        const char* expected;  // "world N" or "local N"
        int index;
    };
    const Case cases[] = {
        {-3.f, "world", 0},    {-0.f, "world", 0},       {2.9f, "world", 2},  {1023.f, "world", 1023},
        {1024.f, "local", 0},  {1025.9f, "local", 1},    {1026.f, "world", 0}, {1e10f, "world", 0},
        {4294967295.f, "world", 0}, {nan, "world", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bufNum);
        SndBuf* expected = std::string(c.expected) == "local" ? &local[c.index] : &world->mBuffers[c.index];
        EXPECT_EQ(Lookup(c.bufNum), expected);
    }
}

TEST_F(UnitBufferTest, ASynthWithoutLocalBuffersSendsNumbersPastTheWorldToBufferZero)
{
    graph.mNumLocalBufs = 0;
    EXPECT_EQ(Lookup(1024.f), &world->mBuffers[0]);
    unit.mParent = nullptr;
    EXPECT_EQ(Lookup(1025.f), &world->mBuffers[0]);
}

TEST_F(UnitBufferTest, AnUnchangedNumberIsNotLookedUpAgain)
{
    float remembered = kUnitBufferNotLookedUp;
    SndBuf* found = nullptr;
    EXPECT_EQ(Unit_GetBuffer(&unit, 5.f, remembered, found), &world->mBuffers[5]);
    EXPECT_EQ(remembered, 5.f);
    EXPECT_EQ(found, &world->mBuffers[5]);

    // A remembered result is trusted as it is: planting another one shows no lookup was made.
    found = &local[1];
    EXPECT_EQ(Unit_GetBuffer(&unit, 5.f, remembered, found), &local[1]);

    // A change of input switches buffers at once.
    EXPECT_EQ(Unit_GetBuffer(&unit, 6.f, remembered, found), &world->mBuffers[6]);

    // Negative numbers are remembered as 0, so -1 and -2 in turn need only the first lookup.
    EXPECT_EQ(Unit_GetBuffer(&unit, -1.f, remembered, found), &world->mBuffers[0]);
    EXPECT_EQ(remembered, 0.f);
    found = &local[0];
    EXPECT_EQ(Unit_GetBuffer(&unit, -2.f, remembered, found), &local[0]);
}

}  // namespace
