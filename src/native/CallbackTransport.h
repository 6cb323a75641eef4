#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>

#include "native/IOscTransport.h"

// The transport of an engine embedded in a host program instead of talking over a socket: every
// reply and broadcast goes to one output callable of the engine. Replies are not addressed (the
// host is the only caller) and broadcasts reach the host whether or not anything subscribed; the
// subscriber sets only answer whether anyone did. There is no Link category.
class CallbackTransport final : public IOscTransport {
public:
    using Output = std::function<void(const uint8_t* data, uint32_t length)>;

    explicit CallbackTransport(const Output& output) : output_(output) {}

    bool send(uint32_t callerId, const uint8_t* data, uint32_t len, bool unsolicited) override;
    void broadcastNotify(const uint8_t* data, uint32_t len) override { deliver(data, len); }
    void broadcastLink(const uint8_t*, uint32_t) override {}
    bool hasNotifySubscribers() const override;
    // Broadcasts reach the host, the only caller, whether or not anything subscribed.
    bool reachesByNotify(uint32_t) const override { return true; }
    bool subscribeNotify(uint32_t callerId) override;
    void subscribeNotifyPort(int port) override;
    void unsubscribeNotify(uint32_t callerId) override;
    void clearNotify() override;
    bool subscribeLink(uint32_t) override { return false; }
    void unsubscribeLink(uint32_t) override {}
    void broadcastMidi(const uint8_t* data, uint32_t len) override { deliver(data, len); }
    bool subscribeMidi(uint32_t callerId) override { return midiCallers_.insert(callerId).second; }
    void unsubscribeMidi(uint32_t callerId) override { midiCallers_.erase(callerId); }
    void broadcastGamepad(const uint8_t* data, uint32_t len) override { deliver(data, len); }
    bool subscribeGamepad(uint32_t callerId) override {
        return gamepadCallers_.insert(callerId).second;
    }
    void unsubscribeGamepad(uint32_t callerId) override { gamepadCallers_.erase(callerId); }
    void broadcastOsc(const uint8_t* data, uint32_t len) override { deliver(data, len); }
    bool subscribeOsc(uint32_t callerId) override { return oscCallers_.insert(callerId).second; }
    void unsubscribeOsc(uint32_t callerId) override { oscCallers_.erase(callerId); }

private:
    bool deliver(const uint8_t* data, uint32_t len);
    void countNotifySubscribers();

    const Output& output_;
    std::set<uint32_t> notifyCallers_;
    std::set<int> notifyPorts_;
    std::set<uint32_t> midiCallers_;
    std::set<uint32_t> gamepadCallers_;
    std::set<uint32_t> oscCallers_;
    // The sets change on the gateway thread only; other threads read this count.
    std::atomic<std::size_t> notifySubscribers_{0};
};
