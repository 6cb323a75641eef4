#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "native/transport/SubscribingTransport.h"

// The transport of an engine embedded in a host program instead of talking over a socket: every
// reply and broadcast goes to one output callable of the engine. Replies are not addressed (the
// host is the only caller) and broadcasts reach the host whether or not anything subscribed; the
// subscribers only answer whether anyone did. There is no Link category.
class CallbackTransport final : public SubscribingTransport<uint32_t> {
public:
    using Output = std::function<void(const uint8_t* data, uint32_t length)>;

    explicit CallbackTransport(const Output& output) : output_(output) {}

    bool send(uint32_t callerId, const uint8_t* data, uint32_t len, bool unsolicited) override;
    void broadcast(SubscriptionCategory category, const uint8_t* data, uint32_t len) override;
    // False for Link.
    bool subscribe(SubscriptionCategory category, uint32_t callerId) override;
    bool hasNotifySubscribers() const override;
    // Broadcasts reach the host, the only caller, whether or not anything subscribed.
    bool reachesByNotify(uint32_t) const override { return true; }
    void subscribeNotifyPort(int port) override;
    void clearNotify() override;

private:
    // Every caller id, 0 as well, is the host.
    std::optional<uint32_t> clientOf(uint32_t callerId) const override { return callerId; }
    void sendToClient(const uint32_t&, const uint8_t* data, uint32_t len) override { deliver(data, len); }
    bool deliver(const uint8_t* data, uint32_t len);

    const Output& output_;
    // Changed on the gateway thread only; other threads read whether it is empty.
    std::set<int> notifyPorts_;
    std::atomic<bool> hasNotifyPorts_{false};
};
