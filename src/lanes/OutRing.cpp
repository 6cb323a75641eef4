#include "lanes/OutRing.h"

#include "SharedWord.h"
#include "StorageBlock.h"
#include "lanes/CallerShare.h"
#include "lanes/RingRecords.h"

AlDrainState g_rt_drain_state{-1};
AlSpinLock g_out_log_lock;

bool al_egress_rt_write(uint32_t route, uint32_t callerId, const void* data, size_t len) {
  if (!memory_initialized.load(std::memory_order_acquire)) return false;
  // A caller whose replies fill the ring loses its own, not everybody's. Counted by payload
  // bytes, as the drain sees them; cursors outside the ring are the writer's to report.
  const uint32_t head = SharedWord_Load(control->outHead);
  const uint32_t tail = SharedWord_Load(control->outTail);
  const bool counted = head < kOutRingSize && tail < kOutRingSize && len <= kOutRingSize;
  const auto bytes = static_cast<uint32_t>(counted ? len : 0);
  if (counted && !g_out_shares.admit(callerId, bytes, Ring_Usage(head, tail, kOutRingSize), kOutRingSize)) {
    SharedWord_Add(control->outSequence, 1);  // a refused reply leaves a gap, as when it does not fit
    SharedWord_Add(metrics->messagesDropped, 1);
    SharedWord_Or(control->statusFlags, kStatusOutDropped);
    return false;
  }
  const bool written = ring_buffer_write(shared_memory + kOutRingOffset, kOutRingSize, &control->outHead,
                                         &control->outTail, &control->outSequence, route, callerId, data,
                                         len, &control->statusFlags, metrics);
  if (!written && counted) g_out_shares.release(callerId, bytes);
  return written;
}

bool al_egress_rt_reply_fits(size_t len) {
  if (!memory_initialized.load(std::memory_order_acquire)) return true;
  const uint32_t head = SharedWord_Load(control->outHead);
  const uint32_t tail = SharedWord_Load(control->outTail);
  if (head >= kOutRingSize || tail >= kOutRingSize || len > kOutRingSize) return true;
  // The reserved room is larger than any reply held back, so such a record that leaves it free
  // also fits when it has to wrap to the start of the ring.
  const auto record = static_cast<uint32_t>(align4(len + kEgressHeaderSize));
  return g_out_shares.clearOfReserve(record, Ring_Usage(head, tail, kOutRingSize), kOutRingSize);
}

bool al_egress_rt_log_write(const void* data, size_t len, AlOutWriter writer) {
  if (!memory_initialized.load(std::memory_order_acquire)) return false;
  if (data == nullptr && len != 0) return false;
  constexpr uint32_t kNotifyRoute = 2;
  const auto write = [&] {
    if (!egress_log_line_fits(SharedWord_Load(control->outHead), SharedWord_Load(control->outTail),
                              kOutRingSize, len)) {
      return RingReserve::NoRoom;
    }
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
  // A log line that does not fit is not a lost message in the counters' sense: the status bit
  // and the lost log lines' count record it. Damaged cursors are still corruption.
  if (result == RingReserve::BadCursor) SharedWord_Add(metrics->corruptEvents, 1);
  SharedWord_Or(control->statusFlags, kStatusOutDropped);
  egress_count_lost_log_lines();
  return false;
}

namespace {

// The caller's function, with each drained record's bytes given back to its caller's share.
struct SharedDrain {
  AlEgressRecordFn fn;
  void* user;

  static void Record(void* self, uint32_t callerId, uint32_t route, const uint8_t* data, uint32_t len,
                     uint32_t sequence) {
    auto* drain = static_cast<SharedDrain*>(self);
    g_out_shares.release(callerId, len);
    drain->fn(drain->user, callerId, route, data, len, sequence);
  }
};

}  // namespace

uint32_t al_egress_rt_drain(AlEgressRecordFn fn, void* user, uint32_t maxRecords) {
  if (fn == nullptr || !memory_initialized.load(std::memory_order_acquire)) return 0;
  const AlDrainMetrics counters{&metrics->outMessages, &metrics->outBytes, &metrics->corruptEvents,
                                &metrics->sequenceGaps};
  SharedDrain shared{fn, user};
  const uint32_t drained = drain_egress_ring(shared_memory + kOutRingOffset, kOutRingSize, &control->outHead,
                                             &control->outTail, &g_rt_drain_state, &counters,
                                             &SharedDrain::Record, &shared, maxRecords);
  // Records a corrupt stretch took with it were never given back; with the ring empty nothing is
  // held. (A reply written meanwhile is then counted short: that only errs on the lenient side.)
  if (SharedWord_Load(control->outHead) == SharedWord_Load(control->outTail)) g_out_shares.clear();
  return drained;
}
