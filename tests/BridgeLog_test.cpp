/*
 * Checks how a log line is packed into a "/auralith/debug" OSC message, which of two lanes carries
 * it, and what is counted when it is cut or refused. The message builder is tested on plain
 * buffers, and the logging calls first without storage, then on storage bound by the fixture. The
 * fixture tests log, drain the lanes into records and compare these with the shared metrics; the
 * routing flags are globals, so they must be reset between tests.
 */
#include "BridgeLog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "AudioProcessor.h"
#include "lanes/NrtEgressLane.h"
#include "lanes/OutRing.h"
#include "synth/common/AlLog.h"
#include "tests/lanes/BoundStorage.h"
#include "tests/support/OscBuilder.h"

namespace {

std::string Text(const std::vector<uint8_t>& payload) {
  // The text starts at byte 20: the address takes 15 characters and a NUL, the type tag ",s" is
  // padded to 4.
  if (payload.size() < 20) return "<short>";
  const char* text = reinterpret_cast<const char*>(payload.data() + 20);
  return std::string(text, strnlen(text, payload.size() - 20));
}

TEST(BuildDebugOscTest, MatchesAnIndependentlyBuiltMessageAndCutsAt960Bytes) {
  // The lengths sit on both sides of the 4-byte padding step and of the cut. An OSC string ends in
  // at least one NUL, so 3 characters fill 4 bytes but 4 characters fill 8.
  for (size_t len : {0u, 1u, 3u, 4u, 5u, 959u, 960u, 961u, 2000u}) {
    const std::string text(len, 'q');
    uint8_t out[auralith::kDebugOscCapacity];
    const size_t n = auralith::buildDebugOsc(text.data(), text.size(), out, sizeof out);
    const osc_test::Bytes expected = osc_test::message("/auralith/debug", {text.substr(0, 960)});
    // Must stop the test on a mismatch, because the comparison below reads n bytes of expected.
    ASSERT_EQ(n, expected.size()) << len;
    EXPECT_EQ(std::memcmp(out, expected.data(), n), 0) << len;
  }
}

TEST(BuildDebugOscTest, RefusesABufferTooSmall) {
  uint8_t out[28];
  EXPECT_EQ(auralith::buildDebugOsc("12345678", 8, out, sizeof out), 0u);  // needs 20 + 12
  // Seven characters and their NUL take 8 bytes, so 20 + 8 fills the buffer exactly.
  EXPECT_EQ(auralith::buildDebugOsc("1234567", 7, out, sizeof out), 28u);
  EXPECT_EQ(auralith::buildDebugOsc("1234567", 7, nullptr, sizeof out), 0u);
}

TEST(BridgeLogUnboundTest, LinesBeforeTheStorageBlockIsReadyAreDropped) {
  ASSERT_FALSE(memory_initialized.load());
  EXPECT_EQ(al_log("early %d", 1), 0);
  EXPECT_EQ(al_log_raw("early", 5), 0);
  EXPECT_FALSE(emit_debug_osc("early", 5));
}

class BridgeLogTest : public BoundStorage {
 protected:
  void TearDown() override {
    // The routing test ends with this flag set; left so, later lines would go to the NRT lane and
    // tests reading the OUT ring would find nothing.
    g_nrt_egress_drained.store(false);
    t_on_audio_thread = false;
    BoundStorage::TearDown();
  }

  static std::vector<DrainedRecord> DrainOut() {
    std::vector<DrainedRecord> records;
    al_egress_rt_drain(CollectRecord, &records);
    return records;
  }
  static std::vector<DrainedRecord> DrainNrt() {
    std::vector<DrainedRecord> records;
    al_egress_nrt_drain(CollectRecord, &records);
    return records;
  }
};

TEST_F(BridgeLogTest, LinesTakeTheOutRingUnlessTheGatewayDrainsTheNrtLaneOffTheAudioThread) {
  struct Case {
    bool audioThread;
    bool gatewayDraining;
    bool onOutRing;
  };
  const Case cases[] = {{false, false, true}, {true, false, true}, {true, true, true}, {false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "audio thread " << c.audioThread << ", draining " << c.gatewayDraining);
    t_on_audio_thread = c.audioThread;
    g_nrt_egress_drained.store(c.gatewayDraining);
    EXPECT_EQ(al_log("line %d", 42), 7);
    // Both lanes are emptied in each case, so a misrouted line shows up at once and none is
    // carried into the next case.
    const std::vector<DrainedRecord> out = DrainOut();
    const std::vector<DrainedRecord> nrt = DrainNrt();
    const std::vector<DrainedRecord>& used = c.onOutRing ? out : nrt;
    EXPECT_TRUE((c.onOutRing ? nrt : out).empty());
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].route, 2u);
    EXPECT_EQ(used[0].callerId, 0u);
    EXPECT_EQ(Text(used[0].payload), "line 42");
  }
  EXPECT_EQ(metrics->debugMessages, 4u);
  // Four lines of 7 characters, counted alike on either lane and without the OSC header or
  // padding.
  EXPECT_EQ(metrics->debugBytes, 28u);
}

TEST_F(BridgeLogTest, LongLineIsCutTo960BytesAndCountedSo) {
  const std::string line(2000, 'z');
  // The return value is the length passed in, while the metrics count only the 960 bytes kept.
  EXPECT_EQ(al_log_raw(line.data(), line.size()), 2000);
  const std::vector<DrainedRecord> out = DrainOut();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Text(out[0].payload), line.substr(0, 960));
  EXPECT_EQ(metrics->debugMessages, 1u);
  EXPECT_EQ(metrics->debugBytes, 960u);
}

TEST_F(BridgeLogTest, FullOutRingOnlyRaisesTheStatusBit) {
  // Large records, then small ones into what is left; each for a caller of its own, since a
  // caller holding much of the ring is refused before the ring is full.
  uint32_t caller = 1;
  for (size_t size : {4000u, 16u}) {
    const std::vector<uint8_t> filler(size, 1);
    while (al_egress_rt_write(0, caller++, filler.data(), filler.size())) {
    }
  }
  // The filling loops end on refused writes, so the flags are cleared to tie the bit checked below
  // to the log line alone.
  control->statusFlags = 0;
  const uint32_t dropped = metrics->messagesDropped;
  const uint32_t outPeak = metrics->outPeak;
  const std::string line(900, 'x');
  EXPECT_EQ(al_log_raw(line.data(), line.size()), 900);
  EXPECT_EQ(control->statusFlags & kStatusOutDropped, kStatusOutDropped);
  EXPECT_EQ(metrics->messagesDropped, dropped);
  EXPECT_EQ(metrics->outPeak, outPeak);
  // The debug counters include the line even though the ring refused it.
  EXPECT_EQ(metrics->debugMessages, 1u);
  EXPECT_EQ(metrics->debugBytes, 900u);
}

// Before the gateway drains the NRT lane, lines from every thread go to the single-writer OUT
// ring; they must take turns, or records would overwrite each other.
TEST_F(BridgeLogTest, LinesFromSeveralThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 250;  // 1,000 records of 60 bytes: within the half of the ring log lines may take
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) al_log("thread %d line %d", t, i);
    });
  }
  for (std::thread& logger : loggers) logger.join();

  const std::vector<DrainedRecord> out = DrainOut();
  ASSERT_EQ(out.size(), size_t{kThreads * kLines});
  EXPECT_EQ(metrics->corruptEvents, 0u);
  EXPECT_EQ(metrics->sequenceGaps, 0u);
  // Threads may interleave freely, but each one's line numbers must run from 0 without a gap or
  // repeat.
  int next[kThreads] = {};
  for (const DrainedRecord& r : out) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(Text(r.payload).c_str(), "thread %d line %d", &t, &i), 2) << Text(r.payload);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);
  }
}

}  // namespace
