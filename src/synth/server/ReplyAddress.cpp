/*
 * Passes finished replies to the function an address carries, and compares addresses for equality
 * and for sorted storage.
 */
#include "synth/server/ReplyAddress.h"

#include <cstring>

void null_reply_func(ReplyAddress*, char*, int) {}

void SendReply(ReplyAddress* addr, char* msg, int size) {
    if (addr && addr->mReplyFunc) addr->mReplyFunc(addr, msg, size);
}

bool operator==(const ReplyAddress& a, const ReplyAddress& b) {
    return std::memcmp(a.mAddress, b.mAddress, sizeof a.mAddress) == 0 && a.mProtocol == b.mProtocol &&
           a.mPort == b.mPort && a.mSocket == b.mSocket && a.mReplyData == b.mReplyData;
}

bool operator<(const ReplyAddress& a, const ReplyAddress& b) {
    // Byte-wise comparison of the address is its comparison as a big-endian number.
    if (int c = std::memcmp(a.mAddress, b.mAddress, sizeof a.mAddress)) return c < 0;
    // Past the address bytes, the remaining fields that operator== tests decide, so two addresses
    // tie here exactly when they are equal. A field added to one operator belongs in the other
    // too.
    if (a.mPort != b.mPort) return a.mPort < b.mPort;
    if (a.mSocket != b.mSocket) return a.mSocket < b.mSocket;
    if (a.mProtocol != b.mProtocol) return a.mProtocol < b.mProtocol;
    return reinterpret_cast<uintptr_t>(a.mReplyData) < reinterpret_cast<uintptr_t>(b.mReplyData);
}
