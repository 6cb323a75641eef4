#include "synth/server/Replies.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "synth/common/OscPacketBuilder.h"

namespace {

using ReplyPacket = al_packet<kReplyPacketSize>;

// Address, tags for the command and `extra` further arguments, and the command itself.
void BeginReply(ReplyPacket& packet, const char* address, const char* command, const char* extraTags) {
    size_t extra = std::strlen(extraTags);
    packet.adds(address);
    packet.maketags(static_cast<int>(extra) + 2);
    packet.addtag(',');
    packet.addtag('s');
    for (size_t i = 0; i < extra; ++i) packet.addtag(extraTags[i]);
    packet.adds(command);
}

void Send(ReplyAddress* reply, ReplyPacket& packet) { SendReply(reply, packet.data(), packet.size()); }

bool TakesValue(char letter) { return std::strchr("ifdhsb", letter) != nullptr; }

// Set once by the engine host before commands arrive, read by the commands on the audio thread.
std::atomic<size_t> gTransportLimit{SIZE_MAX};

}  // namespace

void SendDone(ReplyAddress* reply, const char* command) {
    ReplyPacket packet;
    BeginReply(packet, "/done", command, "");
    Send(reply, packet);
}

void SendDoneWithIntValue(ReplyAddress* reply, const char* command, int32_t value) {
    ReplyPacket packet;
    BeginReply(packet, "/done", command, "i");
    packet.addi(value);
    Send(reply, packet);
}

void SendFailure(ReplyAddress* reply, const char* command, const char* error) {
    ReplyPacket packet;
    BeginReply(packet, "/fail", command, "s");
    packet.adds(error);
    Send(reply, packet);
}

void SendFailureWithIntValue(ReplyAddress* reply, const char* command, const char* error, int32_t value) {
    ReplyPacket packet;
    BeginReply(packet, "/fail", command, "si");
    packet.adds(error);
    packet.addi(value);
    Send(reply, packet);
}

void SendFailureWithReason(ReplyAddress* reply, const char* command, const char* error, const char* reason) {
    ReplyPacket packet;
    BeginReply(packet, "/fail", command, "ss");
    packet.adds(error);
    packet.adds(reason);
    Send(reply, packet);
}

void SendDoneWithVarArgs(ReplyAddress* reply, const char* command, const char* format, ...) {
    // The tags are the letters that carry a value; a blob's companion letter is not one of them.
    char tags[64];
    size_t count = 0;
    for (const char* f = format; *f; ++f) {
        if (!TakesValue(*f)) continue;
        if (count == sizeof tags - 1) throw std::runtime_error("buffer overflow");
        tags[count++] = *f;
        if (*f == 'b' && f[1]) ++f;
    }
    tags[count] = 0;

    ReplyPacket packet;
    BeginReply(packet, "/done", command, tags);
    va_list args;
    va_start(args, format);
    try {
        for (const char* f = format; *f; ++f) {
            switch (*f) {
                case 'i': packet.addi(va_arg(args, int32_t)); break;
                case 'f': packet.addf(static_cast<float>(va_arg(args, double))); break;
                case 'd': packet.addd(va_arg(args, double)); break;
                case 'h': packet.addh(static_cast<uint64_t>(va_arg(args, int64_t))); break;
                case 's': packet.adds(va_arg(args, const char*)); break;
                case 'b': {
                    int32_t length = va_arg(args, int32_t);
                    const void* bytes = va_arg(args, const void*);
                    packet.addb(bytes, length);
                    if (f[1]) ++f;
                    break;
                }
                default: break;
            }
        }
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    Send(reply, packet);
}

void Replies_SetTransportLimit(size_t bytes) { gTransportLimit.store(bytes, std::memory_order_relaxed); }

size_t Replies_TransportLimit() { return gTransportLimit.load(std::memory_order_relaxed); }
