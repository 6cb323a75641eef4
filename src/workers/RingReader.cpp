/*
 * Runs one background thread that empties rings into callbacks and runs plain tasks, one pass per
 * wake: a change of the doorbell when there is one, else about every millisecond. The reader moves
 * a ring's tail only after the callback returns, so a payload stays in place while it is used.
 * Drains sit in an unlocked vector, so they must be added before start. Stop and pause set atomic
 * flags that the loop checks between passes, so neither interrupts a running callback.
 */
#include "workers/RingReader.h"

#include <chrono>
#include <cstdio>

#include "SharedWord.h"
#include "workers/Doorbell.h"
#include "workers/ThreadName.h"
#include "lanes/RingRecords.h"

namespace {

constexpr uint32_t kParkPolls = 2000;  // 1 ms apart: the 2 s a pause waits for the reader

void addTo(uint32_t* counter, uint32_t amount) {
  if (counter != nullptr) SharedWord_Add(*counter, amount);
}

// Saturates instead of truncating: 4294967296 us, about 71.6 minutes, would otherwise come out as
// 0.
uint32_t capUs(uint64_t us) { return us > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(us); }

// A failed exchange reloads `seen`, so the loop also ends once another thread has stored a value
// at least as large.
void raise(std::atomic<uint32_t>& word, uint32_t candidate) {
  uint32_t seen = word.load(std::memory_order_relaxed);
  while (candidate > seen &&
         !word.compare_exchange_weak(seen, candidate, std::memory_order_relaxed)) {
  }
}

}  // namespace

RingReader::RingReader(const char* readerName) : name(readerName) { drains_.reserve(4); }

RingReader::~RingReader() { stop(); }

void RingReader::addDrain(const uint8_t* ring, uint32_t size, uint32_t* head, uint32_t* tail,
                          RecordFn callback, AlDrainMetrics metrics) {
  Drain drain;
  drain.ring = ring;
  drain.size = size;
  drain.head = head;
  drain.tail = tail;
  drain.callback = std::move(callback);
  drain.metrics = metrics;
  drains_.push_back(std::move(drain));
}

void RingReader::addTask(TaskFn task) {
  Drain drain;
  drain.task = std::move(task);
  drains_.push_back(std::move(drain));
}

void RingReader::start() {
  // Still joinable after a stopWithin that timed out, so start does nothing until a later stop has
  // joined the old thread.
  if (thread_.joinable()) return;
  stop_.store(false, std::memory_order_release);
  // Remembered here, not on the new thread: a ring (or a pause) that comes right after start
  // returns must count as a change.
  const uint32_t seen = doorbell != nullptr ? doorbell->load(std::memory_order_acquire) : 0;
  {
    const std::lock_guard<std::mutex> lock(endMutex_);
    loopEnded_ = false;
  }
  thread_ = std::thread([this, seen] { run(seen); });
  running_.store(true, std::memory_order_release);
}

void RingReader::wake() {
  if (doorbell == nullptr) return;
  Doorbell_Ring(*doorbell);
}

void RingReader::stop() { end(std::nullopt); }

bool RingReader::stopWithin(std::chrono::milliseconds limit) { return end(limit); }

// Without a limit this joins directly. With one, false means the loop has not ended in time; the
// thread stays joinable, so the call can be repeated.
bool RingReader::end(std::optional<std::chrono::milliseconds> limit) {
  if (!thread_.joinable()) return true;
  running_.store(false, std::memory_order_release);
  // Set before the ring, so that the reader finds it when it wakes.
  stop_.store(true, std::memory_order_release);
  wake();
  // A parked reader sleeps on pause_, not on the doorbell, so only clearing and notifying this
  // flag gets it out to see stop_.
  pause_.store(false, std::memory_order_release);
  pause_.notify_all();
  if (limit) {
    std::unique_lock<std::mutex> lock(endMutex_);
    if (!endedCv_.wait_for(lock, *limit, [this] { return loopEnded_; })) return false;
  }
  thread_.join();
  return true;
}

void RingReader::pause() {
  // Atomics only: a stop may be joining the thread meanwhile (a switch parks the gateway while the
  // engine shuts down).
  if (!running_.load(std::memory_order_acquire) || onReaderThread()) return;
  pause_.store(true, std::memory_order_release);
  wake();
  for (uint32_t poll = 0; poll < kParkPolls; ++poll) {
    if (parked_.load(std::memory_order_acquire) || endedByStop()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The reader may have parked during the last sleep, after the last check.
  if (parked_.load(std::memory_order_acquire)) return;
  std::fprintf(stderr, "[%s] pause: reader did not park within 2s — proceeding unparked\n", name);
}

bool RingReader::endedByStop() const {
  // A stop that began before the reader parked ends its loop instead; once it has left the loop
  // no pass runs, and there is nothing to wait for.
  return stop_.load(std::memory_order_acquire) && readerThread_.load(std::memory_order_acquire) == std::thread::id{};
}

void RingReader::resume() {
  pause_.store(false, std::memory_order_release);
  pause_.notify_all();
}

uint64_t RingReader::nowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Zero means no pass is running; a watcher on another thread can thus spot a callback that hangs
// before its pass is ever recorded.
uint32_t RingReader::inFlightUs() const {
  const uint64_t start = inFlightStartUs_.load(std::memory_order_relaxed);
  if (start == 0) return 0;
  const uint64_t now = nowUs();
  return now > start ? capUs(now - start) : 0;
}

void RingReader::resetMaxPassUs() {
  maxPassUs_.store(0, std::memory_order_relaxed);
  for (Bucket& bucket : buckets_) {
    bucket.maxUs.store(0, std::memory_order_relaxed);
    bucket.stamp.store(0, std::memory_order_relaxed);
  }
}

// A pass counts in the window in which it ended. Windows share the buckets in rotation, so a
// differing stamp means the bucket holds an older window and is cleared first.
void RingReader::recordPass(uint64_t startUs, uint64_t endUs) {
  const uint32_t duration = capUs(endUs > startUs ? endUs - startUs : 0);
  raise(maxPassUs_, duration);
  const uint64_t stamp = endUs / kBucketWindowUs;
  Bucket& bucket = buckets_[stamp % kBucketCount];
  if (bucket.stamp.load(std::memory_order_relaxed) != stamp) {
    bucket.maxUs.store(0, std::memory_order_relaxed);
    bucket.stamp.store(stamp, std::memory_order_relaxed);
  }
  raise(bucket.maxUs, duration);
  if (duration >= kSlowPassUs && slowPassCallback) slowPassCallback(duration);
}

uint32_t RingReader::recentMaxPassUsAt(uint64_t now) const {
  const uint64_t nowStamp = now / kBucketWindowUs;
  uint32_t best = 0;
  for (const Bucket& bucket : buckets_) {
    const uint64_t stamp = bucket.stamp.load(std::memory_order_relaxed);
    // A bucket that was not overwritten for a minute still holds its old maximum.
    if (stamp > nowStamp || nowStamp - stamp >= kBucketCount) continue;
    const uint32_t value = bucket.maxUs.load(std::memory_order_relaxed);
    if (value > best) best = value;
  }
  return best;
}

void RingReader::drainOne(Drain& drain) {
  if (drain.task) {
    drain.task();
    return;
  }
  if (drain.ring == nullptr || drain.head == nullptr || drain.tail == nullptr) return;
  for (;;) {
    // Read again each round, so records that arrive during the drain are taken in the same pass.
    const uint32_t head = SharedWord_Load(*drain.head);
    uint32_t tail = SharedWord_Load(*drain.tail);
    RingRecordView record{};
    const RingPeek peek = Ring_Peek(drain.ring, drain.size, head, &tail, &record);
    if (peek == RingPeek::Empty) {
      SharedWord_Store(*drain.tail, tail);  // a wrap marker may have moved it
      return;
    }
    if (peek == RingPeek::BadHead) {
      addTo(drain.metrics.corrupt, 1);
      return;
    }
    if (peek != RingPeek::Record) {
      addTo(drain.metrics.corrupt, 1);
      // Skips to the head: everything still unread in this ring is dropped, and reading goes on
      // with the next record written.
      SharedWord_Store(*drain.tail, head);
      return;
    }
    const uint32_t payloadLen = record.length - kRingHeaderSize;
    addTo(drain.metrics.messages, 1);
    addTo(drain.metrics.bytes, payloadLen);
    if (payloadLen > 0 && drain.callback) {
      drain.callback(record.callerId, drain.ring + tail + kRingHeaderSize, payloadLen,
                     record.sequence);
    }
    // Published only now, because it gives the space back to the writer. With tail 1000, size 1024
    // and an aligned length of 24, the new tail is 0.
    SharedWord_Store(*drain.tail, static_cast<uint32_t>((tail + align4(record.length)) % drain.size));
    Ring_CountGap(&drain.lastSeq, record.sequence, drain.metrics.gaps);
  }
}

// Drains run in the order they were added, so a slow callback delays those after it.
void RingReader::runPass() {
  const uint64_t start = nowUs();
  inFlightStartUs_.store(start, std::memory_order_relaxed);
  for (Drain& drain : drains_) drainOne(drain);
  inFlightStartUs_.store(0, std::memory_order_relaxed);
  recordPass(start, nowUs());
}

void RingReader::run(uint32_t seen) {
  readerThread_.store(std::this_thread::get_id(), std::memory_order_release);
  ThreadName_SetCurrent(name);
  while (!stop_.load(std::memory_order_acquire)) {
    if (doorbell != nullptr) {
      Doorbell_Wait(*doorbell, seen);
      const uint32_t now = doorbell->load(std::memory_order_acquire);
      if (now == seen) continue;  // woken without a ring: nothing new to drain
      // Several rings may share one pass: if the count went from 5 to 8, a single pass serves all
      // three, since each ring is drained until empty.
      seen = now;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The ring that ended the wait may be the one from end().
    if (stop_.load(std::memory_order_acquire)) break;
    if (pause_.load(std::memory_order_acquire)) {
      parked_.store(true, std::memory_order_release);
      while (pause_.load(std::memory_order_acquire) && !stop_.load(std::memory_order_acquire)) {
        pause_.wait(true, std::memory_order_acquire);
      }
      parked_.store(false, std::memory_order_release);
      continue;
    }
    runPass();
  }
  // A thread made later may be given this one's id.
  readerThread_.store(std::thread::id{}, std::memory_order_release);
  {
    // Changed under the mutex, so the notification cannot fall between the waiter's check of the
    // flag and its sleep.
    const std::lock_guard<std::mutex> lock(endMutex_);
    loopEnded_ = true;
  }
  endedCv_.notify_all();
}
