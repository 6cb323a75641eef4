/*
 * Runs UdsDgramOscTransport against real Unix datagram sockets in a private folder: clients send
 * to the server's path, ingest records each text with its caller id, and that id is then used to
 * answer, subscribe and broadcast. A client is known by the socket bound at its path, so the tests
 * compare bound, unbound and rebound clients. Others cover a stop during sends, a client that does
 * not read, a full subscriber list and a path that cannot be bound. The ingest callback and the
 * path are set before start().
 */
#include "native/transport/UdsDgramTransport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SendRacingStop.h"
#include "TransportTestSupport.h"
#include "tests/auralith-osc-net/AlOscUdsTestSupport.h"
#include "tests/lanes/BoundStorage.h"

namespace {

using transport_test::len32;
using transport_test::Received;
using transport_test::SocketDir;
using transport_test::u8;

// Copies at most one byte less than the field holds, so the zeroed last byte always ends the path.
// A longer path would be cut short, so test paths must fit.
sockaddr_un addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// A client datagram socket, bound to a path or not.
class DgramClient {
 public:
  // Without a path the socket stays unbound, and the server sees no address it could answer. With
  // one, bind creates the socket file, so nothing may exist there yet.
  explicit DgramClient(const std::string& bindPath = "") : path_(bindPath) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!bindPath.empty()) {
      const sockaddr_un a = addressOf(bindPath);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << bindPath;
    }
  }
  ~DgramClient() { close(); }
  // May run twice, once from a test and once from the destructor. The descriptor is closed only
  // the first time, but the path is unlinked on both, so a closed client must not be destroyed
  // while another is bound at its path.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void sendTo(const std::string& server, const std::string& text) const {
    const sockaddr_un a = addressOf(server);
    EXPECT_EQ(::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                       sizeof a),
              static_cast<ssize_t>(text.size()));
  }
  // Waits up to ten seconds. Failures come back as marker texts, so a failed comparison shows
  // whether nothing came or the read failed. The buffer is larger than any datagram these tests
  // send, as recv would cut off the rest.
  std::string receive() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return "<nothing>";
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  std::string path_;
};

class UdsDgramTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    transport_.setIngest([this](const uint8_t* data, uint32_t len, uint32_t callerId) {
      inbox_.add(Received{callerId, std::string(reinterpret_cast<const char*>(data), len)});
    });
    transport_.initialise(serverPath_);
    ASSERT_TRUE(transport_.start());
  }

  // The recorder is searched from its start by text alone, so each text must be used once in a
  // test; a repeat would return the earlier packet's id.
  uint32_t callerOf(const DgramClient& client, const std::string& text) {
    client.sendTo(serverPath_, text);
    return transport_test::CallerOfArrived(inbox_, text);
  }

  // The order matters: serverPath_ is built from dir_, and transport_ comes last so that it is
  // destroyed first, while the inbox and the folder still exist.
  SocketDir dir_;
  const std::string serverPath_ = dir_.file("server.sock");
  al_test::Recorder<Received> inbox_;
  UdsDgramOscTransport transport_;
};

TEST_F(UdsDgramTransportTest, EachSenderPathIsItsOwnCallerWithItsOwnReplies) {
  DgramClient a(dir_.file("a.sock"));
  DgramClient b(dir_.file("b.sock"));
  const uint32_t idA = callerOf(a, "/status a");
  const uint32_t idB = callerOf(b, "/status b");
  EXPECT_NE(idA, 0u);
  EXPECT_NE(idB, 0u);
  EXPECT_NE(idA, idB);
  EXPECT_EQ(callerOf(a, "/status a again"), idA);

  // The strings made from these literals live until the end of the statement, so the pointer is
  // good for the call and no longer.
  EXPECT_TRUE(transport_.send(idB, u8("/reply b"), len32("/reply b"), false));
  EXPECT_TRUE(transport_.send(idA, u8("/reply a"), len32("/reply a"), true));
  EXPECT_EQ(a.receive(), "/reply a");
  EXPECT_EQ(b.receive(), "/reply b");
  EXPECT_FALSE(transport_.send(0, u8("x"), 1, false));
  EXPECT_FALSE(transport_.send(idB + 100, u8("x"), 1, false)) << "an id never handed out";
}

TEST_F(UdsDgramTransportTest, UnboundSendersAreServedButShareOneUnansweredCaller) {
  DgramClient first;
  DgramClient second;
  const uint32_t id = callerOf(first, "/status 1");
  EXPECT_NE(id, 0u);
  // Unbound sockets have no path to tell them apart, so the second sender gets the first one's id.
  // Its packet is still delivered to ingest; only answers and subscriptions are refused.
  EXPECT_EQ(callerOf(second, "/status 2"), id);
  EXPECT_FALSE(transport_.send(id, u8("/reply"), len32("/reply"), false));
  EXPECT_FALSE(transport_.subscribe(SubscriptionCategory::Notify, id)) << "nowhere to send notifications";
  EXPECT_FALSE(transport_.hasNotifySubscribers());
}

TEST_F(UdsDgramTransportTest, ASocketBoundAgainAtAPathIsAnotherCallerAndTheClosedOneLeavesItsSubscriptions) {
  // The first socket subscribes and closes without "/notify 0"; another is bound at its path.
  const std::string path = dir_.file("client.sock");
  std::vector<uint32_t> closed;
  transport_.setOnClosed([&closed](uint32_t callerId) { closed.push_back(callerId); });
  // Held by pointer and declared before `again`, so it is destroyed after it, and its second
  // unlink finds no live client's file.
  auto first = std::make_unique<DgramClient>(path);
  const uint32_t firstId = callerOf(*first, "/notify 1");
  EXPECT_TRUE(transport_.subscribe(SubscriptionCategory::Notify, firstId));
  EXPECT_TRUE(transport_.subscribe(SubscriptionCategory::Osc, firstId));
  first->close();
  DgramClient again(path);
  const uint32_t againId = callerOf(again, "/hello");
  EXPECT_NE(againId, firstId) << "another socket at the same path is another caller";

  // What is meant for the first, an answer or a notice, reaches nobody, and finding it gone
  // ends its subscriptions, as a stream connection's end does.
  EXPECT_FALSE(transport_.send(firstId, u8("/old"), len32("/old"), false));
  transport_.broadcast(SubscriptionCategory::Notify, u8("/n_go"), len32("/n_go"));
  EXPECT_FALSE(transport_.hasNotifySubscribers());
  EXPECT_TRUE(transport_.subscribers().list(SubscriptionCategory::Osc).empty());
  // Reported exactly once, though both an answer and a broadcast followed the close.
  EXPECT_EQ(closed, std::vector<uint32_t>{firstId});
  EXPECT_TRUE(transport_.send(againId, u8("/new"), len32("/new"), false));
  // This is the first datagram the new socket reads, so neither "/old" nor "/n_go" reached it.
  EXPECT_EQ(again.receive(), "/new");
}

// The reply thread keeps sending while the program stops the transport on another thread; a
// send must find either the bound socket or none, never a freed one.
TEST_F(UdsDgramTransportTest, SendsRacingAStopNeverTouchAFreedSocket) {
  DgramClient client(dir_.file("client.sock"));
  const uint32_t id = callerOf(client, "/hello");
  ASSERT_TRUE(transport_.subscribe(SubscriptionCategory::Notify, id));
  transport_test::SendWhileStopping(transport_, id, [this] { transport_.stop(); });
  // The id is still one that was handed out; it is refused because the transport has stopped.
  EXPECT_FALSE(transport_.send(id, u8("/r"), len32("/r"), false));
}

// What a client that never reads cannot be given is dropped for it alone and counted with the
// server's dropped messages; another client is answered meanwhile.
class UdsDgramDrops : public BoundStorage {};

TEST_F(UdsDgramDrops, RepliesAClientDoesNotReadAreCountedWithTheDroppedMessages) {
  SocketDir dir;
  UdsDgramOscTransport transport;
  al_test::Recorder<Received> inbox;
  transport.setIngest([&](const uint8_t* data, uint32_t len, uint32_t callerId) {
    inbox.add(Received{callerId, std::string(reinterpret_cast<const char*>(data), len)});
  });
  transport.initialise(dir.file("server.sock"));
  ASSERT_TRUE(transport.start());
  DgramClient deaf(dir.file("deaf.sock"));
  DgramClient reader(dir.file("reader.sock"));
  deaf.sendTo(dir.file("server.sock"), "/c_getn deaf");
  reader.sendTo(dir.file("server.sock"), "/status reader");
  const uint32_t deafId = transport_test::CallerOfArrived(inbox, "/c_getn deaf");
  const uint32_t readerId = transport_test::CallerOfArrived(inbox, "/status reader");

  // More than the 4 MiB kept for a client that may still be reading.
  const std::string large(52000, 'v');
  al_test::StderrCapture capture;
  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    refused += !transport.send(deafId, u8(large), len32(large), false);
    // The reader is answered and read in every round, so a client that has stopped reading may not
    // delay or use up the share of another.
    EXPECT_TRUE(transport.send(readerId, u8("/status.reply"), len32("/status.reply"), false)) << i;
    EXPECT_EQ(reader.receive(), "/status.reply") << i;
  }
  EXPECT_GT(refused, 0);
  // Equality, not just a rise: each refused send counts once and nothing else is counted.
  EXPECT_EQ(metrics->messagesDropped, static_cast<uint32_t>(refused));
  EXPECT_NE(capture.take().find("[osc] UDS dgram client " + dir.file("deaf.sock") + " is not reading: dropped"),
            std::string::npos);
}

TEST(UdsDgramTargets, TheThirtyThirdSubscriberRemovesTheOldest) {
  UdsDgramOscTransport transport;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 33; ++i) {
    // The paths are only names in the table; no socket is bound there and the transport is never
    // started.
    ids.push_back(transport.origins.intern("/tmp/client-" + std::to_string(i), 0));
  }
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(transport.subscribe(SubscriptionCategory::Notify, ids[i])) << i;
  EXPECT_EQ(transport.subscribers().list(SubscriptionCategory::Notify).front().path, "/tmp/client-0");
  EXPECT_TRUE(transport.subscribe(SubscriptionCategory::Notify, ids[32]));
  ASSERT_EQ(transport.subscribers().list(SubscriptionCategory::Notify).size(), 32u);
  // Entries stay in order of subscription: with client-0 gone the front is client-1, and the
  // newcomer is at the back.
  EXPECT_EQ(transport.subscribers().list(SubscriptionCategory::Notify).front().path, "/tmp/client-1");
  EXPECT_EQ(transport.subscribers().list(SubscriptionCategory::Notify).back().path, "/tmp/client-32");
  EXPECT_TRUE(transport.subscribe(SubscriptionCategory::Notify, ids[0])) << "the removed path may subscribe again";
  EXPECT_FALSE(transport.subscribe(SubscriptionCategory::Notify, 9999)) << "an unknown id resolves to no path";
  transport.clearNotify();
  EXPECT_FALSE(transport.hasNotifySubscribers());
  EXPECT_FALSE(transport.send(ids[0], u8("x"), 1, false)) << "not started";
}

TEST(UdsDgramStart, AnUnusablePathIsReported) {
  SocketDir dir;
  // An ordinary file already at the path makes the bind fail.
  const std::string regularFile = dir.file("not-a-socket");
  { std::ofstream(regularFile) << "x"; }
  UdsDgramOscTransport transport;
  transport.initialise(regularFile);
  al_test::StderrCapture capture;
  EXPECT_FALSE(transport.start());
  const std::string err = capture.take();
  EXPECT_NE(err.find("[osc] failed to bind UDS dgram socket " + regularFile + "\n"),
            std::string::npos)
      << err;
  // start() must not clear the way by deleting a file that is not a socket.
  EXPECT_TRUE(al_test::path_exists(regularFile));
}

}  // namespace
