/*
 * Connects the "/gamepad/" commands to the gamepad bridge. A command records its caller and is
 * either a subscription, settled here, or handed to the bridge, which answers through emitCb. That
 * callback uses the recorded caller for replies and the subscriber list for everything else, so
 * init() must run before commands can have an effect.
 */
#include "native/control/GamepadControl.h"

#include <cstring>

#include "native/control/ControlLog.h"
#include "native/control/EngineControl.h"
#include "native/transport/OscEgress.h"

namespace {

// The comparison includes the terminating zero, so "/gamepad/devices" does not match a longer
// address that merely starts with it.
bool addressIs(const uint8_t* data, uint32_t length, const char* address) {
    const size_t n = std::strlen(address) + 1;
    return length >= n && std::memcmp(data, address, n) == 0;
}

}  // namespace

void GamepadControl::init(OscEgress* egress) {
    egress_ = egress;
    // A repeated init() replaces the egress but keeps the existing bridge.
    if (handle_ == nullptr) handle_ = al_gamepad_create(this, &GamepadControl::emitCb);
}

void GamepadControl::shutdown() {
    if (handle_ == nullptr) return;
    al_gamepad_destroy(handle_);
    // Cleared so that a second shutdown does nothing and a later init() can create a new bridge.
    handle_ = nullptr;
}

void GamepadControl::emitCb(void* ctx, int32_t kind, const uint8_t* data, uint32_t len) {
    auto* self = static_cast<GamepadControl*>(ctx);
    if (self == nullptr || self->egress_ == nullptr) return;
    if (kind == 1) {
        self->egress_->reply(self->callerId_, data, len);
        return;
    }
    if (addressIs(data, len, "/gamepad/devices")) {
        // A list that fails the strict parse is left out of the log but still broadcast.
        if (const auto names = listedNames(data, len, 1, true)) {
            writeControlLog("[gamepad] devices: [" + names->at(0) + "]\n");
        }
    }
    self->egress_->broadcast(SubscriptionCategory::Gamepad, data, len);
}

bool GamepadControl::handleGamepadCommand(const DrainCallCtx& context, const uint8_t* data,
                                          uint32_t length) {
    if (data == nullptr || length < 12 || std::memcmp(data, "/gamepad/", 9) != 0) return false;
    // Set before the bridge is called, because emitCb addresses its replies with it.
    callerId_ = context.callerId;
    if (addressIs(data, length, "/gamepad/notify/subscribe")) {
        if (egress_ != nullptr && !refuseSubscribeToken(egress_, callerId_, data, length)) {
            if (egress_->subscribe(SubscriptionCategory::Gamepad, callerId_) && handle_ != nullptr) {
                al_gamepad_emit_devices(handle_);
            }
            ackSubscribeIfTokened(egress_, callerId_, data, length, "/gamepad/notify/subscribe.reply");
        }
        return true;
    }
    if (addressIs(data, length, "/gamepad/notify/unsubscribe")) {
        if (egress_ != nullptr) egress_->unsubscribe(SubscriptionCategory::Gamepad, callerId_);
        return true;
    }
    if (handle_ != nullptr) al_gamepad_handle_osc(handle_, data, length);
    return true;
}
