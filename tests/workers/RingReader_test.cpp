#include "workers/RingReader.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lanes/RingRecords.h"
#include "workers/Doorbell.h"

namespace {

using namespace std::chrono_literals;

// Only reached when something is broken; generous for loaded sanitizer builds.
constexpr auto kPatience = 10s;
// How long to watch before concluding that nothing more happens.
constexpr auto kQuiet = 200ms;

// A small ring of 16-byte-header records, written the way the control forward ring is.
struct SmallRing {
  static constexpr uint32_t kSize = 256;
  std::array<uint8_t, kSize> bytes{};
  uint32_t head = 0, tail = 0, sequence = 0;
  uint32_t messages = 0, byteCount = 0, corrupt = 0, gaps = 0;

  bool put(uint32_t callerId, const std::string& payload) {
    uint32_t header[4] = {kRecordMagic, static_cast<uint32_t>(payload.size() + 16), 0, callerId};
    return Ring_Append(bytes.data(), kSize, &head, &tail, &sequence, header, 4, payload.data(),
                       payload.size(), nullptr) == RingReserve::Ok;
  }
  void putWord(uint32_t offset, uint32_t value) { std::memcpy(bytes.data() + offset, &value, 4); }

  AlDrainMetrics counters() { return {&messages, &byteCount, &corrupt, &gaps}; }
  RingReader::Drain drain(std::vector<std::string>* seen) {
    RingReader::Drain d;
    d.ring = bytes.data();
    d.size = kSize;
    d.head = &head;
    d.tail = &tail;
    d.metrics = counters();
    d.callback = [seen](uint32_t callerId, const uint8_t* data, uint32_t len, uint32_t) {
      seen->push_back(std::to_string(callerId) + ":" +
                      std::string(reinterpret_cast<const char*>(data), len));
    };
    return d;
  }
};

// Counts what the reader thread does and lets the test wait for it.
class Journal {
 public:
  void note(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    cv_.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return entries_.size() >= n; });
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  size_t size() { return entries().size(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// The audio callback's side of the doorbell.
void ringDoorbell(Doorbell& doorbell) { Doorbell_Ring(doorbell); }

// A reader behind a doorbell whose one task notes each pass.
class CountingReader : public ::testing::Test {
 protected:
  CountingReader() {
    reader.doorbell = &doorbell;
    reader.addTask([this] { journal.note("pass"); });
  }
  Doorbell doorbell;
  Journal journal;
  RingReader reader{"test-reader"};  // last, so that it stops before the rest goes
};

TEST(RingReaderDrain, RecordsReachTheCallbackInOrderWithTheirCounts) {
  SmallRing ring;
  std::vector<std::string> seen;
  RingReader::Drain drain = ring.drain(&seen);
  // Enough rounds that the records wrap past the end of the ring several times.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(ring.put(7, "/auralith/notify"));
    ASSERT_TRUE(ring.put(0, ""));  // an empty record is consumed without a call
    ASSERT_TRUE(ring.put(9, "/midi/x" + std::string(static_cast<size_t>(round), 'y')));
    RingReader::drainOne(drain);
    ASSERT_EQ(ring.tail, ring.head) << round;
  }
  ASSERT_EQ(seen.size(), 40u);
  EXPECT_EQ(seen[0], "7:/auralith/notify");
  EXPECT_EQ(seen[39], "9:/midi/x" + std::string(19, 'y'));
  EXPECT_EQ(ring.messages, 60u);
  EXPECT_EQ(ring.corrupt, 0u);
  EXPECT_EQ(ring.gaps, 0u);
  uint32_t payloadBytes = 0;
  for (int round = 0; round < 20; ++round) payloadBytes += 16 + 7 + static_cast<uint32_t>(round);
  EXPECT_EQ(ring.byteCount, payloadBytes);
}

TEST(RingReaderDrain, SequenceGapsUpToNineHundredNinetyNineAreCounted) {
  struct Case {
    uint32_t jumpTo;
    uint32_t gaps;
  };
  const Case cases[] = {{1, 0}, {2, 1}, {1000, 999}, {1001, 0}};
  for (const Case& c : cases) {
    SmallRing ring;
    std::vector<std::string> seen;
    RingReader::Drain drain = ring.drain(&seen);
    ASSERT_TRUE(ring.put(1, "/a"));
    ring.sequence = c.jumpTo;
    ASSERT_TRUE(ring.put(1, "/b"));
    RingReader::drainOne(drain);
    EXPECT_EQ(ring.gaps, c.gaps) << c.jumpTo;
    EXPECT_EQ(seen.size(), 2u);
  }
}

TEST(RingReaderDrain, CorruptHeadersAreCountedAndResynchroniseOnTheHead) {
  struct Case {
    const char* what;
    void (*spoil)(SmallRing&);
    bool tailMovesToHead;
  };
  const Case cases[] = {
      {"bad magic", [](SmallRing& r) { r.putWord(0, 0x12345678); }, true},
      {"wrap marker at offset 0", [](SmallRing& r) { r.putWord(0, kWrapMarker); }, true},
      {"length below the header", [](SmallRing& r) { r.putWord(4, 12); }, true},
      {"length beyond the pending bytes", [](SmallRing& r) { r.putWord(4, 200); }, true},
      {"length beyond the ring", [](SmallRing& r) { r.putWord(4, 0x10000); }, true},
      {"tail outside the ring", [](SmallRing& r) { r.tail = SmallRing::kSize + 8; }, true},
      {"head outside the ring", [](SmallRing& r) { r.head = SmallRing::kSize; }, false},
  };
  for (const Case& c : cases) {
    SmallRing ring;
    std::vector<std::string> seen;
    RingReader::Drain drain = ring.drain(&seen);
    ASSERT_TRUE(ring.put(1, "/first"));
    ASSERT_TRUE(ring.put(1, "/second"));
    c.spoil(ring);
    const uint32_t tailBefore = ring.tail;
    RingReader::drainOne(drain);
    EXPECT_EQ(ring.corrupt, 1u) << c.what;
    EXPECT_TRUE(seen.empty()) << c.what;
    EXPECT_EQ(ring.tail, c.tailMovesToHead ? ring.head : tailBefore) << c.what;
  }
}

TEST(RingReaderDrain, MissingRingDoesNothingAndATaskIsOnlyCalled) {
  RingReader::Drain empty;
  RingReader::drainOne(empty);  // no ring, no task: nothing to touch

  SmallRing ring;
  ASSERT_TRUE(ring.put(1, "/x"));
  int calls = 0;
  RingReader::Drain task = ring.drain(nullptr);
  task.task = [&] { ++calls; };
  RingReader::drainOne(task);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ring.messages, 0u);
  EXPECT_NE(ring.tail, ring.head);
}

TEST(RingReaderPass, EachDoorbellRunsOnePassInRegistrationOrder) {
  Doorbell doorbell;
  SmallRing ring;
  Journal journal;
  RingReader reader("test-reader");
  reader.doorbell = &doorbell;
  reader.addTask([&] { journal.note("out"); });
  reader.addTask([&] { journal.note("plane"); });
  reader.addDrain(ring.bytes.data(), SmallRing::kSize, &ring.head, &ring.tail,
                  [&](uint32_t callerId, const uint8_t* data, uint32_t len, uint32_t) {
                    journal.note(std::to_string(callerId) + std::string(reinterpret_cast<const char*>(data), len));
                  },
                  ring.counters());
  reader.addTask([&] { journal.note("lane"); });
  reader.start();

  // Written before the first ring, drained during it.
  ASSERT_TRUE(ring.put(3, "/clock/tempo"));
  ASSERT_TRUE(ring.put(4, "/auralith/notify"));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(journal.size(), 0u) << "no pass may run before the doorbell rings";

  ringDoorbell(doorbell);
  ASSERT_TRUE(journal.waitFor(5));
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"out", "plane", "3/clock/tempo", "4/auralith/notify", "lane"}));

  ringDoorbell(doorbell);
  ASSERT_TRUE(journal.waitFor(8));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(journal.size(), 8u) << "one ring, one pass";
  reader.stop();
}

TEST(RingReaderPass, WithoutDoorbellPassesKeepComing) {
  Journal journal;
  RingReader reader("test-reader");
  reader.addTask([&] { journal.note("pass"); });
  reader.start();
  EXPECT_TRUE(journal.waitFor(3));
  reader.stop();
  const size_t after = journal.size();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(journal.size(), after) << "no pass after stop";
}

// What a thread that waits for the reader to empty a ring asks of it: whether it runs, whether
// the caller is the reader itself (which must never wait for its own passes), and a pass now.
TEST(RingReaderPass, AWaiterSeesWhetherItRunsAndOnWhichThreadAndAsksForAPass) {
  Doorbell doorbell;
  Journal journal;
  RingReader reader("test-reader");
  reader.doorbell = &doorbell;
  reader.addTask([&] { journal.note(reader.onReaderThread() ? "on the reader" : "elsewhere"); });
  EXPECT_FALSE(reader.isRunning());
  reader.start();
  EXPECT_TRUE(reader.isRunning());
  EXPECT_FALSE(reader.onReaderThread());
  reader.wake();
  ASSERT_TRUE(journal.waitFor(1));
  EXPECT_EQ(journal.entries()[0], "on the reader");
  reader.stop();
  EXPECT_FALSE(reader.isRunning());
}

TEST_F(CountingReader, PausedReaderParksUntilResumed) {
  reader.start();

  reader.pause();
  EXPECT_TRUE(reader.isParked());
  for (int i = 0; i < 5; ++i) {
    ringDoorbell(doorbell);
  }
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(journal.size(), 0u);

  reader.resume();
  ringDoorbell(doorbell);
  EXPECT_TRUE(journal.waitFor(1));
  EXPECT_FALSE(reader.isParked());
  reader.stop();
}

TEST_F(CountingReader, StopEndsAParkedReader) {
  reader.start();
  reader.pause();
  ASSERT_TRUE(reader.isParked());
  reader.stop();  // would hang if the parked loop missed the stop
  SUCCEED();
}

TEST(RingReaderPass, PauseFromInsideAPassReturnsAtOnce) {
  Doorbell doorbell;
  Journal journal;
  RingReader reader("test-reader");
  reader.doorbell = &doorbell;
  reader.addTask([&] {
    testing::internal::CaptureStderr();
    reader.pause();
    journal.note(testing::internal::GetCapturedStderr());
  });
  reader.start();
  ringDoorbell(doorbell);
  ASSERT_TRUE(journal.waitFor(1));
  EXPECT_EQ(journal.entries()[0], "") << "a pause on the reader thread must not wait for itself";
  reader.stop();
}

TEST(RingReaderPass, PauseGivesUpAfterTwoSecondsWhileAPassBlocks) {
  Doorbell doorbell;
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  RingReader reader("blocked-reader");
  reader.doorbell = &doorbell;
  reader.addTask([&] {
    entered.store(true);
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  reader.start();
  ringDoorbell(doorbell);
  while (!entered.load()) std::this_thread::sleep_for(1ms);

  EXPECT_GT(reader.inFlightUs(), 0u);
  testing::internal::CaptureStderr();
  reader.pause();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[blocked-reader] pause: reader did not park within 2s — proceeding unparked\n");
  EXPECT_FALSE(reader.isParked());
  EXPECT_GE(reader.inFlightUs(), 2'000'000u);

  release.store(true);
  // The pause request still stands: the reader parks at the next doorbell instead of passing.
  ringDoorbell(doorbell);
  for (int i = 0; i < 10000 && !reader.isParked(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(reader.isParked());
  EXPECT_EQ(reader.inFlightUs(), 0u);
  EXPECT_GE(reader.maxPassUs(), 2'000'000u);
  reader.stop();
}

// A task that does not return (a command handler waiting on another program) holds the reader:
// a bounded stop gives up on it at its limit, leaving the thread to end by itself, and a later
// stop joins it once it has.
TEST(RingReaderPass, ABoundedStopLeavesAReaderThatDoesNotEndAndALaterStopJoinsIt) {
  Doorbell doorbell;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  RingReader reader("stuck-reader");
  reader.doorbell = &doorbell;
  reader.addTask([&] {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  reader.start();
  ringDoorbell(doorbell);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return entered; }));
  }
  EXPECT_FALSE(reader.stopWithin(50ms));
  EXPECT_FALSE(reader.isRunning());
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(reader.stopWithin(kPatience));
  EXPECT_TRUE(reader.stopWithin(0ms)) << "nothing left to stop";
}

TEST_F(CountingReader, StopWithoutStartAndRepeatedStartStop) {
  reader.stop();
  reader.pause();  // no thread: returns without waiting or logging
  for (size_t round = 1; round <= 3; ++round) {
    reader.start();
    reader.start();  // a second start while running keeps the one thread
    ringDoorbell(doorbell);
    ASSERT_TRUE(journal.waitFor(round));
    reader.stop();
    reader.stop();
    EXPECT_EQ(journal.size(), round);
  }
}

TEST(RingReaderTiming, SlowPassCallbackFiresFromTheThreshold) {
  struct Case {
    uint64_t durationUs;
    bool slow;
    uint32_t reported;
  };
  const Case cases[] = {
      {249'999, false, 0},
      {250'000, true, 250'000},
      {5'000'000'000ull, true, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    RingReader reader("t");
    std::vector<uint32_t> reports;
    reader.slowPassCallback = [&](uint32_t us) { reports.push_back(us); };
    const uint64_t start = 1'000'000'000;
    reader.recordPass(start, start + c.durationUs);
    EXPECT_EQ(reports.size(), c.slow ? 1u : 0u) << c.durationUs;
    if (c.slow && !reports.empty()) {
      EXPECT_EQ(reports[0], c.reported);
    }
    EXPECT_EQ(reader.maxPassUs(), c.durationUs > 0xFFFFFFFFull ? 0xFFFFFFFFu : c.durationUs);
  }
}

TEST(RingReaderTiming, RecentMaximumCoversAboutTheLastMinute) {
  RingReader reader("t");
  const uint64_t window = RingReader::kBucketWindowUs;
  const uint64_t t0 = 1000 * window;  // window number 1000, slot 1000 % 12
  reader.recordPass(t0, t0 + 700);
  reader.recordPass(t0 + 3 * window, t0 + 3 * window + 300);

  EXPECT_EQ(reader.recentMaxPassUsAt(t0 + 3 * window), 700u);
  EXPECT_EQ(reader.recentMaxPassUsAt(t0 + 11 * window), 700u);
  // Twelve windows later the 700 is older than a minute, though its bucket was never reused.
  EXPECT_EQ(reader.recentMaxPassUsAt(t0 + 12 * window), 300u);
  EXPECT_EQ(reader.recentMaxPassUsAt(t0 + 15 * window), 0u);
  EXPECT_EQ(reader.maxPassUs(), 700u);

  // A new window that lands in a used slot starts from 0 rather than the old maximum.
  reader.recordPass(t0 + 12 * window, t0 + 12 * window + 100);
  EXPECT_EQ(reader.recentMaxPassUsAt(t0 + 12 * window), 300u);
  EXPECT_EQ(reader.recentMaxPassUsAt(t0 + 15 * window), 100u);

  reader.resetMaxPassUs();
  EXPECT_EQ(reader.maxPassUs(), 0u);
  EXPECT_EQ(reader.recentMaxPassUsAt(t0 + 12 * window), 0u);
}

}  // namespace
