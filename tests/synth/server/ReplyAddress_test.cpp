/*
 * Checks the ordering, equality and sending of ReplyAddress. Make builds addresses from the fields
 * that the order looks at, and the table pairs a lower with a higher one for the separate steps of
 * the comparison. The reply function takes no part in identity, which matters where addresses are
 * keys of a set.
 */
#include "synth/server/ReplyAddress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

ReplyAddress Make(uint8_t firstByte, uint8_t lastByte, int32_t port, int32_t socket, int32_t protocol,
                  uintptr_t data) {
    ReplyAddress a;
    // The middle address bytes, padding and reply function are zeroed, so two addresses differ in
    // nothing but the arguments.
    std::memset(&a, 0, sizeof a);
    a.mAddress[0] = firstByte;
    a.mAddress[15] = lastByte;
    a.mPort = port;
    a.mSocket = socket;
    a.mProtocol = protocol;
    a.mReplyData = reinterpret_cast<void*>(data);
    return a;
}

int gCalls = 0;
void CountingReply(ReplyAddress*, char*, int) { ++gCalls; }

TEST(ReplyAddress, OrderComparesAddressThenPortSocketProtocolAndData) {
    struct Case {
        const char* what;
        ReplyAddress lower, higher;
    };
    // The lower address has the larger values in its later fields, so comparing fields in the
    // wrong order would reverse the result. The signedness rows work alike: 0x80 as a signed byte
    // would be -128 and sort below 0x7f.
    const Case cases[] = {
        {"address high byte outranks low byte", Make(1, 200, 9, 9, 9, 9), Make(2, 0, 0, 0, 0, 0)},
        {"address is unsigned", Make(0x7f, 0, 9, 9, 9, 9), Make(0x80, 0, 0, 0, 0, 0)},
        {"port before socket", Make(1, 1, 5, 9, 9, 9), Make(1, 1, 6, 0, 0, 0)},
        {"socket before protocol", Make(1, 1, 5, 1, 9, 9), Make(1, 1, 5, 2, 0, 0)},
        {"protocol is signed", Make(1, 1, 5, 1, -1, 9), Make(1, 1, 5, 1, 0, 0)},
        {"reply data is unsigned", Make(1, 1, 5, 1, 0, 1), Make(1, 1, 5, 1, 0, ~uintptr_t{0})},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.lower < c.higher) << c.what;
        EXPECT_FALSE(c.higher < c.lower) << c.what;
        EXPECT_FALSE(c.lower == c.higher) << c.what;
    }
}

TEST(ReplyAddress, EqualityIgnoresTheReplyFunction) {
    ReplyAddress a = Make(1, 2, 3, 4, 5, 6), b = a;
    a.mReplyFunc = null_reply_func;
    b.mReplyFunc = CountingReply;
    EXPECT_TRUE(a == b);
    // Neither is less than the other, which is what a std::set takes as equal, so the second one
    // isn't inserted.
    EXPECT_FALSE(a < b || b < a);
    std::set<ReplyAddress> clients{a, b};
    EXPECT_EQ(clients.size(), 1u);
}

TEST(ReplyAddress, SendReplyUsesTheFunctionWhenThereIsOne) {
    ReplyAddress a = Make(0, 0, 0, 0, 0, 0);
    char byte = 0;
    gCalls = 0;
    a.mReplyFunc = nullptr;
    SendReply(&a, &byte, 1);
    SendReply(nullptr, &byte, 1);
    a.mReplyFunc = CountingReply;
    SendReply(&a, &byte, 1);
    // Just the last of the three calls had both an address and a function.
    EXPECT_EQ(gCalls, 1);
}

}  // namespace
