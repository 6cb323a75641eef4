/*
 * Turns a message into its wire bytes, forcing the channel and the data fields into range so that
 * they cannot disturb the status byte; sysex bytes pass through unchanged.
 */
#include "auralith-midi/MidiMessage.h"

#include <algorithm>

namespace auralith_midi::message {

std::vector<uint8_t> MidiMessage::encode() const {
  // Clamps to 1..16 before going to the 0-based nibble: 0 and 1 give 0, 17 and 255 give 15.
  // Without it a large channel would spill into the kind bits.
  const uint8_t c = static_cast<uint8_t>(std::min<uint8_t>(std::max<uint8_t>(channel, 1), 16) - 1);
  const uint8_t d1 = data1 & 0x7F;
  const uint8_t d2 = data2 & 0x7F;
  const uint8_t lo = value14 & 0x7F;
  // Splits 14 bits into two 7-bit bytes, low one first: 8192 gives 0 and 64. Bits above the 14th
  // are lost.
  const uint8_t hi = (value14 >> 7) & 0x7F;
  switch (kind) {
    case Kind::NoteOff: return {static_cast<uint8_t>(0x80 + c), d1, d2};
    case Kind::NoteOn: return {static_cast<uint8_t>(0x90 + c), d1, d2};
    case Kind::PolyPressure: return {static_cast<uint8_t>(0xA0 + c), d1, d2};
    case Kind::ControlChange: return {static_cast<uint8_t>(0xB0 + c), d1, d2};
    case Kind::ProgramChange: return {static_cast<uint8_t>(0xC0 + c), d1};
    case Kind::ChannelPressure: return {static_cast<uint8_t>(0xD0 + c), d1};
    case Kind::PitchBend: return {static_cast<uint8_t>(0xE0 + c), lo, hi};
    case Kind::Sysex: return sysex;
    case Kind::TimeCode: return {0xF1, d1};
    case Kind::SongPosition: return {0xF2, lo, hi};
    case Kind::SongSelect: return {0xF3, d1};
    case Kind::TuneRequest: return {0xF6};
    case Kind::Clock: return {0xF8};
    case Kind::Start: return {0xFA};
    case Kind::Continue: return {0xFB};
    case Kind::Stop: return {0xFC};
    case Kind::ActiveSensing: return {0xFE};
    case Kind::Reset: return {0xFF};
  }
  return {};
}

}  // namespace auralith_midi::message
