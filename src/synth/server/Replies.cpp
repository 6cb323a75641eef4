#include "synth/server/Replies.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "synth/common/OscPacketBuilder.h"
#include "synth/common/ReplyText.h"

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

void SendSynced(ReplyAddress* reply, int32_t id) {
    al_packet<32> packet;
    packet.adds("/synced");
    packet.maketags(2);
    packet.addtag(',');
    packet.addtag('i');
    packet.addi(id);
    SendReply(reply, packet.data(), packet.size());
}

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

namespace {

// Bytes a text takes in a packet: its terminator and the zero fill to a multiple of 4.
constexpr size_t PaddedText(size_t length) { return (length + 4) & ~size_t{3}; }

// The texts of a "/fail" after its command: a client's path, or a reason quoting one, can be
// longer than a reply holds, and the client waiting for the answer must hear it all the same.
// The longest text loses its middle (cutMiddleToFit) until the reply fits; the cut texts are
// written into `room`. Only a reply that cannot fit with every text cut to its least (a command
// name of thousands of bytes) is still refused with "buffer overflow".
template <size_t N>
struct FailureTexts {
    std::string_view texts[N]{};
    char room[kReplyPacketSize + N * 8];
    size_t used = 0;

    void fit(size_t otherBytes) {
        const auto total = [&] {
            size_t bytes = otherBytes;
            for (std::string_view text : texts) bytes += PaddedText(text.size());
            return bytes;
        };
        while (total() > kReplyPacketSize) {
            std::string_view& longest = *std::max_element(
                std::begin(texts), std::end(texts), [](std::string_view a, std::string_view b) { return a.size() < b.size(); });
            if (longest.size() <= kCut.size()) return;
            const size_t others = total() - PaddedText(longest.size());
            const size_t space = kReplyPacketSize > others ? kReplyPacketSize - others : 0;
            const size_t fits = space >= 4 ? (space & ~size_t{3}) - 1 : 0;
            char* out = room + used;
            const size_t length = cutMiddleToFit(longest, std::max(fits, kCut.size()), out);
            used += length + 1;
            longest = std::string_view(out, length);
        }
    }
};

// "/fail", the command, the texts, then the buffer number when one is given.
template <size_t N>
void SendFitted(ReplyAddress* reply, const char* command, FailureTexts<N>& fitted, const int32_t* value) {
    char tags[N + 2] = {};  // the texts', and the number's
    std::memset(tags, 's', N);
    if (value) tags[N] = 'i';
    // The address, ',' with the command's tag and the others, the command, the number.
    fitted.fit(PaddedText(std::strlen("/fail")) + PaddedText(2 + std::strlen(tags)) + PaddedText(std::strlen(command)) +
               (value ? 4 : 0));

    ReplyPacket packet;
    BeginReply(packet, "/fail", command, tags);
    for (std::string_view text : fitted.texts) packet.adds(text.data(), text.size());
    if (value) packet.addi(*value);
    Send(reply, packet);
}

}  // namespace

void SendFailure(ReplyAddress* reply, const char* command, const char* error) {
    FailureTexts<1> fitted;
    fitted.texts[0] = error;
    SendFitted(reply, command, fitted, nullptr);
}

void SendFailureWithIntValue(ReplyAddress* reply, const char* command, const char* error, int32_t value) {
    FailureTexts<1> fitted;
    fitted.texts[0] = error;
    SendFitted(reply, command, fitted, &value);
}

void SendFailureWithReason(ReplyAddress* reply, const char* command, const char* error, const char* reason) {
    FailureTexts<2> fitted;
    fitted.texts[0] = error;
    fitted.texts[1] = reason;
    SendFitted(reply, command, fitted, nullptr);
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
