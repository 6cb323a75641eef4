#include "auralith-osc-net/AlOscStream.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "AlOscUdsTestSupport.h"

namespace {

using al_test::Bytes;
using al_test::Client;
using al_test::frame_bytes;
using al_test::pattern_bytes;
using al_test::StderrCapture;
using al_test::SocketDir;
using al_test::text_bytes;
using al_test::u8;

struct Packet {
  uint32_t id;
  Bytes data;
};

// What the server reports to its host, and whether the host owes answers to a connection whose
// peer stopped writing.
struct Host {
  al_test::Recorder<Packet> packets;
  al_test::Recorder<uint32_t> closed;
  al_test::Recorder<uint32_t> askedOwed;
  std::atomic<bool> owes{true};

  static void on_packet(void* ctx, uint32_t id, const uint8_t* data, uint32_t len) {
    static_cast<Host*>(ctx)->packets.add(Packet{id, Bytes(data, data + len)});
  }
  static void on_closed(void* ctx, uint32_t id) { static_cast<Host*>(ctx)->closed.add(id); }
  static bool answers_owed(void* ctx, uint32_t id) {
    auto* host = static_cast<Host*>(ctx);
    host->askedOwed.add(id);
    return host->owes.load();
  }

  bool wait_closed(uint32_t id) {
    return closed.wait_for([id](const std::vector<uint32_t>& ids) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    });
  }
};

enum class Kind { Tcp, Unix };

std::string kind_name(const testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::Tcp ? "Tcp" : "UnixStream";
}

// One server of either kind, with clients that connect to it the matching way.
class StreamServerTest : public testing::TestWithParam<Kind> {
 protected:
  void TearDown() override { al_osc_stream_stop(server_); }

  // A new server with a new host, for the next round of a table.
  void restart(uint32_t maxConns = 4) {
    al_osc_stream_stop(server_);
    server_ = nullptr;
    hostHolder_ = std::make_unique<Host>();
    start(maxConns);
  }

  // With `owed`, the host is asked whether it owes answers to a peer that stopped writing.
  void start(uint32_t maxConns = 4, AlOscStreamAnswersOwedFn owed = nullptr) {
    if (GetParam() == Kind::Tcp) {
      const std::string host = "127.0.0.1";
      server_ = al_osc_tcp_start(hostHolder_.get(), Host::on_packet, Host::on_closed, 0, u8(host),
                                 static_cast<uint32_t>(host.size()), maxConns, owed);
    } else {
      server_ = al_osc_uds_stream_start(hostHolder_.get(), Host::on_packet, Host::on_closed, u8(path_),
                                        static_cast<uint32_t>(path_.size()), maxConns, owed);
    }
    ASSERT_NE(server_, nullptr);
  }

  Client connect() {
    return GetParam() == Kind::Tcp ? Client::tcp("127.0.0.1", al_osc_stream_port(server_))
                                   : Client::unix_stream(path_);
  }

  // A client the server has admitted, known by the id its first packet arrived with.
  Client connect_admitted(uint32_t* id) {
    Client c = connect();
    EXPECT_TRUE(c.connected());
    const size_t before = host().packets.snapshot().size();
    const Bytes hello = text_bytes("hello " + std::to_string(before));
    EXPECT_TRUE(c.write_all(frame_bytes(hello)));
    EXPECT_TRUE(host().packets.wait_count(before + 1));
    const std::vector<Packet> all = host().packets.snapshot();
    const auto it = std::find_if(all.begin(), all.end(), [&](const Packet& p) { return p.data == hello; });
    *id = it != all.end() ? it->id : 0;
    return c;
  }

  Host& host() { return *hostHolder_; }

  bool send(uint32_t id, const Bytes& payload) {
    return al_osc_stream_send(server_, id, payload.data(), static_cast<uint32_t>(payload.size()));
  }

  SocketDir dir_;
  std::string path_ = dir_.file("cmd.sock");
  std::unique_ptr<Host> hostHolder_ = std::make_unique<Host>();
  AlOscStream* server_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, StreamServerTest, testing::Values(Kind::Tcp, Kind::Unix),
                         kind_name);

TEST_P(StreamServerTest, DeliversFramesAtBothEndsOfTheLengthRange) {
  start();
  Client c = connect();
  ASSERT_TRUE(c.connected());
  const Bytes smallest = pattern_bytes(1);
  const Bytes largest = pattern_bytes(262144, 9);  // spans many reads
  ASSERT_TRUE(c.write_all(frame_bytes(smallest)));
  ASSERT_TRUE(c.write_all(frame_bytes(largest)));
  ASSERT_TRUE(host().packets.wait_count(2));
  const std::vector<Packet> got = host().packets.snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 1u);
  EXPECT_EQ(got[0].data, smallest);
  EXPECT_EQ(got[1].id, 1u);
  EXPECT_EQ(got[1].data, largest);
}

TEST_P(StreamServerTest, ReassemblesDribbledFramesAndSplitsBatchedOnes) {
  start();
  Client c = connect();
  ASSERT_TRUE(c.connected());
  const Bytes a = text_bytes("/a"), b = pattern_bytes(40), d = text_bytes("/third");

  // One frame a byte at a time, with pauses so the server sees many short reads.
  for (uint8_t byte : frame_bytes(a)) {
    ASSERT_TRUE(c.write_all(Bytes{byte}));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(host().packets.wait_count(1));

  // Three frames in one write.
  Bytes batch = frame_bytes(b);
  for (const Bytes& p : {d, a}) {
    const Bytes f = frame_bytes(p);
    batch.insert(batch.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(c.write_all(batch));
  ASSERT_TRUE(host().packets.wait_count(4));

  std::vector<Bytes> payloads;
  for (const Packet& p : host().packets.snapshot()) payloads.push_back(p.data);
  EXPECT_EQ(payloads, (std::vector<Bytes>{a, b, d, a}));
}

TEST_P(StreamServerTest, BadFrameLengthDropsTheConnectionWithALine) {
  for (const uint32_t badLength : {0u, 262145u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(badLength);
    restart();
    StderrCapture err;
    Client c = connect();
    ASSERT_TRUE(c.write_all(frame_bytes(badLength, pattern_bytes(8))));
    ASSERT_TRUE(host().wait_closed(1));
    EXPECT_EQ(err.take(), "[osc] stream conn 1 dropped \u2014 protocol violation (bad frame length)\n");
    EXPECT_TRUE(host().packets.snapshot().empty());
    EXPECT_TRUE(c.sees_closed());
  }
}

// A peer that sends part of a frame and then nothing would hold its connection slot for ever; it
// is dropped once its frame has stayed incomplete for 10 s. A peer whose frames come in pieces
// that complete sooner keeps its connection.
TEST_P(StreamServerTest, AFrameLeftIncompleteForTenSecondsDropsTheConnection) {
  using Clock = std::chrono::steady_clock;
  start(3);
  StderrCapture err;
  uint32_t halfLength = 0, halfPayload = 0, slow = 0;
  Client a = connect_admitted(&halfLength);
  Client b = connect_admitted(&halfPayload);
  Client c = connect_admitted(&slow);
  const Bytes frame = frame_bytes(pattern_bytes(100));
  const auto began = Clock::now();
  ASSERT_TRUE(a.write_all(Bytes(frame.begin(), frame.begin() + 2)));
  ASSERT_TRUE(b.write_all(Bytes(frame.begin(), frame.begin() + 54)));

  // The slow peer sends each frame in two halves 4 s apart, for longer than the others last: on
  // past 14 s and past their drops by one more half. Their drops are awaited as events; a drop
  // that never comes is only given up on at a deadline a working server never nears, since a busy
  // machine may wake the server's reading threads late.
  std::vector<uint32_t> closed;
  size_t slowFrames = 0;
  auto nextPiece = began;
  auto slowOutlasts = began + std::chrono::seconds(14);
  bool secondHalf = false;
  const auto giveUp = began + std::chrono::seconds(60);
  while ((closed.size() < 2 || Clock::now() < slowOutlasts) && Clock::now() < giveUp) {
    if (Clock::now() >= nextPiece) {
      const auto middle = frame.begin() + 50;
      ASSERT_TRUE(secondHalf ? c.write_all(Bytes(middle, frame.end())) : c.write_all(Bytes(frame.begin(), middle)));
      slowFrames += secondHalf ? 1 : 0;
      secondHalf = !secondHalf;
      nextPiece += std::chrono::seconds(4);
    }
    const std::vector<uint32_t> now = host().closed.snapshot();
    if (now.size() > closed.size()) {
      // Never before the frame has been incomplete for 10 s (less the timer's granularity).
      EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(9900)) << "conn " << now.back();
      slowOutlasts = std::max(slowOutlasts, Clock::now() + std::chrono::seconds(4));
      closed = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<uint32_t>{halfLength, halfPayload}));
  EXPECT_TRUE(a.sees_closed());
  EXPECT_TRUE(b.sees_closed());
  const std::string lines = err.take();
  for (uint32_t id : {halfLength, halfPayload}) {
    const std::string line = "[osc] stream conn " + std::to_string(id) + " dropped \u2014 frame incomplete for 10 s\n";
    EXPECT_NE(lines.find(line), std::string::npos) << lines;
  }
  EXPECT_EQ(al_udp_test::count_of(lines, "dropped"), 2u) << lines;

  // The slow peer's frames all arrived, and the slots of the others are free again.
  size_t fromSlow = 0;
  for (const Packet& p : host().packets.snapshot()) fromSlow += p.id == slow && p.data == pattern_bytes(100) ? 1 : 0;
  EXPECT_EQ(fromSlow, slowFrames);
  EXPECT_GE(slowFrames, 2u);
  uint32_t id = 0;
  Client d = connect_admitted(&id);
  EXPECT_NE(id, 0u);
}

TEST_P(StreamServerTest, PeerClosingCleanlyEndsQuietlyWithOnClosed) {
  start();
  uint32_t id = 0;
  StderrCapture err;
  Client c = connect_admitted(&id);
  ASSERT_EQ(id, 1u);
  c.close();
  ASSERT_TRUE(host().wait_closed(1));
  EXPECT_EQ(err.take(), "");
  EXPECT_FALSE(send(1, text_bytes("too late")));
  // The connection's threads end with it, not only when the server stops.
  EXPECT_TRUE(al_udp_test::wait_threads_named("al-osc-stream", 0));
  EXPECT_TRUE(al_udp_test::wait_threads_named("al-osc-write", 0));
}

TEST_P(StreamServerTest, APeerThatStopsWritingIsSentEveryAnswerOwedAndThenClosed) {
  start(4, Host::answers_owed);
  uint32_t id = 0;
  StderrCapture err;
  Client c = connect_admitted(&id);
  ASSERT_TRUE(c.write_all(frame_bytes(text_bytes("/last"))));
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  // Asked only after the last packet went to the host.
  ASSERT_TRUE(host().askedOwed.wait_count(1));
  EXPECT_EQ(host().packets.snapshot().back().data, text_bytes("/last"));

  // Answers given while owed all go out, more than a socket's buffer holds, so that the end
  // comes while the writer is still busy; only then does the connection close.
  const Bytes large = pattern_bytes(200000, 3);
  std::vector<Bytes> answers = {text_bytes("first")};
  for (int i = 0; i < 8; ++i) answers.push_back(large);
  answers.push_back(text_bytes("last"));
  for (const Bytes& a : answers) ASSERT_TRUE(send(id, a));
  const size_t askedBefore = host().askedOwed.snapshot().size();
  ASSERT_TRUE(host().askedOwed.wait_count(askedBefore + 2)) << "asked again while owed";
  EXPECT_TRUE(host().closed.snapshot().empty());
  host().owes = false;

  for (const Bytes& expected : answers) {
    Bytes got;
    ASSERT_TRUE(c.read_frame(&got));
    ASSERT_EQ(got, expected);
  }
  EXPECT_TRUE(c.sees_closed());
  ASSERT_TRUE(host().wait_closed(id));
  EXPECT_EQ(err.take(), "");
  EXPECT_FALSE(send(id, text_bytes("too late")));
}

// A peer that closes both ways or resets is owed nothing: a Unix socket tells it at once, TCP at
// the reset that the first answer sent to it draws. Answers stay owed throughout.
TEST_P(StreamServerTest, APeerThatHasGoneIsClosedWhateverIsOwed) {
  start(4, Host::answers_owed);
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed both ways");
    uint32_t id = 0;
    StderrCapture err;
    Client c = connect_admitted(&id);
    if (reset) {
      const linger abort{1, 0};  // TCP: the close sends a reset
      ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    c.close();
    const auto gone = [&] { return !host().closed.snapshot().empty() && host().closed.snapshot().back() == id; };
    for (int i = 0; i < 200 && !gone(); ++i) {
      send(id, text_bytes("to nobody"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(host().wait_closed(id));
    EXPECT_EQ(err.take().find("answers still owed"), std::string::npos);
  }
}

TEST_P(StreamServerTest, SendReachesOnlyTheAddressedConnection) {
  start();
  uint32_t idA = 0, idB = 0;
  Client a = connect_admitted(&idA);
  Client b = connect_admitted(&idB);
  ASSERT_EQ(idA, 1u);
  ASSERT_EQ(idB, 2u);

  ASSERT_TRUE(send(idB, text_bytes("for b")));
  ASSERT_TRUE(send(idA, text_bytes("for a")));
  ASSERT_TRUE(send(idA, pattern_bytes(262144)));
  Bytes got;
  ASSERT_TRUE(a.read_frame(&got));
  EXPECT_EQ(got, text_bytes("for a"));  // nothing meant for b came first
  ASSERT_TRUE(a.read_frame(&got));
  EXPECT_EQ(got, pattern_bytes(262144));
  ASSERT_TRUE(b.read_frame(&got));
  EXPECT_EQ(got, text_bytes("for b"));

  // A zero length is written as it is, though a receiver with these rules rejects it.
  const uint8_t anything = 0;
  ASSERT_TRUE(al_osc_stream_send(server_, idB, &anything, 0));
  ASSERT_TRUE(b.read_exact(4, &got));
  EXPECT_EQ(got, (Bytes{0, 0, 0, 0}));
}

TEST_P(StreamServerTest, SendRefusesWhatCannotBeDelivered) {
  start();
  uint32_t id = 0;
  Client c = connect_admitted(&id);
  const uint8_t data[] = {1, 2, 3, 4};
  EXPECT_FALSE(al_osc_stream_send(server_, 0, data, 4));   // 0 is never an id
  EXPECT_FALSE(al_osc_stream_send(server_, 99, data, 4));  // never handed out
  EXPECT_FALSE(al_osc_stream_send(server_, id, nullptr, 4));
  EXPECT_FALSE(al_osc_stream_send(nullptr, id, data, 4));
  EXPECT_TRUE(al_osc_stream_send(server_, id, data, 4));
}

// True when nothing arrives for the host in a while: what a connection that waits for a place
// sends is not read.
bool stays_unread(Host& host, size_t packets) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return host.packets.snapshot().size() == packets;
}

// A connection that finds every place taken waits in the listen queue, unread and without an
// id, and the log says that connections wait; once a place comes free it takes the next id and
// is served, what it sent while waiting included.
TEST_P(StreamServerTest, AConnectionBeyondTheCapWaitsUnreadForAPlace) {
  const struct {
    uint32_t maxConns;
    uint32_t admitted;
  } cases[] = {{4, 4}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxConns);
    restart(c.maxConns);
    StderrCapture err;
    std::vector<Client> admitted;
    for (uint32_t i = 1; i <= c.admitted; ++i) {
      uint32_t id = 0;
      admitted.push_back(connect_admitted(&id));
      ASSERT_EQ(id, i);
    }
    Client waiting = connect();
    ASSERT_TRUE(waiting.connected());
    const Bytes sent = text_bytes("sent while waiting");
    ASSERT_TRUE(waiting.write_all(frame_bytes(sent)));
    EXPECT_TRUE(stays_unread(host(), c.admitted));

    admitted.front().close();
    ASSERT_TRUE(host().wait_closed(1));
    ASSERT_TRUE(host().packets.wait_count(c.admitted + 1));
    const Packet got = host().packets.snapshot().back();
    EXPECT_EQ(got.id, c.admitted + 1);
    EXPECT_EQ(got.data, sent);
    ASSERT_TRUE(send(got.id, text_bytes("answer")));
    Bytes answer;
    ASSERT_TRUE(waiting.read_frame(&answer));
    EXPECT_EQ(answer, text_bytes("answer"));
    EXPECT_EQ(host().closed.snapshot(), std::vector<uint32_t>{1});
    const std::string lines = err.take();
    EXPECT_EQ(lines.rfind("[osc] all " + std::to_string(c.admitted) +
                              " stream connection places are taken: new connections wait for one\n",
                          0),
              0u)
        << lines;
    EXPECT_EQ(lines.find("dropped"), std::string::npos) << lines;
  }
}

// Many connections at once beyond the cap: each is served in turn, nothing lost, and the log
// counts those that waited in a line a second, not a line each.
TEST_P(StreamServerTest, ABurstBeyondTheCapIsServedWholeAndCountedInOneLine) {
  constexpr int kClients = 20;
  constexpr uint32_t kPlaces = 2;
  start(kPlaces);
  StderrCapture err;
  std::vector<Client> clients;
  std::vector<Bytes> sent;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back().connected()) << i;
    sent.push_back(text_bytes("client " + std::to_string(i)));
    ASSERT_TRUE(clients.back().write_all(frame_bytes(sent.back())));
  }
  // The first ones hold their places until every client has sent; then all close.
  ASSERT_TRUE(host().packets.wait_count(kPlaces));
  for (Client& c : clients) c.close();
  ASSERT_TRUE(host().packets.wait_count(kClients));
  std::vector<Bytes> got;
  for (const Packet& p : host().packets.snapshot()) got.push_back(p.data);
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(got, sent);

  // The count is told a second after the line that said connections wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string lines = err.take();
  EXPECT_EQ(al_udp_test::count_of(lines, "stream connection places are taken"), 1u) << lines;
  // Those beyond the first two waited: one line (two, should the burst outlast a second).
  const std::string counted = " stream connection(s) waited for one of the 2 places\n";
  unsigned long waited = 0;
  for (size_t at = lines.find(counted); at != std::string::npos; at = lines.find(counted, at + 1)) {
    const size_t begin = lines.rfind("[osc] ", at) + 6;
    waited += std::stoul(lines.substr(begin, at - begin));
  }
  EXPECT_EQ(waited, kClients - kPlaces) << lines;
}

// A peer that has stopped writing only waits for its answers: it leaves its place to the next
// connection, and still gets every answer it is owed.
TEST_P(StreamServerTest, APeerThatStoppedWritingLeavesItsPlaceAndIsStillAnswered) {
  start(1, Host::answers_owed);
  uint32_t idDone = 0;
  Client done = connect_admitted(&idDone);
  ASSERT_EQ(::shutdown(done.fd(), SHUT_WR), 0);
  ASSERT_TRUE(host().askedOwed.wait_count(1));

  uint32_t idNext = 0;
  Client next = connect_admitted(&idNext);
  EXPECT_EQ(idNext, idDone + 1);
  ASSERT_TRUE(send(idDone, text_bytes("owed")));
  host().owes = false;
  Bytes got;
  ASSERT_TRUE(done.read_frame(&got));
  EXPECT_EQ(got, text_bytes("owed"));
  EXPECT_TRUE(done.sees_closed());

  // The one place is the new connection's.
  const size_t before = host().packets.snapshot().size();
  Client third = connect();
  ASSERT_TRUE(third.write_all(frame_bytes(text_bytes("third"))));
  EXPECT_TRUE(stays_unread(host(), before));
  next.close();
  ASSERT_TRUE(host().packets.wait_count(before + 1));
  EXPECT_EQ(host().packets.snapshot().back().data, text_bytes("third"));
}

TEST_P(StreamServerTest, StoppingClosesEveryConnectionWithoutCallbacksOrLines) {
  start();
  std::vector<Client> clients;
  for (int i = 0; i < 3; ++i) {
    uint32_t id = 0;
    clients.push_back(connect_admitted(&id));
  }
  EXPECT_TRUE(al_udp_test::wait_threads_named("al-osc-accept", 1));
  EXPECT_TRUE(al_udp_test::wait_threads_named("al-osc-stream", 3));
  EXPECT_TRUE(al_udp_test::wait_threads_named("al-osc-write", 3));
  StderrCapture err;
  al_osc_stream_stop(server_);
  server_ = nullptr;
  EXPECT_EQ(err.take(), "");
  for (const char* name : {"al-osc-accept", "al-osc-stream", "al-osc-write"}) {
    EXPECT_TRUE(al_udp_test::wait_threads_named(name, 0)) << name;
  }
  EXPECT_TRUE(host().closed.snapshot().empty());
  for (Client& c : clients) EXPECT_TRUE(c.sees_closed());
  if (GetParam() == Kind::Unix) {
    EXPECT_FALSE(al_test::path_exists(path_));
  }
}

TEST_P(StreamServerTest, AClientThatStopsReadingHoldsUpNobody) {
  start();
  uint32_t idStalled = 0, idLively = 0;
  Client stalled = connect_admitted(&idStalled);
  Client lively = connect_admitted(&idLively);
  StderrCapture err;

  // Far more than the socket buffers and the connection's queue can hold. Every call must
  // come back without waiting for the stalled peer; the queue overflows instead.
  const Bytes chunk = pattern_bytes(262144);
  int accepted = 0;
  bool refused = false;
  for (int i = 0; i < 256 && !refused; ++i) {
    refused = !send(idStalled, chunk);
    if (!refused) ++accepted;
  }
  ASSERT_TRUE(refused);
  EXPECT_GT(accepted, 0);

  ASSERT_TRUE(send(idLively, text_bytes("still served")));
  Bytes got;
  ASSERT_TRUE(lively.read_frame(&got));
  EXPECT_EQ(got, text_bytes("still served"));

  ASSERT_TRUE(host().wait_closed(idStalled));
  const std::string line = err.take();
  EXPECT_EQ(line.rfind("[osc] stream conn 1 dropped \u2014 send queue full (", 0), 0u) << line;
  EXPECT_FALSE(send(idStalled, text_bytes("gone")));
  EXPECT_TRUE(stalled.sees_closed());
}

// Notices give way to answers: a peer that does not read has the notices its queue cannot take
// dropped for it alone, never an answer and never its connection. Once it reads it gets every
// answer, and all it gets comes in the order sent; nothing is said on the log.
TEST_P(StreamServerTest, NoticesAPeerCannotTakeYetGiveWayToItsAnswers) {
  start();
  uint32_t id = 0;
  Client peer = connect_admitted(&id);
  StderrCapture err;
  // 16 MiB of notices, far more than the socket buffers and the queue hold, and an answer after
  // every 64th. A frame says what it is and where it was sent: notice n at 2n, the answer after
  // it at 2n + 1.
  constexpr uint32_t kNotices = 16384;
  constexpr uint32_t kNoticesPerAnswer = 64;
  const auto numbered = [](uint32_t place) {
    Bytes frame = pattern_bytes(1020);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(place >> (24 - 8 * i));
    return frame;
  };
  uint32_t dropped = 0;
  for (uint32_t n = 0; n < kNotices; ++n) {
    const Bytes notice = numbered(2 * n);
    const AlOscStreamNotice result = al_osc_stream_send_notice(server_, id, notice.data(), 1020);
    ASSERT_NE(result, AL_OSC_STREAM_NOTICE_NOT_SENT) << n;
    if (result == AL_OSC_STREAM_NOTICE_DROPPED) ++dropped;
    if (n % kNoticesPerAnswer == kNoticesPerAnswer - 1) {
      ASSERT_TRUE(send(id, numbered(2 * n + 1))) << n;
    }
  }
  EXPECT_GT(dropped, 0u);

  uint32_t answers = 0, notices = 0;
  int64_t lastPlace = -1;
  Bytes got;
  while (answers < kNotices / kNoticesPerAnswer && peer.read_frame(&got)) {
    ASSERT_EQ(got.size(), 1020u);
    const uint32_t place =
        (uint32_t{got[0]} << 24) | (uint32_t{got[1]} << 16) | (uint32_t{got[2]} << 8) | got[3];
    ASSERT_GT(int64_t{place}, lastPlace) << "in the order sent";
    lastPlace = place;
    if (place % 2 == 1) {
      ASSERT_EQ(place, 2 * (answers + 1) * kNoticesPerAnswer - 1) << "no answer is missing";
      ++answers;
    } else {
      ++notices;
    }
  }
  EXPECT_EQ(answers, kNotices / kNoticesPerAnswer);
  EXPECT_EQ(notices + dropped, kNotices) << "every notice either arrives or is counted as dropped";
  ASSERT_TRUE(send(id, text_bytes("still open")));
  ASSERT_TRUE(peer.read_frame(&got));
  EXPECT_EQ(got, text_bytes("still open"));
  EXPECT_TRUE(host().closed.snapshot().empty());
  EXPECT_EQ(err.take(), "");
}

}  // namespace

namespace {

AlOscStream* start_tcp(Host* host, uint32_t port, const std::string& bindHost,
                       uint32_t maxConns = 4) {
  return al_osc_tcp_start(host, Host::on_packet, Host::on_closed, port, u8(bindHost),
                          static_cast<uint32_t>(bindHost.size()), maxConns);
}

AlOscStream* start_unix(Host* host, const std::string& path) {
  return al_osc_uds_stream_start(host, Host::on_packet, Host::on_closed, u8(path),
                                 static_cast<uint32_t>(path.size()), 4);
}

// Round trip of one frame over a fresh client, proving the server listens where expected.
void expect_reachable(AlOscStream* server, Host& host, Client client) {
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.write_all(frame_bytes(text_bytes("/ping"))));
  ASSERT_TRUE(host.packets.wait_count(1));
  ASSERT_TRUE(al_osc_stream_send(server, host.packets.snapshot()[0].id, u8(std::string("pong")), 4));
  Bytes got;
  ASSERT_TRUE(client.read_frame(&got));
  EXPECT_EQ(got, text_bytes("pong"));
}

TEST(TcpStart, PortZeroTakesASystemChosenPortAndPortsAbove65535AreRefused) {
  Host host;
  AlOscStream* server = start_tcp(&host, 0, "127.0.0.1");
  ASSERT_NE(server, nullptr);
  const uint16_t port = al_osc_stream_port(server);
  EXPECT_NE(port, 0);
  expect_reachable(server, host, Client::tcp("127.0.0.1", port));
  al_osc_stream_stop(server);

  StderrCapture err;
  EXPECT_EQ(start_tcp(&host, 65536, "127.0.0.1"), nullptr);
  EXPECT_EQ(start_tcp(&host, 0xFFFFFFFFu, ""), nullptr);
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(al_osc_stream_port(nullptr), 0);
  al_osc_stream_stop(nullptr);
}

TEST(TcpStart, BindHostChoosesWhereToListen) {
  const struct {
    std::string name;
    std::string bindHost;  // as given; "<null>" passes a null pointer
    std::string connectTo;
    bool needsIpv6;
  } cases[] = {
      {"null host: all IPv4 interfaces", "<null>", "127.0.0.1", false},
      {"empty host: all IPv4 interfaces", "", "127.0.0.1", false},
      {"host that is not UTF-8: all IPv4 interfaces", "\xFF\xFE", "127.0.0.1", false},
      {"IPv4 literal", "127.0.0.1", "127.0.0.1", false},
      {"IPv6 loopback literal", "::1", "::1", true},
      {"host name resolved", "localhost", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsIpv6 && !al_udp_test::ipv6_loopback_available()) continue;
    Host host;
    AlOscStream* server =
        c.bindHost == "<null>"
            ? al_osc_tcp_start(&host, Host::on_packet, Host::on_closed, 0, nullptr, 7, 4)
            : start_tcp(&host, 0, c.bindHost);
    ASSERT_NE(server, nullptr);
    const uint16_t port = al_osc_stream_port(server);
    if (c.connectTo.empty()) {
      // Whichever loopback address the name gave first.
      Client v4 = Client::tcp("127.0.0.1", port);
      expect_reachable(server, host, v4.connected() ? std::move(v4) : Client::tcp("::1", port));
    } else {
      expect_reachable(server, host, Client::tcp(c.connectTo, port));
    }
    if (c.connectTo == "127.0.0.1" && al_udp_test::ipv6_loopback_available()) {
      // IPv4 only: nothing listens on the IPv6 side of that port.
      EXPECT_FALSE(Client::tcp("::1", port).connected());
    }
    al_osc_stream_stop(server);
  }
}

TEST(TcpStart, BindFailuresAreReportedWithTheirReason) {
  Host host;
  AlOscStream* first = start_tcp(&host, 0, "127.0.0.1");
  ASSERT_NE(first, nullptr);
  const uint16_t port = al_osc_stream_port(first);
  const struct {
    std::string name;
    std::string bindHost;
    uint32_t port;
    std::string linePrefix;
  } cases[] = {
      {"port taken", "127.0.0.1", port,
       "[osc] TCP bind 127.0.0.1:" + std::to_string(port) +
           " failed: Address already in use (os error 98)\n"},
      {"bracketed IPv6 is no literal and resolves to nothing", "[::1]", 0,
       "[osc] TCP bind [::1]:0 failed: failed to lookup address information: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture err;
    EXPECT_EQ(start_tcp(&host, c.port, c.bindHost), nullptr);
    const std::string text = err.take();
    EXPECT_EQ(text.rfind(c.linePrefix, 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  al_osc_stream_stop(first);
}

TEST(PipeStart, NeverStartsAServer) {
  Host host;
  const std::string path = "/tmp/al-pipe";
  EXPECT_EQ(al_osc_pipe_start(&host, Host::on_packet, Host::on_closed, u8(path),
                              static_cast<uint32_t>(path.size()), 4),
            nullptr);
  EXPECT_EQ(al_osc_pipe_start(nullptr, nullptr, nullptr, nullptr, 0, 0), nullptr);
}

TEST(UnixStreamStart, SocketFileIsOwnerOnlyAndGoesAwayAtStop) {
  SocketDir dir;
  const std::string path = dir.file("s.sock");
  Host host;
  AlOscStream* server = nullptr;
  {
    al_test::ScopedUmask openUmask(0);
    server = start_unix(&host, path);
  }
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(al_test::file_mode(path), 0600u);
  EXPECT_EQ(al_osc_stream_port(server), 0);
  expect_reachable(server, host, Client::unix_stream(path));
  al_osc_stream_stop(server);
  EXPECT_FALSE(al_test::path_exists(path));
}

TEST(UnixStreamStart, ReplacesOnlyTheSocketFileOfAServerThatIsGone) {
  SocketDir dir;
  const std::string notSocket = "the path is taken by a file that is not a socket";
  const std::string live = "a live socket is already bound to the path";
  enum class Occupant { DeadServer, RegularFile, LiveServer };
  const struct {
    std::string name;
    Occupant occupant;
    std::string error;  // empty: the start succeeds
  } cases[] = {
      {"socket file of a server that is gone", Occupant::DeadServer, ""},
      {"regular file", Occupant::RegularFile, notSocket},
      {"live server", Occupant::LiveServer, live},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("s.sock");
    Host firstHost;
    AlOscStream* first = nullptr;
    if (c.occupant == Occupant::RegularFile) {
      std::ofstream(path) << "keep me";
    } else {
      first = start_unix(&firstHost, path);
      ASSERT_NE(first, nullptr);
      if (c.occupant == Occupant::DeadServer) {
        // A server that died without cleaning up: its file stays, nobody answers.
        const std::string keep = path + ".kept";
        ASSERT_EQ(::link(path.c_str(), keep.c_str()), 0);
        al_osc_stream_stop(first);
        first = nullptr;
        ASSERT_EQ(::rename(keep.c_str(), path.c_str()), 0);
      }
    }

    Host host;
    StderrCapture err;
    AlOscStream* server = start_unix(&host, path);
    const std::string text = err.take();
    if (c.error.empty()) {
      ASSERT_NE(server, nullptr);
      EXPECT_EQ(text, "");
      expect_reachable(server, host, Client::unix_stream(path));
      al_osc_stream_stop(server);
    } else {
      EXPECT_EQ(server, nullptr);
      EXPECT_EQ(text, "[osc] UDS stream bind " + path + " failed: " + c.error + "\n");
      ASSERT_TRUE(al_test::path_exists(path));
    }
    if (c.occupant == Occupant::RegularFile) {
      std::ifstream in(path);
      std::string content;
      std::getline(in, content);
      EXPECT_EQ(content, "keep me");
    }
    if (first != nullptr) {
      // The live server was left alone and still answers.
      expect_reachable(first, firstHost, Client::unix_stream(path));
      al_osc_stream_stop(first);
    }
    ::unlink(path.c_str());
  }
}

TEST(UnixStreamStart, UnusablePathsFail) {
  Host host;
  const std::string tooLong = "/tmp/" + std::string(200, 'x');
  {
    StderrCapture err;
    EXPECT_EQ(start_unix(&host, tooLong), nullptr);
    EXPECT_EQ(err.take(), "[osc] UDS stream bind " + tooLong +
                              " failed: socket path must be shorter than 108 bytes\n");
  }
  StderrCapture err;
  EXPECT_EQ(start_unix(&host, ""), nullptr);
  EXPECT_EQ(start_unix(&host, "/tmp/\xFF"), nullptr);
  EXPECT_EQ(al_osc_uds_stream_start(&host, Host::on_packet, Host::on_closed, nullptr, 5, 4), nullptr);
  EXPECT_EQ(err.take(), "");
}

TEST(StreamSend, APeerThatPausesReadingKeepsItsConnectionAndGetsEverything) {
  // Unix stream: the kernel holds little for a peer that does not read, so a few hundred
  // kilobytes block the connection's writer long before its queue is full. The peer pauses for
  // 3 s, as a client behind a dialog does; what waits for it is well within the queue's 4 MiB.
  SocketDir dir;
  const std::string path = dir.file("s.sock");
  Host host;
  AlOscStream* server = start_unix(&host, path);
  ASSERT_NE(server, nullptr);
  Client paused = Client::unix_stream(path);
  ASSERT_TRUE(paused.write_all(frame_bytes(text_bytes("hi"))));
  ASSERT_TRUE(host.packets.wait_count(1));
  StderrCapture err;
  constexpr int kFrames = 6;
  for (int i = 0; i < kFrames; ++i) {
    const Bytes chunk = pattern_bytes(262144, static_cast<uint8_t>(i));
    ASSERT_TRUE(al_osc_stream_send(server, 1, chunk.data(), 262144));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));

  for (int i = 0; i < kFrames; ++i) {
    Bytes got;
    ASSERT_TRUE(paused.read_frame(&got)) << "frame " << i;
    EXPECT_EQ(got, pattern_bytes(262144, static_cast<uint8_t>(i))) << "frame " << i;
  }
  ASSERT_TRUE(al_osc_stream_send(server, 1, u8(std::string("after")), 5));
  Bytes got;
  ASSERT_TRUE(paused.read_frame(&got));
  EXPECT_EQ(got, text_bytes("after"));
  EXPECT_TRUE(host.closed.snapshot().empty());
  EXPECT_EQ(err.take(), "");
  al_osc_stream_stop(server);
}

}  // namespace
