// Test fixture: the in-process storage block bound and initialised as the bridge does it, with
// the rings, drains and counters reset, and everything detached again afterwards.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "StorageBlock.h"
#include "lanes/EgressRing.h"
#include "lanes/Lanes.h"

inline uint32_t WordAt(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

class BoundStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(ring_buffer_storage, 0, sizeof ring_buffer_storage);
    StorageBlock_Bind(ring_buffer_storage);
    al_lanes_reset_rings();
    al_lanes_reset_drains();
    memory_initialized.store(true, std::memory_order_release);
  }
  void TearDown() override {
    memory_initialized.store(false, std::memory_order_release);
    StorageBlock_Unbind();
  }

  static uint8_t* in_ring() { return ring_buffer_storage + kInRingOffset; }
  static uint8_t* out_ring() { return ring_buffer_storage + kOutRingOffset; }
  static uint8_t* nrt_lane() { return ring_buffer_storage + kNrtLaneOffset; }
};

// One drained egress record, copied out of the ring.
struct DrainedRecord {
  uint32_t callerId;
  uint32_t route;
  std::vector<uint8_t> payload;
  uint32_t sequence;
};

inline void CollectRecord(void* user, uint32_t callerId, uint32_t route, const uint8_t* data,
                          uint32_t len, uint32_t sequence) {
  static_cast<std::vector<DrainedRecord>*>(user)->push_back(
      DrainedRecord{callerId, route, std::vector<uint8_t>(data, data + len), sequence});
}

// Writer threads for the concurrency tests: thread t sends Message(t, 0..count-1) through `write`,
// retrying while the ring is full. Destroying the object stops and joins them, so that a failed
// check never leaves a writer spinning on a ring nobody drains.
class ConcurrentWriters {
 public:
  using WriteFn = std::function<bool(int thread, const std::string& message)>;

  ConcurrentWriters(int threads, int count, WriteFn write) : threads_(threads) {
    for (int t = 0; t < threads; ++t) {
      workers_.emplace_back([this, t, count, write] {
        for (int i = 0; i < count; ++i) {
          const std::string message = Message(t, i);
          while (!write(t, message)) {
            if (abandon_.load()) return;
            std::this_thread::yield();
          }
        }
        finished_.fetch_add(1);
      });
    }
  }
  ~ConcurrentWriters() {
    abandon_.store(true);
    for (std::thread& w : workers_) w.join();
  }

  bool done() const { return finished_.load() == threads_; }

  // Distinct per thread and index; the varying length moves record ends across word boundaries
  // and the ring's wrap point.
  static std::string Message(int thread, int index) {
    return "t" + std::to_string(thread) + ":" + std::to_string(index) + ":" +
           std::string(static_cast<size_t>(index % 61), static_cast<char>('a' + thread));
  }

 private:
  const int threads_;
  std::atomic<int> finished_{0};
  std::atomic<bool> abandon_{false};
  std::vector<std::thread> workers_;
};
