// Test fixture: the in-process storage block bound and initialised as the bridge does it, with
// the rings, drains and counters reset, and everything detached again afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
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
