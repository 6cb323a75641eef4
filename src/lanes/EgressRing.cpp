/*
 * Appends egress records to rings passed in by pointer and reads them back. A write runs from
 * ring_buffer_write through egress_ring_append to Ring_Append, and the result decides which
 * counters and flags change. drain_egress_ring peeks at the record at the tail, hands it to the
 * callback, then moves the tail on. A separate atomic counts lost log lines.
 */
#include "lanes/EgressRing.h"

#include <atomic>

#include "SharedWord.h"
#include "lanes/RingRecords.h"

namespace {

std::atomic<uint64_t> g_log_lines_lost{0};

void Count(uint32_t* counter, uint32_t amount) {
  if (counter != nullptr) SharedWord_Add(*counter, amount);
}

}  // namespace

RingReserve egress_ring_append(uint8_t* ring, uint32_t size, uint32_t* head, uint32_t* tail,
                               uint32_t* sequence, uint32_t route, uint32_t callerId,
                               const void* data, size_t len, uint32_t* usageAfter) {
  uint32_t header[5] = {kRecordMagic, 0, SharedWord_Add(*sequence, 1), callerId, route};
  if (len > size) return RingReserve::NoRoom;  // can never fit; keeps the length field from wrapping
  // The length leaves out padding: 5 payload bytes give 25 here, and the drain rounds that to 28
  // to find the next record.
  header[1] = static_cast<uint32_t>(len + kEgressHeaderSize);
  return Ring_Append(ring, size, head, tail, nullptr, header, 5, data, len, usageAfter);
}

bool egress_log_line_fits(uint32_t head, uint32_t tail, uint32_t size, size_t len) {
  if (len > size) return false;
  // Damaged cursors are the write's to find and report.
  if (head >= size || tail >= size || ((head | tail) & 3u) != 0) return true;
  // With a size of 65536, a 100-byte line makes a 120-byte record and fits while at most 32648
  // bytes are pending.
  return Ring_Usage(head, tail, size) + align4(len + kEgressHeaderSize) <= size / 2;
}

void egress_count_lost_log_lines(uint64_t lines) { g_log_lines_lost.fetch_add(lines, std::memory_order_relaxed); }

uint64_t egress_log_lines_lost_take() { return g_log_lines_lost.exchange(0, std::memory_order_relaxed); }

bool ring_buffer_write(uint8_t* ring, uint32_t size, uint32_t* head, uint32_t* tail,
                       uint32_t* sequence, uint32_t route, uint32_t callerId, const void* data,
                       size_t len, uint32_t* statusFlags, PerformanceMetrics* counters) {
  if (ring == nullptr || head == nullptr || tail == nullptr || sequence == nullptr) return false;
  if (size < 8 || (size & 3u) != 0 || (data == nullptr && len != 0)) return false;
  uint32_t usage = 0;
  const RingReserve result =
      egress_ring_append(ring, size, head, tail, sequence, route, callerId, data, len, &usage);
  if (result == RingReserve::Ok) {
    if (counters != nullptr) SharedWord_Raise(counters->outPeak, usage);
    return true;
  }
  if (counters != nullptr) {
    SharedWord_Add(counters->messagesDropped, 1);
    if (result == RingReserve::BadCursor) SharedWord_Add(counters->corruptEvents, 1);
  }
  if (statusFlags != nullptr) SharedWord_Or(*statusFlags, kStatusOutDropped);
  return false;
}

uint32_t drain_egress_ring(const uint8_t* ring, uint32_t size, uint32_t* head, uint32_t* tail,
                           AlDrainState* state, const AlDrainMetrics* counters, AlEgressRecordFn fn,
                           void* user, uint32_t maxRecords) {
  const AlDrainMetrics none{nullptr, nullptr, nullptr, nullptr};
  const AlDrainMetrics& m = counters != nullptr ? *counters : none;
  uint32_t counted = 0;
  for (;;) {
    // The head is read anew on each pass, so records appended during the drain are taken too.
    const uint32_t h = SharedWord_Load(*head);
    uint32_t t = SharedWord_Load(*tail);
    RingRecordView record{};
    const RingPeek peek = Ring_Peek(ring, size, h, &t, &record);
    if (peek == RingPeek::Empty) {
      SharedWord_Store(*tail, t);  // a wrap marker may have moved it to 0
      break;
    }
    if (peek == RingPeek::BadHead) {
      Count(m.corrupt, 1);
      break;
    }
    if (peek != RingPeek::Record) {
      Count(m.corrupt, 1);
      // A damaged record gives no length to step over it by, so the tail jumps to the head read
      // above.
      SharedWord_Store(*tail, h);
      break;
    }
    Count(m.messages, 1);
    // The route word counts as well: a length of 25 adds 9.
    Count(m.bytes, record.length - kRingHeaderSize);
    if (record.length >= kEgressHeaderSize && fn != nullptr) {
      // fn gets a pointer into the ring, good only until it returns: the tail moves afterwards and
      // gives the bytes back to the writer.
      fn(user, record.callerId, Ring_ReadWord(ring, t + 16), ring + t + kEgressHeaderSize,
         record.length - kEgressHeaderSize, record.sequence);
    }
    // A record that ends at the ring's end brings the tail to 0: with size 64, t 36 and length 25,
    // 36 + 28 is 64.
    SharedWord_Store(*tail, static_cast<uint32_t>((t + align4(record.length)) % size));
    if (state != nullptr) Ring_CountGap(&state->lastSeq, record.sequence, m.gaps);
    ++counted;
    if (maxRecords != 0 && counted >= maxRecords) break;
  }
  return counted;
}
