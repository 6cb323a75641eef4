#include "auralith-osc-net/AlOscStreamServer.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AlOscUdsTestSupport.h"
#include "auralith-osc-net/AlOscStreamListen.h"

namespace auralith_osc_net::stream {
namespace {

using al_test::Bytes;

// Plays back a script of write outcomes; a step with a byte count takes at most that many.
class ScriptedWriter final : public ConnWriter {
 public:
  struct Step {
    size_t maxBytes;
    int error;
  };
  explicit ScriptedWriter(std::vector<Step> script) : script_(std::move(script)) {}

  WriteResult write_some(const uint8_t* data, size_t len) override {
    ++calls;
    if (next_ >= script_.size()) return WriteResult{0, EIO};
    const Step s = script_[next_++];
    if (s.error != 0) return WriteResult{0, s.error};
    const size_t n = std::min(len, s.maxBytes);
    written.insert(written.end(), data, data + n);
    return WriteResult{n, 0};
  }
  void shutdown_both() override {}

  std::vector<uint8_t> written;
  int calls = 0;

 private:
  std::vector<Step> script_;
  size_t next_ = 0;
};

TEST(WriteFrame, RetriesShortWritesAndInterruptionsWithinLimits) {
  constexpr size_t kAll = 1000;
  const std::string eagain = "Resource temporarily unavailable (os error 11)";
  const std::string eintr = "Interrupted system call (os error 4)";
  const struct {
    std::string name;
    std::vector<ScriptedWriter::Step> script;
    std::optional<std::string> error;
    size_t bytesWritten;
  } cases[] = {
      {"one call takes all", {{kAll, 0}}, std::nullopt, 1000},
      {"short writes continue where they stopped", {{1, 0}, {499, 0}, {kAll, 0}}, std::nullopt, 1000},
      {"three interruptions are repeated",
       {{0, EINTR}, {100, 0}, {0, EINTR}, {0, EINTR}, {kAll, 0}}, std::nullopt, 1000},
      {"a fourth interruption in the same frame fails",
       {{0, EINTR}, {0, EINTR}, {100, 0}, {0, EINTR}, {0, EINTR}, {kAll, 0}}, eintr, 100},
      {"a write of zero bytes fails", {{10, 0}, {0, 0}, {kAll, 0}}, "failed to write whole buffer", 10},
      {"a time-out fails with its error text", {{600, 0}, {0, EAGAIN}}, eagain, 600},
  };
  const std::vector<uint8_t> frame = al_test::pattern_bytes(kAll);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWriter writer(c.script);
    EXPECT_EQ(write_frame(writer, frame.data(), frame.size()), c.error);
    ASSERT_EQ(writer.written.size(), c.bytesWritten);
    EXPECT_TRUE(std::equal(writer.written.begin(), writer.written.end(), frame.begin()));
  }
}

// A connection's queue as the server's sends see it, without a socket or a writer thread.
struct QueueOnly {
  Connection conn{std::make_unique<ScriptedWriter>(std::vector<ScriptedWriter::Step>{})};

  Queued give(FrameKind kind, size_t payloadBytes, uint8_t seed = 1) {
    const Bytes payload = al_test::pattern_bytes(payloadBytes, seed);
    return queue_frame(conn, payload.data(), static_cast<uint32_t>(payload.size()), kind);
  }
  uint64_t waitingBytes() {
    std::lock_guard<std::mutex> lock(conn.mutex);
    return conn.waitingBytes;
  }
};

// Notices give way to answers: a notice is queued only while what waits stays within half the
// limit, an answer up to the limit itself, past which the peer is not reading. A frame that
// finds the queue empty is taken whatever its size; a closed connection takes nothing.
TEST(QueueFrame, NoticesTakeHalfTheQueueAndAnswersTheRest) {
  constexpr size_t kPayload = 1020;  // 1 KiB a frame
  constexpr uint64_t kFrame = kPayload + 4;
  QueueOnly empty;
  EXPECT_EQ(empty.give(FrameKind::Notice, kSendQueueLimitBytes), Queued::Yes) << "an empty queue takes any frame";

  QueueOnly q;
  uint64_t notices = 0;
  while (q.give(FrameKind::Notice, kPayload) == Queued::Yes) ++notices;
  EXPECT_EQ(notices, kNoticeQueueLimitBytes / kFrame);
  EXPECT_EQ(q.give(FrameKind::Notice, kPayload), Queued::NoticeDropped) << "and again: the queue stays as it was";
  EXPECT_EQ(q.waitingBytes(), notices * kFrame);

  uint64_t answers = 0;
  while (q.give(FrameKind::Answer, kPayload) == Queued::Yes) ++answers;
  EXPECT_EQ((notices + answers) * kFrame, kSendQueueLimitBytes / kFrame * kFrame);
  EXPECT_EQ(q.give(FrameKind::Notice, 1), Queued::NoticeDropped) << "a full queue drops a notice, never more";
  EXPECT_EQ(q.give(FrameKind::Answer, kPayload), Queued::QueueFull);

  close_connection(q.conn);
  EXPECT_EQ(q.give(FrameKind::Answer, kPayload), Queued::Closed);
  EXPECT_EQ(q.give(FrameKind::Notice, kPayload), Queued::Closed);
}

// The writer sends what waits in few writes: the frames at the head of the queue, whole and in
// order, up to 64 KiB a write, and a larger frame alone.
TEST(TakeBatch, GathersWaitingFramesInOrderUpTo64KiBAndALargerFrameAlone) {
  struct Given {
    size_t payloadBytes;
    int count;
  };
  const Given given[] = {{28, 3000}, {100000, 1}, {28, 2}};
  // The frames of each write: 2,048 frames of 32 bytes fill 64 KiB exactly.
  const std::vector<size_t> expectedWrites = {65536, 952 * 32, 100004, 64};
  QueueOnly q;
  Bytes sent;
  uint8_t seed = 0;
  for (const Given& g : given) {
    for (int i = 0; i < g.count; ++i) {
      const Bytes payload = al_test::pattern_bytes(g.payloadBytes, ++seed);
      ASSERT_EQ(queue_frame(q.conn, payload.data(), static_cast<uint32_t>(payload.size()), FrameKind::Notice),
                Queued::Yes);
      const Bytes frame = al_test::frame_bytes(payload);
      sent.insert(sent.end(), frame.begin(), frame.end());
    }
  }
  std::vector<uint8_t> batch;
  batch.reserve(kWriteBatchBytes);
  Bytes written;
  std::vector<size_t> writes;
  for (size_t w = 0; w < expectedWrites.size(); ++w) {
    ASSERT_TRUE(take_batch(q.conn, batch));
    EXPECT_TRUE(q.conn.writing);
    writes.push_back(batch.size());
    written.insert(written.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(writes, expectedWrites);
  EXPECT_TRUE(written == sent) << "every frame whole, in the order given";
  EXPECT_EQ(q.waitingBytes(), 0u);
  close_connection(q.conn);
  EXPECT_FALSE(take_batch(q.conn, batch)) << "a closed connection has nothing more to write";
  EXPECT_FALSE(q.conn.writing);
}

// Places under the cap are taken by connections whose peer still writes; those kept only for
// their answers take none, up to a bound of their own beyond the cap.
TEST(Admission, APlaceIsFreeWhileFewerThanTheCapStillWrite) {
  constexpr size_t kBeyond = kHalfClosedBeyondTheCap;
  const struct {
    uint32_t maxConns;
    size_t writing;
    size_t stoppedWriting;
    bool free;
  } cases[] = {
      {4, 3, 0, true},           {4, 4, 0, false},          {1, 0, 0, true},
      {4, 3, 3, true},           {4, 4, 3, false},          {4, 0, kBeyond + 3, true},
      {4, 0, kBeyond + 4, false}, {4, 1, kBeyond + 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.writing) + " writing, " + std::to_string(c.stoppedWriting) +
                 " stopped");
    Shared shared;
    for (uint32_t id = 1; id <= c.writing + c.stoppedWriting; ++id) {
      auto writer = std::make_unique<ScriptedWriter>(std::vector<ScriptedWriter::Step>{});
      shared.table[id] = std::make_shared<Connection>(std::move(writer));
      if (id > c.writing) shared.stoppedWriting.insert(id);
    }
    EXPECT_EQ(has_free_place(shared, c.maxConns), c.free);
  }
}

// A host that always owes answers, as one waiting on a bundle timed far ahead would.
struct OwingHost {
  al_test::Recorder<uint32_t> closed;
  std::atomic<int> asked{0};

  static void on_packet(void*, uint32_t, const uint8_t*, uint32_t) {}
  static void on_closed(void* ctx, uint32_t id) { static_cast<OwingHost*>(ctx)->closed.add(id); }
  static bool answers_owed(void* ctx, uint32_t) {
    ++static_cast<OwingHost*>(ctx)->asked;
    return true;
  }
};

TEST(HalfClosedConnection, AnswersThatNeverComeHoldItOnlyUntilTheLimit) {
  OwingHost host;
  ServerConfig config;
  config.ctx = &host;
  config.onPacket = OwingHost::on_packet;
  config.onClosed = OwingHost::on_closed;
  config.answersOwed = OwingHost::answers_owed;
  config.maxConns = 2;
  config.halfClosedLimit = std::chrono::milliseconds(1000);
  uint16_t port = 0;
  std::string error;
  const int fd = open_tcp_listener("127.0.0.1", 0, &port, &error);
  ASSERT_GE(fd, 0) << error;
  std::unique_ptr<SocketServer> server = start_socket_server(fd, config, std::nullopt, port);
  ASSERT_NE(server, nullptr);

  al_test::StderrCapture err;
  al_test::Client c = al_test::Client::tcp("127.0.0.1", port);
  ASSERT_TRUE(c.connected());
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  const auto shut = std::chrono::steady_clock::now();
  ASSERT_TRUE(host.closed.wait_count(1));
  EXPECT_GE(std::chrono::steady_clock::now() - shut, config.halfClosedLimit);
  EXPECT_GT(host.asked.load(), 1) << "asked again while owed";
  EXPECT_TRUE(c.sees_closed());
  EXPECT_EQ(err.take(), "[osc] stream conn 1 dropped \u2014 answers still owed 1 s after the peer stopped "
                        "writing\n");
}

}  // namespace
}  // namespace auralith_osc_net::stream
