#include "native/control/OscControl.h"

#include <cstring>
#include <string>

#include "ControlArgs.h"
#include "native/control/EngineControl.h"
#include "native/transport/OscEgress.h"
#include "synth/common/AlLog.h"

namespace {

constexpr int32_t kMaxUdpPort = 65535;

bool addressIs(const uint8_t* data, uint32_t length, const char* address) {
    const size_t n = std::strlen(address) + 1;
    return length >= n && std::memcmp(data, address, n) == 0;
}

// A host from a client as it may stand in a log line: at most 64 bytes, control characters as
// '?', so that it cannot break the line. (The codec has already refused text that is not UTF-8.)
std::string printableHost(const std::string& host) {
    std::string out = host.substr(0, 64);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return out;
}

}  // namespace

void OscControl::init(OscEgress* egress) {
    egress_ = egress;
    if (handle_ == nullptr) handle_ = al_osc_create(this, &OscControl::emitCb);
}

void OscControl::shutdown() {
    if (handle_ == nullptr) return;
    al_osc_destroy(handle_);
    handle_ = nullptr;
}

void OscControl::emitCb(void* ctx, int kind, const uint8_t* data, uint32_t len) {
    auto* self = static_cast<OscControl*>(ctx);
    if (self == nullptr || self->egress_ == nullptr || kind != 0) return;
    // The cue server's thread, which a change of the cue port (a command on the gateway) joins:
    // it must not wait for the gateway.
    self->egress_->broadcast(SubscriptionCategory::Osc, data, len, OscEgress::IfLaneFull::Drop);
}

void OscControl::applyCueConfig() {
    if (handle_ != nullptr) al_osc_configure(handle_, cuePort_, loopbackOnly_, cuesOn_);
}

void OscControl::handleSend(const ControlMessage& message, uint32_t callerId) {
    namespace osc = auralith_osc::osc;
    ControlArgCursor args(message);
    const std::string host = args.take<osc::String>().value_or("");
    int32_t port = 0;
    if (!args.atEnd()) port = argInt(args, 0);
    if (const auto refusal = args.refusal()) {
        replyRefusal(egress_, callerId, message.address, *refusal);
        return;
    }
    const ControlArg* next = args.peek();
    const osc::Blob* packet = next != nullptr ? next->get<osc::Blob>() : nullptr;
    // A port above 65535 names no UDP port: it is refused here with the other bad arguments, so
    // that the log says why nothing went out. (A host that is no numeric address is refused, and
    // logged, by al_osc_send.)
    const bool portInRange = port >= 1 && port <= kMaxUdpPort;
    if (handle_ != nullptr && packet != nullptr && !packet->value.empty() && !host.empty() && portInRange) {
        al_osc_send(handle_, reinterpret_cast<const uint8_t*>(host.data()), static_cast<uint32_t>(host.size()),
                    port, packet->value.data(), static_cast<uint32_t>(packet->value.size()));
        return;
    }
    al_log("WARNING: /osc/send dropped \xE2\x80\x94 bad host/port/blob (host='%s' port=%d innerLen=%d)",
           printableHost(host).c_str(), port, packet != nullptr ? static_cast<int>(packet->value.size()) : 0);
}

bool OscControl::handleOscCommand(const DrainCallCtx& context, const uint8_t* data, uint32_t length) {
    if (data == nullptr || length < 6 || std::memcmp(data, "/osc/", 5) != 0) return false;
    if (addressIs(data, length, "/osc/notify/subscribe")) {
        if (egress_ != nullptr && !refuseSubscribeToken(egress_, context.callerId, data, length)) {
            egress_->subscribe(SubscriptionCategory::Osc, context.callerId);
            ackSubscribeIfTokened(egress_, context.callerId, data, length, "/osc/notify/subscribe.reply");
        }
        return true;
    }
    if (addressIs(data, length, "/osc/notify/unsubscribe")) {
        if (egress_ != nullptr) egress_->unsubscribe(SubscriptionCategory::Osc, context.callerId);
        return true;
    }
    const bool send = addressIs(data, length, "/osc/send");
    const bool config = addressIs(data, length, "/osc/cue-server/config");
    const bool cuesOn = addressIs(data, length, "/osc/cue-server/cues-on");
    const bool loopback = addressIs(data, length, "/osc/cue-server/loopback");
    if (!send && !config && !cuesOn && !loopback) return true;
    // A message that does not decode is dropped; a dropped send is logged, as every other
    // refused send is.
    const std::optional<ControlMessage> message = decodeControlMessage(data, length);
    if (!message) {
        if (send) al_log("WARNING: /osc/send dropped \xE2\x80\x94 the message does not decode");
        return true;
    }
    if (send) {
        handleSend(*message, context.callerId);
        return true;
    }
    ControlArgCursor args(*message);
    int32_t port = cuePort_;
    bool loopbackOnly = loopbackOnly_;
    bool forward = cuesOn_;
    if (config) {
        port = argInt(args, port);
        loopbackOnly = argBool(args, loopbackOnly);
        forward = argBool(args, forward);
    } else if (cuesOn) {
        forward = argBool(args, forward);
    } else {
        loopbackOnly = argBool(args, loopbackOnly);
    }
    if (const auto refusal = args.refusal()) {
        replyRefusal(egress_, context.callerId, message->address, *refusal);
        return true;
    }
    if (port > kMaxUdpPort) {
        // No UDP port has that number: kept, it would make every later cue-server command fail to
        // apply, without a word. The port in use stays.
        replyRefusal(egress_, context.callerId, message->address,
                     "port " + std::to_string(port) + " out of range (1 to 65535, 0 stops the cue server)");
        return true;
    }
    cuePort_ = port;
    loopbackOnly_ = loopbackOnly;
    cuesOn_ = forward;
    applyCueConfig();
    return true;
}
