/*
 * Checks a World from World_New through World_Start and World_Run to World_Cleanup, along with the
 * tables, queues, pool and settings checks it rests on. The WorldTest fixture gives its tests a
 * fresh engine heap and a log sink that stores lines in gLogLines, so they can compare exact
 * messages; construction failures are read from standard error instead. A typical test takes
 * DefaultSettings, changes a field or two, builds a World and reads its fields and its hw
 * internals directly. The World must be cleaned up before TearDown destroys the heap it lives in.
 */
#include "synth/server/World.h"

#include "EngineHeap.h"
#include "SharedMemorySegment.h"
#include "synth/common/AlLog.h"
#include "synth/server/GraphDef.h"
#include "synth/server/Group.h"
#include "synth/server/InterfaceTable.h"
#include "synth/server/NameKey.h"
#include "synth/server/RandGen.h"
#include "synth/server/WorldInternals.h"
#include "synth/server/WorldSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Global because the log sink is a plain function with no fixture to write to. SetUp empties it,
// so a test sees just its own lines.
std::vector<std::string> gLogLines;

// Copies exactly len bytes, so the text needs no terminator and the line outlives the logger's
// buffer.
bool CaptureLog(const char* text, size_t len)
{
    gLogLines.emplace_back(text, len);
    return true;
}

// Fields not set here keep what s{} gives them. Several tests spell out numbers that follow from
// these values, such as the last control bus 16383 or the 64 client IDs, so a change here must be
// carried over to them.
WorldSettings DefaultSettings()
{
    WorldSettings s{};
    s.mNumBuffers = 1024;
    s.mMaxClients = 64;
    s.mMaxNodes = 1024;
    s.mMaxSynthDefs = 1024;
    s.mMaxWireBufs = 64;
    s.mNumAudioBuses = 1024;
    s.mNumInputBuses = 8;
    s.mNumOutputBuses = 8;
    s.mNumControlBuses = 16384;
    s.mBlockLength = 64;
    s.mRealTimeMemoryKB = 8192;
    s.mPreferredSampleRate = 48000;
    s.mNumRandGens = 64;
    s.mRendezvous = true;
    s.mSafetyClipThreshold = 1.26f;
    return s;
}

// TearDown takes the sink away first, then the heap. A test that wants another heap size may
// destroy and init again, since both ends of the fixture cope with whatever heap is there, even
// none.
class WorldTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops a heap that an earlier test may have left, so each test starts from 16 MiB with
        // nothing allocated.
        auralith_heap_destroy();
        auralith_heap_init(16 * 1024 * 1024);
        gLogLines.clear();
        al_log_set_sink(CaptureLog);
    }
    void TearDown() override
    {
        al_log_set_sink(nullptr);
        auralith_heap_destroy();
    }

    // Matches a whole line, not a part of it: a message that ends in a newline must be given with
    // that newline.
    bool Logged(const std::string& text) const
    {
        for (const auto& line : gLogLines)
            if (line == text)
                return true;
        return false;
    }
};

// Pins down what a World holds before World_Start: the root group has ID 0 and no parent, counts
// as the one group, and is also the newest node, which is why -1 finds it.
TEST_F(WorldTest, DefaultWorldHasTheRootGroupAndItsStartingState)
{
    WorldSettings settings = DefaultSettings();
    World* world = World_New(&settings);
    ASSERT_NE(world, nullptr);
    ASSERT_NE(world->mTopGroup, nullptr);

    EXPECT_EQ(World_GetNode(world, 0), &world->mTopGroup->mNode);
    EXPECT_EQ(World_GetNode(world, -1), &world->mTopGroup->mNode);  // the node created last
    EXPECT_EQ(World_GetGroup(world, 0), world->mTopGroup);
    EXPECT_EQ(World_GetGraph(world, 0), nullptr);
    EXPECT_EQ(world->mTopGroup->mNode.mParent, nullptr);
    EXPECT_EQ(world->mTopGroup->mNode.mDef, &gGroupNodeDef);
    EXPECT_STREQ(reinterpret_cast<const char*>(gGroupNodeDef.mName), "group");
    EXPECT_EQ(world->mNumGroups, 1u);
    EXPECT_EQ(world->mNumSynths, 0u);
    EXPECT_FALSE(world->mRunning);
    EXPECT_EQ(world->mErrorNotification, 1);
    EXPECT_EQ(world->mLocalErrorNotification, 0);
    EXPECT_EQ(world->mInterfaceTable, &gInterfaceTable);
    EXPECT_EQ(gInterfaceTable.mSineSize, 8192u);
    EXPECT_EQ(world->hw->mHiddenNodeId, -8);
    EXPECT_EQ(world->hw->mLastNodeId, 0);
    EXPECT_STREQ(world->hw->mPassword, "");

    ASSERT_EQ(world->hw->mAvailableClientIds.size(), 64u);
    // Client IDs must lie in rising order from 0, one for each of the 64 clients the settings
    // allow.
    for (int32_t id = 0; id < 64; ++id)
        EXPECT_EQ(world->hw->mAvailableClientIds[id], id);
    // Room for every client is there before the first "/notify": registering never allocates.
    EXPECT_EQ(world->hw->mClients.capacity(), 64u);
    EXPECT_EQ(world->hw->mClientIds.capacity(), 64u);
    EXPECT_EQ(world->hw->mAvailableClientIds.capacity(), 64u);

    ASSERT_NE(world->mAudioBuses, nullptr);
    ASSERT_NE(world->mControlBuses, nullptr);
    ASSERT_NE(world->mBuffers, nullptr);
    ASSERT_NE(world->mBuffersNrt, nullptr);
    ASSERT_NE(world->mBufferUpdates, nullptr);
    // The far end of each array is read to see that it was cleared to its full length: 1,024
    // buffers end at index 1023, and 1,024 buses of 64 samples end at 65,535.
    EXPECT_EQ(world->mBuffers[1023].data, nullptr);
    EXPECT_EQ(world->mAudioBuses[1024 * 64 - 1], 0.f);
    ASSERT_NE(world->mRandGens, nullptr);
    EXPECT_EQ(world->mNumRandGens, 64u);
    EXPECT_EQ(world->hw->mShmemCreator, nullptr);

    World_Cleanup(world, false);
}

TEST_F(WorldTest, StartMarksEveryBusUnwrittenAndTakesTheWireBuffers)
{
    WorldSettings settings = DefaultSettings();
    World* world = World_New(&settings);
    ASSERT_NE(world, nullptr);
    // Stamps and a counter that World_Start has to overwrite. Index 16383 is the last control bus,
    // so a reset that stops short is caught.
    world->mAudioBusStamps[5] = 17;
    world->mControlBusStamps[16383] = 3;
    world->mBlockCounter = 99;

    World_Start(world);
    EXPECT_TRUE(world->mRunning);
    EXPECT_EQ(world->mBlockCounter, 0);
    for (uint32_t i = 0; i < world->mNumAudioBuses; ++i)
        ASSERT_EQ(world->mAudioBusStamps[i], -1) << i;
    for (uint32_t i = 0; i < world->mNumControlBuses; ++i)
        ASSERT_EQ(world->mControlBusStamps[i], -1) << i;
    // The stamp -1 matches no block, so nothing counts as written in block 0.
    EXPECT_NE(world->mControlBusStamps[0], world->mBlockCounter);
    ASSERT_NE(world->hw->mWireBufSpace, nullptr);
    // 64 samples x 64 wire buffers, all writable.
    std::memset(world->hw->mWireBufSpace, 0, 64 * 64 * sizeof(float));

    // A control bus value survives blocks; only its stamp says whether this block wrote it.
    world->mControlBuses[7] = 0.5f;
    // Marks bus 7 as written in block 0, the block World_Start left current.
    world->mControlBusStamps[7] = world->mBlockCounter;
    for (int block = 1; block <= 3; ++block) {
        // The test moves the counter on by itself before each run. The stamp stays 0 while the
        // counter goes to 1, 2 and 3, so the bus reads as unwritten although its value remains.
        world->mBlockCounter = block;
        World_Run(world);
        EXPECT_EQ(world->mControlBuses[7], 0.5f);
        EXPECT_NE(world->mControlBusStamps[7], world->mBlockCounter);
    }

    World_Cleanup(world, false);
}

TEST_F(WorldTest, StartDropsNotificationsQueuedBeforeIt)
{
    WorldSettings settings = DefaultSettings();
    World* world = World_New(&settings);
    ASSERT_NE(world, nullptr);
    WorldInternals* hw = world->hw;
    // Past the rings, into the overflow too.
    for (int i = 0; i < 1100; ++i) {
        // The ring takes 1,023 records, so of the 1,100 written to each queue the last 77 land in
        // the overflow.
        ASSERT_TRUE(hw->mTriggerMsgs.Write(TriggerMsg{world, 1, i, 0.f}));
        ASSERT_TRUE(hw->mNodeMsgs.Write(NodeReplyMsg{world, 1, i, 0, nullptr, 0, nullptr, nullptr}));
        ASSERT_TRUE(hw->mNodeEndMsgs.Write(NodeEndMsg{world, 1, 0, -1, -1, 0, -1, -1, 0}));
    }
    ASSERT_FALSE(hw->mTriggerMsgs.IsEmpty());

    World_Start(world);
    EXPECT_TRUE(hw->mTriggerMsgs.IsEmpty());
    EXPECT_TRUE(hw->mNodeMsgs.IsEmpty());
    EXPECT_TRUE(hw->mNodeEndMsgs.IsEmpty());
    // The overflow's own count must return to zero as well, or the next block would start with
    // part of its room gone.
    EXPECT_EQ(hw->mTriggerMsgs.mOverflowCount, 0);

    World_Cleanup(world, false);
}

// A block keeps 1,023 records of each kind in the ring and the rest in an overflow taken with the
// World: room for every node to end and as many to start, and never less than 15,360.
TEST_F(WorldTest, EachNotificationQueueHoldsABlockOfTheSizeItsNodeCountCanMake)
{
    // The overflow is the larger of twice the node count and 15,360. For 1,024 nodes twice is
    // 2,048, so 15,360 stands; for 8,192 it is 16,384 and for 10,000 it is 20,000, both above the
    // floor.
    const struct {
        uint32_t maxNodes;
        int32_t records;
    } cases[] = {{1, 1023 + 15360}, {1024, 1023 + 15360}, {8192, 1023 + 16384}, {10000, 1023 + 20000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxNodes);
        WorldSettings settings = DefaultSettings();
        settings.mMaxNodes = c.maxNodes;
        World* world = World_New(&settings);
        ASSERT_NE(world, nullptr);
        World_Start(world);
        WorldInternals* hw = world->hw;
        // Generic over queue and record, as the three queues carry different types. It writes
        // until the first refusal and returns how many were accepted, so each call leaves one
        // refused write behind for TakeRefused to report.
        const auto fill = [&](auto& queue, const auto& record) {
            int32_t accepted = 0;
            while (queue.Write(record))
                ++accepted;
            return accepted;
        };
        EXPECT_EQ(fill(hw->mTriggerMsgs, TriggerMsg{world, 1, 0, 0.f}), c.records);
        EXPECT_EQ(fill(hw->mNodeMsgs, NodeReplyMsg{world, 1, 0, 0, nullptr, 0, nullptr, nullptr}), c.records);
        EXPECT_EQ(fill(hw->mNodeEndMsgs, NodeEndMsg{world, 1, 0, -1, -1, 0, -1, -1, 0}), c.records);
        EXPECT_EQ(hw->mTriggerMsgs.TakeRefused(), 1) << "the write that found both full";
        World_Cleanup(world, false);
    }
}

// World_New must turn the failed table allocation into a null result plus a message on standard
// error; no exception may reach the caller.
TEST_F(WorldTest, NoRealTimeMemoryIsRefusedCleanlyWithTheTableError)
{
    WorldSettings settings = DefaultSettings();
    settings.mRealTimeMemoryKB = 0;
    testing::internal::CaptureStderr();
    World* world = World_New(&settings);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(world, nullptr);
    EXPECT_NE(err.find("[World_New] EXCEPTION: FAILURE IN SERVER: HashTable allocation failed: out of memory!\n"),
              std::string::npos)
        << err;
}

TEST_F(WorldTest, TableCapacitiesBeyondTheInt32RangeAreRefusedNotWrapped)
{
    // The first round spoils the node capacity, the second the SynthDef capacity. The value is
    // 2,147,483,648, one above the largest int32_t, and would turn negative if it were simply
    // converted.
    for (int which = 0; which < 2; ++which) {
        WorldSettings settings = DefaultSettings();
        (which == 0 ? settings.mMaxNodes : settings.mMaxSynthDefs) = 0x80000000u;
        testing::internal::CaptureStderr();
        World* world = World_New(&settings);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(world, nullptr) << which;
        EXPECT_NE(err.find("[World_New] EXCEPTION: "), std::string::npos) << err;
    }
}

TEST_F(WorldTest, SettingsThatNoMachineCanHoldAreRefusedBeforeAnythingIsTaken)
{
    // Negative command-line counts arrive as these huge unsigned ones.
    const struct {
        // A pointer to member lets one loop spoil a different field in each case while the others
        // keep their defaults.
        uint32_t WorldSettings::*field;
        // As a signed number 0xFFFFFFFF is -1 and 0xFFFFFFFB is -5.
        uint32_t value;
        const char* part;
    } cases[] = {
        {&WorldSettings::mRealTimeMemoryKB, 0xFFFFFFFFu, "real-time memory"},
        {&WorldSettings::mNumBuffers, 0xFFFFFFFBu, "sound buffers"},
        {&WorldSettings::mNumAudioBuses, 0xFFFFFFFFu, "audio buses"},
        {&WorldSettings::mMaxWireBufs, 0xFFFFFFFFu, "wire buffers"},
    };
    for (const auto& c : cases) {
        WorldSettings settings = DefaultSettings();
        settings.*c.field = c.value;
        testing::internal::CaptureStderr();
        World* world = World_New(&settings);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(world, nullptr) << c.part;
        // The part's name must follow the prefix directly, so the message names the setting that
        // is too large and not merely that something failed.
        EXPECT_NE(err.find(std::string("[World_New] EXCEPTION: ") + c.part), std::string::npos) << err;
    }
}

// The machine's memory is passed in as a number, here 1 GiB, so the result does not depend on the
// computer running the test. No World and no heap are needed.
TEST(WorldSettingsFit, EachPartAndTheirSumAreHeldToTheMachine)
{
    WorldSettings settings = DefaultSettings();
    char why[192] = {};
    EXPECT_TRUE(World_SettingsFit(&settings, uint64_t{1} << 30, why, sizeof why));
    settings.mRealTimeMemoryKB = 600 * 1024;  // 600 MiB: fits alone, not beside 500 MiB of buses
    // A control bus is counted at 8 bytes, so 65,536,000 of them make 500 MiB. With the 600 MiB
    // above that is 1,100 MiB against 1,024, though either part alone would fit.
    settings.mNumControlBuses = 500 * 1024 * 1024 / 8;
    EXPECT_FALSE(World_SettingsFit(&settings, uint64_t{1} << 30, why, sizeof why));
    EXPECT_NE(std::string(why).find("the settings need "), std::string::npos) << why;
    // The buses are still at 500 MiB, so the sum is too large here as well. The message must
    // nevertheless name the single part, which means the parts are checked before their sum.
    settings.mRealTimeMemoryKB = 2 * 1024 * 1024;  // 2 GiB alone
    EXPECT_FALSE(World_SettingsFit(&settings, uint64_t{1} << 30, why, sizeof why));
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins with the text.
    EXPECT_EQ(std::string(why).rfind("real-time memory of 2147483648 bytes are more than this machine's 1073741824", 0), 0u)
        << why;
}

TEST_F(WorldTest, ZallocRefusesMoreThanTheMachineHasInsteadOfAsking)
{
    // Dividing by 4 rounds down, so one element more always passes the limit, by 1 to 4 bytes: for
    // 16 bytes of memory it would ask for 5 elements, or 20 bytes.
    EXPECT_EQ(zalloc(World_MachineMemoryBytes() / 4 + 1, 4), nullptr);
}

TEST_F(WorldTest, RepeatedFailedAndFreedWorldsGiveEverythingBack)
{
    // Each World takes well over 100 KiB of the engine heap; if a failed or cleaned-up World
    // kept any of it, a few dozen rounds would force the heap to grow.
    auralith_heap_destroy();
    auralith_heap_init(2 * 1024 * 1024);
    // Something else always lives in the heap, as in a running server; an area that becomes
    // wholly free would otherwise be given up and make the count meaningless.
    void* anchor = auralith_heap_alloc(64);
    WorldSettings failing = DefaultSettings();
    failing.mRealTimeMemoryKB = 0;
    WorldSettings small = DefaultSettings();
    small.mNumAudioBuses = 64;
    small.mNumControlBuses = 256;
    small.mNumBuffers = 16;
    small.mRealTimeMemoryKB = 256;
    // Each round takes both paths, the failed World_New and the full life of a World. Forty leaks
    // of 100 KiB come to about 4 MB, twice the heap, so a leak on either path shows up as growth.
    for (int round = 0; round < 40; ++round) {
        testing::internal::CaptureStderr();
        ASSERT_EQ(World_New(&failing), nullptr);
        testing::internal::GetCapturedStderr();
        World* world = World_New(&small);
        ASSERT_NE(world, nullptr);
        World_Start(world);
        World_Run(world);
        World_Cleanup(world, false);
    }
    EXPECT_EQ(auralith_heap_growth_count(), 0u);
    auralith_heap_free(anchor);
}

// The pool is only 64 KiB, so a request for 1 MiB cannot be met. Both World_Alloc and
// World_Realloc must answer null, and the pool must stay usable afterwards.
TEST_F(WorldTest, PoolFailuresReachCallersAsNullNotAsExceptions)
{
    WorldSettings settings = DefaultSettings();
    settings.mRealTimeMemoryKB = 64;
    World* world = World_New(&settings);
    ASSERT_NE(world, nullptr);

    auto* block = static_cast<unsigned char*>(World_Alloc(world, 1000));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, 1000);
    // Growing past the fixed pool must not throw out of a unit's calc function.
    EXPECT_EQ(World_Realloc(world, block, 1024 * 1024), nullptr);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(block[i], 0x5A) << i;  // the old block is untouched and still the caller's
    EXPECT_EQ(World_Alloc(world, 1024 * 1024), nullptr);
    // The 1,000-byte block is still held, so no free chunk can span the whole pool; yet the
    // refused requests must not have used up what was left.
    EXPECT_LT(World_LargestFreeChunk(world), size_t{64 * 1024});
    EXPECT_GT(World_TotalFree(world), size_t{0});
    World_Free(world, block);
    World_Cleanup(world, false);
}

TEST_F(WorldTest, NodeCapacityThatIsNotAPowerOfTwoStillEndsProbing)
{
    // Includes the smallest capacity, 1, where the root group alone meets the demand, and 1025,
    // just past a power of two.
    for (uint32_t capacity : {1000u, 3u, 1u, 1025u}) {
        WorldSettings settings = DefaultSettings();
        settings.mMaxNodes = capacity;
        World* world = World_New(&settings);
        ASSERT_NE(world, nullptr) << capacity;
        // Fill the table until it refuses; every probe must end, and at least the asked
        // capacity (the root included) fits.
        uint32_t stored = 1;
        for (int32_t id = 1; id < 5000; ++id) {
            Group* g = nullptr;
            if (Group_New(world, id, &g) != 0)
                break;
            ++stored;
        }
        EXPECT_GE(stored, capacity) << capacity;
        // If all IDs from 1 to 4999 were taken, stored would reach 5,000. Staying below it proves
        // that the table did refuse at some point.
        EXPECT_LT(stored, 5000u) << capacity;
        // Lookups of absent IDs on a full table end too.
        EXPECT_EQ(World_GetNode(world, 99999), nullptr);
        EXPECT_TRUE(Logged("[Node_New] ERROR: World_AddNode failed - too many nodes"));
        World_Cleanup(world, false);
    }
}

TEST_F(WorldTest, MinusOneNamesTheNodeCreatedLast)
{
    WorldSettings settings = DefaultSettings();
    World* world = World_New(&settings);
    ASSERT_NE(world, nullptr);
    Group* g = nullptr;
    ASSERT_EQ(Group_New(world, 1000, &g), 0);
    EXPECT_EQ(World_GetNode(world, -1), &g->mNode);
    EXPECT_EQ(World_GetGroup(world, -1), g);
    EXPECT_EQ(World_GetGraph(world, -1), nullptr);
    EXPECT_EQ(World_GetNode(world, 1001), nullptr);
    // World_RemoveNode only takes the node out of the table and leaves its memory alone. That is
    // why g may be passed a second time, which must return false, and why World_Free has to
    // follow.
    EXPECT_TRUE(World_RemoveNode(world, &g->mNode));
    EXPECT_EQ(World_GetNode(world, 1000), nullptr);
    EXPECT_FALSE(World_RemoveNode(world, &g->mNode));
    World_Free(world, g);
    World_Cleanup(world, false);
}

TEST_F(WorldTest, PasswordIsCutTo31Characters)
{
    // The limit is 31 characters besides the terminator: the 31-digit password stays whole and the
    // 40-digit one loses its last nine. A null pointer counts as no password.
    const struct {
        const char* given;
        const char* kept;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"secret", "secret"},
        {"0123456789012345678901234567890", "0123456789012345678901234567890"},
        {"0123456789012345678901234567890123456789", "0123456789012345678901234567890"},
    };
    for (const auto& c : cases) {
        WorldSettings settings = DefaultSettings();
        settings.mPassword = c.given;
        World* world = World_New(&settings);
        ASSERT_NE(world, nullptr);
        EXPECT_STREQ(world->hw->mPassword, c.kept);
        World_Cleanup(world, false);
    }
}

// Null here means an array of no elements, not a failed allocation, so World_New must not give up
// on it. Code that uses these arrays has to go by the counts.
TEST_F(WorldTest, EmptyBusAndBufferCountsLeaveArraysNullAndCreationGoesOn)
{
    WorldSettings settings = DefaultSettings();
    settings.mNumBuffers = 0;
    settings.mNumControlBuses = 0;
    World* world = World_New(&settings);
    ASSERT_NE(world, nullptr);
    EXPECT_EQ(world->mBuffers, nullptr);
    EXPECT_EQ(world->mBuffersNrt, nullptr);
    EXPECT_EQ(world->mBufferUpdates, nullptr);
    EXPECT_EQ(world->mControlBuses, nullptr);
    EXPECT_EQ(world->mControlBusStamps, nullptr);
    EXPECT_NE(world->mAudioBuses, nullptr);
    EXPECT_NE(world->mTopGroup, nullptr);
    World_Cleanup(world, false);
}

// The World is broken in one way at a time and mended before the next, so each message can be tied
// to its cause. World_Cleanup then gets it whole again.
TEST_F(WorldTest, RunReportsAWorldItCannotRun)
{
    World_Run(nullptr);
    EXPECT_TRUE(Logged("ERROR: World_Run called with null World"));

    WorldSettings settings = DefaultSettings();
    World* world = World_New(&settings);
    ASSERT_NE(world, nullptr);
    NodeCalcFunc calc = world->mTopGroup->mNode.mCalcFunc;
    world->mTopGroup->mNode.mCalcFunc = nullptr;
    World_Run(world);
    EXPECT_TRUE(Logged("ERROR: World_Run: TopGroup has null mCalcFunc"));
    world->mTopGroup->mNode.mCalcFunc = calc;

    Group* top = world->mTopGroup;
    world->mTopGroup = nullptr;
    World_Run(world);
    EXPECT_TRUE(Logged("ERROR: World_Run: mTopGroup is null"));
    world->mTopGroup = top;
    World_Cleanup(world, false);
}

// A calc function receives nothing but its node, so the count has to be global; the test sets it
// to zero before the run.
int gChildRuns = 0;
void CountingCalc(Node*)
{
    ++gChildRuns;
}

TEST_F(WorldTest, RunCalculatesTheRootGroupsChildrenAndCleanupFreesThem)
{
    WorldSettings settings = DefaultSettings();
    World* world = World_New(&settings);
    ASSERT_NE(world, nullptr);
    World_Start(world);
    // Measured after World_Start, so that whatever starting takes is not mistaken for memory the
    // groups failed to return.
    const size_t freeBefore = World_TotalFree(world);

    Group* a = nullptr;
    Group* b = nullptr;
    ASSERT_EQ(Group_New(world, 1, &a), 0);
    ASSERT_EQ(Group_New(world, 2, &b), 0);
    a->mNode.mCalcFunc = CountingCalc;
    b->mNode.mCalcFunc = CountingCalc;
    Group* top = world->mTopGroup;
    // The child list is linked by hand, with a as head and b as tail. The links must agree in both
    // directions, since World_Run and Group_DeleteAll both rely on this list.
    top->mHead = &a->mNode;
    top->mTail = &b->mNode;
    a->mNode.mParent = top;
    b->mNode.mParent = top;
    a->mNode.mNext = &b->mNode;
    b->mNode.mPrev = &a->mNode;

    gChildRuns = 0;
    World_Run(world);
    EXPECT_EQ(gChildRuns, 2);

    // Deletes the children but keeps the group itself: the count falls from 3 groups back to 1,
    // both IDs vanish and the pool has exactly as much free as before. From here on a and b point
    // to freed memory.
    Group_DeleteAll(top);
    EXPECT_EQ(top->mHead, nullptr);
    EXPECT_EQ(World_GetNode(world, 1), nullptr);
    EXPECT_EQ(World_GetNode(world, 2), nullptr);
    EXPECT_EQ(world->mNumGroups, 1u);
    EXPECT_EQ(World_TotalFree(world), freeBefore);
    EXPECT_EQ(World_GetNode(world, 0), &top->mNode);
    World_Cleanup(world, false);
}

struct TestDef {
    GraphDef* def;
};

// Builds a definition by hand with one reference, that of being defined. Variants are named after
// it, as in "pad.v0", sit together in one block it owns and point back to it through mOriginal, so
// they must not be freed singly. The memory is zeroed, so a definition without variants has a null
// mVariants.
GraphDef* NewDef(const std::string& name, uint32_t variants = 0)
{
    auto* def = static_cast<GraphDef*>(std::calloc(1, sizeof(GraphDef)));
    str4cpy(def->mName, name.c_str());
    // The hash is made from the stored name, so the name must be copied first.
    def->mHash = NameHash(def->mName);
    def->mOriginal = def;
    def->mRefCount = 1;
    def->mNumVariants = variants;
    if (variants) {
        def->mVariants = static_cast<GraphDef*>(std::calloc(variants, sizeof(GraphDef)));
        for (uint32_t i = 0; i < variants; ++i) {
            GraphDef* v = &def->mVariants[i];
            str4cpy(v->mName, (name + ".v" + std::to_string(i)).c_str());
            v->mHash = NameHash(v->mName);
            v->mOriginal = def;
        }
    }
    return def;
}

// Lookup takes a name in the packed int32_t form that definitions store, so the key goes through
// the same str4cpy. The result is null if the name is absent.
GraphDef* Find(World* world, const std::string& name)
{
    int32_t key[64] = {};
    str4cpy(key, name.c_str());
    return World_GetGraphDef(world, key);
}

TEST_F(WorldTest, SynthDefTableHoldsItsCapacityCountingVariantsAndRefusesMore)
{
    WorldSettings settings = DefaultSettings();
    World* world = World_New(&settings);
    ASSERT_NE(world, nullptr);

    // 1024 entries: 256 definitions with 3 variants each.
    for (int i = 0; i < 256; ++i)
        World_AddGraphDef(world, NewDef("def" + std::to_string(i), 3));
    // A definition and its 3 variants take 4 entries, so 256 of them fill the 1,024 exactly.
    EXPECT_EQ(world->hw->mGraphDefTable->mNumItems, 1024);
    EXPECT_TRUE(gLogLines.empty());
    ASSERT_NE(Find(world, "def17.v2"), nullptr);
    EXPECT_EQ(Find(world, "def17.v2")->mOriginal, Find(world, "def17"));

    // Even without variants it needs entry 1,025.
    GraphDef* extra = NewDef("one-too-many");
    World_AddGraphDef(world, extra);
    EXPECT_TRUE(Logged("ERROR: Could not add SynthDef one-too-many.\nThe SynthDef library is full (1024 names, "
                       "variants included); its limit is fixed, so free SynthDefs (/d_free) to make room.\n"));
    EXPECT_EQ(Find(world, "one-too-many"), nullptr);
    // A refused definition stays the caller's, so the test frees it.
    GraphDef_Free(extra);

    World_FreeAllGraphDefs(world);
    EXPECT_EQ(world->hw->mGraphDefTable->mNumItems, 0);
    EXPECT_EQ(Find(world, "def17"), nullptr);
    EXPECT_EQ(Find(world, "def17.v2"), nullptr);
    World_Cleanup(world, false);
}

TEST_F(WorldTest, SynthDefNamesAreUniqueButTheSameObjectMayBeAddedTwice)
{
    WorldSettings settings = DefaultSettings();
    World* world = World_New(&settings);
    ASSERT_NE(world, nullptr);

    GraphDef* first = NewDef("pad", 1);
    World_AddGraphDef(world, first);
    // Adding the same object again changes nothing: no message, and still the two entries for
    // "pad" and "pad.v0".
    World_AddGraphDef(world, first);
    EXPECT_TRUE(gLogLines.empty());
    EXPECT_EQ(world->hw->mGraphDefTable->mNumItems, 2);

    // A different object of the same name is refused and the first one keeps its place.
    GraphDef* twin = NewDef("pad");
    World_AddGraphDef(world, twin);
    EXPECT_TRUE(Logged("ERROR: Could not add SynthDef pad.\nAnother SynthDef holds the name.\n"));
    EXPECT_EQ(Find(world, "pad"), first);

    // Removal takes the variant's name out along with the definition's but frees neither, so the
    // test still owns first and frees it below.
    World_RemoveGraphDef(world, first);
    EXPECT_EQ(Find(world, "pad"), nullptr);
    EXPECT_EQ(Find(world, "pad.v0"), nullptr);
    EXPECT_EQ(world->hw->mGraphDefTable->mNumItems, 0);
    GraphDef_Free(first);
    GraphDef_Free(twin);
    World_Cleanup(world, false);
}

TEST_F(WorldTest, FreeingAllSynthDefsSparesVariantsAndDefinitionsStillInUse)
{
    WorldSettings settings = DefaultSettings();
    World* world = World_New(&settings);
    ASSERT_NE(world, nullptr);
    for (int i = 0; i < 40; ++i)
        World_AddGraphDef(world, NewDef("d" + std::to_string(i), 2));
    GraphDef* used = Find(world, "d7");
    ASSERT_NE(used, nullptr);
    // World_FreeAllGraphDefs gives up one reference for each definition. The others go from 1 to 0
    // and are freed; this one goes from 2 to 1 and lives on.
    used->mRefCount = 2;  // defined, and one live synth made from it

    World_FreeAllGraphDefs(world);
    EXPECT_EQ(world->hw->mGraphDefTable->mNumItems, 0);
    // Looks at every slot and not just the count: variants live inside their definition's block,
    // so an entry left behind would point into freed memory.
    for (int32_t i = 0; i < world->hw->mGraphDefTable->mTableSize; ++i)
        ASSERT_EQ(world->hw->mGraphDefTable->mItems[i], nullptr);
    // The synth's definition is still intact; its last user frees it.
    EXPECT_EQ(used->mRefCount, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(used->mVariants[1].mName), "d7.v1");
    GraphDef_Free(used);
    World_Cleanup(world, false);
}

// The real-time and the non-real-time buffer array can hold the same data block and file. Nothing
// is checked after World_Cleanup: closing or freeing twice would show as a crash or a sanitizer
// report.
TEST_F(WorldTest, CleanupClosesASharedSoundFileOnce)
{
    WorldSettings settings = DefaultSettings();
    settings.mNumBuffers = 4;
    World* world = World_New(&settings);
    ASSERT_NE(world, nullptr);

    // A writable array, because mkstemp fills in the X's in place. The descriptor is closed at
    // once, since sf_open opens the file by its path.
    char path[] = "/tmp/al-world-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path, SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);

    SndBuf* nrt = &world->mBuffersNrt[2];
    ASSERT_EQ(bufAlloc(nrt, 1, 256, 48000.0), 0);
    nrt->sndFile = file;
    world->mBuffers[2] = *nrt;  // both copies share one block and one file

    // The opposite case: slot 3 holds 16 frames in one array and 32 in the other, so the two
    // blocks are separate and both have to be freed.
    ASSERT_EQ(bufAlloc(&world->mBuffersNrt[3], 2, 16, 48000.0), 0);
    ASSERT_EQ(bufAlloc(&world->mBuffers[3], 2, 32, 48000.0), 0);  // a different block each

    World_Cleanup(world, false);
    std::remove(path);
}

TEST_F(WorldTest, OwnsTheSegmentItCreatesButNotOneItIsGiven)
{
    // Derived from the process ID so that tests running side by side are unlikely to share a
    // segment: 123456 leaves 3456, which gives 43456. The range is 40000 to 59999.
    const unsigned id = 40000u + static_cast<unsigned>(getpid() % 20000);
    const std::string objectPath = "/dev/shm/" + detail_server_shm::make_shmem_name(static_cast<int>(id));
    struct stat st{};

    WorldSettings settings = DefaultSettings();
    settings.mSharedMemoryId = id;
    World* world = World_New(&settings);
    ASSERT_NE(world, nullptr);
    ASSERT_NE(world->hw->mShmemCreator, nullptr);
    EXPECT_TRUE(world->hw->mShmemOwned);
    EXPECT_EQ(stat(objectPath.c_str(), &st), 0);
    World_Cleanup(world, false);
    EXPECT_NE(stat(objectPath.c_str(), &st), 0);  // the owned segment went with the World

    // Reuses the same ID, which works only because the first World has already removed its
    // segment.
    detail_server_shm::server_shared_memory_creator external(static_cast<int>(id), 0);
    // With the ID back at zero, the World can get a segment only from mExternalShmem.
    settings.mSharedMemoryId = 0;
    settings.mExternalShmem = &external;
    world = World_New(&settings);
    ASSERT_NE(world, nullptr);
    EXPECT_EQ(world->hw->mShmemCreator, &external);
    EXPECT_FALSE(world->hw->mShmemOwned);
    World_Cleanup(world, false);
    EXPECT_EQ(stat(objectPath.c_str(), &st), 0);  // still the host's
    EXPECT_NE(external.segment(), nullptr);
}

TEST_F(WorldTest, RandomGeneratorsAreSeededApart)
{
    WorldSettings settings = DefaultSettings();
    World* world = World_New(&settings);
    ASSERT_NE(world, nullptr);
    int equalNeighbours = 0;
    // Compares each generator with the one before it, 63 pairs in all, which is enough to catch a
    // single seed used for all of them.
    for (uint32_t i = 1; i < world->mNumRandGens; ++i)
        if (world->mRandGens[i].s1 == world->mRandGens[i - 1].s1)
            ++equalNeighbours;
    EXPECT_EQ(equalNeighbours, 0);
    World_Cleanup(world, false);
}

TEST_F(WorldTest, ZallocGivesZeroedHeapMemoryAndRefusesEmptyOrWrappingSizes)
{
    // A block handed back dirty must come out zeroed the next time.
    auto* dirty = static_cast<unsigned char*>(zalloc(100, 4));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xFF, 400);
    zfree(dirty);
    auto* clean = static_cast<unsigned char*>(zalloc(4, 100));
    ASSERT_NE(clean, nullptr);
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(clean[i], 0) << i;
    zfree(clean);
    zfree(nullptr);

    struct Case {
        const char* name;
        size_t count, size;
    };
    // With a 64-bit size_t, SIZE_MAX / 8 + 2 is 2^61 + 1, and times 8 that wraps to 8 bytes; 2^32
    // times 2^32 wraps to 0. Without a check the first would return a tiny block for a huge
    // request.
    const Case refused[] = {
        {"no elements", 0, 8},
        {"empty elements", 8, 0},
        {"product wraps to a small size", (SIZE_MAX / 8) + 2, 8},
        {"product wraps to zero", size_t{1} << 32, size_t{1} << 32},
    };
    for (const Case& c : refused)
        EXPECT_EQ(zalloc(c.count, c.size), nullptr) << c.name;

    // TearDown will destroy the heap once more, which has to be harmless.
    auralith_heap_destroy();
    EXPECT_EQ(zalloc(1, 16), nullptr);  // no heap at all
}

// The calls follow each other directly, so a seed that changed only with a coarse clock would
// repeat.
TEST(ServerTimeSeed, SuccessiveSeedsDiffer)
{
    const int32_t a = server_timeseed();
    const int32_t b = server_timeseed();
    EXPECT_NE(a, b);
}

TEST(WorldRate, SampleRateFillsBothRates)
{
    struct Case {
        int32_t block;
        int32_t loops, remain;
        double slope;
    };
    // The loops are a third of the block rounded down, remain is what is left over, and the slope
    // is one over the loops: 64 gives 21, 1 and 1/21. Blocks of 1 and 2 have no loops, and their
    // slope must be 0 rather than a division by zero.
    const Case cases[] = {{64, 21, 1, 1.0 / 21}, {1, 0, 1, 0.0}, {2, 0, 2, 0.0}, {3, 1, 0, 1.0}, {32, 10, 2, 0.1}};
    for (const Case& c : cases) {
        // A bare World is enough, as long as the block length is set before World_SetSampleRate
        // derives the rates from it.
        World world{};
        world.mBlockLength = c.block;
        World_SetSampleRate(&world, 48000.0);
        const Rate& full = world.mFullRate;
        EXPECT_EQ(world.mSampleRate, 48000.0);
        EXPECT_EQ(full.mSampleRate, 48000.0);
        EXPECT_EQ(full.mSampleDur, 1.0 / 48000.0);
        EXPECT_EQ(full.mBlockDur, c.block / 48000.0);
        EXPECT_EQ(full.mBlockRate, 48000.0 / c.block);
        EXPECT_EQ(full.mSlopeFactor, 1.0 / c.block);
        // Compared with a small tolerance, as the result may round differently depending on the
        // order of the operations.
        EXPECT_DOUBLE_EQ(full.mRadiansPerSample, 2 * M_PI / 48000.0);
        EXPECT_EQ(full.mBlockLength, c.block);
        EXPECT_EQ(full.mFilterLoops, c.loops) << c.block;
        EXPECT_EQ(full.mFilterRemain, c.remain) << c.block;
        EXPECT_EQ(full.mFilterSlope, c.slope) << c.block;

        // The control rate has one value per block, so a block of 64 at 48,000 Hz gives 750 Hz.
        // Its block length is 1 whatever the audio block is, hence no filter loops, one left over
        // and a slope of 0.
        const Rate& control = world.mControlRate;
        EXPECT_EQ(control.mSampleRate, 48000.0 / c.block);
        EXPECT_EQ(control.mBlockLength, 1);
        EXPECT_EQ(control.mFilterLoops, 0);
        EXPECT_EQ(control.mFilterRemain, 1);
        EXPECT_EQ(control.mFilterSlope, 0.0);
    }
}

} // namespace
