/*
 * Checks the bytes of the replies that the Send functions build. The fixture's address carries
 * Collect as its reply function, so a sent packet lands in gSent, where tests compare it with a
 * message built by osc_test or read it back. The long-text tests cover the 8192-byte limit: a
 * variadic reply that is too long throws, while a failure reply is shortened and still sent. gSent
 * is shared by the tests, so SetUp, and loops within a test, clear it before sending.
 */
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
// Copies the bytes during the call, so the tests don't depend on how long the sender keeps its
// buffer.
void Collect(ReplyAddress*, char* msg, int size) { gSent.emplace_back(msg, msg + size); }

class RepliesTest : public ::testing::Test {
protected:
    void SetUp() override {
        gSent.clear();
        // Zeroing comes first, since it would also wipe the reply function set below.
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
             // Variadic arguments are promoted, so 'f' is handed a double, and 'h' needs the cast
             // to get a full 64-bit value. 'b' takes two arguments, the size 3 and the data. 'x'
             // and 'z' take none and leave no trace in the reply.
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
        // The decoded packet in the message shows which argument differs when the bytes don't
        // match.
        EXPECT_EQ(gSent[0], c.expected) << c.what << ": " << osc_test::read(gSent[0]).packet;
    }
}

TEST_F(RepliesTest, DoneForBAllocWithFiveIs28Bytes) {
    SendDoneWithIntValue(&addr, "/b_alloc", 5);
    ASSERT_EQ(gSent.size(), 1u);
    // "/done" takes 8 bytes with its padding, ",si" 4, "/b_alloc" 12 because its NUL needs another
    // word, and the integer 4.
    EXPECT_EQ(gSent[0].size(), 28u);
}

TEST_F(RepliesTest, AReplyThatDoesNotFitIsNotSent) {
    const std::string longText(9000, 'e');
    // The text alone exceeds the packet. The call throws before the reply function runs, so no
    // partial message goes out.
    EXPECT_THROW(SendDoneWithVarArgs(&addr, "/x", "s", longText.c_str()), std::runtime_error);
    EXPECT_TRUE(gSent.empty());
}

// A client's path, or a reason quoting one, can be longer than a reply holds: the client waiting
// for the failure hears it all the same, with the longest text's middle cut (its start and its
// end, the reason, stay) until the reply fills its packet at most.
TEST_F(RepliesTest, AFailureTooLongForItsPacketLosesTheMiddleOfItsLongestText) {
    // The path has 4092 characters and the reason quoting it 4112. Either fits a packet alone, but
    // together they are 8204, so something must be cut, and the reason is the longer of the two.
    const std::string path = "/" + std::string(4080, 'p') + "/x.scsyndef";
    const std::string quoting = "'" + path + "' holds no SynthDef";
    // The three senders share one signature so that the table can hold them as plain function
    // pointers; a sender with one text ignores the last parameter.
    const auto oneText = [](ReplyAddress* a, const char* command, const std::string& t, const std::string&) {
        SendFailure(a, command, t.c_str());
    };
    const auto withNumber = [](ReplyAddress* a, const char* command, const std::string& t, const std::string&) {
        SendFailureWithIntValue(a, command, t.c_str(), 7);
    };
    const auto withReason = [](ReplyAddress* a, const char* command, const std::string& t, const std::string& r) {
        SendFailureWithReason(a, command, t.c_str(), r.c_str());
    };
    struct Case {
        const char* what;
        void (*send)(ReplyAddress*, const char* command, const std::string& a, const std::string& b);
        const char* command;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"one text", oneText, "/s_new", {std::string(9000, 'e') + " the end"}},
        {"one text and a number", withNumber, "/b_read",
         {"File '/" + std::string(9000, 'f') + "' could not be opened: File name too long\n"}},
        {"a path and a reason quoting it", withReason, "/d_load", {path, quoting}},
        {"two texts each too long", withReason, "/d_load",
         {"/" + std::string(9000, 'q'), "'/" + std::string(9000, 'q') + "' holds no SynthDef"}},
    };
    for (const Case& c : cases) {
        gSent.clear();
        c.send(&addr, c.command, c.texts[0], c.texts.size() > 1 ? c.texts[1] : std::string());
        ASSERT_EQ(gSent.size(), 1u) << c.what;
        // The two bounds pin the cut from both sides: the packet must fit, yet a cut that threw
        // away far more than needed would fall below 8000 bytes.
        EXPECT_LE(gSent[0].size(), 8192u) << c.what;
        EXPECT_GT(gSent[0].size(), 8000u) << c.what << ": the cut takes no more than it must";
        const auto read = osc_test::read(gSent[0]);
        ASSERT_TRUE(read.ok()) << c.what << ": " << read.error;
        const osc_test::Message& m = *read.message();
        // The unary plus turns the captureless lambda into a function pointer, which can be
        // compared with the one in the case.
        const bool numbered = c.send == +withNumber;
        // The command name comes first, then the texts, then the number if there is one.
        ASSERT_EQ(m.args.size(), 1 + c.texts.size() + (numbered ? 1 : 0)) << c.what;
        EXPECT_EQ(m.args[0].s(), c.command) << c.what;
        if (numbered) {
            EXPECT_EQ(m.args.back().i(), 7) << c.what;
        }
        for (size_t i = 0; i < c.texts.size(); ++i) {
            const std::string sent = m.args[1 + i].s();
            const std::string& whole = c.texts[i];
            if (sent == whole) continue;
            // What was kept of the text: its start, "...", its end.
            const size_t cut = sent.find("...");
            // None of the texts contains three dots of its own, so the first "..." found is the
            // cut. What stands before it must be a prefix of the whole text, and what follows it a
            // suffix.
            ASSERT_NE(cut, std::string::npos) << c.what;
            EXPECT_EQ(whole.compare(0, cut, sent, 0, cut), 0) << c.what;
            const std::string tail = sent.substr(cut + 3);
            EXPECT_EQ(whole.compare(whole.size() - tail.size(), tail.size(), tail), 0) << c.what;
        }
    }
    // The path the client sent stays whole while the reason quoting it can give way.
    gSent.clear();
    withReason(&addr, "/d_load", path, quoting);
    // Argument 0 is the command, so argument 1 is the path, which is 20 characters shorter than
    // the reason and so isn't the text that is cut.
    EXPECT_EQ(osc_test::read(gSent.at(0)).message()->args[1].s(), path);

    // Two texts that fit together are left whole: the path the client sent, and all of the reason.
    gSent.clear();
    // 8 bytes for "/fail", 8 for ",sss", 8 for "/d_load", 4096 for the path and 16 for the reason
    // make 4136, well within the packet.
    SendFailureWithReason(&addr, "/d_load", path.c_str(), "not a SynthDef");
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gSent[0], osc_test::message("/fail", {"/d_load", path, "not a SynthDef"}));

    // "/fail" (8), ",ss" (4), "/x" (4) and 8175 characters with their NUL (8176) fill the packet.
    gSent.clear();
    const std::string fits(8175, 'e');
    SendFailure(&addr, "/x", fits.c_str());
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gSent[0], osc_test::message("/fail", {"/x", fits}));
}

TEST_F(RepliesTest, AnAddressWithoutReplyFunctionDropsTheReply) {
    // A null pointer and null_reply_func are two ways to have no receiver; neither may crash or
    // reach Collect.
    addr.mReplyFunc = nullptr;
    SendDone(&addr, "/sync");
    addr.mReplyFunc = null_reply_func;
    SendDone(&addr, "/sync");
    EXPECT_TRUE(gSent.empty());
}

}  // namespace
