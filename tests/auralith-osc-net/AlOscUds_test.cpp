#include "auralith-osc-net/AlOscUds.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
  uint64_t owner = 0;
};

struct TooLarge {
  std::string source;
  Bytes head;
  uint64_t size = 0;
  uint64_t owner = 0;
};

struct GoneClient {
  std::string path;
  uint64_t owner;
};

struct Host {
  al_test::Recorder<Datagram> datagrams;
  al_test::Recorder<TooLarge> tooLarge;
  al_test::Recorder<GoneClient> gone;
  static void on_datagram(void* ctx, const uint8_t* src, uint32_t srcLen, uint64_t owner,
                          const uint8_t* data, uint32_t len) {
    static_cast<Host*>(ctx)->datagrams.add(
        Datagram{std::string(reinterpret_cast<const char*>(src), srcLen), Bytes(data, data + len), owner});
  }
  static void on_too_large(void* ctx, const uint8_t* src, uint32_t srcLen, uint64_t owner, const uint8_t* head,
                           uint32_t headLen, uint64_t size) {
    static_cast<Host*>(ctx)->tooLarge.add(
        TooLarge{std::string(reinterpret_cast<const char*>(src), srcLen), Bytes(head, head + headLen), size, owner});
  }
  static void on_gone(void* ctx, const uint8_t* path, uint32_t pathLen, uint64_t owner) {
    static_cast<Host*>(ctx)->gone.add(GoneClient{std::string(reinterpret_cast<const char*>(path), pathLen), owner});
  }
};

AlOscUds* start(Host* host, const std::string& path) {
  return al_osc_uds_dgram_start(host, Host::on_datagram, Host::on_too_large, Host::on_gone, u8(path),
                                static_cast<uint32_t>(path.size()));
}

// To whichever socket is bound at the path, or (owner not 0) to that one alone.
bool reply(AlOscUds* uds, const std::string& path, const Bytes& data, uint64_t owner = 0) {
  return al_osc_uds_dgram_send(uds, u8(path), static_cast<uint32_t>(path.size()), owner, data.data(),
                               static_cast<uint32_t>(data.size()));
}

// All `count` replies of `size` bytes, numbered from `first` (each made by pattern_bytes seeded
// with its number), arrived, in order.
void expect_replies_in_order(const std::vector<Bytes>& received, int count, size_t size, int first = 0) {
  ASSERT_EQ(received.size(), size_t(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(received[i], pattern_bytes(size, uint8_t(first + i))) << i;
}

// As expect_replies_in_order, and nothing was dropped or said.
void expect_every_reply(const std::vector<Bytes>& received, int count, size_t size,
                        const auralith_osc_net::uds::ClientSenders& senders, StderrCapture& err) {
  expect_replies_in_order(received, count, size);
  EXPECT_EQ(senders.dropped(), 0u);
  EXPECT_EQ(err.take(), "");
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
  ~Peer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool make_room_to_send(int bytes) { return al_test::make_room_to_send(fd_, bytes); }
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

  // The next datagram, waiting for it up to `waitMs`.
  bool receive(Bytes* out, int waitMs = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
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

TEST_F(UdsDgramTest, DatagramsArriveWholeUpToTheLargestAndLargerOnesRunNothing) {
  // Part of a packet is never handed on as a datagram: its messages would run cut. What was read
  // of a larger one is handed on apart, with its size, so that its sender can be told.
  Peer peer(dir_.file("p.sock"));
  ASSERT_TRUE(peer.make_room_to_send(300000));
  StderrCapture err;
  const struct {
    size_t sent;
    bool whole;
  } cases[] = {{1, true},
               {65536, true},
               {65537, true},
               {70000, true},
               {kAlOscUdsLargestDatagram, true},
               {kAlOscUdsLargestDatagram + 1, false},
               {300000, false},
               {3, true}};
  size_t whole = 0;
  size_t tooLarge = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const Bytes data = pattern_bytes(c.sent, static_cast<uint8_t>(c.sent));
    ASSERT_TRUE(peer.send_to(path_, data));
    if (c.whole) {
      ASSERT_TRUE(host_.datagrams.wait_count(++whole));
      EXPECT_EQ(host_.datagrams.snapshot().back().data, data);
      continue;
    }
    ASSERT_TRUE(host_.tooLarge.wait_count(++tooLarge));
    const TooLarge got = host_.tooLarge.snapshot().back();
    EXPECT_EQ(got.size, c.sent);
    EXPECT_EQ(got.head, Bytes(data.begin(), data.begin() + kAlOscUdsLargestDatagram));
    EXPECT_EQ(got.source, dir_.file("p.sock"));
    EXPECT_NE(got.owner, 0u);
  }
  EXPECT_EQ(host_.datagrams.snapshot().size(), whole);
  EXPECT_EQ(al_osc_uds_dropped(uds_), 2u);
  EXPECT_EQ(err.take(), "[osc] UDS dgram datagram of 262145 bytes from " + dir_.file("p.sock") +
                            " not run: at most 262144 bytes are read whole (1 dropped)\n"
                            "[osc] UDS dgram datagram of 300000 bytes from " +
                            dir_.file("p.sock") + " not run: at most 262144 bytes are read whole (2 dropped)\n");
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
  EXPECT_FALSE(al_osc_uds_dgram_send(uds_, nullptr, 5, 0, data.data(), 1));
  EXPECT_FALSE(al_osc_uds_dgram_send(uds_, u8(dir_.file("p.sock")), 10, 0, nullptr, 1));
  EXPECT_FALSE(al_osc_uds_dgram_send(nullptr, u8(dir_.file("p.sock")), 10, 0, data.data(), 1));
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

// The senders of a socket that is never read from, with a peer's address at hand.
class UdsDgramSendersTest : public testing::Test {
 protected:
  using ClientSenders = auralith_osc_net::uds::ClientSenders;
  using Kind = ClientSenders::Kind;
  using Result = ClientSenders::Result;

  void TearDown() override { ::close(boundFd_); }

  static sockaddr_un address(const std::string& path) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
    return to;
  }
  static Result send(ClientSenders& senders, const std::string& path, const Bytes& data, Kind kind = Kind::Answer) {
    const sockaddr_un to = address(path);
    return senders.send(path, 0, to, sizeof to, data.data(), static_cast<uint32_t>(data.size()), kind);
  }

  SocketDir dir_;
  int boundFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
};

TEST_F(UdsDgramSendersTest, APeerThatStopsReadingLosesOnlyItsOwnRepliesOnceItIsSeenNotReading) {
  // The system charges a datagram to the socket that sent it until it is read: sent from one
  // socket, the few large replies a peer leaves unread would leave no room for anyone else's. What
  // waits for a peer whose socket takes nothing for a while (here 50 ms) is cut to what a peer
  // that does not read keeps, and what it is sent after that is dropped, each time logged.
  ClientSenders senders(boundFd_, ClientSenders::kMaxClients, ClientSenders::kMostClients,
                        std::chrono::milliseconds(50));
  ASSERT_TRUE(senders.start());
  const std::string deafPath = dir_.file("deaf.sock");
  Peer deaf(deafPath);
  Peer other(dir_.file("other.sock"));
  StderrCapture err;
  constexpr size_t kLarge = 60000;
  constexpr int kSent = 10;  // more than kQueueLimitBytes
  for (int i = 0; i < kSent; ++i) send(senders, deafPath, pattern_bytes(kLarge, uint8_t(i)));
  const auto giveUp = std::chrono::steady_clock::now() + al_test::kPatience;
  while (senders.dropped() == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(senders.dropped(), 0u) << "what waits for it is cut";
  EXPECT_EQ(send(senders, deafPath, pattern_bytes(kLarge, uint8_t(kSent))), Result::Dropped);
  const uint64_t dropped = senders.dropped();

  // The other peer is sent to as if nothing were amiss: more large replies than the socket
  // buffer of one sending socket holds, each read as it comes.
  for (int i = 0; i < 12; ++i) {
    const Bytes large = pattern_bytes(kLarge, uint8_t(100 + i));
    ASSERT_EQ(send(senders, dir_.file("other.sock"), large), Result::Sent) << i;
    Bytes got;
    ASSERT_TRUE(other.receive(&got)) << i;
    EXPECT_EQ(got, large) << i;
  }
  EXPECT_EQ(senders.dropped(), dropped);
  const std::string lines = err.take();
  const std::string cut = "[osc] UDS dgram client " + deafPath + " is not reading: dropped " +
                          std::to_string(dropped - 1) + " datagram(s) of " + std::to_string((dropped - 1) * kLarge) +
                          " bytes (" + std::to_string(dropped - 1) + " dropped)\n";
  EXPECT_EQ(lines, cut + "[osc] UDS dgram client " + deafPath + " is not reading: dropped 1 datagram(s) of " +
                       std::to_string(kLarge) + " bytes (" + std::to_string(dropped) + " dropped)\n");

  // Once it reads, it gets what was kept for it, the first it was sent, in order, and is served
  // again.
  Bytes got;
  int kept = 0;
  while (deaf.receive(&got, 300) && got.size() == kLarge) {
    EXPECT_EQ(got, pattern_bytes(kLarge, uint8_t(kept))) << kept;
    ++kept;
  }
  EXPECT_EQ(kept + dropped, uint64_t(kSent + 1));
  EXPECT_GE(kept * kLarge, ClientSenders::kQueueLimitBytes - kLarge) << "it keeps what a client that does not read may";
  EXPECT_EQ(send(senders, deafPath, text_bytes("back")), Result::Sent);
  ASSERT_TRUE(deaf.receive(&got));
  EXPECT_EQ(got, text_bytes("back"));
  senders.stop();
}

TEST_F(UdsDgramSendersTest, APeerThatReadsMoreSlowlyThanItsRepliesComeGetsEveryOne) {
  // A megabyte of replies at once, four times what a peer that does not read keeps, to a peer
  // that reads all the time, pausing now and then: every one arrives, in order, as its socket
  // takes more.
  ClientSenders senders(boundFd_);
  ASSERT_TRUE(senders.start());
  const std::string path = dir_.file("reader.sock");
  Peer reader(path);
  constexpr int kReplies = 2000;
  constexpr size_t kSize = 520;
  std::vector<Bytes> received;
  std::thread reading([&] {
    for (Bytes got; received.size() < kReplies && reader.receive(&got);) {
      received.push_back(got);
      if (received.size() % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  StderrCapture err;
  for (int i = 0; i < kReplies; ++i) {
    Bytes reply = pattern_bytes(kSize, uint8_t(i));
    reply[0] = uint8_t(i >> 8);
    reply[1] = uint8_t(i);
    EXPECT_EQ(send(senders, path, reply), Result::Sent) << i;
  }
  reading.join();
  ASSERT_EQ(received.size(), size_t(kReplies));
  for (int i = 0; i < kReplies; ++i) {
    ASSERT_EQ(received[i].size(), kSize);
    EXPECT_EQ((received[i][0] << 8) | received[i][1], i);
  }
  EXPECT_EQ(senders.dropped(), 0u);
  EXPECT_EQ(err.take(), "");
  senders.stop();
}

TEST_F(UdsDgramSendersTest, APeerThatReadsAFewAtATimeReadsThoughItsSocketIsToldWritableSeldom) {
  // The system tells a sending socket that it takes more only once what it holds unread falls to
  // a quarter of its send buffer: to a peer that reads two large replies every tenth of a second,
  // some five times between two such words, more than it takes for the peer to be seen not
  // reading (here 400 ms). What its socket took says it reads: it keeps what waits for it (far
  // more than a peer that does not read keeps) and gets every reply, in order. A try in which the
  // peer itself let the time pass without reading is not judged.
  constexpr auto kNotReadingAfter = std::chrono::milliseconds(400);
  constexpr auto kVisitEvery = std::chrono::milliseconds(100);
  constexpr size_t kLarge = 20000;
  constexpr int kReplies = 30;  // 600 KB
  bool judged = false;
  for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
    SCOPED_TRACE(attempt);
    ClientSenders senders(boundFd_, ClientSenders::kMaxClients, ClientSenders::kMostClients, kNotReadingAfter);
    ASSERT_TRUE(senders.start());
    const std::string path = dir_.file("reader" + std::to_string(attempt) + ".sock");
    Peer reader(path);
    StderrCapture err;
    for (int i = 0; i < kReplies; ++i) EXPECT_EQ(send(senders, path, pattern_bytes(kLarge, uint8_t(i))), Result::Sent);
    std::vector<Bytes> received;
    auto visited = std::chrono::steady_clock::now();
    auto gotLast = visited;
    auto longestGap = std::chrono::steady_clock::duration::zero();
    while (received.size() < size_t(kReplies) && std::chrono::steady_clock::now() - gotLast < al_test::kPatience) {
      std::this_thread::sleep_until(visited + kVisitEvery);
      const auto now = std::chrono::steady_clock::now();
      longestGap = std::max(longestGap, now - visited);
      visited = now;
      Bytes got;
      for (int i = 0; i < 2 && reader.receive(&got, 0); ++i) {
        received.push_back(got);
        gotLast = std::chrono::steady_clock::now();
      }
    }
    senders.stop();
    if (longestGap >= kNotReadingAfter) continue;
    judged = true;
    expect_every_reply(received, kReplies, kLarge, senders, err);
  }
  EXPECT_TRUE(judged) << "the peer never read at its pace";
}

TEST_F(UdsDgramSendersTest, WhileTheSendingThreadIsHeldUpAPeerIsJudgedByWhatItsSocketTook) {
  // No sending thread runs here, as when the system gives it no processor time: what waits for a
  // peer stays waiting however much room its socket has. A peer is judged by what its socket took
  // all the same, when its next answer comes: one that read some of what it holds, or all of it
  // (and waits for more while answers keep coming), reads and keeps what waits for it, more than
  // a peer that does not read keeps; one that read nothing for longer than it takes to be seen not
  // reading (here 300 ms) does not. One whose queue is full of datagrams from elsewhere, holding
  // none of its answers, cannot be seen to take nothing (another peer may fill its queue again as
  // soon as it reads): it keeps what waits for it as a peer that reads does.
  constexpr auto kNotReadingAfter = std::chrono::milliseconds(300);
  constexpr size_t kLarge = 60000;
  enum class Reads { Nothing, One, AllThenWaits, NothingItsQueueFullFromElsewhere };
  const struct {
    const char* name;
    Reads reads;
    Result next;
  } cases[] = {
      {"reads nothing", Reads::Nothing, Result::Dropped},
      {"reads one", Reads::One, Result::Sent},
      {"reads all it holds, then waits while answers come", Reads::AllThenWaits, Result::Sent},
      {"reads nothing, its queue full from elsewhere", Reads::NothingItsQueueFullFromElsewhere, Result::Sent},
  };
  int peer = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSenders senders(boundFd_, ClientSenders::kMaxClients, ClientSenders::kMostClients, kNotReadingAfter);
    const std::string path = dir_.file("peer" + std::to_string(peer++) + ".sock");
    Peer reader(path);
    if (c.reads == Reads::NothingItsQueueFullFromElsewhere) reader.fill_own_queue(path);
    StderrCapture err;
    // 600 KB: what its socket takes at once, and more than 256 KiB waiting.
    for (int i = 0; i < 10; ++i) send(senders, path, pattern_bytes(kLarge, uint8_t(i)));
    std::this_thread::sleep_for(kNotReadingAfter + std::chrono::milliseconds(100));
    Bytes got;
    if (c.reads == Reads::One) ASSERT_TRUE(reader.receive(&got, 0));
    if (c.reads == Reads::AllThenWaits) {
      int read = 0;
      while (reader.receive(&got, 0)) ++read;
      ASSERT_GT(read, 0);
      EXPECT_EQ(send(senders, path, pattern_bytes(kLarge, 10)), Result::Sent);
      std::this_thread::sleep_for(kNotReadingAfter + std::chrono::milliseconds(100));
    }
    EXPECT_EQ(send(senders, path, pattern_bytes(kLarge, 11)), c.next);
    const std::string lines = err.take();
    EXPECT_EQ(lines.find(" is not reading: dropped ") != std::string::npos, c.next == Result::Dropped) << lines;
  }
}

TEST_F(UdsDgramSendersTest, NoticesGiveWayToAnswers) {
  // A subscriber that is behind: notices wait for it up to what a client that does not read keeps,
  // and past that are dropped as they come (for the caller to count); an answer goes ahead of the
  // notices that wait, and one that finds no room drops the oldest of them (counted here), never
  // itself.
  ClientSenders senders(boundFd_);
  ASSERT_TRUE(senders.start());
  const std::string path = dir_.file("subscriber.sock");
  Peer subscriber(path);
  subscriber.fill_own_queue(path);
  StderrCapture err;
  constexpr size_t kSize = 1000;
  const auto numbered = [&](int i, uint8_t kind) {
    Bytes b(kSize, kind);
    b[0] = uint8_t(i >> 8);
    b[1] = uint8_t(i);
    return b;
  };
  int notices = 0;
  while (notices < 1000 && send(senders, path, numbered(notices, 'n'), Kind::Notice) == Result::Sent) ++notices;
  EXPECT_EQ(notices, int(ClientSenders::kQueueLimitBytes / kSize));
  EXPECT_EQ(senders.noticesDropped(), 0u);
  constexpr int kAnswers = 100;
  for (int i = 0; i < kAnswers; ++i) EXPECT_EQ(send(senders, path, numbered(i, 'a')), Result::Sent) << i;
  EXPECT_EQ(senders.noticesDropped(), uint64_t(kAnswers));
  EXPECT_EQ(senders.dropped(), 0u);

  // It reads: every answer, in order, ahead of the notices that waited; the notices that made room
  // were the oldest.
  std::string order;
  std::vector<int> numbers;
  for (Bytes got; numbers.size() < size_t(notices) && subscriber.receive(&got);) {
    if (got.size() != kSize) continue;  // what filled its queue
    order += char(got[2]);
    numbers.push_back((got[0] << 8) | got[1]);
  }
  EXPECT_EQ(order, std::string(kAnswers, 'a') + std::string(notices - kAnswers, 'n'));
  ASSERT_EQ(numbers.size(), size_t(notices));
  // Answers 0 to 99, then the notices from 100 on.
  for (int i = 0; i < notices; ++i) EXPECT_EQ(numbers[i], i) << i;
  senders.stop();
  EXPECT_EQ(err.take(), "") << "nothing is said here of notices";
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

// Senders whose bound socket is bound at a path, for peers connected to it.
class UdsDgramSharedTest : public UdsDgramSendersTest {
 protected:
  void SetUp() override {
    const sockaddr_un a = address(serverPath_);
    ASSERT_EQ(::bind(boundFd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  }
  // A peer bound at `name` and connected to the bound path.
  std::unique_ptr<Peer> connectedPeer(const std::string& name) {
    auto peer = std::make_unique<Peer>(dir_.file(name));
    peer->connect_to(serverPath_);
    return peer;
  }

  const std::string serverPath_ = dir_.file("server.sock");
};

TEST_F(UdsDgramSharedTest, APeerConnectedToTheServerPathThatDoesNotReadHoldsUpNoOtherAndIsNamed) {
  // Peers connected to the server's path take datagrams from its socket alone, so they share its
  // send buffer. One that never reads is asked for 2 MB of replies, far more than that buffer
  // held before it was widened (some 200 KB): it is sent the first two, no more, until it reads;
  // another that reads as they come gets each of its own 2 MB, in order; the one that does not
  // read is named (once it has taken nothing for two times 100 ms: its two replies are of one
  // length), and the other never is.
  ClientSenders senders(boundFd_, ClientSenders::kMaxClients, ClientSenders::kMostClients,
                        std::chrono::milliseconds(100));
  ASSERT_TRUE(senders.start());
  const std::unique_ptr<Peer> deaf = connectedPeer("deaf.sock");
  const std::unique_ptr<Peer> reader = connectedPeer("reader.sock");
  StderrCapture err;
  constexpr size_t kLarge = 20000;
  constexpr int kReplies = 100;
  for (int i = 0; i < kReplies; ++i) {
    EXPECT_EQ(send(senders, dir_.file("deaf.sock"), pattern_bytes(kLarge, uint8_t(i))), Result::Sent) << i;
  }
  std::vector<Bytes> received;
  std::thread reading([&] {
    for (Bytes got; received.size() < size_t(kReplies) && reader->receive(&got);) received.push_back(got);
  });
  for (int i = 0; i < kReplies; ++i) {
    EXPECT_EQ(send(senders, dir_.file("reader.sock"), pattern_bytes(kLarge, uint8_t(100 + i))), Result::Sent) << i;
  }
  reading.join();
  expect_replies_in_order(received, kReplies, kLarge, 100);
  const auto giveUp = std::chrono::steady_clock::now() + al_test::kPatience;
  while (senders.dropped() == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string lines = err.take();
  EXPECT_EQ(lines.rfind("[osc] UDS dgram client " + dir_.file("deaf.sock") + " is not reading: dropped ", 0), 0u)
      << lines;
  EXPECT_EQ(lines.find(dir_.file("reader.sock")), std::string::npos) << lines;
  senders.stop();
  int held = 0;
  for (Bytes got; deaf->receive(&got, 0);) ++held;
  EXPECT_EQ(held, int(ClientSenders::kFirstHeld));
}

TEST_F(UdsDgramSharedTest, APeerConnectedToTheServerPathThatReadsRepliesOfOneLengthSlowlyKeepsThemAll) {
  // A peer connected to the server's path reads one reply every 70 ms, each as long as the others,
  // more slowly than it takes to be seen not reading (here 100 ms). The system tells only the
  // length of the first datagram waiting at its socket, which does not change while it reads
  // replies of one length: it shows it read only once it has read all it holds, six of them (what
  // its share of the server's socket holds), 420 ms later. One that took a reply every 100 ms
  // would have shown it within six times 100 ms, so it is not taken for one that does not read:
  // it gets all 40 replies (800 KB, more than a peer that does not read keeps), in order. A try
  // in which the peer itself let 100 ms pass without reading is not judged.
  constexpr auto kNotReadingAfter = std::chrono::milliseconds(100);
  constexpr auto kReadEvery = std::chrono::milliseconds(70);
  constexpr size_t kLarge = 20000;
  constexpr int kReplies = 40;
  bool judged = false;
  for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
    SCOPED_TRACE(attempt);
    ClientSenders senders(boundFd_, ClientSenders::kMaxClients, ClientSenders::kMostClients, kNotReadingAfter);
    ASSERT_TRUE(senders.start());
    const std::string name = "slow" + std::to_string(attempt) + ".sock";
    const std::unique_ptr<Peer> slow = connectedPeer(name);
    StderrCapture err;
    for (int i = 0; i < kReplies; ++i) {
      EXPECT_EQ(send(senders, dir_.file(name), pattern_bytes(kLarge, uint8_t(i))), Result::Sent) << i;
    }
    std::vector<Bytes> received;
    auto readAt = std::chrono::steady_clock::now();
    auto longestGap = std::chrono::steady_clock::duration::zero();
    for (Bytes got; received.size() < size_t(kReplies) && slow->receive(&got);) {
      received.push_back(got);
      const auto now = std::chrono::steady_clock::now();
      longestGap = std::max(longestGap, now - readAt);
      std::this_thread::sleep_until(now + kReadEvery);
      readAt = std::chrono::steady_clock::now();
    }
    senders.stop();
    if (longestGap >= kNotReadingAfter) continue;
    judged = true;
    expect_every_reply(received, kReplies, kLarge, senders, err);
  }
  EXPECT_TRUE(judged) << "the peer never read at its pace";
}

TEST_F(UdsDgramSharedTest, APeerConnectedFromAnotherNetworkNamespaceIsAnsweredByWhatAnyPeerRead) {
  // A socket made in another network namespace connects to the server's path (a path is reached
  // through the file system) but is not among the sockets the system tells this namespace of:
  // what it read shows only as what the bound socket holds unread falling. It reads its 2 MB of
  // replies as they come and gets every one, in order, and is never said not to read.
  int fd = -1;
  int unshareError = 0;
  std::thread elsewhere([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      unshareError = errno;
      return;
    }
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  });
  elsewhere.join();
  if (fd < 0) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(unshareError);
  ClientSenders senders(boundFd_, ClientSenders::kMaxClients, ClientSenders::kMostClients,
                        std::chrono::milliseconds(100));
  ASSERT_TRUE(senders.start());
  const std::string path = dir_.file("elsewhere.sock");
  const sockaddr_un own = address(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
  const sockaddr_un server = address(serverPath_);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
  StderrCapture err;
  constexpr size_t kLarge = 20000;
  constexpr int kReplies = 100;
  std::vector<Bytes> received;
  std::thread reading([&] {
    Bytes got(70000);
    while (received.size() < size_t(kReplies)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      const ssize_t n = ::recv(fd, got.data(), got.size(), 0);
      if (n <= 0) return;
      received.emplace_back(got.begin(), got.begin() + n);
    }
  });
  for (int i = 0; i < kReplies; ++i) EXPECT_EQ(send(senders, path, pattern_bytes(kLarge, uint8_t(i))), Result::Sent) << i;
  reading.join();
  ::close(fd);
  senders.stop();
  expect_every_reply(received, kReplies, kLarge, senders, err);
}

TEST_F(UdsDgramTest, PeersBeyondTheKeptSocketsKeepWhatWaitsForThem) {
  // More peers than sockets are kept, each with a reply waiting for it: the number of peers costs
  // none of them a reply, and a peer for which nothing waits makes room without losing any.
  using auralith_osc_net::uds::ClientSenders;
  const auto pathOf = [&](size_t i) { return dir_.file("peer-" + std::to_string(i) + ".sock"); };
  constexpr size_t kPeers = ClientSenders::kMaxClients + 2;
  std::vector<std::unique_ptr<Peer>> peers;
  StderrCapture err;
  Peer idle(dir_.file("idle.sock"));
  ASSERT_TRUE(reply(uds_, dir_.file("idle.sock"), text_bytes("/idle")));
  for (size_t i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<Peer>(pathOf(i)));
    peers.back()->fill_own_queue(pathOf(i));
    EXPECT_TRUE(reply(uds_, pathOf(i), text_bytes("/n_go " + std::to_string(i)))) << i;
  }
  // Each reads what filled its queue, all of them first, so that their replies come meanwhile.
  std::vector<Bytes> replies(kPeers);
  for (size_t i = 0; i < kPeers; ++i) {
    for (Bytes got; replies[i].empty() && peers[i]->receive(&got, 0);) {
      if (got.size() > 1) replies[i] = got;
    }
  }
  for (size_t i = 0; i < kPeers; ++i) {
    if (replies[i].empty()) peers[i]->receive(&replies[i]);
    EXPECT_EQ(replies[i], text_bytes("/n_go " + std::to_string(i))) << i;
  }
  Bytes got;
  ASSERT_TRUE(idle.receive(&got));
  EXPECT_EQ(got, text_bytes("/idle"));
  EXPECT_TRUE(reply(uds_, dir_.file("idle.sock"), text_bytes("/again")));
  ASSERT_TRUE(idle.receive(&got));
  EXPECT_EQ(got, text_bytes("/again"));
  EXPECT_EQ(al_osc_uds_dropped(uds_), 0u);
  EXPECT_EQ(err.take(), "");
}

TEST(UdsDgramSenders, PeersPastTheMostPlacesLoseThemOldestFirstEachLogged) {
  // Two places kept, at most three: a third peer with a reply waiting gets a place of its own,
  // a fourth and a fifth each take the place of the one used longest ago.
  using auralith_osc_net::uds::ClientSenders;
  SocketDir dir;
  const int boundFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ClientSenders senders(boundFd, 2, 3);
  ASSERT_TRUE(senders.start());
  const auto pathOf = [&](size_t i) { return dir.file("p" + std::to_string(i)); };
  std::vector<std::unique_ptr<Peer>> peers;
  StderrCapture err;
  const Bytes waiting = text_bytes("/n_go");
  for (size_t i = 0; i < 5; ++i) {
    peers.push_back(std::make_unique<Peer>(pathOf(i)));
    peers.back()->fill_own_queue(pathOf(i));
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, pathOf(i).c_str(), sizeof to.sun_path - 1);
    EXPECT_EQ(senders.send(pathOf(i), 0, to, sizeof to, waiting.data(), 5), ClientSenders::Result::Sent) << i;
    EXPECT_EQ(senders.clientCount(), std::min<size_t>(i + 1, 3)) << i;
  }
  EXPECT_EQ(senders.dropped(), 2u);
  const std::string line = " lost its place to a newer client: dropped 1 datagram(s) of 5 bytes (";
  EXPECT_EQ(err.take(), "[osc] UDS dgram client " + pathOf(0) + line + "1 dropped)\n" +
                            "[osc] UDS dgram client " + pathOf(1) + line + "2 dropped)\n")
      << "the second is logged as the first is";
  senders.stop();
  ::close(boundFd);
}

TEST_F(UdsDgramTest, ASocketBoundWhereAClosedPeerWasGetsNoneOfThatPeersReplies) {
  const std::string path = dir_.file("reused.sock");
  auto first = std::make_unique<Peer>(path);
  ASSERT_TRUE(first->send_to(path_, text_bytes("/first")));
  ASSERT_TRUE(host_.datagrams.wait_count(1));
  const uint64_t firstOwner = host_.datagrams.snapshot()[0].owner;
  ASSERT_NE(firstOwner, 0u);
  // Replies wait for it: it does not read. Then it closes and its path is taken by another socket.
  first->fill_own_queue(path);
  EXPECT_TRUE(reply(uds_, path, text_bytes("/old 1"), firstOwner));
  first->close();
  ::unlink(path.c_str());
  Peer second(path);
  ASSERT_TRUE(second.send_to(path_, text_bytes("/second")));
  ASSERT_TRUE(host_.datagrams.wait_count(2));
  const uint64_t secondOwner = host_.datagrams.snapshot()[1].owner;
  EXPECT_NE(secondOwner, firstOwner);
  reply(uds_, path, text_bytes("/old 2"), firstOwner);  // may wait with "/old 1", never sent
  EXPECT_TRUE(reply(uds_, path, text_bytes("/new"), secondOwner));
  Bytes got;
  ASSERT_TRUE(second.receive(&got));
  EXPECT_EQ(got, text_bytes("/new")) << "nothing meant for the closed peer comes first";
  ASSERT_TRUE(host_.gone.wait_count(1));
  for (const GoneClient& gone : host_.gone.snapshot()) {
    EXPECT_EQ(gone.path, path);
    EXPECT_EQ(gone.owner, firstOwner);
  }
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
  EXPECT_EQ(al_osc_uds_dgram_start(&host, Host::on_datagram, nullptr, nullptr, nullptr, 4), nullptr);
  EXPECT_EQ(err.take(), "");
}

}  // namespace
