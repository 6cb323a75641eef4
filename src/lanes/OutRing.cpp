#include "lanes/OutRing.h"

#include <atomic>

#include "SharedWord.h"
#include "StorageBlock.h"
#include "lanes/CallerShare.h"
#include "lanes/HeldAnswers.h"
#include "lanes/OutNotices.h"
#include "lanes/RingRecords.h"

AlDrainState g_rt_drain_state{-1};
AlSpinLock g_out_log_lock;

namespace {

std::atomic<uint64_t> g_out_lost{0};

enum class OutWrite { Written, NoRoom, Damaged };

// One record on the ring now, within the caller's share (which counts it already). Its sequence
// number is taken only once it is written, so an answer held and written later leaves no gap.
OutWrite WriteNow(uint32_t route, uint32_t callerId, const void* data, size_t len) {
  const uint32_t head = SharedWord_Load(control->outHead);
  const uint32_t tail = SharedWord_Load(control->outTail);
  if (head >= kOutRingSize || tail >= kOutRingSize || (head & 3u) != 0) return OutWrite::Damaged;
  // A caller whose replies fill the ring waits for its own, not everybody's.
  if (!g_out_shares.mayAdd(callerId, static_cast<uint32_t>(len), Ring_Usage(head, tail, kOutRingSize),
                           kOutRingSize)) {
    return OutWrite::NoRoom;
  }
  uint32_t header[5] = {kRecordMagic, static_cast<uint32_t>(len + kEgressHeaderSize), 0, callerId, route};
  uint32_t usage = 0;
  const RingReserve result = Ring_Append(shared_memory + kOutRingOffset, kOutRingSize, &control->outHead,
                                         &control->outTail, &control->outSequence, header, 5, data, len, &usage);
  if (result == RingReserve::Ok) {
    SharedWord_Raise(metrics->outPeak, usage);
    return OutWrite::Written;
  }
  return result == RingReserve::BadCursor ? OutWrite::Damaged : OutWrite::NoRoom;
}

void CountLost(uint32_t callerId, size_t len) {
  g_out_shares.release(callerId, static_cast<uint32_t>(len));
  SharedWord_Add(control->outSequence, 1);  // a gap the drain counts
  SharedWord_Add(metrics->messagesDropped, 1);
  SharedWord_Or(control->statusFlags, kStatusOutDropped);
  g_out_lost.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

bool al_egress_rt_write(uint32_t route, uint32_t callerId, const void* data, size_t len) {
  if (!memory_initialized.load(std::memory_order_acquire)) return false;
  if (data == nullptr && len != 0) return false;
  // The caller's answers count from now until the gateway takes them, held or written: the IN
  // ring judges a caller by them (g_in_shares). Counted by payload bytes, as the drain sees them.
  g_out_shares.count(callerId, static_cast<uint32_t>(len));
  // Held, it would stand before every later answer for good.
  if (align4(uint64_t{len} + kEgressHeaderSize) > kOutRingSize - 4) {
    CountLost(callerId, len);
    return false;
  }
  if (g_out_held.empty()) {
    const OutWrite written = WriteNow(route, callerId, data, len);
    if (written == OutWrite::Written) return true;
    if (written == OutWrite::Damaged) {
      SharedWord_Add(metrics->corruptEvents, 1);
      CountLost(callerId, len);
      return false;
    }
  }
  if (g_out_held.hold(route, callerId, data, len)) return true;
  CountLost(callerId, len);
  return false;
}

void al_egress_rt_forget_held(uint32_t route) {
  g_out_held.forgetRoute(route, [](uint32_t callerId, uint32_t length) { g_out_shares.release(callerId, length); });
}

bool al_egress_rt_release_held() {
  if (!memory_initialized.load(std::memory_order_acquire)) return g_out_held.empty();
  while (g_out_held.releaseOldest([](const HeldAnswers::Answer& answer) {
    return WriteNow(answer.route, answer.callerId, answer.data, answer.length) == OutWrite::Written;
  })) {
  }
  return g_out_held.empty();
}

uint64_t al_egress_rt_lost_take() { return g_out_lost.exchange(0, std::memory_order_relaxed); }

bool al_egress_rt_reply_fits(size_t len) {
  if (!memory_initialized.load(std::memory_order_acquire)) return true;
  if (!g_out_held.empty()) return false;
  const uint32_t head = SharedWord_Load(control->outHead);
  const uint32_t tail = SharedWord_Load(control->outTail);
  if (head >= kOutRingSize || tail >= kOutRingSize || len > kOutRingSize) return true;
  // The reserved room is larger than any reply held back, so such a record that leaves it free
  // also fits when it has to wrap to the start of the ring.
  const auto record = static_cast<uint32_t>(align4(len + kEgressHeaderSize));
  return g_out_shares.clearOfReserve(record, Ring_Usage(head, tail, kOutRingSize), kOutRingSize);
}

bool al_egress_rt_answer_kept(size_t len) { return al_egress_rt_reply_fits(len) || g_out_held.hasRoomFor(len); }

bool al_egress_rt_answers_kept(uint64_t answers, uint64_t bytes) {
  return g_out_held.hasRoomForAll(HeldAnswers::bytesFor(answers, bytes), kLargestAnswer);
}

uint64_t al_egress_rt_most_kept() { return HeldAnswers::kMostKept; }

uint64_t al_egress_rt_kept_bytes(uint64_t answers, uint64_t bytes) { return HeldAnswers::bytesFor(answers, bytes); }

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
    if (al_egress_is_notice_route(route)) {
      al_egress_rt_notice_drained(len);
    } else {
      g_out_shares.release(callerId, len);
    }
    drain->fn(drain->user, callerId, route, data, len, sequence);
  }
};

}  // namespace

uint32_t al_egress_rt_drain(AlEgressRecordFn fn, void* user, uint32_t maxRecords) {
  if (fn == nullptr || !memory_initialized.load(std::memory_order_acquire)) return 0;
  uint32_t corrupt = 0;
  const AlDrainMetrics counters{&metrics->outMessages, &metrics->outBytes, &corrupt, &metrics->sequenceGaps};
  SharedDrain shared{fn, user};
  const uint32_t drained = drain_egress_ring(shared_memory + kOutRingOffset, kOutRingSize, &control->outHead,
                                             &control->outTail, &g_rt_drain_state, &counters,
                                             &SharedDrain::Record, &shared, maxRecords);
  if (corrupt != 0) {
    SharedWord_Add(metrics->corruptEvents, corrupt);
    // The records a corrupt stretch took with it are never given back, and can't be told apart by
    // caller. (The answers still held are then counted short: that only errs on the lenient side.)
    g_out_shares.clear();
    al_egress_rt_notices_ring_dropped();
  }
  return drained;
}
