#pragma once

// Where the answers to one command go. The bridge fills it for every command: the transport
// kind, and a reply function that writes into the OUT ring with the caller id as its data.

#include <cstdint>

struct ReplyAddress;

// Delivers one finished reply packet of size bytes.
using ReplyFunc = void (*)(ReplyAddress* addr, char* msg, int size);

struct ReplyAddress {
    uint8_t mAddress[16];  // network address of the sender, raw bytes
    int32_t mProtocol;
    int32_t mPort;
    int32_t mSocket;
    ReplyFunc mReplyFunc;
    void* mReplyData;
};

// A reply function that drops every reply.
void null_reply_func(ReplyAddress* addr, char* msg, int size);

// Hands a finished packet to the address's reply function, if it has one.
void SendReply(ReplyAddress* addr, char* msg, int size);

// Equal when address, protocol, port, socket and reply data are; the reply function is not compared.
bool operator==(const ReplyAddress& a, const ReplyAddress& b);

// Orders by address as an unsigned big-endian 128-bit number, then port, socket, protocol and
// reply data: the order of the notification client set.
bool operator<(const ReplyAddress& a, const ReplyAddress& b);
