/*
 * Sends the client registry, sync, status, memory and quit commands to a World and compares their
 * return codes, replies and side effects. Perform runs a message as a numbered caller, and Take or
 * TakeText then empties that caller's queue of replies. A reply left in the queue would turn up in
 * the next comparison, so some Take calls are there just to discard what a setup step answered.
 * The quit tests extend the same fixture with a host hook, which is removed again after each of
 * them.
 */
#include "synth/server/StatusCommands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "SharedMemorySegment.h"
#include "synth/server/Group.h"
#include "synth/server/Notifications.h"
#include "synth/server/ServerHooks.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"
#include "tests/synth/server/CommandFixture.h"

namespace {

using al_test::CommandFixture;
using osc_test::Arg;
using Texts = std::vector<std::string>;

class StatusCommandsTest : public CommandFixture {
protected:
    // A group placed under the root and announced, as "/g_new" would.
    void AnnounceGroup(int32_t id)
    {
        Group* group = nullptr;
        // A failed ASSERT leaves this helper but not the test that called it, which goes on
        // without the group.
        ASSERT_EQ(Group_New(world, id, &group), 0);
        // Linking comes before announcing because the message carries the group's parent and
        // neighbours.
        Group_AddTail(world->mTopGroup, &group->mNode);
        Node_StateMsg(&group->mNode, kNode_Go);
    }

    static synthdef_test::SynthDef Def(const std::string& name)
    {
        synthdef_test::SynthDef def(name);
        def.addUnit("TestConst", synthdef_test::kAudio, {def.constant(1.f)});
        return def;
    }
};

TEST_F(StatusCommandsTest, NotifyRegistersWithTheDocumentedIds)
{
    struct Step {
        int caller;
        std::vector<Arg> args;
        const char* reply;
    };
    // The steps share one registry, so their order matters. IDs wait in a queue that starts as 0
    // to 63. After caller 0 gives up ID 0, the front is 1's successor, 2, and not 0. Caller 3 then
    // takes 5 out of the middle, which is why caller 7 gets 6 after caller 6 got 4.
    const Step steps[] = {
        {0, {1}, R"(/done "/notify" 0 64)"},
        {1, {1}, R"(/done "/notify" 1 64)"},
        {0, {1}, R"(/done "/notify" 0 64)"},  // already registered: same ID, nothing new
        {0, {0}, R"(/done "/notify")"},
        {2, {1}, R"(/done "/notify" 2 64)"},  // 0 went to the back of the queue
        {3, {1, 5}, R"(/done "/notify" 5 64)"},
        {4, {1, 5}, R"(/done "/notify" 3 64)"},  // 5 is taken: the front
        {5, {1, 40.9f}, R"(/done "/notify" 40 64)"},
        {6, {1, "7"}, R"(/done "/notify" 4 64)"},  // not a number: any ID
        {7, {1, 99}, R"(/done "/notify" 6 64)"},   // outside the range: the front
        {8, {0}, "/fail \"/notify\" \"not registered\n\""},
        {9, {}, "/fail \"/notify\" \"not registered\n\""},  // no argument unregisters
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.reply);
        EXPECT_EQ(Perform("/notify", step.args, step.caller), 0);
        EXPECT_EQ(TakeText(step.caller), Texts{step.reply});
    }
    // Callers 1 to 7 remain registered. An ID is either held or available, so the last two counts
    // must add up to 64.
    EXPECT_EQ(world->hw->mClients.size(), 7u);
    EXPECT_EQ(world->hw->mClientIds.size(), 7u);
    EXPECT_EQ(world->hw->mAvailableClientIds.size(), 64u - 7u);
}

TEST_F(StatusCommandsTest, TheRegistryHoldsAtMostMaxClients)
{
    for (int caller = 0; caller < 64; ++caller) {
        Perform("/notify", {1}, caller);
        ASSERT_EQ(TakeText(caller), Texts{"/done \"/notify\" " + std::to_string(caller) + " 64"});
    }
    // The refusal shows in the reply and the log; the command itself still returns 0.
    EXPECT_EQ(Perform("/notify", {1}, 64), 0);
    EXPECT_EQ(TakeText(64), Texts{"/fail \"/notify\" \"too many users\n\""});
    EXPECT_EQ(log.all(), Texts{"too many users\n"});

    // A registered caller is still answered; a freed ID goes to the next caller.
    Perform("/notify", {1}, 10);
    EXPECT_EQ(TakeText(10), Texts{R"(/done "/notify" 10 64)"});
    // With all 64 IDs held, this makes 10 the sole one available, so caller 64 can get no other.
    Perform("/notify", {0}, 10);
    Perform("/notify", {1}, 64);
    EXPECT_EQ(TakeText(64), Texts{R"(/done "/notify" 10 64)"});
}

TEST_F(StatusCommandsTest, NodeNotificationsReachRegisteredClientsOnly)
{
    Perform("/notify", {1}, 1);
    Perform("/notify", {1}, 2);
    Take(1);
    Take(2);
    AnnounceGroup(1000);
    EXPECT_EQ(TakeText(1), Texts{"/n_go 1000 0 -1 -1 1 -1 -1"});
    EXPECT_EQ(TakeText(2), Texts{"/n_go 1000 0 -1 -1 1 -1 -1"});
    EXPECT_TRUE(Take(3).empty());

    Perform("/notify", {0}, 2);
    Take(2);
    AnnounceGroup(1001);
    // The group was added at the tail, so its previous node is 1000, where the first group had
    // none (-1).
    EXPECT_EQ(TakeText(1), Texts{"/n_go 1001 0 1000 -1 1 -1 -1"});
    EXPECT_TRUE(Take(2).empty());
}

TEST_F(StatusCommandsTest, PopAvailableClientIdTakesTheRequestedOneOrTheFront)
{
    struct Case {
        int32_t requested;
        int32_t expected;
        std::vector<int32_t> left;
    };
    // A request for an ID that is in the list removes it and keeps the order of the rest: 9 from
    // {4, 2, 9} leaves {4, 2}. A negative or absent ID, such as -5 or 7, falls back to the front,
    // 4.
    const Case cases[] = {
        {-1, 4, {2, 9}}, {9, 9, {4, 2}}, {2, 2, {4, 9}}, {7, 4, {2, 9}}, {-5, 4, {2, 9}},
    };
    for (const Case& c : cases) {
        // Built anew for each case, since the call under test removes an element.
        FixedArray<int32_t> available;
        available.reserve(3);
        for (int32_t id : {4, 2, 9})
            available.push_back(id);
        EXPECT_EQ(popAvailableClientID(c.requested, available), c.expected) << c.requested;
        EXPECT_EQ(std::vector<int32_t>(available.begin(), available.end()), c.left) << c.requested;
    }
}

TEST_F(StatusCommandsTest, SyncAnswersAfterTheRepliesOfEveryEarlierCommand)
{
    Perform("/d_recv", {DefBlob({Def("a")})});
    Perform("/sync", {7});
    EXPECT_EQ(TakeText(), (Texts{R"(/done "/d_recv")", "/synced 7"}));

    struct Case {
        std::vector<Arg> args;
        const char* reply;
    };
    // Numbers lose their fraction and keep their sign, and a 64-bit value beyond the 32-bit range
    // is clamped, so 1 << 33 answers 2147483647. A text is not parsed: "12" gives 0, as does a
    // missing argument.
    const Case cases[] = {
        {{}, "/synced 0"},        {{-3}, "/synced -3"},          {{12.7f}, "/synced 12"},
        {{"12"}, "/synced 0"},    {{3.9}, "/synced 3"},          {{int64_t{-4}}, "/synced -4"},
        {{true}, "/synced 0"},    {{int64_t{1} << 33}, "/synced 2147483647"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Perform("/sync", c.args), 0);
        EXPECT_EQ(TakeText(), Texts{c.reply});
    }
    Perform(osc_test::untypedMessage("/sync", {42}));
    EXPECT_EQ(TakeText(), Texts{"/synced 42"});
}

TEST_F(StatusCommandsTest, StatusReportsTheWorldsCounts)
{
    Perform("/d_recv", {DefBlob({Def("a"), Def("b")})});
    AnnounceGroup(1000);
    Take();
    EXPECT_EQ(Perform("/status", {"ignored", 3}), 0);
    // The two groups are the root and 1000, and the two definitions are a and b. The command's own
    // arguments have no effect on the answer.
    EXPECT_EQ(TakeText(), Texts{"/status.reply 1 0 0 2 2 0f 0f 48000d 48000d"});
}

TEST_F(StatusCommandsTest, RtMemoryStatusReportsThePoolAsTheCommandSeesIt)
{
    Perform("/rtMemoryStatus");
    const std::vector<osc_test::Message> replies = Take();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].typeTags(), "ii");
    EXPECT_EQ(replies[0].address, "/rtMemoryStatus.reply");
    const int32_t total = replies[0].args[0].i();
    const int32_t largest = replies[0].args[1].i();
    // Measured while the command's own small block is taken from the pool.
    EXPECT_LE(total, static_cast<int32_t>(World_TotalFree(world)));
    // The difference can be no more than what the command held while measuring, and 1024 bytes
    // leaves ample room for that.
    EXPECT_GT(total, static_cast<int32_t>(World_TotalFree(world)) - 1024);
    EXPECT_LE(largest, total);
    EXPECT_GT(largest, 0);
}

struct QuitLog {
    int calls = 0;
    size_t repliesBefore = 0;
    void* context = nullptr;
};

class QuitTest : public StatusCommandsTest {
protected:
    void TearDown() override
    {
        // The hook is installed without naming a World, so it is not tied to this fixture's and
        // has to be cleared before another test runs.
        ServerHooks_SetQuit(nullptr, nullptr);
        StatusCommandsTest::TearDown();
    }
    // Static because the hook is a lambda without captures, which cannot reach a test object's
    // members.
    static QuitLog quit;
};
QuitLog QuitTest::quit;

TEST_F(QuitTest, QuitAnswersDoneThenCallsTheHostAndSilencesTheReports)
{
    // The log is shared by the tests of this class, so it starts from zero here.
    quit = QuitLog{};
    static int context;
    ServerHooks_SetQuit(
        [](void* ctx) {
            quit.calls++;
            quit.context = ctx;
        },
        &context);
    EXPECT_EQ(Perform("/quit"), 0);
    EXPECT_EQ(TakeText(), Texts{R"(/done "/quit")"});
    EXPECT_EQ(quit.calls, 1);
    EXPECT_EQ(quit.context, &context);
    EXPECT_TRUE(world->hw->mTerminating);

    // The reports stop; everything else still works.
    Perform("/status");
    Perform("/rtMemoryStatus");
    Perform("/d_recv", {DefBlob({Def("after")})});
    Perform("/sync", {3});
    // Four commands were sent and two answered: neither report command left a reply in the queue.
    EXPECT_EQ(TakeText(), (Texts{R"(/done "/d_recv")", "/synced 3"}));
}

TEST_F(QuitTest, QuitWithoutAHostHookStillAnswers)
{
    EXPECT_EQ(Perform("/quit"), 0);
    EXPECT_EQ(TakeText(), Texts{R"(/done "/quit")"});
    // False means there was no hook to call.
    EXPECT_FALSE(ServerHooks_Quit());
}

// A World that made its own shared-memory segment removes it on "/quit".
class QuitWithSegmentTest : public QuitTest {
protected:
    void Configure(WorldSettings& settings) override
    {
        QuitTest::Configure(settings);
        // Deriving the ID from the process, in the range 20000 to 39999, keeps test processes
        // running side by side from usually meeting in one segment.
        settings.mSharedMemoryId = 20000 + static_cast<uint32_t>(getpid() % 20000);
    }
};

TEST_F(QuitWithSegmentTest, QuitRemovesTheWorldsOwnSegment)
{
    ASSERT_NE(world->hw->mShmemCreator, nullptr);
    const std::filesystem::path object = "/dev/shm/" + world->hw->mShmemCreator->name();
    // Without this check the test for absence after "/quit" would also pass on a system that never
    // shows the segment here.
    if (!std::filesystem::exists(object))
        GTEST_SKIP() << "POSIX shared memory is not visible under /dev/shm here";
    EXPECT_EQ(Perform("/quit"), 0);
    EXPECT_EQ(TakeText(), Texts{R"(/done "/quit")"});
    EXPECT_FALSE(std::filesystem::exists(object));
    // The creator object outlives "/quit"; just its segment is gone.
    EXPECT_EQ(world->hw->mShmemCreator->segment(), nullptr);
}

}  // namespace
