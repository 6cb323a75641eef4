#include "lanes/IngressRing.h"

#include "SharedWord.h"
#include "StorageBlock.h"
#include "lanes/CallerShare.h"
#include "lanes/RingRecords.h"

AlSpinLock g_ingest_lock;

bool al_ingress_write(const void* data, size_t len, uint32_t callerId) {
  if (len == 0 || data == nullptr || !memory_initialized.load(std::memory_order_acquire)) {
    return false;
  }
  if (len > kInRingSize) return false;  // can never fit; keeps the length field from wrapping
  uint32_t header[4] = {kRecordMagic, static_cast<uint32_t>(len + kRingHeaderSize), 0, callerId};

  const auto recordBytes = static_cast<uint32_t>(align4(len + kRingHeaderSize));

  AlSpinLockGuard guard(g_ingest_lock);
  // A caller that fills the ring is refused before the others are (cursors outside the ring are
  // Ring_Append's to report).
  const uint32_t head = SharedWord_Load(control->inHead);
  const uint32_t tail = SharedWord_Load(control->inTail);
  const bool counted = head < kInRingSize && tail < kInRingSize;
  if (counted && !g_in_shares.admit(callerId, recordBytes, Ring_Usage(head, tail, kInRingSize), kInRingSize)) {
    return false;
  }
  const RingReserve result =
      Ring_Append(shared_memory + kInRingOffset, kInRingSize, &control->inHead, &control->inTail,
                  &control->inSequence, header, 4, data, len, nullptr);
  if (result == RingReserve::BadCursor) SharedWord_Add(metrics->corruptEvents, 1);
  if (result != RingReserve::Ok && counted) g_in_shares.release(callerId, recordBytes);
  return result == RingReserve::Ok;
}
