#include "lanes/OutRing.h"

#include "StorageBlock.h"

AlDrainState g_rt_drain_state{-1};
AlSpinLock g_out_log_lock;

namespace {

bool WriteOut(uint32_t route, uint32_t callerId, const void* data, size_t len,
              PerformanceMetrics* counters) {
  return ring_buffer_write(shared_memory + kOutRingOffset, kOutRingSize, &control->outHead,
                           &control->outTail, &control->outSequence, route, callerId, data, len,
                           &control->statusFlags, counters);
}

}  // namespace

bool al_egress_rt_write(uint32_t route, uint32_t callerId, const void* data, size_t len) {
  if (!memory_initialized.load(std::memory_order_acquire)) return false;
  return WriteOut(route, callerId, data, len, metrics);
}

bool al_egress_rt_log_write(const void* data, size_t len, AlOutWriter writer) {
  if (!memory_initialized.load(std::memory_order_acquire)) return false;
  constexpr uint32_t kNotifyRoute = 2;
  if (writer == AlOutWriter::AudioThread) return WriteOut(kNotifyRoute, 0, data, len, nullptr);
  AlSpinLockGuard guard(g_out_log_lock);
  return WriteOut(kNotifyRoute, 0, data, len, nullptr);
}

uint32_t al_egress_rt_drain(AlEgressRecordFn fn, void* user, uint32_t maxRecords) {
  if (fn == nullptr || !memory_initialized.load(std::memory_order_acquire)) return 0;
  const AlDrainMetrics counters{&metrics->outMessages, &metrics->outBytes, &metrics->corruptEvents,
                                &metrics->sequenceGaps};
  return drain_egress_ring(shared_memory + kOutRingOffset, kOutRingSize, &control->outHead,
                           &control->outTail, &g_rt_drain_state, &counters, fn, user, maxRecords);
}
