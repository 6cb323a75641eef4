/*
 * Turns "/osc/" commands into calls on one al_osc handle, and broadcasts what the handle emits to
 * the Osc subscribers. `init` comes first: it stores the egress and creates the handle.
 * `handleOscCommand` then picks the action by address: subscriptions go to the egress, "/osc/send"
 * passes on a packet, and the cue-server commands update stored settings that are pushed to the
 * handle together. After `shutdown` there is no handle, so sends are logged as dropped and
 * settings are only stored.
 */
#include "native/OscControl.h"

#include <cstring>
#include <exception>
#include <string>

#include <osc/OscReceivedElements.h>

#include "native/ControlArgs.h"
#include "native/EngineControl.h"
#include "native/OscEgress.h"
#include "synth/common/AlLog.h"

namespace {

bool addressIs(const uint8_t* data, uint32_t length, const char* address) {
    // Counting the terminator makes the match exact: "/osc/send" compares 10 bytes, so
    // "/osc/sender" differs at the tenth. The length test runs first, so memcmp stays inside the
    // message.
    const size_t n = std::strlen(address) + 1;
    return length >= n && std::memcmp(data, address, n) == 0;
}

}  // namespace

void OscControl::init(OscEgress* egress) {
    egress_ = egress;
    // A repeated `init` swaps the egress but keeps the handle.
    if (handle_ == nullptr) handle_ = al_osc_create(this, &OscControl::emitCb);
}

void OscControl::shutdown() {
    if (handle_ == nullptr) return;
    al_osc_destroy(handle_);
    handle_ = nullptr;
}

void OscControl::emitCb(void* ctx, int kind, const uint8_t* data, uint32_t len) {
    auto* self = static_cast<OscControl*>(ctx);
    // Only packets of kind 0 are broadcast; other kinds are dropped here.
    if (self == nullptr || self->egress_ == nullptr || kind != 0) return;
    self->egress_->broadcast(SubscriptionCategory::Osc, data, len);
}

void OscControl::applyCueConfig() {
    if (handle_ != nullptr) al_osc_configure(handle_, cuePort_, loopbackOnly_, cuesOn_);
}

void OscControl::handleSend(const uint8_t* data, uint32_t length) {
    // Throws on malformed data, which the catch in `handleOscCommand` takes.
    const osc::ReceivedMessage message(
        osc::ReceivedPacket(reinterpret_cast<const char*>(data), static_cast<osc::osc_bundle_element_size_t>(length)));
    auto it = message.ArgumentsBegin();
    const auto end = message.ArgumentsEnd();
    std::string host;
    int32_t port = 0;
    const void* packet = nullptr;
    osc::osc_bundle_element_size_t packetLength = 0;
    // The type tag is tested before each unchecked read. Without a leading string the host stays
    // empty, and the test below refuses the send.
    if (it != end && it->TypeTag() == 's') {
        host = it->AsStringUnchecked();
        ++it;
    }
    if (it != end) port = argInt(it, end, 0);
    if (it != end && it->TypeTag() == 'b') it->AsBlobUnchecked(packet, packetLength);
    if (handle_ != nullptr && packet != nullptr && packetLength >= 1 && !host.empty() && port >= 1) {
        al_osc_send(handle_, reinterpret_cast<const uint8_t*>(host.data()), static_cast<uint32_t>(host.size()),
                    port, static_cast<const uint8_t*>(packet), static_cast<uint32_t>(packetLength));
        return;
    }
    al_log("WARNING: /osc/send dropped \xE2\x80\x94 bad host/port/blob (host='%s' port=%d innerLen=%d)",
           host.c_str(), port, packet != nullptr ? static_cast<int>(packetLength) : 0);
}

bool OscControl::handleOscCommand(const DrainCallCtx& context, const uint8_t* data, uint32_t length) {
    // False leaves the message to other handlers; past this test every path returns true.
    if (data == nullptr || length < 6 || std::memcmp(data, "/osc/", 5) != 0) return false;
    if (addressIs(data, length, "/osc/notify/subscribe")) {
        if (egress_ != nullptr) {
            // Subscribing before the acknowledgement means a client that sees the reply is already
            // on the list.
            egress_->subscribe(SubscriptionCategory::Osc, context.callerId);
            ackSubscribeIfTokened(egress_, context.callerId, data, length, "/osc/notify/subscribe.reply");
        }
        return true;
    }
    if (addressIs(data, length, "/osc/notify/unsubscribe")) {
        if (egress_ != nullptr) egress_->unsubscribe(SubscriptionCategory::Osc, context.callerId);
        return true;
    }
    try {
        if (addressIs(data, length, "/osc/send")) {
            handleSend(data, length);
            return true;
        }
        const bool config = addressIs(data, length, "/osc/cue-server/config");
        const bool cuesOn = addressIs(data, length, "/osc/cue-server/cues-on");
        const bool loopback = addressIs(data, length, "/osc/cue-server/loopback");
        // An unknown "/osc/" address is taken with nothing done.
        if (!config && !cuesOn && !loopback) return true;
        const osc::ReceivedMessage message(
            osc::ReceivedPacket(reinterpret_cast<const char*>(data), static_cast<osc::osc_bundle_element_size_t>(length)));
        auto it = message.ArgumentsBegin();
        const auto end = message.ArgumentsEnd();
        if (config) {
            // The arguments are read in the order port, loopback, cues, each with its current
            // value as the fallback.
            cuePort_ = argInt(it, end, cuePort_);
            loopbackOnly_ = argBool(it, end, loopbackOnly_);
            cuesOn_ = argBool(it, end, cuesOn_);
        } else if (cuesOn) {
            cuesOn_ = argBool(it, end, cuesOn_);
        } else {
            loopbackOnly_ = argBool(it, end, loopbackOnly_);
        }
        applyCueConfig();
    } catch (const std::exception&) {
        // A message that does not parse is dropped without a word.
    }
    return true;
}
