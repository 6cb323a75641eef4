/*
 * Sends replies and broadcasts alike through one callable, and a packet is dropped quietly when
 * that callable is empty.
 */
#include "native/transport/CallbackTransport.h"

// Tests output_ on each call because invoking an empty std::function throws; being a reference,
// its target must outlive this transport.
bool CallbackTransport::deliver(const uint8_t* data, uint32_t len) {
    if (!output_) return false;
    output_(data, len);
    return true;
}

bool CallbackTransport::send(uint32_t, const uint8_t* data, uint32_t len, bool unsolicited) {
    return !unsolicited && deliver(data, len);
}

void CallbackTransport::broadcast(SubscriptionCategory category, const uint8_t* data, uint32_t len) {
    if (category != SubscriptionCategory::Link) deliver(data, len);
}

bool CallbackTransport::subscribe(SubscriptionCategory category, uint32_t callerId) {
    return category != SubscriptionCategory::Link && SubscribingTransport::subscribe(category, callerId);
}

// Reads the atomic flag rather than notifyPorts_, since a std::set must not be read while another
// thread changes it.
bool CallbackTransport::hasNotifySubscribers() const {
    return SubscribingTransport::hasNotifySubscribers() || hasNotifyPorts_.load();
}

void CallbackTransport::subscribeNotifyPort(int port) {
    notifyPorts_.insert(port);
    hasNotifyPorts_.store(true);
}

void CallbackTransport::clearNotify() {
    SubscribingTransport::clearNotify();
    notifyPorts_.clear();
    hasNotifyPorts_.store(false);
}
