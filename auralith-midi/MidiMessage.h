// One MIDI message of one of 18 kinds, and its bytes on the wire.
#pragma once

#include <cstdint>
#include <vector>

namespace auralith_midi::message {

enum class Kind : uint8_t {
  NoteOff, NoteOn, PolyPressure, ControlChange, ProgramChange, ChannelPressure, PitchBend,
  Sysex, TimeCode, SongPosition, SongSelect, TuneRequest, Clock, Start, Continue, Stop,
  ActiveSensing, Reset,
};

struct MidiMessage {
  Kind kind = Kind::Clock;
  // Channel byte as given on output: 1..16 is that channel, 17..255 means 16 (0, "all
  // channels", is expanded by the sender before encoding).
  uint8_t channel = 1;
  uint8_t data1 = 0;  // note, controller, program, pressure, time code, song
  uint8_t data2 = 0;  // velocity, value, pressure
  uint16_t value14 = 0;  // pitch bend, song position
  std::vector<uint8_t> sysex;  // held bytes, sent unchanged

  std::vector<uint8_t> encode() const;
};

}  // namespace auralith_midi::message
