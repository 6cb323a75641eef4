#include "lanes/OutRing.h"

#include "StorageBlock.h"

AlDrainState g_rt_drain_state{-1};
AlSpinLock g_out_log_lock;

bool al_egress_rt_write(uint32_t route, uint32_t callerId, const void* data, size_t len) {
  if (!memory_initialized.load(std::memory_order_acquire)) return false;
  return ring_buffer_write(shared_memory + kOutRingOffset, kOutRingSize, &control->outHead,
                           &control->outTail, &control->outSequence, route, callerId, data, len,
                           &control->statusFlags, metrics);
}

bool al_egress_rt_log_write(const void* data, size_t len, AlOutWriter writer) {
  if (!memory_initialized.load(std::memory_order_acquire)) return false;
  if (data == nullptr && len != 0) return false;
  constexpr uint32_t kNotifyRoute = 2;
  const auto write = [&] {
    return egress_ring_append(shared_memory + kOutRingOffset, kOutRingSize, &control->outHead,
                              &control->outTail, &control->outSequence, kNotifyRoute, 0, data, len,
                              nullptr);
  };
  RingReserve result = RingReserve::Ok;
  if (writer == AlOutWriter::AudioThread) {
    result = write();
  } else {
    AlSpinLockGuard guard(g_out_log_lock);
    result = write();
  }
  if (result == RingReserve::Ok) return true;
  // A log line that does not fit is not a lost message in the counters' sense; only the status
  // bit records it. Damaged cursors are still corruption.
  if (result == RingReserve::BadCursor) SharedWord_Add(metrics->corruptEvents, 1);
  SharedWord_Or(control->statusFlags, kStatusOutDropped);
  return false;
}

uint32_t al_egress_rt_drain(AlEgressRecordFn fn, void* user, uint32_t maxRecords) {
  if (fn == nullptr || !memory_initialized.load(std::memory_order_acquire)) return 0;
  const AlDrainMetrics counters{&metrics->outMessages, &metrics->outBytes, &metrics->corruptEvents,
                                &metrics->sequenceGaps};
  return drain_egress_ring(shared_memory + kOutRingOffset, kOutRingSize, &control->outHead,
                           &control->outTail, &g_rt_drain_state, &counters, fn, user, maxRecords);
}
