// The shared-memory command transport: one trusted co-located peer writes command records into
// the command plane of the segment's command region and reads replies, and the notifications it
// subscribed to, from the reply ring. The peer is a single caller, so subscriptions are flags.
#pragma once

#include <atomic>
#include <cstdint>

#include "IOscTransport.h"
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

class ShmTransport : public IOscTransport {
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

  bool send(uint32_t callerId, const uint8_t* data, uint32_t len, bool unsolicited) override;
  void broadcastNotify(const uint8_t* data, uint32_t len) override;
  void broadcastLink(const uint8_t* data, uint32_t len) override;
  bool hasNotifySubscribers() const override;
  bool reachesByNotify(uint32_t callerId) const override;
  bool subscribeNotify(uint32_t callerId) override;
  void subscribeNotifyPort(int port) override;
  void unsubscribeNotify(uint32_t callerId) override;
  void clearNotify() override;
  bool subscribeLink(uint32_t callerId) override;
  void unsubscribeLink(uint32_t callerId) override;
  void broadcastMidi(const uint8_t* data, uint32_t len) override;
  bool subscribeMidi(uint32_t callerId) override;
  void unsubscribeMidi(uint32_t callerId) override;
  void broadcastGamepad(const uint8_t* data, uint32_t len) override;
  bool subscribeGamepad(uint32_t callerId) override;
  void unsubscribeGamepad(uint32_t callerId) override;
  void broadcastOsc(const uint8_t* data, uint32_t len) override;
  bool subscribeOsc(uint32_t callerId) override;
  void unsubscribeOsc(uint32_t callerId) override;

 private:
  // True when the peer was not subscribed before.
  static bool subscribeFlag(std::atomic<bool>& flag, uint32_t callerId);
  static void unsubscribeFlag(std::atomic<bool>& flag, uint32_t callerId);
  void broadcastIf(const std::atomic<bool>& flag, const uint8_t* data, uint32_t len);

  uint8_t* const* regionSource_ = nullptr;
  AlSpinLock writeLock_;
  std::atomic<bool> notify_{false}, link_{false}, midi_{false}, gamepad_{false}, osc_{false};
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
