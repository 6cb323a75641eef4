#include "auralith-osc-net/AlOscUds.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AlOscUdsTestSupport.h"
#include "auralith-osc-net/AlOscUdsSenders.h"

namespace {

using al_test::Bytes;
using al_test::pattern_bytes;
using al_test::StderrCapture;
using al_test::SocketDir;
using al_test::text_bytes;
using al_test::u8;

struct Datagram {
  std::string source;
  Bytes data;
};

struct Host {
  al_test::Recorder<Datagram> datagrams;
  static void on_datagram(void* ctx, const uint8_t* src, uint32_t srcLen, const uint8_t* data,
                          uint32_t len) {
    static_cast<Host*>(ctx)->datagrams.add(
        Datagram{std::string(reinterpret_cast<const char*>(src), srcLen), Bytes(data, data + len)});
  }
};

AlOscUds* start(Host* host, const std::string& path) {
  return al_osc_uds_dgram_start(host, Host::on_datagram, u8(path),
                                static_cast<uint32_t>(path.size()));
}

bool reply(AlOscUds* uds, const std::string& path, const Bytes& data) {
  return al_osc_uds_dgram_send(uds, u8(path), static_cast<uint32_t>(path.size()), data.data(),
                               static_cast<uint32_t>(data.size()));
}

// A client datagram socket, bound to a path or not.
class Peer {
 public:
  explicit Peer(const std::string& bindPath = "") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!bindPath.empty()) {
      const sockaddr_un a = address(bindPath);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    }
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool send_to(const std::string& path, const Bytes& data) {
    const sockaddr_un a = address(path);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                    sizeof a) == static_cast<ssize_t>(data.size());
  }

  void connect_to(const std::string& path) {
    const sockaddr_un a = address(path);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  }

  // Fills the socket's own receive queue, as unread replies would, without holding up anyone.
  void fill_own_queue(const std::string& ownPath) {
    const sockaddr_un a = address(ownPath);
    const uint8_t byte = 0;
    for (int i = 0; i < 100000; ++i) {
      if (::sendto(fd_, &byte, 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) return;
    }
    ADD_FAILURE() << "the queue of " << ownPath << " never filled";
  }

  bool receive(Bytes* out) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    out->assign(70000, 0);
    const ssize_t n = ::recv(fd_, out->data(), out->size(), 0);
    if (n < 0) return false;
    out->resize(static_cast<size_t>(n));
    return true;
  }

 private:
  static sockaddr_un address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
  }
  int fd_;
};

class UdsDgramTest : public testing::Test {
 protected:
  void SetUp() override {
    uds_ = start(&host_, path_);
    ASSERT_NE(uds_, nullptr);
  }
  void TearDown() override { al_osc_uds_stop(uds_); }

  SocketDir dir_;
  std::string path_ = dir_.file("cmd.sock");
  Host host_;
  AlOscUds* uds_ = nullptr;
};

TEST_F(UdsDgramTest, EachBoundSenderIsKnownByItsPathAndGetsItsReply) {
  Peer a(dir_.file("a.sock"));
  Peer b(dir_.file("b.sock"));
  ASSERT_TRUE(a.send_to(path_, text_bytes("from a")));
  ASSERT_TRUE(host_.datagrams.wait_count(1));
  ASSERT_TRUE(b.send_to(path_, text_bytes("from b")));
  ASSERT_TRUE(host_.datagrams.wait_count(2));
  const std::vector<Datagram> got = host_.datagrams.snapshot();
  EXPECT_EQ(got[0].source, dir_.file("a.sock"));
  EXPECT_EQ(got[0].data, text_bytes("from a"));
  EXPECT_EQ(got[1].source, dir_.file("b.sock"));
  EXPECT_EQ(got[1].data, text_bytes("from b"));

  ASSERT_TRUE(reply(uds_, got[1].source, text_bytes("to b")));
  ASSERT_TRUE(reply(uds_, got[0].source, text_bytes("to a")));
  Bytes in;
  ASSERT_TRUE(a.receive(&in));
  EXPECT_EQ(in, text_bytes("to a"));
  ASSERT_TRUE(b.receive(&in));
  EXPECT_EQ(in, text_bytes("to b"));
}

TEST_F(UdsDgramTest, AnUnboundSenderIsServedButCannotBeAnswered) {
  Peer anonymous;
  ASSERT_TRUE(anonymous.send_to(path_, text_bytes("/status")));
  ASSERT_TRUE(host_.datagrams.wait_count(1));
  const Datagram got = host_.datagrams.snapshot()[0];
  EXPECT_EQ(got.source, "");
  EXPECT_EQ(got.data, text_bytes("/status"));
  EXPECT_FALSE(reply(uds_, got.source, text_bytes("nowhere")));
}

TEST_F(UdsDgramTest, DatagramsArriveWholeUpTo65536BytesAndCutBeyond) {
  Peer peer(dir_.file("p.sock"));
  const struct {
    size_t sent;
    size_t received;
  } cases[] = {{1, 1}, {65536, 65536}, {65537, 65536}, {70000, 65536}};
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const Bytes data = pattern_bytes(c.sent, static_cast<uint8_t>(n));
    ASSERT_TRUE(peer.send_to(path_, data));
    ASSERT_TRUE(host_.datagrams.wait_count(++n));
    EXPECT_EQ(host_.datagrams.snapshot().back().data, Bytes(data.begin(), data.begin() + c.received));
  }
}

TEST_F(UdsDgramTest, SendsThatCannotBeDeliveredFailSilently) {
  Peer peer(dir_.file("p.sock"));
  const Bytes data = text_bytes("x");
  const std::string nobody = dir_.file("nobody.sock");
  std::ofstream(dir_.file("plain")) << "not a socket";
  StderrCapture err;
  EXPECT_FALSE(reply(uds_, nobody, data));
  EXPECT_FALSE(reply(uds_, dir_.file("plain"), data));
  EXPECT_FALSE(reply(uds_, "/tmp/" + std::string(200, 'x'), data));
  EXPECT_FALSE(reply(uds_, "", data));
  EXPECT_FALSE(reply(uds_, "/tmp/\xFF", data));
  EXPECT_FALSE(al_osc_uds_dgram_send(uds_, nullptr, 5, data.data(), 1));
  EXPECT_FALSE(al_osc_uds_dgram_send(uds_, u8(dir_.file("p.sock")), 10, nullptr, 1));
  EXPECT_FALSE(al_osc_uds_dgram_send(nullptr, u8(dir_.file("p.sock")), 10, data.data(), 1));
  EXPECT_EQ(err.take(), "");
}

TEST_F(UdsDgramTest, APeerThatFallsBehindForAMomentLosesNoReply) {
  // The system queues only a few unread datagrams per socket; a burst of replies larger than that
  // to a peer that starts reading a little later must arrive whole and in order.
  Peer slow(dir_.file("slow.sock"));
  constexpr int kReplies = 60;
  std::thread sender([&] {
    for (int i = 0; i < kReplies; ++i) EXPECT_TRUE(reply(uds_, dir_.file("slow.sock"), Bytes{uint8_t(i)}));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<Bytes> received;
  for (Bytes got; received.size() < kReplies && slow.receive(&got);) received.push_back(got);
  sender.join();
  ASSERT_EQ(received.size(), size_t(kReplies));
  for (int i = 0; i < kReplies; ++i) EXPECT_EQ(received[i], Bytes{uint8_t(i)}) << "reply " << i;
}

TEST_F(UdsDgramTest, APeerThatStopsReadingLosesOnlyItsOwnReplies) {
  // The system charges a datagram to the socket that sent it until it is read: sent from one
  // socket, the few large replies a peer leaves unread would leave no room for anyone else's.
  using auralith_osc_net::uds::ClientSenders;
  Peer deaf(dir_.file("deaf.sock"));
  Peer other(dir_.file("other.sock"));
  StderrCapture err;
  constexpr size_t kLarge = 60000;
  int accepted = 0;
  while (accepted < 1000 && reply(uds_, dir_.file("deaf.sock"), pattern_bytes(kLarge, uint8_t(accepted)))) {
    ++accepted;
  }
  ASSERT_LT(accepted, 1000);
  EXPECT_GE(accepted, int(ClientSenders::kQueueLimitBytes / kLarge)) << "its own queue holds some";
  EXPECT_FALSE(reply(uds_, dir_.file("deaf.sock"), pattern_bytes(kLarge)));
  EXPECT_EQ(al_osc_uds_dropped(uds_), 2u);

  // The other peer is sent to as if nothing were amiss: more large replies than the socket
  // buffer of one sending socket holds, each read as it comes.
  for (int i = 0; i < 12; ++i) {
    const Bytes large = pattern_bytes(kLarge, uint8_t(100 + i));
    ASSERT_TRUE(reply(uds_, dir_.file("other.sock"), large)) << i;
    Bytes got;
    ASSERT_TRUE(other.receive(&got)) << i;
    EXPECT_EQ(got, large) << i;
  }
  EXPECT_EQ(al_osc_uds_dropped(uds_), 2u);
  const std::string deafPath = dir_.file("deaf.sock");
  const std::string line = "[osc] UDS dgram client " + deafPath + " is not reading: dropped 1 datagram(s) of " +
                           std::to_string(kLarge) + " bytes (";
  EXPECT_EQ(err.take(), line + "1 dropped)\n" + line + "2 dropped)\n");

  // Once it reads, it gets everything that was taken for it, in order, and is served again.
  Bytes got;
  for (int i = 0; i < accepted; ++i) {
    ASSERT_TRUE(deaf.receive(&got)) << i;
    EXPECT_EQ(got, pattern_bytes(kLarge, uint8_t(i))) << i;
  }
  EXPECT_TRUE(reply(uds_, deafPath, text_bytes("back")));
  ASSERT_TRUE(deaf.receive(&got));
  EXPECT_EQ(got, text_bytes("back"));
}

TEST_F(UdsDgramTest, APeerConnectedToTheServerPathIsAnswered) {
  // A socket connected to the server's path takes datagrams from the server's socket alone.
  Peer connected(dir_.file("connected.sock"));
  connected.connect_to(path_);
  ASSERT_TRUE(connected.send_to(path_, text_bytes("/status")));
  ASSERT_TRUE(host_.datagrams.wait_count(1));
  for (const std::string text : {"first", "second"}) {
    ASSERT_TRUE(reply(uds_, dir_.file("connected.sock"), text_bytes(text)));
    Bytes got;
    ASSERT_TRUE(connected.receive(&got)) << text;
    EXPECT_EQ(got, text_bytes(text));
  }
}

TEST_F(UdsDgramTest, APeerThatLosesItsPlaceToNewerOnesLosesWhatWaitedForIt) {
  using auralith_osc_net::uds::ClientSenders;
  const auto deafPath = [&](size_t i) { return dir_.file("deaf-" + std::to_string(i) + ".sock"); };
  std::vector<std::unique_ptr<Peer>> deaf;
  StderrCapture err;
  for (size_t i = 0; i <= ClientSenders::kMaxClients; ++i) {
    deaf.push_back(std::make_unique<Peer>(deafPath(i)));
    deaf.back()->fill_own_queue(deafPath(i));
    // Taken: it waits in the peer's queue of its own.
    EXPECT_TRUE(reply(uds_, deafPath(i), text_bytes("/n_go"))) << i;
  }
  EXPECT_EQ(al_osc_uds_dropped(uds_), 1u) << "the first lost its place to the last";
  EXPECT_EQ(err.take(), "[osc] UDS dgram client " + deafPath(0) +
                            " lost its place to a newer client: dropped 1 datagram(s) of 5 bytes (1 dropped)\n");
}

TEST(UdsDgramStart, SocketFileIsOwnerOnlyAndGoesAwayAtStop) {
  SocketDir dir;
  const std::string path = dir.file("s.sock");
  Host host;
  AlOscUds* uds = nullptr;
  {
    al_test::ScopedUmask openUmask(0);
    uds = start(&host, path);
  }
  ASSERT_NE(uds, nullptr);
  EXPECT_EQ(al_test::file_mode(path), 0600u);
  EXPECT_TRUE(al_udp_test::wait_threads_named("al-osc-uds", 1));
  EXPECT_TRUE(al_udp_test::wait_threads_named("al-osc-uds-send", 1));
  al_osc_uds_stop(uds);
  EXPECT_FALSE(al_test::path_exists(path));
  EXPECT_TRUE(al_udp_test::wait_threads_named("al-osc-uds", 0));
  EXPECT_TRUE(al_udp_test::wait_threads_named("al-osc-uds-send", 0));
  al_osc_uds_stop(nullptr);
}

TEST(UdsDgramStart, ReplacesOnlyTheSocketFileOfASocketThatIsGone) {
  SocketDir dir;
  const std::string path = dir.file("s.sock");

  // Left by an earlier run that died: a socket file nobody is bound to any more.
  {
    Peer gone(path);
  }
  ASSERT_TRUE(al_test::path_exists(path));
  Host host;
  StderrCapture err;
  AlOscUds* uds = start(&host, path);
  ASSERT_NE(uds, nullptr);
  Peer client;
  ASSERT_TRUE(client.send_to(path, text_bytes("after restart")));
  ASSERT_TRUE(host.datagrams.wait_count(1));

  // While it runs, a second start on the same path must not take the path away.
  Host other;
  EXPECT_EQ(start(&other, path), nullptr);
  ASSERT_TRUE(client.send_to(path, text_bytes("still mine")));
  ASSERT_TRUE(host.datagrams.wait_count(2));
  al_osc_uds_stop(uds);

  const std::string plain = dir.file("plain");
  std::ofstream(plain) << "keep me";
  EXPECT_EQ(start(&other, plain), nullptr);
  EXPECT_TRUE(al_test::path_exists(plain));

  EXPECT_EQ(err.take(), "[osc] UDS dgram bind " + path +
                            " failed: a live socket is already bound to the path\n"
                            "[osc] UDS dgram bind " + plain +
                            " failed: the path is taken by a file that is not a socket\n");
}

TEST(UdsDgramStart, UnusablePathsFail) {
  Host host;
  const std::string tooLong = "/tmp/" + std::string(200, 'x');
  {
    StderrCapture err;
    EXPECT_EQ(start(&host, tooLong), nullptr);
    EXPECT_EQ(err.take(), "[osc] UDS dgram bind " + tooLong +
                              " failed: socket path must be shorter than 108 bytes\n");
  }
  StderrCapture err;
  EXPECT_EQ(start(&host, ""), nullptr);
  EXPECT_EQ(start(&host, "/tmp/\xFF"), nullptr);
  EXPECT_EQ(al_osc_uds_dgram_start(&host, Host::on_datagram, nullptr, 4), nullptr);
  EXPECT_EQ(err.take(), "");
}

}  // namespace
