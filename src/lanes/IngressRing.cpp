#include "lanes/IngressRing.h"

#include "StorageBlock.h"
#include "lanes/RingRecords.h"

AlSpinLock g_ingest_lock;

bool al_ingress_write(const void* data, size_t len, uint32_t callerId) {
  if (len == 0 || data == nullptr || !memory_initialized.load(std::memory_order_acquire)) {
    return false;
  }
  if (len > kInRingSize) return false;  // can never fit; keeps the length field from wrapping
  uint32_t header[4] = {kRecordMagic, static_cast<uint32_t>(len + kRingHeaderSize), 0, callerId};

  AlSpinLockGuard guard(g_ingest_lock);
  const RingReserve result =
      Ring_Append(shared_memory + kInRingOffset, kInRingSize, &control->inHead, &control->inTail,
                  &control->inSequence, header, 4, data, len, nullptr);
  if (result == RingReserve::BadCursor) SharedWord_Add(metrics->corruptEvents, 1);
  return result == RingReserve::Ok;
}
