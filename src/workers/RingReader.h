// A named background thread that, once per pass, drains a list of record rings and runs a list of
// periodic tasks, in the order they were added. The engine host's NRT gateway is one: woken by the
// audio callback counter, it carries replies out and control commands to their handlers, so every
// transport send and every control command runs on this one thread. Each pass is timed so that a
// watchdog can see a control command that blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lanes/EgressRing.h"
#include "workers/Doorbell.h"

class RingReader {
 public:
  using RecordFn =
      std::function<void(uint32_t callerId, const uint8_t* data, uint32_t len, uint32_t sequence)>;
  using TaskFn = std::function<void()>;
  using SlowPassFn = std::function<void(uint32_t passUs)>;

  static constexpr uint32_t kSlowPassUs = 250'000;
  static constexpr uint64_t kBucketWindowUs = 5'000'000;
  static constexpr uint32_t kBucketCount = 12;  // about a minute of windows

  // One entry of the pass: a task when `task` is set, else a ring of 16-byte-header records.
  struct Drain {
    const uint8_t* ring = nullptr;
    uint32_t size = 0;
    uint32_t* head = nullptr;
    uint32_t* tail = nullptr;
    RecordFn callback;
    AlDrainMetrics metrics{};
    int32_t lastSeq = -1;
    TaskFn task;
  };

  explicit RingReader(const char* name);
  ~RingReader();
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  // Called before start: the list is not guarded against a running pass.
  void addDrain(const uint8_t* ring, uint32_t size, uint32_t* head, uint32_t* tail,
                RecordFn callback, AlDrainMetrics metrics);
  void addTask(TaskFn task);

  // Starts the pass loop unless it runs; std::system_error when no thread can be created.
  void start();
  // Ends and joins the pass loop; nothing without a thread.
  void stop();
  // The same, waiting at most `limit` for the loop to end (a drain or task that does not return
  // holds it): false when it has not, and the thread is then left running with everything it
  // uses; a later stop joins it once it has ended.
  bool stopWithin(std::chrono::milliseconds limit);
  // From start until stop begins: a thread waiting for this reader to empty a ring may go on
  // waiting. Any thread.
  bool isRunning() const { return running_.load(std::memory_order_acquire); }
  // Whether the calling thread is the reader's own, which must never wait for its own passes.
  bool onReaderThread() const {
    return readerThread_.load(std::memory_order_acquire) == std::this_thread::get_id();
  }
  // Asks for a pass now rather than at the doorbell's next ring (nothing without a doorbell: the
  // reader then passes every millisecond). Any thread; never blocks.
  void wake();
  // Parks the loop between passes and waits up to 2 s for it to say so. Returns at once on the
  // reader thread itself (a drain cannot wait for its own pass to end), and once a stop has ended
  // the loop.
  void pause();
  void resume();

  // Pass durations in microseconds, read by other threads without a lock.
  uint32_t maxPassUs() const { return maxPassUs_.load(std::memory_order_relaxed); }
  uint32_t recentMaxPassUs() const { return recentMaxPassUsAt(nowUs()); }
  void resetMaxPassUs();
  uint32_t inFlightUs() const;
  static uint64_t nowUs();

  // The bookkeeping after a pass and the recent maximum, at given steady-clock times; the loop
  // passes the real clock.
  void recordPass(uint64_t startUs, uint64_t endUs);
  uint32_t recentMaxPassUsAt(uint64_t nowUs) const;

  // Reads every pending record of a ring drain (or runs the task), resynchronising on corrupt
  // data: a head outside the ring is counted and leaves the tail; any other bad header is counted
  // and drops everything pending.
  static void drainOne(Drain& drain);

  const char* const name;
  // The audio callback counter; null means "pass every millisecond".
  Doorbell* doorbell = nullptr;
  SlowPassFn slowPassCallback;
  bool isParked() const { return parked_.load(std::memory_order_acquire); }

 private:
  struct Bucket {
    std::atomic<uint64_t> stamp{0};
    std::atomic<uint32_t> maxUs{0};
  };

  void run(uint32_t seenDoorbell);
  bool endedByStop() const;
  void runPass();
  bool end(std::optional<std::chrono::milliseconds> limit);

  std::vector<Drain> drains_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<std::thread::id> readerThread_{};
  std::atomic<bool> pause_{false};
  std::atomic<bool> parked_{false};
  std::atomic<uint64_t> inFlightStartUs_{0};
  std::atomic<uint32_t> maxPassUs_{0};
  Bucket buckets_[kBucketCount];
  std::mutex endMutex_;
  std::condition_variable endedCv_;
  bool loopEnded_ = false;  // under endMutex_: the thread has left its loop and touches nothing more
  std::thread thread_;
};
