// The embedded engine's transport: everything goes to the one output, unsolicited sends and Link
// broadcasts do not, and the subscriber sets only decide whether anyone subscribed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/CallbackTransport.h"

namespace {

// Collects each delivery as one string. The transport is built before the constructor body assigns
// output, so the tests rely on it seeing that later assignment. A Rig must not be copied or moved,
// because the lambda holds the address of the Rig it was made in.
struct Rig {
    Rig() {
        output = [this](const uint8_t* data, uint32_t length) {
            // The explicit length keeps the zero bytes; without it the string would end at the
            // first one.
            delivered.emplace_back(reinterpret_cast<const char*>(data), length);
        };
    }
    std::vector<std::string> delivered;
    CallbackTransport::Output output;
    CallbackTransport transport{output};
};

// OSC pads an address with zeros to a multiple of four bytes, so "/x" takes four.
const uint8_t kPacket[] = {'/', 'x', 0, 0};

TEST(CallbackTransport, RepliesAndBroadcastsReachTheOutputButUnsolicitedSendsAndLinkDoNot) {
    Rig rig;
    EXPECT_TRUE(rig.transport.send(42, kPacket, 4, false));
    EXPECT_FALSE(rig.transport.send(42, kPacket, 4, true));
    rig.transport.broadcastNotify(kPacket, 4);
    rig.transport.broadcastMidi(kPacket, 4);
    rig.transport.broadcastGamepad(kPacket, 4);
    rig.transport.broadcastOsc(kPacket, 4);
    rig.transport.broadcastLink(kPacket, 4);
    EXPECT_EQ(rig.delivered.size(), 5u) << "one reply and four broadcasts, nobody subscribed";
    EXPECT_FALSE(rig.transport.subscribeLink(1));
}

TEST(CallbackTransport, WithoutAnOutputEverythingIsDropped) {
    CallbackTransport::Output none;
    CallbackTransport transport(none);
    EXPECT_FALSE(transport.send(1, kPacket, 4, false));
    transport.broadcastNotify(kPacket, 4);  // must not throw bad_function_call
}

TEST(CallbackTransport, NotifySubscribersCountCallersAndPortsUntilCleared) {
    Rig rig;
    EXPECT_FALSE(rig.transport.hasNotifySubscribers());
    EXPECT_TRUE(rig.transport.subscribeNotify(3));
    EXPECT_FALSE(rig.transport.subscribeNotify(3)) << "already there";
    rig.transport.unsubscribeNotify(3);
    EXPECT_FALSE(rig.transport.hasNotifySubscribers());
    rig.transport.subscribeNotifyPort(9000);
    EXPECT_TRUE(rig.transport.hasNotifySubscribers());
    EXPECT_TRUE(rig.transport.subscribeMidi(5));
    // Caller 3 has already left, so what this has to remove is port 9000.
    rig.transport.clearNotify();
    EXPECT_FALSE(rig.transport.hasNotifySubscribers());
    // False means caller 5 is still in the MIDI set from the subscription above.
    EXPECT_FALSE(rig.transport.subscribeMidi(5)) << "clearNotify leaves the other categories";
}

}  // namespace
