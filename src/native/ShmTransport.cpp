/*
 * Carries commands in and replies out through one shared region whose control words sit at fixed
 * byte offsets. Outgoing data passes through writeReply, which looks up the region again, appends
 * under a lock and counts a refused append in the drops word. Broadcasts take the same path, but
 * only while their subscription flag is set. Incoming records are moved by ShmCommandPlane_Drain,
 * which uses no ShmTransport object: it peeks at the plane, copies the payload into the ingress
 * ring and only then advances the tail.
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

// The offset counts bytes, not words: 0x0C reaches the fourth 32-bit word. The region must not be
// null, which callers check first.
uint32_t& RegionWord(uint8_t* region, uint32_t offset) {
  return *reinterpret_cast<uint32_t*>(region + offset);
}

}  // namespace

// The binding is kept even when this returns false, so a region that appears later is picked up by
// the next write. The member is a plain pointer, so call this before other threads use the
// transport.
bool ShmTransport::start(uint8_t* const* regionSource) {
  regionSource_ = regionSource;
  return regionSource_ != nullptr && *regionSource_ != nullptr;
}

bool ShmTransport::writeReply(const uint8_t* data, uint32_t len) {
  // Read once, so the null check and every offset below use the same pointer.
  uint8_t* region = regionSource_ != nullptr ? *regionSource_ : nullptr;
  if (region == nullptr) return false;
  uint32_t header[4] = {kRecordMagic, len + kRingHeaderSize, 0, kShmPeerCallerId};
  RingReserve result;
  {
    // Writers share the reply ring's head, tail and sequence words, so appends must run one at a
    // time.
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

bool ShmTransport::send(uint32_t callerId, const uint8_t* data, uint32_t len, bool) {
  return callerId == kShmPeerCallerId && writeReply(data, len);
}

// The append's result is ignored: a broadcast that finds the ring full is lost, with only the
// drops word to show it.
void ShmTransport::broadcastIf(const std::atomic<bool>& flag, const uint8_t* data, uint32_t len) {
  if (flag.load(std::memory_order_acquire)) writeReply(data, len);
}

// The exchange sets the flag and fetches its old value in one step, so of two racing subscribers
// just one gets true. False means either already subscribed or a foreign id.
bool ShmTransport::subscribeFlag(std::atomic<bool>& flag, uint32_t callerId) {
  if (callerId != kShmPeerCallerId) return false;
  return !flag.exchange(true, std::memory_order_acq_rel);
}

// Subscriptions are not counted: one call undoes any number of earlier subscribes.
void ShmTransport::unsubscribeFlag(std::atomic<bool>& flag, uint32_t callerId) {
  if (callerId == kShmPeerCallerId) flag.store(false, std::memory_order_release);
}

bool ShmTransport::hasNotifySubscribers() const { return notify_.load(std::memory_order_acquire); }
bool ShmTransport::reachesByNotify(uint32_t callerId) const {
  return callerId == kShmPeerCallerId && notify_.load(std::memory_order_acquire);
}
void ShmTransport::clearNotify() { notify_.store(false, std::memory_order_release); }
void ShmTransport::subscribeNotifyPort(int) {}

void ShmTransport::broadcastNotify(const uint8_t* d, uint32_t n) { broadcastIf(notify_, d, n); }
void ShmTransport::broadcastLink(const uint8_t* d, uint32_t n) { broadcastIf(link_, d, n); }
void ShmTransport::broadcastMidi(const uint8_t* d, uint32_t n) { broadcastIf(midi_, d, n); }
void ShmTransport::broadcastGamepad(const uint8_t* d, uint32_t n) { broadcastIf(gamepad_, d, n); }
void ShmTransport::broadcastOsc(const uint8_t* d, uint32_t n) { broadcastIf(osc_, d, n); }

bool ShmTransport::subscribeNotify(uint32_t id) { return subscribeFlag(notify_, id); }
bool ShmTransport::subscribeLink(uint32_t id) { return subscribeFlag(link_, id); }
bool ShmTransport::subscribeMidi(uint32_t id) { return subscribeFlag(midi_, id); }
bool ShmTransport::subscribeGamepad(uint32_t id) { return subscribeFlag(gamepad_, id); }
bool ShmTransport::subscribeOsc(uint32_t id) { return subscribeFlag(osc_, id); }

void ShmTransport::unsubscribeNotify(uint32_t id) { unsubscribeFlag(notify_, id); }
void ShmTransport::unsubscribeLink(uint32_t id) { unsubscribeFlag(link_, id); }
void ShmTransport::unsubscribeMidi(uint32_t id) { unsubscribeFlag(midi_, id); }
void ShmTransport::unsubscribeGamepad(uint32_t id) { unsubscribeFlag(gamepad_, id); }
void ShmTransport::unsubscribeOsc(uint32_t id) { unsubscribeFlag(osc_, id); }

// Tests for inequality, not order, because a wrapped head is below the tail: head 8 with tail 4000
// is still pending.
bool ShmCommandPlane_Pending(uint8_t* region) {
  if (region == nullptr) return false;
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
    // A local copy, since the peek may move it past a wrap marker; the shared word changes only at
    // the stores below.
    uint32_t tail = SharedWord_Load(tailWord);
    RingRecordView record{};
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
    // A record with only a header skips the copy and the counters but is still consumed.
    if (record.length > kRingHeaderSize) {
      const uint32_t payloadLen = record.length - kRingHeaderSize;
      if (!al_ingress_write(plane + tail + kRingHeaderSize, payloadLen, kShmPeerCallerId)) {
        // Keep a tail that a wrap marker moved to 0; the record itself is retried next pass.
        SharedWord_Store(tailWord, tail);
        return;
      }
      if (counters != nullptr) {
        SharedWord_Add(counters->packetsIn, 1);
        SharedWord_Add(counters->bytesIn, payloadLen);
      }
    }
    // Stored last, because it hands the space back to the peer. Records are padded to four bytes:
    // one of length 21 at tail 40 moves the tail to 64, and reaching the plane's end gives 0.
    SharedWord_Store(tailWord, static_cast<uint32_t>((tail + align4(record.length)) % kCommandPlaneSize));
  }
}
