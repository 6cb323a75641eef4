#include "AudioProcessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "InRingDrain.h"
#include "lanes/HeldAnswers.h"
#include "lanes/RingRecords.h"
#include "lanes/NrtEgressLane.h"
#include "lanes/OutNotices.h"
#include "lanes/OutRing.h"
#include "synth/server/WorldInternals.h"
#include "tests/BridgeWorld.h"
#include "tests/support/DroppedCommands.h"
#include "tests/support/OscReader.h"

namespace bridge_test {
namespace {

using AudioProcessorTest = BridgeWorld;

// A bundle due at `timeTag` holding `elements` as they are: the OSC builder refuses to wrap the
// untyped and numbered messages of the table.
osc_test::Bytes TimedBundle(uint64_t timeTag, const std::vector<osc_test::Bytes>& elements) {
  osc_test::Bytes bytes = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
  const auto putWord = [&](uint64_t value, int bytesOf) {
    for (int shift = 8 * (bytesOf - 1); shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
  };
  putWord(timeTag, 8);
  for (const osc_test::Bytes& element : elements) {
    putWord(element.size(), 4);
    bytes.insert(bytes.end(), element.begin(), element.end());
  }
  return bytes;
}

// A dropped packet and what its sender gets for it: one answer for each message, by its name and,
// where the command's own failure carries one, its number.
struct DropCase {
  osc_test::Bytes packet;
  std::vector<osc_test::DroppedCommand> answers;  // their packets are not used
};

// What the sender of a dropped packet gets, after its caller and route.
std::vector<std::string> DropAnswers(const DropCase& dropped, uint32_t callerId, const char* reason) {
  std::vector<std::string> lines;
  for (const osc_test::DroppedCommand& answer : dropped.answers) {
    lines.push_back(std::to_string(callerId) + " 0 " + answer.name + " " + reason +
                    (answer.number ? " i:" + std::to_string(*answer.number) : ""));
  }
  return lines;
}

// The dropped commands of every client, those named without the slash or by their number, and
// bundles, each of whose messages is answered on its own, a "/sync" behind a load as well.
std::vector<DropCase> DropCases() {
  std::vector<DropCase> cases;
  for (const osc_test::DroppedCommand& command : osc_test::droppedCommands()) cases.push_back({command.packet, {command}});
  const osc_test::Bytes numberedSync = {0, 0, 0, 52, ',', 'i', 0, 0, 0, 0, 0, 44};  // "/sync" 44
  cases.push_back({osc_test::message("b_read", {9, "bank/snare.wav"}), {{{}, "b_read", 9}}});
  cases.push_back({numberedSync, {{{}, "/sync", 44}}});
  cases.push_back(
      {osc_test::bundle(1, {osc_test::message("/b_allocRead", {8, "a.wav"}), osc_test::message("/sync", {43})}),
       {{{}, "/b_allocRead", 8}, {{}, "/sync", 43}}});
  cases.push_back({TimedBundle(1, {osc_test::message("/n_free", {1000}),
                                   TimedBundle(1, {osc_test::message("/c_set", {0, 1.0f}), numberedSync}),
                                   osc_test::message("/sync", {45})}),
                   {{{}, "/n_free", std::nullopt}, {{}, "/c_set", std::nullopt}, {{}, "/sync", 44}, {{}, "/sync", 45}}});
  return cases;
}

TEST_F(AudioProcessorTest, DrainsAtMost32RecordsPerBlock) {
  for (int i = 0; i < 40; ++i) Write(Probe(i));
  ASSERT_TRUE(Tick());
  ASSERT_EQ(gProbeRuns.size(), 32u);
  EXPECT_EQ(gProbeRuns.back().tag, 31);
  EXPECT_EQ(metrics->messagesProcessed, 32u);
  ASSERT_TRUE(Tick());
  ASSERT_EQ(gProbeRuns.size(), 40u);
  EXPECT_EQ(gProbeRuns.back().tag, 39);
  EXPECT_EQ(gProbeRuns.back().block, 1u);
  EXPECT_EQ(metrics->sequenceGaps, 0u);
}

TEST_F(AudioProcessorTest, TimedBundlesRunInTheirBlockAtTheirSampleOffset) {
  struct Case {
    const char* what;
    int64_t time;
    uint32_t block;
    int32_t offset;
  };
  const int64_t blockEnd = NtpAt(0) + g_osc_increment;
  const Case cases[] = {
      {"sample 10 of the first block", NtpAt(0, 10), 0, 10},
      {"exactly the block end", blockEnd, 0, kBlock - 1},
      {"one sample after the block end", blockEnd + NtpAt(0, 1) - NtpAt(0), 1, 1},
      {"sample 5 of the third block", NtpAt(2, 5), 2, 5},
  };
  for (size_t i = 0; i < std::size(cases); ++i) Write(ProbeBundle(static_cast<uint64_t>(cases[i].time), int32_t(i)));
  for (int b = 0; b < 3; ++b) ASSERT_TRUE(Tick());

  ASSERT_EQ(gProbeRuns.size(), std::size(cases));
  for (const ProbeRun& run : gProbeRuns) {
    const Case& c = cases[run.tag];
    EXPECT_EQ(run.block, c.block) << c.what;
    EXPECT_EQ(run.sampleOffset, c.offset) << c.what;
    EXPECT_GE(run.subsampleOffset, 0.0f) << c.what;
    EXPECT_LT(run.subsampleOffset, 1.0f) << c.what;
  }
  EXPECT_EQ(metrics->lateCount, 0u);
}

TEST_F(AudioProcessorTest, ImmediateBundlesRunAtOnceAtOffsetZeroAndAreNotLate) {
  Write(ProbeBundle(1, 7));
  Write(ProbeBundle(0, 8));
  ASSERT_TRUE(Tick());
  ASSERT_EQ(gProbeRuns.size(), 2u);
  EXPECT_EQ(gProbeRuns[0].sampleOffset, 0);
  EXPECT_EQ(g_scheduler.liveCount, 0);
  EXPECT_EQ(metrics->lateCount, 0u);
}

TEST_F(AudioProcessorTest, LateCommandsRunAtOnceAndAreCountedAndLogged) {
  struct Case {
    const char* what;
    int64_t behind;  // NTP units before the start of the block it runs in
    uint32_t lateMs;
    const char* line;
  };
  const Case cases[] = {
      {"20 s late", int64_t{20} << 32, 10000, "LATE: 20000.0ms (count=1)"},
      {"half a second late", int64_t{1} << 31, 500, "LATE: 500.0ms (count=1)"},
      {"one block and a bit late", NtpAt(0) - NtpAt(0, -kBlock - 48), 2, "LATE: 2.3ms (count=1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_scheduler(kDroppedWorldRebuilt);
    metrics->maxLateMs = 0;
    LogLines();
    Write(ProbeBundle(static_cast<uint64_t>(NtpAt(block_) - c.behind), 1));
    const uint32_t lateBefore = metrics->lateCount;
    ASSERT_TRUE(Tick());
    ASSERT_FALSE(gProbeRuns.empty());
    EXPECT_EQ(gProbeRuns.back().block, metrics->processCount - 1);
    EXPECT_EQ(gProbeRuns.back().sampleOffset, 0);
    EXPECT_EQ(metrics->lateCount, lateBefore + 1);
    EXPECT_EQ(metrics->maxLateMs, c.lateMs);
    EXPECT_EQ(metrics->lastLateMs, c.lateMs);
    EXPECT_EQ(metrics->lastLateBlock, metrics->processCount);
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(CountStartingWith(lines, "LATE: "), 1u);
    EXPECT_EQ(lines.back(), c.line);
  }
}

TEST_F(AudioProcessorTest, BundlesTaggedLongAgoRunInTheFirstBlockAsLate) {
  // Today's NTP times have the top bit set; tags from the distant past must still count as past.
  ASSERT_LT(NtpAt(block_), 0) << "the fixture's clock should sit past 2^63 NTP units, as today's does";
  const uint64_t tags[] = {2, 3, uint64_t{1} << 62};
  for (size_t i = 0; i < std::size(tags); ++i) Write(ProbeBundle(tags[i], static_cast<int32_t>(i)));
  const uint32_t lateBefore = metrics->lateCount;
  ASSERT_TRUE(Tick());
  ASSERT_EQ(gProbeRuns.size(), std::size(tags));
  for (const auto& run : gProbeRuns) EXPECT_EQ(run.sampleOffset, 0);
  EXPECT_EQ(metrics->lateCount, lateBefore + std::size(tags));
  EXPECT_EQ(metrics->maxLateMs, 10000u);
  EXPECT_EQ(g_scheduler.liveCount, 0);
}

TEST_F(AudioProcessorTest, BufferFreedNoticeTravelsOnlyOnItsReservedRoute) {
  // The notice makes the host free memory, so it must not share a route a client's replies use.
  constexpr uint32_t kClient = 42;
  Write(osc_test::message("/b_alloc", {3, 16, 1}), kClient);
  ASSERT_TRUE(Tick());
  DrainOut();
  Write(osc_test::message("/b_free", {3}), kClient);
  ASSERT_TRUE(Tick());
  std::vector<DrainedRecord> freed, toClient;
  for (DrainedRecord& r : DrainOut()) {
    const bool isFreed = r.payload.size() > 22 && std::memcmp(r.payload.data(), "/auralith/buffer/freed", 22) == 0;
    (isFreed ? freed : toClient).push_back(std::move(r));
  }
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0].route, kEgressRouteBufferFreed);
  EXPECT_EQ(freed[0].callerId, 0u);
  ASSERT_EQ(toClient.size(), 1u) << "only the /done reaches the sender";
  EXPECT_EQ(toClient[0].route, 0u);
  EXPECT_EQ(toClient[0].callerId, kClient);
}

TEST_F(AudioProcessorTest, LessThanOneBlockBehindIsNotLate) {
  Write(ProbeBundle(static_cast<uint64_t>(NtpAt(0, -kBlock + 1)), 1));
  ASSERT_TRUE(Tick());
  ASSERT_EQ(gProbeRuns.size(), 1u);
  EXPECT_EQ(metrics->lateCount, 0u);
}

TEST_F(AudioProcessorTest, LateLinesAreLimitedToTheFirstAndEveryHundredthWithinASecond) {
  const auto oneSecondLate = static_cast<uint64_t>(NtpAt(0) - (int64_t{1} << 32));
  for (int i = 0; i < 150; ++i) Write(ProbeBundle(oneSecondLate, i));
  for (int b = 0; b < 5; ++b) ASSERT_TRUE(Tick());
  ASSERT_EQ(gProbeRuns.size(), 150u);
  EXPECT_EQ(metrics->lateCount, 150u);
  std::vector<std::string> late;
  for (const std::string& line : LogLines()) {
    if (line.rfind("LATE: ", 0) == 0) late.push_back(line);
  }
  ASSERT_EQ(late.size(), 2u);
  EXPECT_NE(late[0].find("(count=1)"), std::string::npos);
  EXPECT_NE(late[1].find("(count=100)"), std::string::npos);

  clear_scheduler(kDroppedWorldRebuilt);  // the first late command after a reset is logged again
  Write(ProbeBundle(oneSecondLate, 999));
  ASSERT_TRUE(Tick());
  const std::vector<std::string> after = LogLines();
  ASSERT_EQ(CountStartingWith(after, "LATE: "), 1u);
  EXPECT_NE(after.back().find("(count=1)"), std::string::npos);
}

TEST_F(AudioProcessorTest, ALateLineIsLoggedAgainOnceASecondHasPassed) {
  const auto late = [this] { return static_cast<uint64_t>(NtpAt(block_) - (int64_t{1} << 32)); };
  Write(ProbeBundle(late(), 1));
  ASSERT_TRUE(Tick());
  block_ += 700;  // 0.93 s later
  Write(ProbeBundle(late(), 2));
  ASSERT_TRUE(Tick());
  EXPECT_EQ(CountStartingWith(LogLines(), "LATE: "), 1u);
  block_ += 50;  // past one second since the logged line
  Write(ProbeBundle(late(), 3));
  ASSERT_TRUE(Tick());
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(CountStartingWith(lines, "LATE: "), 1u);
  EXPECT_NE(lines.back().find("(count=3)"), std::string::npos);
}

TEST_F(AudioProcessorTest, ScheduleMessagesRunTheirPacketAtItsTimeForTheSender) {
  const osc_test::Bytes inner = Probe(42);
  Write(osc_test::message("/schedule", {static_cast<int64_t>(NtpAt(1, 3)), osc_test::Blob{inner}}), 0x1234);
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(gProbeRuns.empty());
  EXPECT_EQ(metrics->schedulerDepth, 1u);
  DrainOut();
  ASSERT_TRUE(Tick());
  ASSERT_EQ(gProbeRuns.size(), 1u);
  EXPECT_EQ(gProbeRuns[0].sampleOffset, 3);
  EXPECT_EQ(metrics->schedulerDepth, 0u);
  EXPECT_EQ(metrics->schedulerPeakDepth, 1u);

  const std::vector<DrainedRecord> replies = DrainOut();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].callerId, 0x1234u);
  EXPECT_EQ(replies[0].route, 0u);
}

TEST_F(AudioProcessorTest, SchedFlushRemovesOnlyTheNamedFamily) {
  const osc_test::Bytes inner = Probe(1);
  Write(osc_test::message("/schedule", {static_cast<int64_t>(NtpAt(3)), osc_test::Blob{inner}}));
  Write(ProbeBundle(static_cast<uint64_t>(NtpAt(3)), 2));
  ASSERT_TRUE(Tick());
  ASSERT_EQ(g_scheduler.liveCount, 2);

  Write(osc_test::message("/sched/flush"));
  for (int b = 0; b < 4; ++b) ASSERT_TRUE(Tick());
  ASSERT_EQ(gProbeRuns.size(), 1u);
  EXPECT_EQ(gProbeRuns[0].tag, 2);  // the bundle ("synth") survived the default flush
}

TEST_F(AudioProcessorTest, SchedulerRefusesThe513thEventCountsItAndTellsItsSender) {
  for (int i = 0; i < 513; ++i) Write(ProbeBundle(static_cast<uint64_t>(NtpAt(1000)), i), i == 512 ? 77 : 0);
  std::vector<DrainedRecord> records;
  for (int b = 0; b < 17; ++b) {
    ASSERT_TRUE(Tick());
    for (DrainedRecord& r : DrainOut()) records.push_back(std::move(r));
  }
  EXPECT_EQ(g_scheduler.liveCount, 512);
  EXPECT_EQ(metrics->schedulerDepth, 512u);
  EXPECT_EQ(metrics->schedulerPeakDepth, 512u);
  EXPECT_EQ(metrics->schedulerDropped, 1u);
  std::vector<std::string> lines;
  for (const DrainedRecord& r : records) lines.push_back(DebugText(r.payload));
  EXPECT_EQ(CountStartingWith(lines, "WARNING: scheduler full (512 events) - scheduled message dropped"), 1u);
  EXPECT_EQ(Failures(records),
            std::vector<std::string>{"77 0 /al_probe scheduler full: 512 timed events wait, at most 512"});
}

// The sender of an oversized "/schedule" packet is told what it carried: the "/sync" whose id it
// waits for.
TEST_F(AudioProcessorTest, OversizedScheduledPacketIsDroppedWithItsSizeAndItsSenderTold) {
  const osc_test::Bytes inner = osc_test::message("/sync", {3, osc_test::Blob{osc_test::Bytes(0x80000, 0)}});
  const std::string size = std::to_string(inner.size());
  Write(osc_test::message("/schedule", {static_cast<int64_t>(NtpAt(1)), osc_test::Blob{inner}}), 5);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(metrics->schedulerDropped, 1u);
  EXPECT_EQ(g_scheduler.liveCount, 0);
  const std::vector<DrainedRecord> records = DrainOut();
  std::vector<std::string> lines;
  for (const DrainedRecord& r : records) lines.push_back(DebugText(r.payload));
  EXPECT_EQ(CountStartingWith(lines, "WARNING: scheduled message too large (" + size + " bytes, max 524288) - dropped"),
            1u);
  EXPECT_EQ(Failures(records), std::vector<std::string>{"5 0 /sync timed packet of " + size +
                                                        " bytes: the scheduler takes at most 524288 i:3"});
}

// What a flush drops never reaches the World, and its sender is told so with the flush's reason:
// for a message, each message of a bundle, the packet a "/schedule" carries. A packet without a
// sender goes unanswered; what a route of its own takes (a control command) is taken as usual.
TEST_F(AudioProcessorTest, FlushRequestDropsRecordsQueuedBeforeItAndAnswersTheirSenders) {
  std::vector<std::string> controlTaken;
  routes_.registerRoute("/auralith/", [](void* user, const void*, const uint8_t* data, size_t) {
    static_cast<std::vector<std::string>*>(user)->push_back(reinterpret_cast<const char*>(data));
    return true;
  }, &controlTaken);
  Write(Probe(0), 5);
  Write(ProbeBundle(1, 1), 6);
  Write(osc_test::message("/schedule", {static_cast<int64_t>(NtpAt(1)), osc_test::Blob{Probe(2)}}), 7);
  Write(Probe(3), 0);
  Write(osc_test::message("/auralith/status"), 8);
  al_ingress_flush_request(kDroppedAfterWakeGap);
  Write(Probe(4), 9);
  ASSERT_TRUE(Tick());
  ASSERT_EQ(gProbeRuns.size(), 1u);
  EXPECT_EQ(gProbeRuns[0].tag, 4);
  EXPECT_EQ(g_scheduler.liveCount, 0);
  EXPECT_EQ(metrics->messagesProcessed, 6u);
  EXPECT_EQ(controlTaken, std::vector<std::string>{"/auralith/status"});
  EXPECT_EQ(Failures(DrainOut()), (std::vector<std::string>{
                                      "5 0 /al_probe the audio stopped for over 2 seconds",
                                      "6 0 /al_probe the audio stopped for over 2 seconds",
                                      "7 0 /al_probe the audio stopped for over 2 seconds",
                                  }));

  Write(Probe(5), 5);  // the discard has ended
  ASSERT_TRUE(Tick());
  EXPECT_EQ(gProbeRuns.size(), 2u);
  EXPECT_TRUE(Failures(DrainOut()).empty());

  // Each dropped command is answered with what names it, sent as it is or carried by "/schedule";
  // none of them runs.
  const std::vector<DropCase> cases = DropCases();
  std::vector<std::string> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto callerId = static_cast<uint32_t>(20 + i);
    Write(cases[i].packet, callerId);
    Write(osc_test::message("/schedule", {static_cast<int64_t>(NtpAt(1)), osc_test::Blob{cases[i].packet}}), callerId);
    for (int copy = 0; copy < 2; ++copy) {
      for (std::string& line : DropAnswers(cases[i], callerId, kDroppedWorldRebuilt)) expected.push_back(std::move(line));
    }
  }
  al_ingress_flush_request(kDroppedWorldRebuilt);
  Write(Probe(6), 5);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(gProbeRuns.size(), 3u);
  EXPECT_EQ(Failures(DrainOut()), expected);
}

TEST_F(AudioProcessorTest, SequenceGapsAreCountedAndLoggedFiveTimesUntilCleared) {
  const auto skip = [](uint32_t n) { control->inSequence += n; };  // records lost on the way
  for (int round = 0; round < 7; ++round) {
    Write(Probe(round));
    skip(2);
    Write(Probe(round));
    ASSERT_TRUE(Tick());
  }
  EXPECT_EQ(metrics->sequenceGaps, 14u);
  std::vector<std::string> gapLines;
  for (const std::string& line : LogLines()) {
    if (line.rfind("WARNING: IN sequence gap: ", 0) == 0) gapLines.push_back(line);
  }
  ASSERT_EQ(gapLines.size(), 5u);
  EXPECT_EQ(gapLines[0], "WARNING: IN sequence gap: 2 message(s) missing (total 2)");
  EXPECT_EQ(gapLines[4], "WARNING: IN sequence gap: 2 message(s) missing (total 10)");

  clear_scheduler(kDroppedWorldRebuilt);  // also forgets the last sequence number: the next record starts afresh
  skip(5);
  Write(Probe(9));
  ASSERT_TRUE(Tick());
  EXPECT_EQ(metrics->sequenceGaps, 14u);
  skip(1);
  Write(Probe(10));
  ASSERT_TRUE(Tick());
  EXPECT_EQ(CountStartingWith(LogLines(), "WARNING: IN sequence gap: 1 message(s) missing (total 15)"), 1u);
}

TEST_F(AudioProcessorTest, CorruptInRingDropsThePendingRegion) {
  struct Case {
    const char* reason;
    void (*damage)();
    bool tailReset;
    bool statusBit3;
  };
  const Case cases[] = {
      {"bad cursor", [] { control->inHead = kInRingSize + 8; }, false, false},
      {"bad cursor", [] { control->inTail = kInRingSize; }, true, false},
      {"bad magic", [] { ring_buffer_storage[kInRingOffset + control->inTail] ^= 0xFF; }, true, false},
      {"bad length", [] { std::memset(ring_buffer_storage + kInRingOffset + control->inTail + 4, 0, 4); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    control->inHead = control->inTail = 0;
    control->statusFlags = 0;
    LogLines();
    Write(Probe(1));
    Write(Probe(2));
    const uint32_t tailBefore = control->inTail;
    const uint32_t dropped = metrics->messagesDropped;
    c.damage();
    const uint32_t head = control->inHead;
    ASSERT_TRUE(Tick());
    EXPECT_TRUE(gProbeRuns.empty());
    EXPECT_EQ(metrics->messagesDropped, dropped + 1);
    EXPECT_EQ(control->inTail, c.tailReset ? head : tailBefore);
    EXPECT_EQ((control->statusFlags & kStatusInCorrupt) != 0, c.statusBit3);
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected = std::string("ERROR: IN ring corrupt (") + c.reason + "): head=" +
                                 std::to_string(static_cast<int>(head)) + " tail=" +
                                 std::to_string(static_cast<int>(control->inTail)) + " - pending region dropped";
    EXPECT_EQ(lines[0], expected);
  }
}

TEST_F(AudioProcessorTest, CorruptionIsLoggedFiveTimesUntilCleared) {
  for (int i = 0; i < 7; ++i) {
    Write(Probe(i));
    ring_buffer_storage[kInRingOffset + control->inTail] ^= 0xFF;
    ASSERT_TRUE(Tick());
  }
  EXPECT_EQ(metrics->messagesDropped, 7u);
  EXPECT_EQ(CountStartingWith(LogLines(), "ERROR: IN ring corrupt"), 5u);
  clear_scheduler(kDroppedWorldRebuilt);
  Write(Probe(0));
  ring_buffer_storage[kInRingOffset + control->inTail] ^= 0xFF;
  ASSERT_TRUE(Tick());
  EXPECT_EQ(CountStartingWith(LogLines(), "ERROR: IN ring corrupt"), 1u);
}

TEST_F(AudioProcessorTest, UnroutablePacketsAreDroppedWithAtMost16LinesPerProcess) {
  g_active_ingress.store(nullptr);
  for (int i = 0; i < 20; ++i) Write(Probe(i));
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(gProbeRuns.empty());
  const std::vector<std::string> lines = LogLines();
  const size_t logged = CountStartingWith(lines, "ERROR: no backend for OSC ");
  EXPECT_LE(logged, 16u);
  if (logged > 0) {
    EXPECT_EQ(lines[0], "ERROR: no backend for OSC /al_probe — dropped");
  }
  Write(Probe(21));
  ASSERT_TRUE(Tick());
  EXPECT_EQ(CountStartingWith(LogLines(), "ERROR: no backend"), 0u);
}

// A lone message that no route takes runs nothing and is answered "/fail" with what can be read of
// its name. One cut short says what it lacks, as the World answers a message cut short: a command
// sent by its number or its bare name whose arguments are cut short, an address without its end. A
// whole one says that those forms run only inside a bundle. One whose sender is no client is not
// answered.
TEST_F(AudioProcessorTest, AMessageNoRouteTakesIsAnsweredFail) {
  const osc_test::Bytes cutSync = {0, 0, 0, 52, ',', 'h', 0, 0, 0, 0, 0, 1};  // "/sync" by number
  osc_test::Bytes cutProbe = osc_test::message("al_probe", {int64_t{7}});
  cutProbe.resize(cutProbe.size() - 4);
  const osc_test::Bytes probeWithoutEnd = {'/', 'a', 'l', '_', 'p', 'r', 'o', 'b', 'e'};
  const std::string shorter = "message shorter than its type tags: tag 1 ('h') needs 8 bytes, 4 left";
  Write(cutSync, 3);
  Write(cutProbe, 3);
  Write(probeWithoutEnd, 3);
  Write(cutSync, 0);
  Write({0, 0, 0, 52, ',', 'i', 0, 0, 0, 0, 0, 1}, 3);
  Write(osc_test::message("al_probe", {5}), 3);
  ASSERT_TRUE(Tick());
  const std::string onlyInABundle = "a command sent by its number or by its name without '/' runs only inside a bundle";
  EXPECT_EQ(Failures(DrainOut()),
            (std::vector<std::string>{"3 0 /sync " + shorter, "3 0 al_probe " + shorter,
                                      "3 0 /al_probe message shorter than its address: the address has no end",
                                      "3 0 /sync " + onlyInABundle + " i:1", "3 0 al_probe " + onlyInABundle}));
  EXPECT_TRUE(gProbeRuns.empty());
}

TEST_F(AudioProcessorTest, BundleLookalikeWithoutTerminatorIsScheduledThenRefused) {
  osc_test::Bytes packet = ProbeBundle(static_cast<uint64_t>(NtpAt(1, 10)), 1);
  packet[7] = 'X';  // "#bundleX": scheduled by its first seven characters
  Write(packet);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(g_scheduler.liveCount, 1);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(g_scheduler.liveCount, 0);
  EXPECT_TRUE(gProbeRuns.empty());
}

TEST_F(AudioProcessorTest, RepliesGoToTheirCallerOrToEverySubscriber) {
  Write(Probe(1), 77);
  Write(Probe(2), 0);
  ASSERT_TRUE(Tick());
  const std::vector<DrainedRecord> records = DrainOut();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].callerId, 77u);
  EXPECT_EQ(records[0].route, 0u);
  EXPECT_EQ(records[1].callerId, 0u);
  EXPECT_EQ(records[1].route, 2u);

  const char reply[8] = "/x\0\0,\0\0";
  osc_reply_to_ring_buffer(nullptr, const_cast<char*>(reply), sizeof reply);
  const std::vector<DrainedRecord> direct = DrainOut();
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].route, 2u);
}

TEST_F(AudioProcessorTest, OutputBusesAreCopiedOutAndInputsStamped) {
  Write(osc_test::bundle(static_cast<uint64_t>(NtpAt(0, 17)), {osc_test::message("/al_probe", {1, 0.25f})}));
  ASSERT_TRUE(Tick(1));
  const float* out = al_audio_out();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[17], 0.25f);
  EXPECT_EQ(out[16], 0.0f);
  const int32_t* stamps = g_world->mAudioBusStamps;
  EXPECT_EQ(stamps[kOutputs], g_world->mBlockCounter);
  EXPECT_NE(stamps[kOutputs + 1], g_world->mBlockCounter);

  ASSERT_TRUE(Tick(5));  // more inputs than the World has: only its own are stamped
  EXPECT_EQ(out[17], 0.0f);  // the outputs were cleared for the new block
  EXPECT_EQ(stamps[kOutputs + 1], g_world->mBlockCounter);
  EXPECT_NE(stamps[kOutputs + kInputs], g_world->mBlockCounter);
  EXPECT_EQ(al_audio_in(), g_world->mAudioBuses + kOutputs * kBlock);
  EXPECT_EQ(al_block_size(), kBlock);
}

// Bus counts come from the command line one by one; a World with fewer audio buses than hardware
// channels must not have its neighbours written.
TEST_F(AudioProcessorTest, HardwareChannelsBeyondTheAudioBusesAreNotTouched) {
  teardown_memory();
  std::vector<uint32_t> options = DefaultOptions();
  options[kAlOptAudioBusChannels] = 3;
  options[kAlOptOutputs] = 2;
  options[kAlOptInputs] = 4;
  al_init(options.data(), kSampleRate);
  ASSERT_NE(g_world, nullptr);
  EXPECT_EQ(al_audio_in(), nullptr);
  for (int b = 0; b < 2; ++b) ASSERT_TRUE(Tick(4));
  EXPECT_EQ(g_world->mAudioBusStamps[2], g_world->mBlockCounter);

  teardown_memory();
  options[kAlOptAudioBusChannels] = 1;
  al_init(options.data(), kSampleRate);
  ASSERT_NE(g_world, nullptr);
  ASSERT_TRUE(Tick(4));
}

TEST_F(AudioProcessorTest, WithoutWorldOrMemoryBlocksDoNothing) {
  destroy_world();
  EXPECT_TRUE(Tick());
  EXPECT_EQ(metrics->processCount, 0u);
  EXPECT_EQ(al_audio_in(), nullptr);
  EXPECT_EQ(al_block_size(), 128);
  EXPECT_NE(al_audio_out(), nullptr);
  teardown_memory();
  EXPECT_TRUE(Tick());
  EXPECT_EQ(al_audio_out(), nullptr);
  EXPECT_FALSE(t_on_audio_thread);
}

// The senders of the packets a clear drops are told, each once, in the order the packets were due;
// the MIDI clock's ticks (no sender) go without a word.
TEST_F(AudioProcessorTest, ClearSchedulerDropsPendingEventsAtTheNextBlockAndAnswersTheirSenders) {
  Write(ProbeBundle(static_cast<uint64_t>(NtpAt(3)), 1), 11);
  Write(osc_test::message("/schedule", {static_cast<int64_t>(NtpAt(2)), osc_test::Blob{Probe(2)}}), 12);
  ASSERT_TRUE(Tick());
  const osc_test::Bytes tick = Probe(3);
  ASSERT_TRUE(al_defer_schedule(EngineScheduler::kClockTag, 0, tick.data(), static_cast<uint32_t>(tick.size()),
                                kStartSeconds + 1.0));
  ASSERT_EQ(g_scheduler.liveCount, 3);
  DrainOut();
  std::thread([] { clear_scheduler(kDroppedWorldRebuilt); }).join();
  EXPECT_EQ(metrics->schedulerDepth, 0u);
  EXPECT_EQ(g_scheduler.liveCount, 3);  // only the audio thread touches the scheduler
  ASSERT_TRUE(Tick());
  EXPECT_EQ(g_scheduler.liveCount, 0);
  EXPECT_EQ(metrics->schedulerDepth, 0u);
  EXPECT_TRUE(gProbeRuns.empty());
  EXPECT_EQ(Failures(DrainOut()), (std::vector<std::string>{
                                      "12 0 /al_probe the World was rebuilt",
                                      "11 0 /al_probe the World was rebuilt",
                                  }));

  // A dropped timed packet is answered as a dropped command is, whether it waited as a bundle or
  // was carried by "/schedule"; each waits for its own later block, in the order of the table.
  const std::vector<DropCase> cases = DropCases();
  std::vector<std::string> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto callerId = static_cast<uint32_t>(20 + i);
    const auto due = static_cast<uint64_t>(NtpAt(static_cast<int>(10 + i)));
    const bool scheduled = i % 2 == 1;
    Write(scheduled ? osc_test::message("/schedule", {static_cast<int64_t>(due), osc_test::Blob{cases[i].packet}})
                    : TimedBundle(due, {cases[i].packet}),
          callerId);
    for (std::string& line : DropAnswers(cases[i], callerId, kDroppedWorldRebuilt)) expected.push_back(std::move(line));
  }
  ASSERT_TRUE(Tick());
  ASSERT_EQ(g_scheduler.liveCount, static_cast<int>(cases.size()));
  clear_scheduler(kDroppedWorldRebuilt);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(g_scheduler.liveCount, 0);
  EXPECT_TRUE(gProbeRuns.empty());
  EXPECT_EQ(Failures(DrainOut()), expected);
}

// The answers among drained OUT records, in order: "/probed" tag as "probed tag", each "/fail" as
// Failures gives it; log lines are left out.
std::vector<std::string> Answers(const std::vector<DrainedRecord>& records) {
  std::vector<std::string> answers;
  for (const DrainedRecord& r : records) {
    const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
    if (!read.ok() || !read.message()) continue;
    if (read.message()->address == "/probed") answers.push_back("probed " + std::to_string(read.message()->args[0].i()));
    if (read.message()->address == "/fail") answers.push_back(Failures({r})[0]);
  }
  return answers;
}

std::vector<osc_test::Bytes> Probes(int32_t first, int32_t count) {
  std::vector<osc_test::Bytes> probes;
  for (int32_t tag = first; tag < first + count; ++tag) probes.push_back(Probe(tag));
  return probes;
}

// Fills the OUT ring but for `room` bytes with one record a test gives on caller 0.
void FillOutRing(uint32_t room) {
  const uint32_t used = Ring_Usage(control->outHead, control->outTail, kOutRingSize);
  const std::vector<uint8_t> filler(kOutRingSize - used - room - kEgressHeaderSize, 0);
  ASSERT_TRUE(al_egress_rt_write(2, 0, filler.data(), filler.size()));
  ASSERT_TRUE(g_out_held.empty());
}

class PacedAudioProcessorTest : public BridgeWorld {
 protected:
  // Drains the OUT ring, as the gateway does between blocks, and runs the next block, until
  // `done` holds (at most 200 blocks); every answer drained on the way, in order.
  template <typename Done>
  std::vector<std::string> DrainAndTickUntil(Done&& done) {
    for (int block = 0; block < 200 && !done(); ++block) {
      for (DrainedRecord& r : DrainOut()) drained_.push_back(std::move(r));
      EXPECT_TRUE(Tick());
    }
    for (DrainedRecord& r : DrainOut()) drained_.push_back(std::move(r));
    return Answers(drained_);
  }
  std::vector<DrainedRecord> drained_;
};

// A bundle is one event: one whose answers outrun the OUT ring still runs whole in one block. Its
// 256 messages run in it and the 2,444 past its limit are answered "/fail" in it; what the ring has
// no room for waits in order, and nothing is taken from the IN ring until it is out, so the
// command sent after it (by another client) runs only after all of them. Nothing is dropped or
// logged twice.
TEST_F(PacedAudioProcessorTest, ABundleWhoseAnswersOutrunTheOutRingRunsWholeInOneBlock) {
  Write(osc_test::bundle(1, Probes(0, 2700)), 5);
  Write(Probe(9999), 6);
  ASSERT_TRUE(Tick());
  ASSERT_EQ(gProbeRuns.size(), 256u);
  for (const ProbeRun& run : gProbeRuns) EXPECT_EQ(run.block, gProbeRuns.front().block) << "probe " << run.tag;
  EXPECT_FALSE(g_out_held.empty()) << "the ring had no room for all of its answers";
  ASSERT_TRUE(Tick());
  EXPECT_EQ(gProbeRuns.size(), 256u) << "nothing is taken while its answers wait";

  const std::vector<std::string> answers =
      DrainAndTickUntil([] { return !gProbeRuns.empty() && gProbeRuns.back().tag == 9999; });
  std::vector<std::string> expected;
  for (int32_t tag = 0; tag < 256; ++tag) expected.push_back("probed " + std::to_string(tag));
  for (int32_t tag = 256; tag < 2700; ++tag) expected.push_back("5 0 /al_probe bundle message limit (256): not run");
  expected.push_back("probed 9999");
  EXPECT_EQ(answers, expected);
  ASSERT_EQ(gProbeRuns.size(), 257u);
  EXPECT_GE(gProbeRuns.back().block, gProbeRuns.front().block + 2) << "after the block that ran the bundle";
  EXPECT_EQ(metrics->messagesDropped, 0u);
  EXPECT_EQ(metrics->messagesProcessed, 2u);
  EXPECT_EQ(metrics->sequenceGaps, 0u);
  size_t limitLines = 0;
  for (const DrainedRecord& r : drained_) limitLines += DebugText(r.payload).rfind("WARNING: Bundle hit message limit", 0) == 0;
  EXPECT_EQ(limitLines, 1u);
}

// A World rebuilt while the answers of a bundle wait finds the bundle run whole, in the World it was
// sent to: none of it is left to run in the new World or answered as dropped, while the command
// queued behind it is.
TEST_F(PacedAudioProcessorTest, AWorldRebuiltWhileABundlesAnswersWaitFindsItWhole) {
  Write(osc_test::bundle(1, Probes(0, 2700)), 5);
  Write(Probe(9999), 6);
  ASSERT_TRUE(Tick());
  ASSERT_EQ(gProbeRuns.size(), 256u);
  ASSERT_FALSE(g_out_held.empty());
  al_ingress_flush_request(kDroppedWorldRebuilt);
  clear_scheduler(kDroppedWorldRebuilt);
  const std::vector<std::string> answers =
      DrainAndTickUntil([] { return g_out_held.empty() && metrics->processCount > 4; });
  std::vector<std::string> expected;
  for (int32_t tag = 0; tag < 256; ++tag) expected.push_back("probed " + std::to_string(tag));
  for (int32_t tag = 256; tag < 2700; ++tag) expected.push_back("5 0 /al_probe bundle message limit (256): not run");
  expected.push_back(std::string("6 0 /al_probe ") + kDroppedWorldRebuilt);
  EXPECT_EQ(answers, expected);
  EXPECT_EQ(gProbeRuns.size(), 256u);
  EXPECT_EQ(metrics->messagesDropped, 0u);
}

// A timed bundle that is due while answers wait still runs at its time when all that it may answer
// can be kept: held behind the others. When the held answers have no room for all of it, it waits,
// and runs later, late, whole in one block and in order, rather than in parts or lost; the commands
// sent meanwhile wait behind it.
TEST_F(PacedAudioProcessorTest, ATimedBundleDueWhileAnswersWaitRunsWholeAtItsTimeOrLater) {
  Write(ProbeBundle(static_cast<uint64_t>(NtpAt(1, 10)), 1), 6);
  ASSERT_TRUE(Tick());
  FillOutRing(16);
  ASSERT_TRUE(al_egress_rt_write(0, 6, "held", 4));  // an answer waiting before the bundle's
  ASSERT_FALSE(g_out_held.empty());
  ASSERT_TRUE(Tick());
  ASSERT_EQ(gProbeRuns.size(), 1u);
  EXPECT_EQ(gProbeRuns[0].block, 1u);
  EXPECT_EQ(gProbeRuns[0].sampleOffset, 10);
  EXPECT_EQ(metrics->lateCount, 0u);

  // A bundle of 200 probes waits in the scheduler; when it falls due, the held answers have room
  // for less than all that it may answer: it waits.
  const osc_test::Bytes bundle = osc_test::bundle(static_cast<uint64_t>(NtpAt(8)), Probes(100, 200));
  const AL_AnswerBound bound = PacketAnswerBound(bundle.data(), static_cast<int32_t>(bundle.size()));
  Write(bundle, 6);
  DrainOut();
  ASSERT_TRUE(Tick());
  ASSERT_EQ(g_scheduler.liveCount, 1);
  FillOutRing(16);
  const std::vector<uint8_t> large(kLargestAnswer - 1024, 0);
  while (al_egress_rt_answers_kept(bound.answers, bound.bytes)) {
    ASSERT_TRUE(al_egress_rt_write(0, 7, large.data(), large.size()));
  }
  ASSERT_TRUE(al_egress_rt_answer_kept(kLargestAnswer)) << "room for one large answer, not for all of its";
  Write(Probe(9999), 8);
  for (int b = 0; b < 8; ++b) ASSERT_TRUE(Tick());
  ASSERT_EQ(gProbeRuns.size(), 1u) << "no room to keep all of its answers";

  const std::vector<std::string> answers = DrainAndTickUntil([] { return gProbeRuns.size() == 202; });
  std::vector<std::string> expected = {"probed 1"};
  for (int32_t tag = 100; tag < 300; ++tag) expected.push_back("probed " + std::to_string(tag));
  expected.push_back("probed 9999");
  EXPECT_EQ(answers, expected);
  ASSERT_EQ(gProbeRuns.size(), 202u);
  for (size_t i = 1; i < 201; ++i) EXPECT_EQ(gProbeRuns[i].block, gProbeRuns[1].block) << "probe " << gProbeRuns[i].tag;
  EXPECT_GT(gProbeRuns[1].block, 10u);
  EXPECT_GT(gProbeRuns[201].block, gProbeRuns[1].block) << "the command sent meanwhile waits behind it";
  EXPECT_EQ(metrics->lateCount, 1u);
  EXPECT_EQ(metrics->messagesDropped, 0u);
}

// A packet that may answer more than the held answers can ever keep is refused whole before any of
// it runs, untimed, timed or carried by "/schedule": each of its messages answered "/fail" with the
// reason, the refusal logged. A bundle of seventeen "/g_queryTree", each up to 64 KB; one
// "/g_queryTree" of seventeen groups, a reply each; a "/b_free" whose completion message is such a
// bundle, alone or scheduled (before, a message alone ran, and so did its completion message); a
// "/b_free" whose completion messages nest five deep, refused for that depth.
TEST_F(PacedAudioProcessorTest, APacketWhoseAnswersCouldNeverAllBeKeptIsRefusedWhole) {
  std::vector<osc_test::Bytes> elements = {Probe(1)};
  for (int i = 0; i < 17; ++i) elements.push_back(osc_test::message("/g_queryTree", {0, 1}));
  elements.push_back(Probe(2));
  const osc_test::Bytes untimed = osc_test::bundle(1, elements);
  std::vector<osc_test::Arg> seventeenGroups;
  for (int i = 0; i < 17; ++i) {
    seventeenGroups.push_back(0);
    seventeenGroups.push_back(1);
  }
  const osc_test::Bytes manyGroups = osc_test::message("/g_queryTree", seventeenGroups);
  const osc_test::Bytes completed = osc_test::message("/b_free", {0, osc_test::Blob{untimed}});
  // Completion messages five deep: what the fifth answers is not counted, and the depth is why.
  osc_test::Bytes deep = Probe(3);
  for (int depth = 0; depth < 5; ++depth) deep = osc_test::message("/b_free", {0, osc_test::Blob{deep}});
  const std::string deepReason =
      "command with completion messages nested more than 4 deep: completion messages may nest at most 4 deep";
  const auto scheduled = [](const osc_test::Bytes& packet) {
    return osc_test::message("/schedule", {static_cast<int64_t>(NtpAt(2)), osc_test::Blob{packet}});
  };
  const auto reason = [](const osc_test::Bytes& packet, const std::string& what) {
    const AL_AnswerBound bound = PacketAnswerBound(packet.data(), static_cast<int32_t>(packet.size()));
    const uint64_t kept = al_egress_rt_kept_bytes(bound.answers, bound.bytes);
    EXPECT_GT(kept, al_egress_rt_most_kept());
    return what + " answering up to " + std::to_string(kept) + " bytes: a " + what + " may answer at most " +
           std::to_string(al_egress_rt_most_kept());
  };
  const std::string bundleReason = reason(untimed, "bundle");
  const struct {
    osc_test::Bytes packet;
    std::vector<std::string> refused;  // the address of each message answered "/fail"
    std::string reason;
  } cases[] = {
      {untimed, {}, bundleReason},
      {osc_test::bundle(static_cast<uint64_t>(NtpAt(2)), elements), {}, bundleReason},
      {scheduled(untimed), {}, bundleReason},
      {manyGroups, {"/g_queryTree"}, reason(manyGroups, "command")},
      {completed, {"/b_free"}, reason(completed, "command")},
      {scheduled(completed), {"/b_free"}, reason(completed, "command")},
      {deep, {"/b_free"}, deepReason},
      {scheduled(deep), {"/b_free"}, deepReason},
  };
  std::vector<std::string> expected;
  uint32_t caller = 10;
  for (const auto& c : cases) {
    Write(c.packet, caller);
    std::vector<std::string> refused = c.refused;
    if (refused.empty()) {
      refused.assign(17, "/g_queryTree");
      refused.insert(refused.begin(), "/al_probe");
      refused.push_back("/al_probe");
    }
    for (const std::string& address : refused) {
      expected.push_back(std::to_string(caller) + " 0 " + address + " " + c.reason);
    }
    ++caller;
  }
  const std::vector<std::string> answers = DrainAndTickUntil([] { return metrics->processCount >= 8; });
  EXPECT_EQ(answers, expected);
  EXPECT_TRUE(gProbeRuns.empty());
  EXPECT_EQ(g_scheduler.liveCount, 0);
  size_t refusalLines = 0;
  for (const DrainedRecord& r : drained_) {
    const std::string line = DebugText(r.payload);
    refusalLines += line.rfind("WARNING: bundle answering up to", 0) == 0 ||
                    line.rfind("WARNING: command answering up to", 0) == 0 ||
                    line == "WARNING: command with completion messages nested more than 4 deep - refused";
  }
  EXPECT_EQ(refusalLines, std::size(cases));
  EXPECT_EQ(metrics->messagesDropped, 0u);
}

// What a clear drops is answered as the room allows, before any command sent after it runs: each
// message of each packet once, the packets in the order they were due.
TEST_F(PacedAudioProcessorTest, AClearsAnswersWaitForRoomAndComeBeforeLaterCommands) {
  // Twenty clients, one bundle each: a client's own would wait, past its light share of the IN
  // ring, for its first to be taken.
  const auto client = [](int32_t i) { return static_cast<uint32_t>(8 + i); };
  std::vector<std::string> expected;
  for (int32_t i = 0; i < 20; ++i) {
    std::vector<osc_test::Bytes> syncs;
    for (int32_t id = 1000 * i; id < 1000 * i + 200; ++id) syncs.push_back(osc_test::message("/sync", {id}));
    Write(osc_test::bundle(static_cast<uint64_t>(NtpAt(100 - i)), syncs), client(i));
  }
  for (int32_t i = 19; i >= 0; --i) {
    for (int32_t id = 1000 * i; id < 1000 * i + 200; ++id) {
      expected.push_back(std::to_string(client(i)) + " 0 /sync the World was rebuilt i:" + std::to_string(id));
    }
  }
  expected.push_back("probed 7777");
  ASSERT_TRUE(Tick());
  ASSERT_EQ(g_scheduler.liveCount, 20);
  DrainOut();
  FillOutRing(16);
  clear_scheduler(kDroppedWorldRebuilt);
  Write(Probe(7777), 8);
  EXPECT_EQ(DrainAndTickUntil([] { return !gProbeRuns.empty(); }), expected);
  EXPECT_EQ(g_scheduler.liveCount, 0);
  EXPECT_EQ(metrics->messagesDropped, 0u);
}

class NotifiedAudioProcessorTest : public PacedAudioProcessorTest {
 protected:
  std::vector<uint32_t> Options() const override {
    std::vector<uint32_t> options = DefaultOptions();
    options[1] = 2048;  // nodes
    return options;
  }
};

// The node notifications of one block can outrun the OUT ring (1,000 new groups told to three
// clients): those it has no room for wait, once for all the clients, and arrive, each client's in
// order, none lost; meanwhile commands are taken and answered as if none waited.
TEST_F(NotifiedAudioProcessorTest, NodeNotificationsBeyondTheRingWaitAndArriveInOrder) {
  const std::vector<uint32_t> clients = {5, 6, 7};
  for (uint32_t client : clients) Write(osc_test::message("/notify", {1}), client);
  ASSERT_TRUE(Tick());
  DrainOut();
  std::vector<osc_test::Arg> groups;
  for (int32_t id = 1000; id < 2000; ++id) groups.insert(groups.end(), {id, 1, 0});
  Write(osc_test::message("/g_new", groups), 5);
  ASSERT_TRUE(Tick());
  EXPECT_FALSE(g_out_notices.empty()) << "the ring had no room for all of them";
  EXPECT_TRUE(g_out_held.empty());
  EXPECT_TRUE(al_egress_rt_reply_fits(kCommandAnswerRoom)) << "the next command is taken";
  DrainAndTickUntil([] { return g_out_notices.empty(); });
  // As the gateway sends each notice to the clients the stream named last.
  std::map<uint32_t, std::vector<int32_t>> started;
  std::vector<uint32_t> named;
  for (const DrainedRecord& r : drained_) {
    if (r.route == kEgressRouteWorldSubscribers) {
      named.assign(r.payload.size() / 4, 0);
      std::memcpy(named.data(), r.payload.data(), r.payload.size());
      continue;
    }
    const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
    if (r.route == kEgressRouteWorldNotice && read.ok() && read.message() && read.message()->address == "/n_go") {
      for (uint32_t client : named) started[client].push_back(read.message()->args[0].i());
    }
  }
  std::vector<int32_t> ids;
  for (int32_t id = 1000; id < 2000; ++id) ids.push_back(id);
  for (uint32_t client : clients) {
    EXPECT_EQ(started[client].size(), ids.size()) << "client " << client;
    EXPECT_EQ(started[client], ids) << "client " << client;
  }
  EXPECT_EQ(metrics->messagesDropped, 0u);
}

// The MIDI clock output queues its ticks from the block's own time; a tick due inside the block
// must still run in it.
TEST_F(AudioProcessorTest, ClockTicksQueuedAtTheBlockStartRunInTheSameBlock) {
  static double seenSeconds = 0;
  g_block_clock_hook.store([](double seconds) {
    seenSeconds = seconds;
    const osc_test::Bytes tick = Probe(60);
    al_defer_schedule(EngineScheduler::kClockTag, 0, tick.data(), static_cast<uint32_t>(tick.size()),
                      seconds + 20 / kSampleRate);
  });
  ASSERT_TRUE(Tick());
  g_block_clock_hook.store(nullptr);
  EXPECT_EQ(seenSeconds, kStartSeconds);
  ASSERT_EQ(gProbeRuns.size(), 1u);
  EXPECT_EQ(gProbeRuns[0].block, 0u);
  EXPECT_EQ(gProbeRuns[0].sampleOffset, 20);
}

// About 30 times a second the block publishes the ring usage it saw at its start and the peaks
// since the last clear.
TEST_F(AudioProcessorTest, RingUsageAndPeaksArePublishedPeriodically) {
  for (int i = 0; i < 40; ++i) Write(Probe(i));
  const uint32_t queued = control->inHead;
  const char note[8] = "/n\0\0,\0\0";
  ASSERT_TRUE(al_egress_nrt_write(2, 0, note, sizeof note));
  metrics->inPeak = metrics->inUsage = 12345;
  for (int b = 0; b < 30; ++b) ASSERT_TRUE(Tick());
  EXPECT_EQ(metrics->inPeak, queued);
  EXPECT_EQ(metrics->inUsage, 0u);
  EXPECT_EQ(metrics->nrtUsage, 28u);
  EXPECT_EQ(metrics->nrtPeak, 28u);
}

TEST_F(AudioProcessorTest, NativeStatisticsAreRefreshedEvery64thBlock) {
  auto* words = reinterpret_cast<uint32_t*>(ring_buffer_storage + kNativeStatsOffset);
  words[1] = 0xDEAD;
  for (int b = 0; b < 63; ++b) ASSERT_TRUE(Tick());
  EXPECT_EQ(words[1], 0xDEADu);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(words[1], 0u);  // no buffer holds data
}

}  // namespace
}  // namespace bridge_test
