/*
 * Cuts packets into single MIDI messages and joins system-exclusive ones that span packets. feed
 * walks a packet from status byte to status byte and hands system-exclusive data to sysexPart,
 * which keeps the unfinished message in the members until a later feed completes it.
 */
#include "auralith-midi/PacketSplitter.h"

namespace auralith_midi::device {

size_t messageLength(uint8_t status) {
  if ((status >= 0x80 && status <= 0xBF) || (status >= 0xE0 && status <= 0xEF) || status == 0xF2) {
    return 3;
  }
  if ((status >= 0xC0 && status <= 0xDF) || status == 0xF1 || status == 0xF3) return 2;
  return 1;
}

void PacketSplitter::sysexPart(std::span<const uint8_t> bytes, const MessageFn& deliver) {
  if (!sysexTooLong_) {
    // Past the limit the buffer is freed but inSysex_ stays set, so the following packets are
    // swallowed until one ends with 0xF7.
    if (sysex_.size() + bytes.size() > kMaxSysexBytes) {
      sysexTooLong_ = true;
      sysex_.clear();
      sysex_.shrink_to_fit();
    } else {
      sysex_.insert(sysex_.end(), bytes.begin(), bytes.end());
    }
  }
  if (bytes.empty() || bytes.back() != 0xF7) return;
  inSysex_ = false;
  if (!sysexTooLong_) deliver(sysex_, sysexTime_);
  sysex_.clear();
  sysexTooLong_ = false;
}

void PacketSplitter::feed(std::span<const uint8_t> packet, uint64_t timestampMicros,
                          const MessageFn& deliver) {
  if (inSysex_) {
    sysexPart(packet, deliver);
    return;
  }
  size_t i = 0;
  while (i < packet.size()) {
    const uint8_t status = packet[i];
    if (status < 0x80) return;
    if (status == 0xF0) {
      inSysex_ = true;
      sysexTooLong_ = false;
      sysexTime_ = timestampMicros;
      sysex_.clear();
      sysexPart(packet.subspan(i), deliver);
      return;
    }
    // A message cut off by the packet's end is delivered short: 0x90 0x3C alone yields two bytes,
    // not three.
    const size_t length = std::min(messageLength(status), packet.size() - i);
    deliver(packet.subspan(i, length), timestampMicros);
    i += length;
  }
}

}  // namespace auralith_midi::device
