#include "lanes/OutNotices.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "SharedWord.h"
#include "StorageBlock.h"
#include "lanes/CallerShare.h"
#include "lanes/HeldAnswers.h"
#include "lanes/OutRing.h"
#include "lanes/RingRecords.h"

HeldAnswers g_out_notices;

namespace {

// The subscribers the gateway was last told of, in the stream's order (it may not have read them
// yet). Audio thread only.
uint32_t told[kMostNoticeSubscribers];
uint32_t toldCount = 0;
bool toldKnown = false;

// Bytes of notices' records on the ring: written by the audio thread, taken off by the drain.
std::atomic<uint32_t> ringBytes{0};
std::atomic<bool> tellAgain{false};
std::atomic<uint64_t> lost{0};

uint32_t RecordBytes(size_t len) { return static_cast<uint32_t>(align4(uint64_t{len} + kEgressHeaderSize)); }

// The room one command's answer needs, with its record header: the audio thread takes a command
// only while the ring has it (al_egress_rt_reply_fits).
constexpr uint32_t kAnswerRecord = static_cast<uint32_t>(align4(kCommandAnswerRoom + kEgressHeaderSize));

// One notices' record on the ring now, when answers wait for none of it: no answer is held, and it
// leaves the answers' part of the ring and a command's answer room free.
bool WriteNow(uint32_t route, const void* data, size_t len) {
  if (!g_out_held.empty()) return false;
  const uint32_t head = SharedWord_Load(control->outHead);
  const uint32_t tail = SharedWord_Load(control->outTail);
  // Damaged cursors are the answers' writer's to find and report; a notice just waits.
  if (head >= kOutRingSize || tail >= kOutRingSize || (head & 3u) != 0) return false;
  const uint32_t record = RecordBytes(len);
  if (ringBytes.load(std::memory_order_relaxed) + uint64_t{record} > kNoticeRingShare) return false;
  if (!g_out_shares.clearOfReserve(record + kAnswerRecord, Ring_Usage(head, tail, kOutRingSize), kOutRingSize)) {
    return false;
  }
  uint32_t header[5] = {kRecordMagic, static_cast<uint32_t>(len + kEgressHeaderSize), 0, 0, route};
  uint32_t usage = 0;
  // Counted before it is published: the drain may take it off at once.
  ringBytes.fetch_add(record, std::memory_order_relaxed);
  if (Ring_Append(shared_memory + kOutRingOffset, kOutRingSize, &control->outHead, &control->outTail,
                  &control->outSequence, header, 5, data, len, &usage) != RingReserve::Ok) {
    ringBytes.fetch_sub(record, std::memory_order_relaxed);
    return false;
  }
  SharedWord_Raise(metrics->outPeak, usage);
  return true;
}

// One record of the notices' stream, behind those that wait.
bool Give(uint32_t route, const void* data, size_t len) {
  if (g_out_notices.empty() && WriteNow(route, data, len)) return true;
  return g_out_notices.hold(route, 0, data, len);
}

bool SameAsTold(const uint32_t* subscribers, uint32_t count) {
  return toldKnown && count == toldCount && std::equal(subscribers, subscribers + count, told);
}

// The gateway hears of the subscribers before the first notice that goes to them.
bool TellSubscribers(const uint32_t* subscribers, uint32_t count) {
  if (tellAgain.exchange(false, std::memory_order_relaxed)) toldKnown = false;
  if (SameAsTold(subscribers, count)) return true;
  if (!Give(kEgressRouteWorldSubscribers, subscribers, size_t{count} * sizeof *subscribers)) return false;
  std::copy(subscribers, subscribers + count, told);
  toldCount = count;
  toldKnown = true;
  return true;
}

void CountLost(uint32_t subscribers) {
  SharedWord_Add(metrics->messagesDropped, subscribers);
  SharedWord_Or(control->statusFlags, kStatusOutDropped);
  lost.fetch_add(subscribers, std::memory_order_relaxed);
}

}  // namespace

bool al_egress_rt_notice(const uint32_t* subscribers, uint32_t count, const void* data, size_t len) {
  if (!memory_initialized.load(std::memory_order_acquire)) return false;
  if (count == 0) return true;
  if (subscribers == nullptr || (data == nullptr && len != 0)) return false;
  if (count > kMostNoticeSubscribers || RecordBytes(len) > kNoticeRingShare ||
      !TellSubscribers(subscribers, count) || !Give(kEgressRouteWorldNotice, data, len)) {
    CountLost(count);
    return false;
  }
  return true;
}

void al_egress_rt_release_notices() {
  if (!memory_initialized.load(std::memory_order_acquire)) return;
  while (g_out_notices.releaseOldest(
      [](const HeldAnswers::Answer& notice) { return WriteNow(notice.route, notice.data, notice.length); })) {
  }
}

void al_egress_rt_notice_drained(uint32_t len) {
  const uint32_t record = RecordBytes(len);
  uint32_t seen = ringBytes.load(std::memory_order_relaxed);
  while (!ringBytes.compare_exchange_weak(seen, seen > record ? seen - record : 0, std::memory_order_relaxed)) {
  }
}

void al_egress_rt_notices_ring_dropped() {
  ringBytes.store(0, std::memory_order_relaxed);
  tellAgain.store(true, std::memory_order_relaxed);
}

void al_egress_rt_notices_reset() {
  g_out_notices.clear();
  toldKnown = false;
  toldCount = 0;
  ringBytes.store(0, std::memory_order_relaxed);
  tellAgain.store(false, std::memory_order_relaxed);
}

uint64_t al_egress_rt_notices_lost_take() { return lost.exchange(0, std::memory_order_relaxed); }

void al_egress_notices_gave_way(uint32_t count) {
  if (count == 0 || !memory_initialized.load(std::memory_order_acquire)) return;
  CountLost(count);
}
