// The shared-memory command transport: one trusted co-located peer writes command records into
// the command plane of the segment's command region and reads replies, and the notifications it
// subscribed to, from the reply ring. The peer is the only caller, so a category's subscribers are
// the peer or nobody.
#pragma once

#include <cstdint>
#include <optional>

#include "SubscribingTransport.h"
#include "lanes/SpinLock.h"

// The caller id of the peer ("SHMP" read from the high byte down).
inline constexpr uint32_t kShmPeerCallerId = 0x53484D50;

// Byte offsets of the command region's control words.
inline constexpr uint32_t kShmPlaneHeadWord = 0x08;
inline constexpr uint32_t kShmPlaneTailWord = 0x0C;
inline constexpr uint32_t kShmReplyHeadWord = 0x18;
inline constexpr uint32_t kShmReplyTailWord = 0x1C;
inline constexpr uint32_t kShmReplySequenceWord = 0x20;
inline constexpr uint32_t kShmReplyDropsWord = 0x24;

// Records moved from the command plane in one gateway pass at most.
inline constexpr uint32_t kShmPlaneRecordsPerPass = 256;

class ShmTransport : public SubscribingTransport<uint32_t> {
 public:
  ShmTransport() = default;
  ShmTransport(const ShmTransport&) = delete;
  ShmTransport& operator=(const ShmTransport&) = delete;

  // Binds the transport to the engine's command-region pointer, which is read again on every
  // write so that the transport falls quiet when the engine clears it. True when a region is
  // there now.
  bool start(uint8_t* const* regionSource);

  // Appends one reply record; false (and counted in the reply drops word when the ring is full or
  // its cursors are unusable) when it was not written.
  bool writeReply(const uint8_t* data, uint32_t len);

  // For the peer's caller id only.
  bool send(uint32_t callerId, const uint8_t* data, uint32_t len, bool unsolicited) override;

 private:
  // Every caller id but the peer's names nobody.
  std::optional<uint32_t> clientOf(uint32_t callerId) const override;
  void sendToClient(const uint32_t& peer, const uint8_t* data, uint32_t len) override;

  uint8_t* const* regionSource_ = nullptr;
  AlSpinLock writeLock_;
};

struct PerformanceMetrics;

// One pass of the command-plane drain for the NRT gateway: moves at most 256 records from the
// plane into the IN ring under the peer's caller id, counting them in `packetsIn` and `bytesIn`
// of `counters` (when given). Nothing read from the plane is trusted: a head outside the plane is
// counted in `corruptEvents` and left alone; any other malformed tail or record (a wrap marker
// where the writer could not have wrapped, a length that does not fit the pending bytes) is
// counted and everything pending dropped. A record the full IN ring refuses stays in the plane for
// the next pass. Does nothing for a null region.
void ShmCommandPlane_Drain(uint8_t* region, PerformanceMetrics* counters);

// Whether the peer has written records the drain has not taken yet (the write position differs
// from the read position). False for a null region.
bool ShmCommandPlane_Pending(uint8_t* region);
