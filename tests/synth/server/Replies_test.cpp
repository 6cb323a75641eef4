#include "synth/server/Replies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"

namespace {

using osc_test::Blob;
using osc_test::Bytes;

std::vector<Bytes> gSent;
void Collect(ReplyAddress*, char* msg, int size) { gSent.emplace_back(msg, msg + size); }

class RepliesTest : public ::testing::Test {
protected:
    void SetUp() override {
        gSent.clear();
        std::memset(&addr, 0, sizeof addr);
        addr.mReplyFunc = Collect;
    }
    ReplyAddress addr;
};

TEST_F(RepliesTest, EachReplyIsExactlyTheOscMessageItNames) {
    struct Case {
        const char* what;
        void (*send)(ReplyAddress*);
        Bytes expected;
    };
    const Case cases[] = {
        {"done", [](ReplyAddress* a) { SendDone(a, "/sync"); }, osc_test::message("/done", {"/sync"})},
        {"done with int", [](ReplyAddress* a) { SendDoneWithIntValue(a, "/b_alloc", 5); },
         osc_test::message("/done", {"/b_alloc", 5})},
        {"fail", [](ReplyAddress* a) { SendFailure(a, "/s_new", "SynthDef not found"); },
         osc_test::message("/fail", {"/s_new", "SynthDef not found"})},
        {"fail with int", [](ReplyAddress* a) { SendFailureWithIntValue(a, "/b_free", "index out of range", 9); },
         osc_test::message("/fail", {"/b_free", "index out of range", 9})},
        {"done with ii", [](ReplyAddress* a) { SendDoneWithVarArgs(a, "/notify", "ii", 3, 64); },
         osc_test::message("/done", {"/notify", 3, 64})},
        {"done with every letter",
         [](ReplyAddress* a) {
             SendDoneWithVarArgs(a, "/x", "ifdhsbxz", 1, 0.5, 2.25, static_cast<int64_t>(-2), "t", 3, "abc");
         },
         osc_test::message("/done", {"/x", 1, 0.5f, 2.25, -2ll, "t", Blob{{'a', 'b', 'c'}}})},
        {"letters without a value add nothing", [](ReplyAddress* a) { SendDoneWithVarArgs(a, "/y", "?i", 4); },
         osc_test::message("/done", {"/y", 4})},
    };
    for (const Case& c : cases) {
        gSent.clear();
        c.send(&addr);
        ASSERT_EQ(gSent.size(), 1u) << c.what;
        EXPECT_EQ(gSent[0], c.expected) << c.what << ": " << osc_test::read(gSent[0]).packet;
    }
}

TEST_F(RepliesTest, DoneForBAllocWithFiveIs28Bytes) {
    SendDoneWithIntValue(&addr, "/b_alloc", 5);
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gSent[0].size(), 28u);
}

TEST_F(RepliesTest, AReplyThatDoesNotFitIsNotSent) {
    std::string longText(9000, 'e');
    EXPECT_THROW(SendFailure(&addr, "/s_new", longText.c_str()), std::runtime_error);
    EXPECT_TRUE(gSent.empty());
    // "/fail" (8), ",ss" (4), "/x" (4) and 8175 characters with their NUL (8176) fill the packet.
    std::string fits(8175, 'e');
    SendFailure(&addr, "/x", fits.c_str());
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gSent[0].size(), 8192u);
}

TEST_F(RepliesTest, AnAddressWithoutReplyFunctionDropsTheReply) {
    addr.mReplyFunc = nullptr;
    SendDone(&addr, "/sync");
    addr.mReplyFunc = null_reply_func;
    SendDone(&addr, "/sync");
    EXPECT_TRUE(gSent.empty());
}

}  // namespace
