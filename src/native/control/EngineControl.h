#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OscIngress.h"

class ControlledEngine;
class AuralithClock;
class OscEgress;

// The user pointer of the engine's own control handlers on the NRT gateway.
struct EngineControl {
    ControlledEngine* engine = nullptr;
    OscEgress* egress = nullptr;
    AuralithClock* clock = nullptr;

    // "/auralith/...": subscription, summary, devices and drivers, inputs, recording, clock
    // offset. False for what it does not handle.
    bool handleAuralithCommand(const DrainCallCtx& context, const uint8_t* data, uint32_t length);
    // "/clock/..." and every other control address without a route of its own.
    bool handleLinkCommand(const DrainCallCtx& context, const uint8_t* data, uint32_t length);
};

// Acknowledges a subscribe command that carries a token: replies `replyAddress` with its last
// argument, a number of any type read as a whole number (Pd sends its token as a float), to the
// caller. Nothing without a token or for a malformed packet.
void ackSubscribeIfTokened(OscEgress* egress, uint32_t callerId, const uint8_t* data,
                           uint32_t length, const char* replyAddress);

// A subscribe command carries nothing but its token, a number: one with an argument of another
// type is answered "/fail" with its address and the reason, and true tells the handler to
// subscribe nothing. False for every other (a packet that does not decode among them: it
// subscribes by its address alone, without a token).
bool refuseSubscribeToken(OscEgress* egress, uint32_t callerId, const uint8_t* data, uint32_t length);

// Answers a control command refused for `reason` (an argument that is no number where a number
// belongs) that has no reply of its own to carry it: "/fail" `address` `reason` [request id].
void replyRefusal(OscEgress* egress, uint32_t callerId, std::string_view address, const std::string& reason,
                  std::optional<int32_t> requestId = std::nullopt);

// The NRT route trampoline: calls `Handler` on the object the user pointer names with the
// context (an all-zero one when null) and reports the packet handled whatever it returns.
template <typename Object, bool (Object::*Handler)(const DrainCallCtx&, const uint8_t*, uint32_t)>
bool routeTo(void* user, const void* ctx, const uint8_t* data, size_t length) {
    static const DrainCallCtx kNoContext{};
    const DrainCallCtx& context = ctx ? *static_cast<const DrainCallCtx*>(ctx) : kNoContext;
    (static_cast<Object*>(user)->*Handler)(context, data, static_cast<uint32_t>(length));
    return true;
}
