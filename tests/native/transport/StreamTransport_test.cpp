/*
 * Drives a StreamOscTransport through real clients on loopback TCP and on a Unix stream socket,
 * running the same tests for both. A client writes a framed packet, the ingest callback records it
 * with its caller id, and that id is what the tests then pass to send, subscribe and unsubscribe.
 * "/sync" packets are recorded apart from the others, so tests can count client packets and
 * control when a "/sync" is answered. Callbacks and settings are put in place before start, and
 * clients connect after it. The last test needs no client: it checks starts that must fail and
 * what they print.
 */
#include "native/transport/StreamTransport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SendRacingStop.h"
#include "TransportTestSupport.h"
#include "tests/auralith-osc-net/AlOscUdsTestSupport.h"

namespace {

using al_test::Bytes;
using al_test::Client;
using al_test::text_bytes;

using transport_test::len32;
using transport_test::Received;
using transport_test::SocketDir;
using transport_test::u8;

// A failed read comes back as a text no test sends, so a comparison fails with a readable message
// instead of needing its own check.
std::string nextFrame(Client& client) {
  Bytes payload;
  if (!client.read_frame(&payload)) return "<nothing>";
  return std::string(payload.begin(), payload.end());
}

// The test parameter. startTransport and connect both branch on it, so a new kind needs a branch
// in both.
enum class Kind { Tcp, Unix };

// "/sync" or "/synced" with its id, as the engine reads and writes them.
Bytes syncMessage(const std::string& address, int32_t id) {
  Bytes packet(address.begin(), address.end());
  // An OSC string ends in at least one zero and fills a multiple of four bytes. "/sync" has 5
  // bytes: (5 + 4) & ~3 = 8. "/synced" has 7: 11 & ~3 = 8. Both messages are therefore 8 + 4 + 4 =
  // 16 bytes long, with the id at bytes 12 to 15.
  packet.resize((address.size() + 4) & ~size_t{3}, 0);
  // The explicit length keeps the two zeros, where a plain conversion of the literal would stop at
  // the first.
  for (char c : std::string(",i\0\0", 4)) packet.push_back(static_cast<uint8_t>(c));
  // The id goes out big-endian, high byte first: id 1 becomes 0, 0, 0, 1.
  for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<uint8_t>(static_cast<uint32_t>(id) >> shift));
  return packet;
}

// "/fail" "/sync" reason id: the answer of a "/sync" the engine could not take.
Bytes failOfSync(int32_t id) {
  Bytes packet;
  for (const std::string& s : {std::string("/fail"), std::string(",ssi"), std::string("/sync"),
                               std::string("the World was rebuilt")}) {
    packet.insert(packet.end(), s.begin(), s.end());
    // The packet is a multiple of four long before each string, so padding by the string's own
    // length keeps it aligned. A string that already fills its words still gets four zeros: ",ssi"
    // takes 4 + 4 = 8 bytes, while "/fail" takes 5 + 3 = 8.
    packet.resize(packet.size() + 4 - s.size() % 4, 0);
  }
  for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<uint8_t>(static_cast<uint32_t>(id) >> shift));
  return packet;
}

// Yields the id only for a packet that is exactly a "/sync" with one integer. Any other packet
// gives nullopt and is treated as ordinary.
std::optional<int32_t> syncIdOf(const uint8_t* data, uint32_t len) {
  const Bytes head = syncMessage("/sync", 0);
  // The length is compared first, so neither the comparison nor the reads of data[12] to data[15]
  // can pass the end of a shorter packet. "/synced" is also 16 bytes long but differs in its
  // address. The last four bytes, the id, are left out of the comparison.
  if (len != head.size() || !std::equal(head.begin(), head.end() - 4, data)) return std::nullopt;
  return static_cast<int32_t>((uint32_t{data[12]} << 24) | (uint32_t{data[13]} << 16) | (uint32_t{data[14]} << 8) |
                              uint32_t{data[15]});
}

// A transport listening on loopback TCP or a Unix stream socket, recording every packet. It plays
// the engine's part for a "/sync": answered "/synced" at once, unless the test holds its answer.
class StreamTransportTest : public testing::TestWithParam<Kind> {
 protected:
  struct Sync {
    uint32_t callerId;
    int32_t id;
  };

  void SetUp() override {
    transport_.setIngest([this](const uint8_t* data, uint32_t len, uint32_t callerId) {
      if (const std::optional<int32_t> id = syncIdOf(data, len)) {
        // Recorded before it is answered, so a "/sync" whose answer has taken effect is already in
        // syncs_. It never enters inbox_, whose counts the tests rely on.
        syncs_.add(Sync{callerId, *id});
        if (!holdSyncs_) answerSync(callerId, *id);
        return;
      }
      inbox_.add(Received{callerId, std::string(reinterpret_cast<const char*>(data), len)});
    });
  }

  // The answer takes the same send as any reply; the transport has to pick out the answers to its
  // own "/sync" from what passes through there.
  bool answerSync(uint32_t callerId, int32_t id) {
    const Bytes synced = syncMessage("/synced", id);
    return transport_.send(callerId, synced.data(), static_cast<uint32_t>(synced.size()), false);
  }

  bool startTransport(uint32_t maxConnections = 4) {
    transport_.maxConnections = maxConnections;
    if (GetParam() == Kind::Tcp) {
      // Port 0 lets the system choose a free port, so test runs do not collide; connect asks
      // boundPort for the one chosen.
      transport_.initialiseTcp(0, "127.0.0.1");
    } else {
      transport_.initialiseUds(dir_.file("cmd.sock"));
    }
    return transport_.start();
  }

  // Needs a started transport: before that there is no bound port and no socket file to connect
  // to.
  Client connect() {
    return GetParam() == Kind::Tcp ? Client::tcp("127.0.0.1", transport_.boundPort())
                                   : Client::unix_stream(dir_.file("cmd.sock"));
  }

  // Sends a framed packet and returns the caller id it arrived with.
  uint32_t callerOf(Client& client, const std::string& text) {
    // The text is what ties an arrival to its client, so calls within one test use different
    // texts.
    EXPECT_TRUE(client.write_all(al_test::frame_bytes(text_bytes(text))));
    return transport_test::CallerOfArrived(inbox_, text);
  }

  SocketDir dir_;
  al_test::Recorder<Received> inbox_;
  al_test::Recorder<Sync> syncs_;
  std::atomic<bool> holdSyncs_{false};
  // Declared last and so destroyed first: its callbacks write to inbox_ and syncs_, which must
  // still exist while it shuts down.
  StreamOscTransport transport_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, StreamTransportTest, testing::Values(Kind::Tcp, Kind::Unix),
                         [](const testing::TestParamInfo<Kind>& info) {
                           // The name becomes part of the test's name, where GoogleTest accepts no
                           // spaces or punctuation.
                           return info.param == Kind::Tcp ? std::string("Tcp") : std::string("Unix");
                         });

TEST_P(StreamTransportTest, PacketsArriveUnderTheirConnectionAndRepliesGoBackOnlyThere) {
  ASSERT_TRUE(startTransport());
  Client first = connect();
  Client second = connect();
  ASSERT_TRUE(first.connected() && second.connected());
  const uint32_t firstId = callerOf(first, "/status");
  const uint32_t secondId = callerOf(second, "/version");
  EXPECT_NE(firstId, 0u);
  EXPECT_NE(secondId, 0u);
  EXPECT_NE(firstId, secondId);
  EXPECT_EQ(callerOf(first, "/status again"), firstId) << "a connection keeps its id";

  EXPECT_TRUE(transport_.send(firstId, u8("/status.reply"), len32("/status.reply"), false));
  EXPECT_TRUE(transport_.send(secondId, u8("/version.reply"), len32("/version.reply"), true));
  EXPECT_EQ(nextFrame(first), "/status.reply");
  // Frames on one stream keep their order, so a stray copy of the first reply, sent earlier, would
  // have been read here instead.
  EXPECT_EQ(nextFrame(second), "/version.reply") << "the other connection got nothing first";

  EXPECT_FALSE(transport_.send(0, u8("x"), 1, false));
  EXPECT_FALSE(transport_.send(secondId + 100, u8("x"), 1, false)) << "no such connection";
}

TEST_P(StreamTransportTest, NotificationsReachEachSubscriberUntilItCloses) {
  ASSERT_TRUE(startTransport());
  Client first = connect();
  Client second = connect();
  const uint32_t firstId = callerOf(first, "/notify 1");
  const uint32_t secondId = callerOf(second, "/notify 1 too");

  EXPECT_TRUE(transport_.subscribe(SubscriptionCategory::Notify, firstId));
  EXPECT_TRUE(transport_.subscribe(SubscriptionCategory::Notify, secondId));
  EXPECT_FALSE(transport_.subscribe(SubscriptionCategory::Notify, firstId)) << "already subscribed";
  EXPECT_FALSE(transport_.subscribe(SubscriptionCategory::Notify, 0));
  transport_.broadcast(SubscriptionCategory::Notify, u8("/n_go"), len32("/n_go"));
  EXPECT_EQ(nextFrame(first), "/n_go");
  EXPECT_EQ(nextFrame(second), "/n_go") << "once each, despite the repeated subscription";

  // From here only the first connection hears notifications; the second listens to MIDI.
  transport_.unsubscribe(SubscriptionCategory::Notify, secondId);
  EXPECT_TRUE(transport_.subscribe(SubscriptionCategory::Midi, secondId));
  EXPECT_FALSE(transport_.subscribe(SubscriptionCategory::Midi, secondId));
  EXPECT_TRUE(transport_.subscribe(SubscriptionCategory::Midi, firstId));

  first.close();
  bool removed = false;
  // The transport notices the close in its own time, so this polls, for at least 2000 * 5 ms = 10
  // s before giving up. The second connection has already unsubscribed, so the list is empty once
  // the first is gone.
  for (int i = 0; i < 2000 && !removed; ++i) {
    removed = !transport_.hasNotifySubscribers();
    if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(removed) << "closing the connection removes it from every list";

  transport_.broadcast(SubscriptionCategory::Notify, u8("/n_end"), len32("/n_end"));
  // Sent after the notification on purpose: had that reached the second connection, it would be
  // the next frame instead of "/midi".
  transport_.broadcast(SubscriptionCategory::Midi, u8("/midi"), len32("/midi"));
  EXPECT_EQ(nextFrame(second), "/midi") << "no notification went to the unsubscribed connection";

  // Connects only after the first is gone, when a transport that reused ids could hand out the old
  // one.
  Client third = connect();
  const uint32_t thirdId = callerOf(third, "/hello");
  EXPECT_NE(thirdId, firstId) << "a closed connection's id is not handed out again";
  EXPECT_NE(thirdId, secondId);
}

// The owner lets go of what it keeps per caller (the synthesis core's notification place) when
// told; it must hear of a connection's end after that connection's last packet, and only then.
TEST_P(StreamTransportTest, TheOwnerHearsOfAnEndedConnectionAfterItsLastPacket) {
  // The end is recorded in the same inbox as the packets, which makes their order visible.
  transport_.setOnClosed([this](uint32_t callerId) { inbox_.add(Received{callerId, "<closed>"}); });
  ASSERT_TRUE(startTransport());
  Client leaving = connect();
  Client staying = connect();
  const uint32_t leavingId = callerOf(leaving, "/notify 1");
  const uint32_t stayingId = callerOf(staying, "/status");
  EXPECT_TRUE(transport_.subscribe(SubscriptionCategory::Notify, leavingId));
  ASSERT_TRUE(leaving.write_all(al_test::frame_bytes(text_bytes("/last"))));
  leaving.close();
  // back() needs a non-empty list; the two callerOf calls have already put two packets there.
  ASSERT_TRUE(inbox_.wait_for([](const std::vector<Received>& r) { return r.back().text == "<closed>"; }));
  const std::vector<Received> seen = inbox_.snapshot();
  // Two opening packets, "/last" and "<closed>". A "/sync" sent on the connection's behalf goes to
  // syncs_ and does not change this count.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].text, "/last");
  EXPECT_EQ(seen[3].callerId, leavingId);
  EXPECT_FALSE(transport_.hasNotifySubscribers()) << "the lists forgot it before the owner was told";

  transport_.stop();
  EXPECT_EQ(inbox_.snapshot().size(), 4u) << "a connection the stop ends (" << stayingId << ") is not reported";
}

// A client that shuts its writing side keeps its connection for the answers of what it sent: the
// transport's own "/sync" follows its last packet, and once that is answered and no timed packet
// waits, one more; only that one's answer, "/synced" or "/fail" (a "/sync" the server could not
// take), ends the connection. The client sees neither; the answers of its own "/sync" reach it.
TEST_P(StreamTransportTest, AClientThatEndsItsStreamIsAnsweredUntilTheTransportsOwnSyncIs) {
  holdSyncs_ = true;
  transport_.setOnClosed([this](uint32_t callerId) { inbox_.add(Received{callerId, "<closed>"}); });
  ASSERT_TRUE(startTransport());
  // Both rounds share one transport and its recorders, so counts are taken at the start of a round
  // and compared relative to that.
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "the own /sync fails" : "the own /sync is answered");
    // Sends the kind of answer this round is about and returns its bytes, so that what the client
    // reads can be compared with them.
    const auto answer = [&](uint32_t callerId, int32_t id) {
      const Bytes reply = failed ? failOfSync(id) : syncMessage("/synced", id);
      EXPECT_TRUE(transport_.send(callerId, reply.data(), static_cast<uint32_t>(reply.size()), false));
      return reply;
    };
    Client client = connect();
    const uint32_t id = callerOf(client, "/c_getn " + std::to_string(failed));
    const size_t received = inbox_.snapshot().size();
    const size_t syncs = syncs_.snapshot().size();
    // Only the writing side is shut; the client can still read, which the rest of the round
    // depends on.
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    ASSERT_TRUE(syncs_.wait_count(syncs + 1));
    const Sync own = syncs_.snapshot().back();
    EXPECT_EQ(own.callerId, id);
    EXPECT_EQ(inbox_.snapshot().size(), received) << "it came after the client's last packet";

    ASSERT_TRUE(transport_.send(id, u8("/c_setn"), len32("/c_setn"), false));
    // An id other than the transport's own stands for a "/sync" of the client's. Its answer must
    // be passed on, and must not count as the awaited one.
    const Bytes clientsOwn = answer(id, own.id + 1);
    EXPECT_EQ(nextFrame(client), "/c_setn");
    Bytes payload;
    ASSERT_TRUE(client.read_frame(&payload));
    EXPECT_EQ(payload, clientsOwn);
    EXPECT_EQ(inbox_.snapshot().size(), received) << "still open";

    // The client must not see this answer. With no timed packet waiting, it brings the second
    // "/sync" instead of ending the connection.
    answer(id, own.id);
    ASSERT_TRUE(syncs_.wait_count(syncs + 2));
    const Sync last = syncs_.snapshot().back();
    EXPECT_EQ(last.callerId, id);
    EXPECT_EQ(inbox_.snapshot().size(), received) << "still open";
    answer(id, last.id);
    // The last frame read was the client's own answer, so a failed read here shows that neither
    // answer to the transport's own "/sync" was passed on.
    EXPECT_FALSE(client.read_frame(&payload)) << "nothing more arrived";
    EXPECT_TRUE(client.sees_closed());
    ASSERT_TRUE(inbox_.wait_for([&](const std::vector<Received>& r) {
      // The id is compared too, since the first round's "<closed>" stays in the same inbox.
      return r.back().text == "<closed>" && r.back().callerId == id;
    }));
    EXPECT_EQ(syncs_.snapshot().size(), syncs + 2);
  }

  // A connection that sent nothing is owed nothing: no "/sync" for it.
  const size_t syncs = syncs_.snapshot().size();
  Client silent = connect();
  ASSERT_TRUE(silent.connected());
  ASSERT_EQ(::shutdown(silent.fd(), SHUT_WR), 0);
  // Waiting for the close first means that the transport has dealt with the connection before the
  // count is compared.
  EXPECT_TRUE(silent.sees_closed());
  EXPECT_EQ(syncs_.snapshot().size(), syncs);
}

// Once its commands have answered, a client that ended its stream still has a bundle timed for
// later: its connection stays open until the bundle has run, and the "/sync" that then follows is
// answered.
TEST_P(StreamTransportTest, AClientThatEndsItsStreamIsKeptOpenWhileItsTimedPacketsWait) {
  std::atomic<bool> timedWaiting{true};
  // This answer alone decides whether a client that ended its stream is kept; the test switches it
  // by hand in place of a real scheduled bundle.
  transport_.setHasTimedPackets([&](uint32_t) { return timedWaiting.load(); });
  ASSERT_TRUE(startTransport());
  Client client = connect();
  const uint32_t id = callerOf(client, "#bundle timed for later");
  ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
  ASSERT_TRUE(syncs_.wait_count(1));  // answered at once
  ASSERT_TRUE(transport_.send(id, u8("/still open"), len32("/still open"), false));
  EXPECT_EQ(nextFrame(client), "/still open");
  EXPECT_EQ(syncs_.snapshot().size(), 1u) << "no other /sync while the bundle waits";

  // The bundle runs: its answer is given before it stops waiting.
  ASSERT_TRUE(transport_.send(id, u8("/c_setn"), len32("/c_setn"), false));
  // Cleared only after the answer is sent. The other way round, the last "/sync" could be answered
  // and the connection closed before "/c_setn" went out.
  timedWaiting = false;
  ASSERT_TRUE(syncs_.wait_count(2));
  EXPECT_EQ(syncs_.snapshot().back().callerId, id);
  EXPECT_EQ(nextFrame(client), "/c_setn");
  EXPECT_TRUE(client.sees_closed());
}

TEST_P(StreamTransportTest, EveryCategoryBroadcastsOnlyToItsOwnSubscribers) {
  ASSERT_TRUE(startTransport());
  Client client = connect();
  const uint32_t id = callerOf(client, "/hello");
  using Category = transport_test::NamedCategory;
  const auto& categories = transport_test::kCategories;
  for (const Category& subscribed : categories) {
    EXPECT_TRUE(transport_.subscribe(subscribed.category, id)) << subscribed.name;
    for (const Category& sent : categories) {
      const std::string text = std::string("/") + sent.name;
      transport_.broadcast(sent.category, u8(text), len32(text));
    }
    const std::string marker = "/marker";
    // The marker follows all the broadcasts on the same connection, so reading one broadcast and
    // then the marker proves that no other category got through.
    transport_.send(id, u8(marker), len32(marker), false);
    EXPECT_EQ(nextFrame(client), std::string("/") + subscribed.name);
    EXPECT_EQ(nextFrame(client), marker) << "only the " << subscribed.name << " broadcast arrived";
    // Leaves the connection with no subscription, so the next round again tests a single category.
    transport_.unsubscribe(subscribed.category, id);
  }
}

// A connection beyond the cap waits, unread, until the place is free.
TEST_P(StreamTransportTest, MaxConnectionsIsPassedToTheServer) {
  ASSERT_TRUE(startTransport(1));
  Client first = connect();
  ASSERT_TRUE(first.connected());
  const uint32_t firstId = callerOf(first, "/first");
  Client second = connect();
  // Connecting and writing succeed although the transport has not taken the connection: the system
  // queues it and holds its bytes.
  ASSERT_TRUE(second.write_all(al_test::frame_bytes(text_bytes("/second"))));
  EXPECT_TRUE(transport_.send(firstId, u8("/still"), len32("/still"), false));
  EXPECT_EQ(nextFrame(first), "/still");
  // Gives a wrongly accepted "/second" time to arrive; without the pause the count could be read
  // too early to show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(inbox_.snapshot().size(), 1u) << "beyond the cap";
  first.close();
  // Ids are handed out in sequence when a connection is taken, so the waiting one used up none and
  // gets the next.
  EXPECT_EQ(transport_test::CallerOfArrived(inbox_, "/second"), firstId + 1);
}

TEST_P(StreamTransportTest, StartTwiceKeepsTheServerAndStopEndsConnections) {
  ASSERT_TRUE(startTransport());
  const uint16_t port = transport_.boundPort();
  // A second start reports success and changes nothing: the port stays the same.
  EXPECT_TRUE(transport_.start());
  EXPECT_EQ(transport_.boundPort(), port);
  Client client = connect();
  const uint32_t id = callerOf(client, "/hello");
  transport_.stop();
  EXPECT_TRUE(client.sees_closed());
  EXPECT_FALSE(transport_.send(id, u8("x"), 1, false));
  transport_.broadcast(SubscriptionCategory::Notify, u8("x"), 1);  // harmless without a server
}

// The reply thread keeps sending while the program stops the transport on another thread; a
// send must find either the running server or none, never a freed one.
TEST_P(StreamTransportTest, SendsRacingAStopNeverTouchAFreedServer) {
  ASSERT_TRUE(startTransport());
  Client client = connect();
  const uint32_t id = callerOf(client, "/hello");
  // Subscribed so that the broadcasts in the racing loop have a receiver too, not just the direct
  // sends.
  ASSERT_TRUE(transport_.subscribe(SubscriptionCategory::Notify, id));
  // Returns only after the reply thread has been joined, so the send below runs alone and must
  // find no server.
  transport_test::SendWhileStopping(transport_, id, [this] { transport_.stop(); });
  EXPECT_FALSE(transport_.send(id, u8("/r"), len32("/r"), false));
}

TEST(StreamTransportStart, FailuresAreReportedWithTheirLine) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dirName[] = "/tmp/al-stream-XXXXXX";
  ASSERT_NE(::mkdtemp(dirName), nullptr);
  const std::string regularFile = std::string(dirName) + "/not-a-socket";
  { std::ofstream(regularFile) << "x"; }
  // A listening TCP socket holds a port the transport then cannot bind.
  const int heldFd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname then tells which. The
  // socket stays open until the cases have run, or the port would be free again.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(heldFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(heldFd, 1), 0);
  // Must hold the buffer's size on entry; getsockname replaces it with the length it used.
  socklen_t saLen = sizeof sa;
  ::getsockname(heldFd, reinterpret_cast<sockaddr*>(&sa), &saLen);
  const int heldPort = ntohs(sa.sin_port);

  // configure sets up a transport that cannot start, and line is what start must print. An empty
  // line means that it must print nothing.
  const struct {
    const char* name;
    std::function<void(StreamOscTransport&)> configure;
    std::string line;
  } cases[] = {
      {"no endpoint", [](StreamOscTransport&) {},
       "[osc] stream transport started without an endpoint\n"},
      {"named pipe", [&](StreamOscTransport& t) { t.initialisePipe(std::string(dirName) + "/pipe"); },
       "[osc] failed to create named pipe " + std::string(dirName) + "/pipe\n"},
      {"TCP port taken", [&](StreamOscTransport& t) { t.initialiseTcp(heldPort, "127.0.0.1"); },
       "[osc] failed to bind TCP command port " + std::to_string(heldPort) + "\n"},
      {"TCP port out of range", [](StreamOscTransport& t) { t.initialiseTcp(70000, "127.0.0.1"); },
       "[osc] failed to bind TCP command port 70000\n"},
      {"Unix path is a regular file", [&](StreamOscTransport& t) { t.initialiseUds(regularFile); },
       "[osc] failed to bind UDS stream socket " + regularFile + "\n"},
      {"unknown type", [](StreamOscTransport& t) { t.type = 9; }, ""},
  };
  for (const auto& c : cases) {
    // A new transport per case, so no endpoint carries over. The capture begins after configure
    // and sees only what start prints.
    StreamOscTransport transport;
    c.configure(transport);
    al_test::StderrCapture capture;
    EXPECT_FALSE(transport.start()) << c.name;
    const std::string err = capture.take();
    // Searching for an empty string succeeds in any text, so the silent case needs an exact
    // comparison.
    if (c.line.empty()) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_EQ(transport.boundPort(), 0) << c.name;
  }
  // Checked before the directory is removed below.
  EXPECT_TRUE(al_test::path_exists(regularFile)) << "a regular file is never replaced";
  ::close(heldFd);
  std::error_code ec;
  // With an error code this overload reports a failed cleanup there instead of throwing, so
  // leftovers do not fail the test.
  std::filesystem::remove_all(dirName, ec);
}

}  // namespace
