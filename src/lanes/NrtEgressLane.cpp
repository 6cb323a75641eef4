/*
 * Carries egress records from many writer threads to one drain. Both write functions go through
 * nrtAppend, which checks and copies the payload, appends it under the lock and does its counting
 * after the lock is released. The drain hands the lane and its own sequence state to
 * drain_egress_ring.
 */
#include "lanes/NrtEgressLane.h"

#include <cstring>

#include "StorageBlock.h"
#include "lanes/RingRecords.h"

AlSpinLock g_nrt_egress_lock;
AlDrainState g_nrt_drain_state{-1};

namespace {

enum class NrtRecord { Any, LogLine };

bool nrtAppend(uint32_t route, uint32_t callerId, const void* data, size_t len, NrtRecord kind) {
  if (len == 0 || len > kNrtMaxPayload || data == nullptr ||
      !memory_initialized.load(std::memory_order_acquire)) {
    return false;
  }
  // The copy is made before the lock so that the lock is held for the ring write alone.
  uint8_t local[kNrtMaxPayload];
  std::memcpy(local, data, len);
  // The sequence word stays 0 here because Ring_Append is given nrtSequence; a refused record uses
  // up no number.
  uint32_t header[5] = {kRecordMagic, static_cast<uint32_t>(len + kEgressHeaderSize), 0, callerId,
                        route};

  // Starting from NoRoom makes a log line that fails the half-lane test end like one that met a
  // full lane.
  RingReserve result = RingReserve::NoRoom;
  {
    AlSpinLockGuard guard(g_nrt_egress_lock);
    // Under the lock the head is ours and the tail only moves on, so the room seen here is there.
    if (kind == NrtRecord::Any || egress_log_line_fits(SharedWord_Load(control->nrtHead),
                                                       SharedWord_Load(control->nrtTail), kNrtLaneSize, len)) {
      result = Ring_Append(shared_memory + kNrtLaneOffset, kNrtLaneSize, &control->nrtHead,
                           &control->nrtTail, &control->nrtSequence, header, 5, local, len, nullptr);
    }
  }
  if (result == RingReserve::BadCursor) SharedWord_Add(metrics->corruptEvents, 1);
  // With damaged cursors the fit test lets a log line through, so Ring_Append reports BadCursor
  // and the line is counted both as corrupt and as lost.
  if (result != RingReserve::Ok && kind == NrtRecord::LogLine) egress_count_lost_log_lines();
  return result == RingReserve::Ok;
}

}  // namespace

bool al_egress_nrt_write(uint32_t route, uint32_t callerId, const void* data, size_t len) {
  return nrtAppend(route, callerId, data, len, NrtRecord::Any);
}

bool al_egress_nrt_log_write(const void* data, size_t len) {
  constexpr uint32_t kNotifyRoute = 2;
  return nrtAppend(kNotifyRoute, 0, data, len, NrtRecord::LogLine);
}

uint32_t al_egress_nrt_drain(AlEgressRecordFn fn, void* user, uint32_t maxRecords) {
  if (fn == nullptr || !memory_initialized.load(std::memory_order_acquire)) return 0;
  const AlDrainMetrics none{nullptr, nullptr, nullptr, nullptr};
  // No lock is taken: the writers' lock guards the head, while the tail and the drain state belong
  // to the reader, so two drains must not run at once.
  return drain_egress_ring(shared_memory + kNrtLaneOffset, kNrtLaneSize, &control->nrtHead,
                           &control->nrtTail, &g_nrt_drain_state, &none, fn, user, maxRecords);
}
