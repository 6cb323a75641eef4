// The embedded engine's transport: everything goes to the one output, unsolicited sends and Link
// broadcasts do not, and the subscriber sets only decide whether anyone subscribed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/transport/CallbackTransport.h"

namespace {

// The transport is built while output is still empty, and the constructor body fills output
// afterwards. The tests see packets only because the transport uses this very object when it
// sends. The lambda holds this, so a Rig must stay where it was built.
struct Rig {
    Rig() {
        output = [this](const uint8_t* data, uint32_t length) {
            delivered.emplace_back(reinterpret_cast<const char*>(data), length);
        };
    }
    std::vector<std::string> delivered;
    CallbackTransport::Output output;
    CallbackTransport transport{output};
};

// A whole OSC address: "/x" with a terminator, padded with zeros to four bytes.
const uint8_t kPacket[] = {'/', 'x', 0, 0};

TEST(CallbackTransport, RepliesAndBroadcastsReachTheOutputButUnsolicitedSendsAndLinkDoNot) {
    Rig rig;
    EXPECT_TRUE(rig.transport.send(42, kPacket, 4, false));
    EXPECT_FALSE(rig.transport.send(42, kPacket, 4, true));
    rig.transport.broadcast(SubscriptionCategory::Notify, kPacket, 4);
    rig.transport.broadcast(SubscriptionCategory::Midi, kPacket, 4);
    rig.transport.broadcast(SubscriptionCategory::Gamepad, kPacket, 4);
    rig.transport.broadcast(SubscriptionCategory::Osc, kPacket, 4);
    rig.transport.broadcast(SubscriptionCategory::Link, kPacket, 4);
    // The count also shows that the refused unsolicited send and the Link broadcast delivered
    // nothing: 1 + 4 = 5.
    EXPECT_EQ(rig.delivered.size(), 5u) << "one reply and four broadcasts, nobody subscribed";
    // Id 1 is new here, so false means Link takes no subscribers, not that it is a duplicate.
    EXPECT_FALSE(rig.transport.subscribe(SubscriptionCategory::Link, 1));
}

TEST(CallbackTransport, WithoutAnOutputEverythingIsDropped) {
    CallbackTransport::Output none;
    CallbackTransport transport(none);
    EXPECT_FALSE(transport.send(1, kPacket, 4, false));
    transport.broadcast(SubscriptionCategory::Notify, kPacket, 4);  // must not throw bad_function_call
}

TEST(CallbackTransport, NotifySubscribersCountCallersAndPortsUntilCleared) {
    Rig rig;
    EXPECT_FALSE(rig.transport.hasNotifySubscribers());
    EXPECT_TRUE(rig.transport.subscribe(SubscriptionCategory::Notify, 3));
    EXPECT_FALSE(rig.transport.subscribe(SubscriptionCategory::Notify, 3)) << "already there";
    // One unsubscribe is enough, as the refused duplicate added no second entry.
    rig.transport.unsubscribe(SubscriptionCategory::Notify, 3);
    EXPECT_FALSE(rig.transport.hasNotifySubscribers());
    // A port alone counts as a subscriber, with no caller id in the set.
    rig.transport.subscribeNotifyPort(9000);
    EXPECT_TRUE(rig.transport.hasNotifySubscribers());
    EXPECT_TRUE(rig.transport.subscribe(SubscriptionCategory::Midi, 5));
    rig.transport.clearNotify();
    EXPECT_FALSE(rig.transport.hasNotifySubscribers());
    EXPECT_FALSE(rig.transport.subscribe(SubscriptionCategory::Midi, 5)) << "clearNotify leaves the other categories";
}

}  // namespace
