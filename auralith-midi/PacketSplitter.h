// Splits the packets of one input connection into single MIDI messages: each status byte takes
// the length it implies, a data byte where a status byte is due ends the packet (running
// status is not expanded), and a system-exclusive message takes the rest of its packet and the
// following packets until one ends with 0xF7. Nothing is filtered out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace auralith_midi::device {

// A system-exclusive message longer than this is dropped whole, so that a device that never
// ends one cannot grow the buffer without end and every message fits one notification.
inline constexpr size_t kMaxSysexBytes = 7680;

class PacketSplitter {
 public:
  using MessageFn = std::function<void(std::span<const uint8_t> message, uint64_t timestampMicros)>;

  // One packet; `timestampMicros` is the packet's time, carried by every message it yields (a
  // joined system-exclusive message carries the time of its first packet).
  void feed(std::span<const uint8_t> packet, uint64_t timestampMicros, const MessageFn& deliver);

 private:
  void sysexPart(std::span<const uint8_t> bytes, const MessageFn& deliver);

  std::vector<uint8_t> sysex_;
  bool inSysex_ = false;
  bool sysexTooLong_ = false;
  uint64_t sysexTime_ = 0;
};

// Bytes a message with this status byte takes (1 for anything not listed).
size_t messageLength(uint8_t status);

}  // namespace auralith_midi::device
