#include "synth/server/UnitBuffer.h"

#include "EngineHeap.h"
#include "synth/server/Graph.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"
#include "synth/server/World.h"
#include "synth/server/WorldSettings.h"
#include "tests/synth/common/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A World of 1024 buffers and a unit inside a synth that has made two local buffers.
class UnitBufferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auralith_heap_destroy();
        auralith_heap_init(16 * 1024 * 1024);
        WorldSettings s{};
        s.mNumBuffers = 1024;
        s.mMaxClients = 4;
        s.mMaxNodes = 64;
        s.mMaxSynthDefs = 64;
        s.mMaxWireBufs = 8;
        s.mNumAudioBuses = 16;
        s.mNumInputBuses = 2;
        s.mNumOutputBuses = 2;
        s.mNumControlBuses = 16;
        s.mBlockLength = 64;
        s.mRealTimeMemoryKB = 1024;
        s.mNumRandGens = 1;
        world = World_New(&s);
        ASSERT_NE(world, nullptr);

        graph.mLocalSndBufs = local;
        graph.mNumLocalBufs = 2;
        graph.mMaxLocalBufs = 2;
        unit.mWorld = world;
        unit.mParent = &graph;
    }
    void TearDown() override
    {
        World_Cleanup(world, false);
        auralith_heap_destroy();
    }

    SndBuf* Lookup(float bufNum)
    {
        float remembered = kUnitBufferNotLookedUp;
        SndBuf* found = nullptr;
        return Unit_GetBuffer(&unit, bufNum, remembered, found);
    }

    al_test::LogCapture log;
    World* world = nullptr;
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
