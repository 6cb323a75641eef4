/*
 * Checks how /sync is answered with and without a host hook set through ServerHooks_SetSync.
 * HoldSync plays the host: it records its arguments in gHeld and returns gHeld.hold, and the tests
 * compare that record with the replies waiting for a caller. Both the hook and gHeld are global,
 * so the fixture resets them around each test.
 */
#include "synth/server/ServerHooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "synth/server/ReplyAddress.h"
#include "synth/server/Replies.h"
#include "tests/synth/server/CommandFixture.h"

namespace {

using Texts = std::vector<std::string>;

// What the host's sync hook was handed, and whether it keeps the reply.
struct HeldReply {
    bool hold = false;
    int calls = 0;
    void* context = nullptr;
    ReplyAddress reply{};
    int32_t id = 0;
};
HeldReply gHeld;

bool HoldSync(void* context, ReplyAddress* reply, int32_t syncId)
{
    ++gHeld.calls;
    gHeld.context = context;
    // Copied by value, so a test can send the reply after the hook has returned without relying on
    // the pointer.
    gHeld.reply = *reply;
    gHeld.id = syncId;
    return gHeld.hold;
}

class SyncHookTest : public al_test::CommandFixture {
protected:
    void SetUp() override
    {
        CommandFixture::SetUp();
        gHeld = HeldReply{};
    }
    void TearDown() override
    {
        ServerHooks_SetSync(nullptr, nullptr);
        CommandFixture::TearDown();
    }
};

TEST_F(SyncHookTest, WithoutAHookSyncAnswersAtOnce)
{
    EXPECT_FALSE(ServerHooks_HoldSyncReply(&Caller(0), 1));
    EXPECT_EQ(Perform("/sync", {4}), 0);
    EXPECT_EQ(TakeText(), Texts{"/synced 4"});
}

TEST_F(SyncHookTest, AHookThatDeclinesLeavesTheAnswerToTheCommand)
{
    static int context;
    ServerHooks_SetSync(HoldSync, &context);
    EXPECT_EQ(Perform("/sync", {5}, 3), 0);
    EXPECT_EQ(TakeText(3), Texts{"/synced 5"});
    EXPECT_EQ(gHeld.calls, 1);
    EXPECT_EQ(gHeld.context, &context);
}

TEST_F(SyncHookTest, AHeldAnswerReachesTheCallerOnlyWhenTheHostSendsIt)
{
    // Set after SetUp, which clears gHeld, and before Perform, which runs the hook.
    gHeld.hold = true;
    ServerHooks_SetSync(HoldSync, nullptr);
    EXPECT_EQ(Perform("/sync", {6}, 2), 0);
    EXPECT_TRUE(Take(2).empty()) << "the host holds it";

    // The host later answers with the id it was given to the address it was given.
    SendSynced(&gHeld.reply, gHeld.id);
    EXPECT_EQ(TakeText(2), Texts{"/synced 6"});
    EXPECT_TRUE(Take(0).empty());

    ServerHooks_SetSync(nullptr, nullptr);
    EXPECT_EQ(Perform("/sync", {7}, 2), 0);
    EXPECT_EQ(TakeText(2), Texts{"/synced 7"}) << "a removed hook holds nothing";
    // Still 1, from id 6: the /sync with id 7 did not reach HoldSync.
    EXPECT_EQ(gHeld.calls, 1);
}

}  // namespace
