/*
 * Moves records both ways between the engine and a shared region. The drain copies command
 * payloads from the plane into the IN ring, and writeReply appends replies to the reply ring under
 * a lock. Progress lives in the region's head and tail words, so a drain pass that stops early
 * resumes at the stored tail on the next call.
 */
#include "ShmTransport.h"

#include "SharedMemorySegment.h"
#include "SharedWord.h"
#include "StorageLayout.h"
#include "lanes/IngressRing.h"
#include "lanes/RingRecords.h"

namespace {

using detail_server_shm::kCommandPlaneOffset;
using detail_server_shm::kCommandPlaneSize;
using detail_server_shm::kReplyRingOffset;
using detail_server_shm::kReplyRingSize;

uint32_t& RegionWord(uint8_t* region, uint32_t offset) {
  return *reinterpret_cast<uint32_t*>(region + offset);
}

}  // namespace

bool ShmTransport::start(uint8_t* const* regionSource) {
  regionSource_ = regionSource;
  return regionSource_ != nullptr && *regionSource_ != nullptr;
}

bool ShmTransport::writeReply(const uint8_t* data, uint32_t len) {
  // Read once, so the null check and the writes below use the same address even if the engine
  // clears its pointer meanwhile.
  uint8_t* region = regionSource_ != nullptr ? *regionSource_ : nullptr;
  if (region == nullptr) return false;
  uint32_t header[4] = {kRecordMagic, len + kRingHeaderSize, 0, kShmPeerCallerId};
  RingReserve result;
  {
    // Keeps two writers from appending at the same head.
    AlSpinLockGuard lock(writeLock_);
    result = Ring_Append(region + kReplyRingOffset, kReplyRingSize,
                         &RegionWord(region, kShmReplyHeadWord),
                         &RegionWord(region, kShmReplyTailWord),
                         &RegionWord(region, kShmReplySequenceWord), header, 4, data, len, nullptr);
  }
  if (result == RingReserve::Ok) return true;
  // A reply tail the peer left outside the ring loses the reply just as a full ring does.
  SharedWord_Add(RegionWord(region, kShmReplyDropsWord), 1);
  return false;
}

std::optional<uint32_t> ShmTransport::clientOf(uint32_t callerId) const {
  if (callerId != kShmPeerCallerId) return std::nullopt;
  return callerId;
}

bool ShmTransport::send(uint32_t callerId, const uint8_t* data, uint32_t len, bool) {
  return clientOf(callerId) && writeReply(data, len);
}

void ShmTransport::sendToClient(const uint32_t&, const uint8_t* data, uint32_t len) {
  writeReply(data, len);
}

bool ShmCommandPlane_Pending(uint8_t* region) {
  if (region == nullptr) return false;
  // Compared for inequality because the head wraps: head 8 with tail 96 still means records are
  // pending.
  return SharedWord_Load(RegionWord(region, kShmPlaneHeadWord)) !=
         SharedWord_Load(RegionWord(region, kShmPlaneTailWord));
}

void ShmCommandPlane_Drain(uint8_t* region, PerformanceMetrics* counters) {
  if (region == nullptr) return;
  const uint8_t* plane = region + kCommandPlaneOffset;
  uint32_t& headWord = RegionWord(region, kShmPlaneHeadWord);
  uint32_t& tailWord = RegionWord(region, kShmPlaneTailWord);
  auto countCorrupt = [counters] {
    if (counters != nullptr) SharedWord_Add(counters->corruptEvents, 1);
  };
  for (uint32_t moved = 0; moved < kShmPlaneRecordsPerPass; ++moved) {
    const uint32_t head = SharedWord_Load(headWord);
    uint32_t tail = SharedWord_Load(tailWord);
    RingRecordView record{};
    // The peek may move the local tail past a wrap marker, so the code below works from that copy
    // and not from the shared word.
    const RingPeek peek = Ring_Peek(plane, kCommandPlaneSize, head, &tail, &record);
    if (peek == RingPeek::Empty) return;
    if (peek == RingPeek::BadHead) {
      // The head cannot be trusted, so neither can any tail derived from it.
      countCorrupt();
      return;
    }
    if (peek != RingPeek::Record) {
      countCorrupt();
      SharedWord_Store(tailWord, head);
      return;
    }
    // A record that is only a header is passed over uncounted; the test also keeps the subtraction
    // from wrapping below zero.
    if (record.length > kRingHeaderSize) {
      const uint32_t payloadLen = record.length - kRingHeaderSize;
      if (!al_ingress_write(plane + tail + kRingHeaderSize, payloadLen, kShmPeerCallerId)) {
        // Keep a tail that a wrap marker moved to 0; the record itself is retried next pass.
        SharedWord_Store(tailWord, tail);
        return;
      }
      // Counted only once the IN ring has taken the record, so a retried one counts once.
      if (counters != nullptr) {
        SharedWord_Add(counters->packetsIn, 1);
        SharedWord_Add(counters->bytesIn, payloadLen);
      }
    }
    // Stored last, because it gives the space back to the peer. A record of length 21 at tail 40
    // takes 24 bytes and leaves the tail at 64; one that ends exactly at the plane's end leaves it
    // at 0.
    SharedWord_Store(tailWord, static_cast<uint32_t>((tail + align4(record.length)) % kCommandPlaneSize));
  }
}
