// Received MIDI to "/midi/in/..." notifications, and clock and transport to the callbacks.
#include <string_view>

#include "auralith-midi/MidiBridge.h"
#include "osc-codec/osc_codec.h"

namespace auralith_midi {

namespace osc = auralith_osc::osc;

namespace {

// True when the port feeds the clock (it is not in `sync_off`).
bool feedsClock(InputState& state, const std::string& port) {
  // The lock covers just this lookup and is released on return, so it is not held when the clock
  // or transport callback runs.
  std::lock_guard lock(state.mutex);
  return state.sync_off.empty() || !state.sync_off.contains(port);
}

// Puts `port` in front of `tail`, so a receiver finds the port name at argument 0 and the
// message's own values from argument 1 on.
void notify(const CallbackSet& callbacks, std::string_view address, const std::string& port,
            std::vector<osc::OscArg> tail) {
  std::vector<osc::OscArg> args;
  args.reserve(tail.size() + 1);
  args.push_back(osc::String{port});
  for (osc::OscArg& a : tail) args.push_back(std::move(a));
  callbacks.emitMessage(kAlEmitBroadcast, osc::encode(address, args));
}

osc::OscArg i(int v) { return osc::Int{v}; }

}  // namespace

void handle_input(const CallbackSet& callbacks, InputState& state, const std::string& port,
                  const std::string& displayName, uint64_t timestampMicros,
                  std::span<const uint8_t> m) {
  // A message has to begin with its status byte. One that starts with a data byte (below 0x80) is
  // dropped, so running status must be resolved before this call.
  if (m.empty() || m[0] < 0x80) return;
  const uint8_t status = m[0];
  // The low nibble counts channels from 0, the notifications from 1: status 0x93 gives channel 4.
  // System messages (0xF0 and up) do not use it.
  const int channel = (status & 0x0F) + 1;
  auto d = [&](size_t k) { return static_cast<int>(m[k] & 0x7F); };
  const auto* portBytes = reinterpret_cast<const uint8_t*>(port.data());
  const auto* displayBytes = reinterpret_cast<const uint8_t*>(displayName.data());
  // `sync_off` silences the callback alone: the start, continue, stop and song position
  // notifications still go out for such a port.
  auto transport = [&](int32_t type, double value) {
    if (!feedsClock(state, port) || callbacks.transport == nullptr) return;
    callbacks.transport(callbacks.ctx, portBytes, static_cast<uint32_t>(port.size()), displayBytes,
                        static_cast<uint32_t>(displayName.size()), type, value);
  };

  if (status < 0xF0) {
    const uint8_t kind = status & 0xF0;
    // Program change and channel pressure carry one data byte, the other channel messages two. A
    // shorter message is dropped here, which keeps d(1) and d(2) inside the span.
    const size_t needed = (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
    if (m.size() < needed) return;
    switch (kind) {
      case 0x80: notify(callbacks, "/midi/in/note_off", port, {i(channel), i(d(1)), i(d(2))}); return;
      case 0x90:
        // By MIDI convention a note-on with velocity 0 is a note-off: 90 3C 00 is reported as
        // note_off with 1, 60, 0.
        notify(callbacks, d(2) == 0 ? "/midi/in/note_off" : "/midi/in/note_on", port,
               {i(channel), i(d(1)), i(d(2))});
        return;
      case 0xA0: notify(callbacks, "/midi/in/poly_pressure", port, {i(channel), i(d(1)), i(d(2))}); return;
      case 0xB0: notify(callbacks, "/midi/in/control_change", port, {i(channel), i(d(1)), i(d(2))}); return;
      case 0xC0: notify(callbacks, "/midi/in/program_change", port, {i(channel), i(d(1))}); return;
      case 0xD0: notify(callbacks, "/midi/in/channel_pressure", port, {i(channel), i(d(1))}); return;
      // The low seven bits come first: E0 00 40 gives 0 + 128 * 64 = 8192, the centre of the
      // 0..16383 range.
      default: notify(callbacks, "/midi/in/pitch_bend", port, {i(channel), i(d(1) + 128 * d(2))}); return;
    }
  }

  switch (status) {
    case 0xF0:
      notify(callbacks, "/midi/in/sysex", port, {osc::Blob{std::vector<uint8_t>(m.begin(), m.end())}});
      return;
    case 0xF1:
      if (m.size() >= 2) notify(callbacks, "/midi/in/time_code", port, {i(d(1))});
      return;
    case 0xF2: {
      if (m.size() < 3) return;
      const int position = d(1) + 128 * d(2);
      // The message counts sixteenth notes and the callback gets quarter notes: position 16
      // becomes 4.0. The notification keeps the raw count.
      transport(3, position * 0.25);
      notify(callbacks, "/midi/in/song_position", port, {i(position)});
      return;
    }
    case 0xF3:
      if (m.size() >= 2) notify(callbacks, "/midi/in/song_select", port, {i(d(1))});
      return;
    case 0xF6: notify(callbacks, "/midi/in/tune_request", port, {}); return;
    case 0xF8:
      // Ticks arrive 24 to the quarter note; they go to the callback alone and produce no
      // notification.
      if (feedsClock(state, port) && callbacks.clock != nullptr) {
        callbacks.clock(callbacks.ctx, portBytes, static_cast<uint32_t>(port.size()), displayBytes,
                        static_cast<uint32_t>(displayName.size()), timestampMicros);
      }
      return;
    case 0xFA:
      transport(0, 0.0);
      notify(callbacks, "/midi/in/start", port, {});
      return;
    case 0xFB:
      // Continue and stop carry no position of their own, so they pass -1.0 where start passes
      // 0.0.
      transport(1, -1.0);
      notify(callbacks, "/midi/in/continue", port, {});
      return;
    case 0xFC:
      transport(2, -1.0);
      notify(callbacks, "/midi/in/stop", port, {});
      return;
    case 0xFE: notify(callbacks, "/midi/in/active_sensing", port, {}); return;
    case 0xFF: notify(callbacks, "/midi/in/reset", port, {}); return;
    default: return;  // 0xF4, 0xF5, 0xF7, 0xF9, 0xFD
  }
}

}  // namespace auralith_midi
