/*
 * Translates between OSC messages and the bridge's own values. Incoming commands are checked by
 * refusal, which explains a wrong argument type, and then by parse, which yields a typed command
 * or nothing. Outgoing input changes and device lists are built as argument lists and encoded, the
 * device list being cut to fit the largest message. No state is kept between calls.
 */
#include "auralith-gamepad/GamepadSchema.h"

#include <algorithm>
#include <cmath>

#include "auralith-midi/MidiSchema.h"
#include "osc-codec/osc_codec.h"
#include "osc-codec/osc_number.h"

namespace auralith_gamepad {

namespace osc = auralith_osc::osc;

namespace state {

namespace {
template <size_t N>
std::string wire_name(const char* const (&table)[N], const char* fallback, int index) {
  // The table's length is deduced, so a longer table needs no change here. Button indexes 0 to 16
  // have names; 17 gives "button_17".
  if (index >= 0 && static_cast<size_t>(index) < N) return table[index];
  return std::string(fallback) + "_" + std::to_string(index);
}
}  // namespace

std::string button_name(int index) { return wire_name(kButtonNames, "button", index); }
std::string axis_name(int index) { return wire_name(kAxisNames, "axis", index); }

}  // namespace state

namespace schema {

namespace {

std::optional<std::string> name_at(const Args& args, size_t index) {
  if (index >= args.size()) return std::nullopt;
  // A name may arrive as an OSC string or as a symbol; a number in its place makes the command
  // fail to parse.
  if (const auto* s = args[index].get<osc::String>()) return s->value;
  if (const auto* s = args[index].get<osc::Symbol>()) return s->value;
  return std::nullopt;
}

// OSC strings end in at least one zero byte and fill whole groups of four: 3 characters take 4
// bytes, 4 take 8.
size_t paddedString(size_t chars) { return (chars + 4) & ~size_t{3}; }

}  // namespace

std::optional<float> f_at(const Args& args, size_t index) {
  if (index >= args.size()) return std::nullopt;
  if (const auto* v = args[index].get<osc::Float>()) return v->value;
  if (const auto v = osc::number_value(args[index])) return static_cast<float>(*v);
  return std::nullopt;
}

std::optional<std::string> refusal(const std::string& address, const Args& args) {
  // Index 0 is the device name, so the number checks start at 1, the same positions that parse
  // reads.
  if (address == "/gamepad/enable") return osc::refuse_non_numbers(args, 1, 1);
  if (address == "/gamepad/out/rumble") return osc::refuse_non_numbers(args, 1, 3);
  return std::nullopt;
}

std::optional<OutCommand> parse(const std::string& address, const Args& args) {
  using auralith_midi::schema::i_at;
  // std::clamp keeps a NaN as it is, as the command asks.
  auto unit = [](float v) { return std::isnan(v) ? v : std::clamp(v, 0.0f, 1.0f); };
  if (address == "/gamepad/enable") {
    auto name = name_at(args, 0);
    auto on = i_at(args, 1);
    if (!name || !on) return std::nullopt;
    return Enable{*name, *on != 0};
  }
  if (address == "/gamepad/refresh") return Refresh{};
  if (address == "/gamepad/out/rumble") {
    auto name = name_at(args, 0);
    auto low = f_at(args, 1);
    auto high = f_at(args, 2);
    auto duration = i_at(args, 3);
    if (!name || !low || !high || !duration) return std::nullopt;
    // Strengths are limited to 0..1, so 1.7 becomes 1; the duration is passed on as it came.
    return Rumble{*name, unit(*low), unit(*high), *duration};
  }
  if (address == "/gamepad/out/rumble_stop") {
    auto name = name_at(args, 0);
    if (!name) return std::nullopt;
    return RumbleStop{*name};
  }
  if (address == "/gamepad/devices/list" || address == "/gamepad/devices/get") return Devices{};
  if (address == "/gamepad/notify/subscribe") return Subscribe{};
  if (address == "/gamepad/notify/unsubscribe") return Unsubscribe{};
  return std::nullopt;
}

std::vector<uint8_t> encode_button(const std::string& device, const std::string& button,
                                   bool pressed, float value) {
  const std::vector<OscArg> args{osc::String{device}, osc::String{button},
                                 osc::Int{pressed ? 1 : 0}, osc::Float{value}};
  return osc::encode("/gamepad/in/button", args);
}

std::vector<uint8_t> encode_axis(const std::string& device, const std::string& axis, float value) {
  const std::vector<OscArg> args{osc::String{device}, osc::String{axis}, osc::Float{value}};
  return osc::encode("/gamepad/in/axis", args);
}

Args devices_args(const std::vector<io::Device>& devices, size_t addressBytes) {
  // The fixed part is the address, the type tags (a comma, one "i" and two tags per device) and
  // the 4-byte count. Tags are counted for all devices, even those cut later, so the estimate can
  // only be too high. For "/gamepad/devices" and one device it is 20 + 8 + 4 = 32 bytes.
  const size_t fixed = paddedString(addressBytes) + paddedString(2 + 2 * devices.size()) + 4;
  // The comparison keeps the unsigned subtraction from wrapping to a huge budget.
  size_t budget = kMaxEmitBytes > fixed ? kMaxEmitBytes - fixed : 0;
  Args entries;
  int32_t count = 0;
  for (const io::Device& d : devices) {
    const size_t cost = paddedString(d.name.size()) + 4;
    // The list stops at the first device that does not fit, so it is a leading part of the
    // registry's order. An 8-character name costs 12 + 4 = 16 bytes.
    if (cost > budget) break;
    budget -= cost;
    entries.push_back(osc::String{d.name});
    entries.push_back(osc::Int{d.enabled ? 1 : 0});
    ++count;
  }
  // The count goes first in the message but is known only after the loop, hence the separate
  // entries list.
  Args args{osc::Int{count}};
  args.insert(args.end(), entries.begin(), entries.end());
  return args;
}

std::vector<uint8_t> encode_devices(const std::string& address, const std::vector<io::Device>& devices) {
  return osc::encode(address, devices_args(devices, address.size()));
}

}  // namespace schema

}  // namespace auralith_gamepad
