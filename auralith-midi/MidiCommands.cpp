// The "/midi/" commands the bridge executes: sends, enables, port queries, re-scans, clock
// ticks and clock sync. A command with an argument that is no number where a number belongs is
// answered "/fail" with the reason and does nothing; any other that cannot be executed (a missing
// argument, a port that is not open) is dropped without a word. What touches the ports takes its
// turn on the bridge's worker, in the order sent (see MidiBridge.h).
#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "auralith-midi/MidiBridge.h"
#include "auralith-midi/MidiMessage.h"
#include "auralith-midi/MidiSchema.h"
#include "osc-codec/osc_number.h"

namespace {

using auralith_midi::message::Kind;
using auralith_midi::message::MidiMessage;
using Args = auralith_midi::schema::Args;
namespace schema = auralith_midi::schema;
namespace device = auralith_midi::device;

struct ChannelCommand {
  Kind kind;
  int dataCount;  // numeric arguments after port and channel
};

const std::unordered_map<std::string_view, ChannelCommand>& channelCommands() {
  static const std::unordered_map<std::string_view, ChannelCommand> table{
      {"/midi/out/note_on", {Kind::NoteOn, 2}},
      {"/midi/out/note_off", {Kind::NoteOff, 2}},
      {"/midi/out/poly_pressure", {Kind::PolyPressure, 2}},
      {"/midi/out/control_change", {Kind::ControlChange, 2}},
      {"/midi/out/program_change", {Kind::ProgramChange, 1}},
      {"/midi/out/channel_pressure", {Kind::ChannelPressure, 1}},
      {"/midi/out/pitch_bend", {Kind::PitchBend, 1}},
  };
  return table;
}

const std::unordered_map<std::string_view, Kind>& realtimeCommands() {
  static const std::unordered_map<std::string_view, Kind> table{
      {"/midi/out/clock", Kind::Clock},
      {"/midi/out/start", Kind::Start},
      {"/midi/out/continue", Kind::Continue},
      {"/midi/out/stop", Kind::Stop},
  };
  return table;
}

// How many arguments from argument 1 on must be numbers: a channel and its data bytes, an on
// flag, or every byte of a list not given as a blob.
size_t numberArguments(std::string_view address, const Args& args) {
  if (const auto it = channelCommands().find(address); it != channelCommands().end()) return 1 + it->second.dataCount;
  if (address == "/midi/out/sysex" || address == "/midi/out/raw") {
    return args.size() >= 2 && args[1].is<auralith_osc::osc::Blob>() ? 0 : args.size();
  }
  if (address == "/midi/in/enable" || address == "/midi/out/enable" || address == "/midi/clock/sync") return 1;
  return 0;
}

}  // namespace

void AlMidi::execute(const auralith_osc::osc::OscMessage& message, uint32_t caller) {
  const std::string_view address = message.address;
  const Args& args = message.args;

  if (const auto reason = auralith_osc::osc::refuse_non_numbers(args, 1, numberArguments(address, args))) {
    callbacks.emitMessage(kAlEmitReply, auralith_osc::osc::encode_refusal(address, *reason));
    return;
  }

  if (const auto it = channelCommands().find(address); it != channelCommands().end()) {
    const auto port = schema::port(args);
    const auto channel = schema::ch_at(args);
    if (!port || !channel) return;
    MidiMessage m;
    m.kind = it->second.kind;
    if (m.kind == Kind::PitchBend) {
      const auto value = schema::i_at(args, 2);
      if (!value) return;
      m.value14 = static_cast<uint16_t>(std::clamp(*value, 0, 16383));
    } else {
      const auto d1 = schema::data_at(args, 2);
      if (!d1) return;
      m.data1 = *d1;
      if (it->second.dataCount == 2) {
        const auto d2 = schema::data_at(args, 3);
        if (!d2) return;
        m.data2 = *d2;
      }
    }
    std::vector<std::vector<uint8_t>> messages;
    if (*channel == 0) {
      for (uint8_t c = 1; c <= 16; ++c) {
        m.channel = c;
        messages.push_back(m.encode());
      }
    } else {
      m.channel = *channel;
      messages.push_back(m.encode());
    }
    send_in_turn(std::string(*port), std::move(messages));
    return;
  }

  if (const auto it = realtimeCommands().find(address); it != realtimeCommands().end()) {
    const auto port = schema::port(args);
    if (!port) return;
    MidiMessage m;
    m.kind = it->second;
    send_in_turn(std::string(*port), {m.encode()});
    return;
  }

  if (address == "/midi/out/sysex" || address == "/midi/out/raw") {
    const auto port = schema::port(args);
    if (!port) return;
    send_in_turn(std::string(*port), {schema::byte_list(args)});
    return;
  }

  if (address == "/midi/clock/tick") {
    const auto port = schema::port(args);
    if (!port) return;
    send_in_turn(std::string(*port), {{0xF8}});
    return;
  }

  if (address == "/midi/out/enable" || address == "/midi/in/enable") {
    const auto port = schema::port(args);
    const auto on = schema::i_at(args, 1);
    if (!port || !on) return;
    const device::Side side = address == "/midi/in/enable" ? device::Side::Input : device::Side::Output;
    change_in_turn(std::string(address), caller,
                   [side, port = std::string(*port), on = *on != 0](device::MidiIo& io) {
                     if (port == "*") {
                       io.enable_all(side, on);
                     } else if (on) {
                       io.enable(side, port);
                     } else {
                       io.disable(side, port);
                     }
                   });
    return;
  }

  if (address == "/midi/ports/get" || address == "/midi/ports/list") {
    reply_ports_in_turn(caller);
    return;
  }

  if (address == "/midi/refresh") {
    // Unlike a hot-plug's, this re-scan broadcasts even when nothing changed.
    change_in_turn(std::string(address), caller, [](device::MidiIo& io) { io.refresh(); });
    return;
  }

  if (address == "/midi/clock/sync") {
    const auto port = schema::port(args);
    const auto on = schema::i_at(args, 1);
    if (!port || !on) return;
    std::lock_guard lock(input_state->mutex);
    if (*on != 0) {
      input_state->sync_off.erase(*port);
    } else {
      input_state->sync_off.insert(*port);
    }
  }
}
