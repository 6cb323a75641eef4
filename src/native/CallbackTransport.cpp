/*
 * Passes messages to the host's output callable and keeps the notify subscriber sets, republishing
 * their combined size as an atomic count after each change.
 */
#include "native/CallbackTransport.h"

bool CallbackTransport::deliver(const uint8_t* data, uint32_t len) {
    // Tested on each call because output_ is a reference; calling an empty std::function would
    // throw.
    if (!output_) return false;
    output_(data, len);
    return true;
}

bool CallbackTransport::send(uint32_t, const uint8_t* data, uint32_t len, bool unsolicited) {
    return !unsolicited && deliver(data, len);
}

bool CallbackTransport::hasNotifySubscribers() const { return notifySubscribers_.load() > 0; }

void CallbackTransport::countNotifySubscribers() {
    // Recounted, not incremented, so duplicate or unknown ids cannot skew it: callers {1, 2} and
    // port {1} give 3.
    notifySubscribers_.store(notifyCallers_.size() + notifyPorts_.size());
}

bool CallbackTransport::subscribeNotify(uint32_t callerId) {
    const bool added = notifyCallers_.insert(callerId).second;
    countNotifySubscribers();
    return added;
}

void CallbackTransport::subscribeNotifyPort(int port) {
    notifyPorts_.insert(port);
    countNotifySubscribers();
}

void CallbackTransport::unsubscribeNotify(uint32_t callerId) {
    notifyCallers_.erase(callerId);
    countNotifySubscribers();
}

void CallbackTransport::clearNotify() {
    notifyCallers_.clear();
    notifyPorts_.clear();
    countNotifySubscribers();
}
