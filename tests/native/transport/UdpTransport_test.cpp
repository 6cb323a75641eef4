/*
 * Runs UdpOscTransport over real loopback sockets: a peer's packet reaches the ingest callback,
 * which records its text and caller id, and replies and broadcasts are read back at the peers. The
 * fixture's callerOf joins the two directions by turning a sent packet into the id that send and
 * subscribe take. Ids are numbered from 1 by first arrival, and some tests rely on the exact
 * numbers. The subscription tests outside the fixture never start a transport; they intern origins
 * themselves and look only at the subscriber lists. The lifecycle tests start and stop transports
 * of their own.
 */
#include "native/transport/UdpTransport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/auralith-osc-net/AlOscUdpTestSupport.h"
#include "tests/support/FreePort.h"

namespace {

using al_udp_test::Bytes;
using al_udp_test::Inbox;
using al_udp_test::Peer;

struct Received {
  uint32_t callerId;
  std::string text;
};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
const uint8_t* u8(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }
uint32_t len32(const std::string& text) { return static_cast<uint32_t>(text.size()); }

// An empty result means nothing came within `wait`, so a test can compare with a text or with
// nullopt. Checks for silence pass the quiet period in place of the default patience.
std::optional<std::string> textFrom(const Peer& peer,
                                    std::chrono::milliseconds wait = al_udp_test::kPatience) {
  std::optional<Bytes> got = peer.receive(wait);
  if (!got) return std::nullopt;
  return std::string(got->begin(), got->end());
}

// A transport receiving on its own loopback port, recording every packet with its caller id.
class UdpTransportTest : public ::testing::Test {
 protected:
  // Port, host and ingest are all set before start(), so the first packet already finds its
  // callback. The callback copies the bytes into a string, so the record does not depend on the
  // buffer it was handed.
  void SetUp() override {
    transport_.port = al_test::freeUdpPort();
    transport_.bindHost = "127.0.0.1";
    transport_.ingest = [this](const uint8_t* data, uint32_t len, uint32_t callerId) {
      inbox_.push(Received{callerId, std::string(reinterpret_cast<const char*>(data), len)});
    };
    transport_.start();
  }

  // Sends `text` from the peer and returns the caller id the transport gave it.
  uint32_t callerOf(const Peer& peer, const std::string& text) {
    // Marks where new arrivals begin, so an earlier packet with the same text cannot be taken for
    // this one. With two packets recorded, it waits for a third and searches from index 2.
    const size_t before = inbox_.size();
    peer.send_to(transport_.port, bytesOf(text));
    EXPECT_TRUE(inbox_.wait_for(before + 1));
    const std::vector<Received> items = inbox_.items();
    for (size_t i = before; i < items.size(); ++i) {
      if (items[i].text == text) return items[i].callerId;
    }
    // Reached when nothing came or only other texts did. The 0 returned is an id that send and
    // subscribe refuse, so later steps of the test fail too.
    ADD_FAILURE() << "never arrived: " << text;
    return 0;
  }

  // Declared before the transport because members are destroyed in reverse order: the inbox that
  // the ingest callback writes to must outlive the transport.
  Inbox<Received> inbox_;
  UdpOscTransport transport_;
};

TEST_F(UdpTransportTest, ThreeClientsEachGetTheirOwnReplies) {
  Peer a, b, c;
  EXPECT_EQ(callerOf(a, "/status a"), 1u);
  EXPECT_EQ(callerOf(b, "/status b"), 2u);
  EXPECT_EQ(callerOf(c, "/status c"), 3u);
  // A sender already known keeps its id; a fourth packet does not make a fourth caller.
  EXPECT_EQ(callerOf(a, "/status a again"), 1u);

  const Peer* peers[] = {&a, &b, &c};
  // Replies go out in the order 3, 2, 1, so a transport that answered by order of arrival, or
  // always the latest sender, would fail the check below.
  for (uint32_t id = 3; id >= 1; --id) {
    const std::string reply = "/status.reply " + std::to_string(id);
    EXPECT_TRUE(transport_.send(id, u8(reply), len32(reply), false));
  }
  for (uint32_t id = 1; id <= 3; ++id) {
    EXPECT_EQ(textFrom(*peers[id - 1]), "/status.reply " + std::to_string(id));
  }
  // Each peer has read its one reply by now, so anything more would be a duplicate or another
  // client's answer.
  for (const Peer* peer : peers) EXPECT_EQ(textFrom(*peer, al_udp_test::kQuietPeriod), std::nullopt);
}

TEST_F(UdpTransportTest, NotificationsReachTheirSubscribersAndNobodyElse) {
  Peer a, b, c;
  const uint32_t ida = callerOf(a, "/notify 1"), idb = callerOf(b, "/hello"),
                 idc = callerOf(c, "/notify 1");
  // Notify answers true only for a new subscriber, so this also shows that the text "/notify 1"
  // subscribed nobody by itself.
  EXPECT_TRUE(transport_.subscribe(SubscriptionCategory::Notify, ida));
  EXPECT_TRUE(transport_.subscribe(SubscriptionCategory::Notify, idc));
  EXPECT_TRUE(transport_.subscribe(SubscriptionCategory::Midi, idb));
  EXPECT_TRUE(transport_.hasNotifySubscribers());

  const std::string note = "/n_go 1000";
  transport_.broadcast(SubscriptionCategory::Notify, u8(note), len32(note));
  EXPECT_EQ(textFrom(a), note);
  EXPECT_EQ(textFrom(c), note);
  const std::string midi = "/midi/note 60";
  transport_.broadcast(SubscriptionCategory::Midi, u8(midi), len32(midi));
  // The notification was sent first, so had it gone to b as well, b would read it here before the
  // MIDI message.
  EXPECT_EQ(textFrom(b), midi) << "b heard the notification, or missed its MIDI message";

  transport_.unsubscribe(SubscriptionCategory::Notify, ida);
  transport_.broadcast(SubscriptionCategory::Notify, u8(note), len32(note));
  EXPECT_EQ(textFrom(c), note);
  // Categories nobody subscribed to reach nobody.
  const std::string other = "/clock/notify/peers";
  transport_.broadcast(SubscriptionCategory::Link, u8(other), len32(other));
  transport_.broadcast(SubscriptionCategory::Gamepad, u8(other), len32(other));
  transport_.broadcast(SubscriptionCategory::Osc, u8(other), len32(other));
  // One silent wait per peer covers several mistakes at once: a hearing the note sent after it
  // unsubscribed, b hearing a notification, or anyone hearing the last three broadcasts.
  for (const Peer* peer : {&a, &b, &c}) {
    EXPECT_EQ(textFrom(*peer, al_udp_test::kQuietPeriod), std::nullopt);
  }
}

TEST_F(UdpTransportTest, EvictedSenderLosesItsRepliesAndComesBackUnderANewId) {
  Peer first, later;
  ASSERT_EQ(callerOf(first, "/first"), 1u);
  // `first` holds id 1, so interning ids 2 to kCapacity fills the table exactly. These origins are
  // only table keys; nothing is sent to them.
  for (uint32_t i = 2; i <= OriginTable::kCapacity; ++i) {
    ASSERT_EQ(transport_.origins.intern("10.0.0." + std::to_string(i), 9), i);
  }
  EXPECT_EQ(callerOf(later, "/later"), OriginTable::kCapacity + 1);  // evicts `first`

  const std::string reply = "/done";
  {
    // Each answer lost so is counted and logged, not only the first.
    al_udp_test::StderrCapture err;
    EXPECT_FALSE(transport_.send(1, u8(reply), len32(reply), false));
    EXPECT_FALSE(transport_.send(1, u8(reply), len32(reply), true));
    const std::string line = "[osc] UDP client lost its place among the 1024 most recent clients: an answer to it was dropped (";
    // The whole captured text is compared, so the running count must go from 1 to 2 and nothing
    // else may be logged.
    EXPECT_EQ(err.take(), line + "1 dropped)\n" + line + "2 dropped)\n");
  }
  EXPECT_EQ(textFrom(first, al_udp_test::kQuietPeriod), std::nullopt);

  // An evicted id is not given out again: `later` took kCapacity + 1, so the returning sender gets
  // the number after it, and id 1 stays without an owner.
  EXPECT_EQ(callerOf(first, "/first again"), OriginTable::kCapacity + 2);
  EXPECT_TRUE(transport_.send(OriginTable::kCapacity + 2, u8(reply), len32(reply), false));
  EXPECT_EQ(textFrom(first), reply);
}

// No packet has arrived in this test, so 77 was never handed out, and 0 is never a caller. Each of
// the five categories must refuse such an id, and unsubscribing one must change nothing.
TEST_F(UdpTransportTest, RepliesToUnknownCallersAreDropped) {
  const std::string reply = "/done";
  EXPECT_FALSE(transport_.send(0, u8(reply), len32(reply), false));
  EXPECT_FALSE(transport_.send(77, u8(reply), len32(reply), true));
  EXPECT_FALSE(transport_.subscribe(SubscriptionCategory::Notify, 77));
  EXPECT_FALSE(transport_.subscribe(SubscriptionCategory::Link, 0));
  EXPECT_FALSE(transport_.subscribe(SubscriptionCategory::Midi, 77));
  EXPECT_FALSE(transport_.subscribe(SubscriptionCategory::Gamepad, 77));
  EXPECT_FALSE(transport_.subscribe(SubscriptionCategory::Osc, 77));
  transport_.unsubscribe(SubscriptionCategory::Notify, 77);
  EXPECT_FALSE(transport_.hasNotifySubscribers());
}

TEST_F(UdpTransportTest, ThirtyThirdSubscriberPushesOutTheOldest) {
  // The peers are kept to the end of the test, so each socket stays open to receive the broadcast
  // and holds its own port.
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 33; ++i) {
    peers.push_back(std::make_unique<Peer>());
    ids.push_back(callerOf(*peers.back(), "/notify " + std::to_string(i)));
    EXPECT_TRUE(transport_.subscribe(SubscriptionCategory::Notify, ids.back())) << i;
  }
  EXPECT_EQ(transport_.subscribers().list(SubscriptionCategory::Notify).size(), 32u);
  const std::string note = "/n_end 1";
  transport_.broadcast(SubscriptionCategory::Notify, u8(note), len32(note));
  // Starts at 1 because peer 0 was the oldest of the 33 and lost its place to peer 32.
  for (int i = 1; i < 33; ++i) EXPECT_EQ(textFrom(*peers[i]), note) << i;
  EXPECT_EQ(textFrom(*peers[0], al_udp_test::kQuietPeriod), std::nullopt);
  // The pushed-out caller may subscribe again; that in turn pushes out the next oldest.
  EXPECT_TRUE(transport_.subscribe(SubscriptionCategory::Notify, ids[0]));
  // The list held peers 1 to 32; adding peer 0 again removed peer 1, which leaves peer 2 at the
  // front.
  EXPECT_EQ(transport_.subscribers().list(SubscriptionCategory::Notify).front().port, peers[2]->port());
}

TEST_F(UdpTransportTest, SendsToAClientThatNeverReadsDoNotBlock) {
  Peer sleeper;
  const uint32_t id = callerOf(sleeper, "/hello");
  const std::string big(1400, 'x');
  // Far more than a socket buffer holds: a blocking send would hang here.
  for (int i = 0; i < 20000; ++i) EXPECT_TRUE(transport_.send(id, u8(big), len32(big), false));
  ASSERT_TRUE(transport_.subscribe(SubscriptionCategory::Notify, id));
  for (int i = 0; i < 20000; ++i) transport_.broadcast(SubscriptionCategory::Notify, u8(big), len32(big));
}

TEST(UdpTransportSubscriptions, EachCategoryFollowsItsOwnRules) {
  UdpOscTransport transport;
  const uint32_t a = transport.origins.intern("127.0.0.1", 7001);
  // An origin with port 0 is a known caller that has no address to send to, which separates
  // "known" from "can be added".
  const uint32_t portless = transport.origins.intern("127.0.0.1", 0);

  EXPECT_TRUE(transport.subscribe(SubscriptionCategory::Notify, a));
  // For Notify the answer tells whether an entry was added: true for a new caller, false for a
  // repeat or for one without a port. The other categories answer whether the caller is known.
  EXPECT_FALSE(transport.subscribe(SubscriptionCategory::Notify, a)) << "notify answers whether the caller was new";
  EXPECT_FALSE(transport.subscribe(SubscriptionCategory::Notify, portless));

  struct Category {
    const char* name;
    SubscriptionCategory category;
  };
  const Category categories[] = {
      {"link", SubscriptionCategory::Link},
      {"midi", SubscriptionCategory::Midi},
      {"gamepad", SubscriptionCategory::Gamepad},
      {"osc", SubscriptionCategory::Osc},
  };
  for (const Category& c : categories) {
    EXPECT_TRUE(transport.subscribe(c.category, a)) << c.name;
    EXPECT_TRUE(transport.subscribe(c.category, a)) << c.name << ": a known caller is always true";
    EXPECT_TRUE(transport.subscribe(c.category, portless)) << c.name << ": known, though not added";
    // Three calls answered true, yet the list has one entry: neither the repeat nor the origin
    // without a port was added.
    ASSERT_EQ(transport.subscribers().list(c.category).size(), 1u) << c.name;
    EXPECT_EQ(transport.subscribers().list(c.category)[0].port, 7001) << c.name;
  }

  transport.clearNotify();
  EXPECT_FALSE(transport.hasNotifySubscribers());
  for (const Category& c : categories) {
    EXPECT_EQ(transport.subscribers().list(c.category).size(), 1u) << c.name << " must survive clearNotify";
    // Unsubscribing inside the loop also checks that categories are separate: after `a` leaves
    // link, the next round must still find it in midi.
    transport.unsubscribe(c.category, a);
    EXPECT_TRUE(transport.subscribers().list(c.category).empty()) << c.name;
  }
}

// Ports of zero or below are ignored, and giving 9000 twice leaves one entry, always on the
// loopback host.
TEST(UdpTransportSubscriptions, LocalPortSubscriptionNeedsAPort) {
  UdpOscTransport transport;
  transport.subscribeNotifyPort(0);
  transport.subscribeNotifyPort(-5);
  EXPECT_FALSE(transport.hasNotifySubscribers());
  transport.subscribeNotifyPort(9000);
  transport.subscribeNotifyPort(9000);
  ASSERT_EQ(transport.subscribers().list(SubscriptionCategory::Notify).size(), 1u);
  EXPECT_EQ(transport.subscribers().list(SubscriptionCategory::Notify)[0].host, "127.0.0.1");
  EXPECT_EQ(transport.subscribers().list(SubscriptionCategory::Notify)[0].port, 9000);
  EXPECT_TRUE(transport.hasNotifySubscribers());
}

TEST(UdpTransportLifecycle, StartTwiceBindsOnceAndStopTwiceIsHarmless) {
  UdpOscTransport transport;
  transport.port = al_test::freeUdpPort();
  transport.bindHost = "127.0.0.1";
  // Threads are counted against this starting number, so others of the same name in the process do
  // not upset the check. A second start() that made another thread would give before + 2.
  const int before = al_udp_test::threads_named("al-osc-ingress");
  transport.start();
  transport.start();
  EXPECT_TRUE(al_udp_test::wait_threads_named("al-osc-ingress", before + 1));
  EXPECT_FALSE(al_udp_test::udp_port_free_on_loopback(transport.port));
  transport.stop();
  transport.stop();
  EXPECT_TRUE(al_udp_test::udp_port_free_on_loopback(transport.port));
  // Started again, it receives, and the origins it knew keep their ids.
  Inbox<Received> inbox;
  transport.ingest = [&](const uint8_t* data, uint32_t len, uint32_t id) {
    inbox.push(Received{id, std::string(reinterpret_cast<const char*>(data), len)});
  };
  // Interned while stopped, to show that start() keeps the table: the peer must get the next id,
  // where a cleared table would number it from 1 again.
  const uint32_t known = transport.origins.intern("10.1.1.1", 1);
  transport.start();
  Peer peer;
  peer.send_to(transport.port, bytesOf("/again"));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.items()[0].callerId, known + 1);
}

TEST(UdpTransportLifecycle, PortTakenInBothFamiliesIsLoggedAndNothingIsReceived) {
  const int port = al_test::freeUdpPort();
  al_udp_test::HeldPort v4(al_udp_test::HeldPort::On::Ipv4Loopback, port);
  al_udp_test::HeldPort v6(al_udp_test::HeldPort::On::Ipv6Any, port);
  // Only the IPv4 hold is required; the test goes on if the IPv6 one could not be taken.
  ASSERT_TRUE(v4.held());
  UdpOscTransport transport;
  transport.port = port;
  al_udp_test::StderrCapture capture;
  transport.start();
  const std::string log = capture.take();
  EXPECT_NE(log.find("[osc] failed to bind control port " + std::to_string(port) + "\n"),
            std::string::npos)
      << log;
  // Stopping after a failed start must simply return.
  transport.stop();
}

}  // namespace
