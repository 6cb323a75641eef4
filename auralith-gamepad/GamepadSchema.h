// The "/gamepad/" commands as parsed values, the names of buttons and axes, and the messages
// the bridge produces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "osc-codec/osc_value.h"

namespace auralith_gamepad::io {

struct Device {
  std::string name;
  bool enabled = true;
  bool operator==(const Device&) const = default;
};

// The connected devices in the order they were found, and the flag new ones get.
struct Registry {
  std::vector<Device> devices;
  bool allEnabled = true;
};

}  // namespace auralith_gamepad::io

namespace auralith_gamepad::schema {

using auralith_osc::osc::OscArg;
using Args = std::vector<OscArg>;

struct Rumble {
  std::string device;
  float low = 0;
  float high = 0;
  int32_t durationMs = 0;
};
struct RumbleStop {
  std::string device;
};
struct Enable {
  std::string device;
  bool on = false;
};
struct Devices {};
struct Refresh {};
struct Subscribe {};
struct Unsubscribe {};

using OutCommand = std::variant<Rumble, RumbleStop, Enable, Devices, Refresh, Subscribe, Unsubscribe>;

// One command by its whole address; nothing for an unknown address or a missing or mistyped
// required argument.
std::optional<OutCommand> parse(const std::string& address, const Args& args);

// A number argument as float32 (i, h, f, d through double); nothing for any other type.
std::optional<float> f_at(const Args& args, size_t index);

// Why the command at `address` is refused: an argument that is no number where a number belongs
// (an on flag, a rumble strength or duration); nothing when it may run.
std::optional<std::string> refusal(const std::string& address, const Args& args);

// Device names are cut to this many bytes (at a character boundary) before they are made
// OSC-safe, so that a device list and every input message stay within one packet.
inline constexpr size_t kMaxDeviceNameBytes = 128;
// The largest message emitted: what the engine's egress lane takes in one record.
inline constexpr size_t kMaxEmitBytes = 8188;

std::vector<uint8_t> encode_button(const std::string& device, const std::string& button,
                                   bool pressed, float value);
std::vector<uint8_t> encode_axis(const std::string& device, const std::string& axis, float value);
// Count, then (name, enabled) per device; devices that would take the message past
// kMaxEmitBytes are left out of the list and its count.
Args devices_args(const std::vector<io::Device>& devices, size_t addressBytes);
std::vector<uint8_t> encode_devices(const std::string& address, const std::vector<io::Device>& devices);

}  // namespace auralith_gamepad::schema

namespace auralith_gamepad::state {

inline constexpr const char* kButtonNames[] = {
    "south", "east", "west", "north", "left_shoulder", "right_shoulder", "left_trigger",
    "right_trigger", "select", "start", "left_thumb", "right_thumb", "dpad_up", "dpad_down",
    "dpad_left", "dpad_right", "mode"};
inline constexpr const char* kAxisNames[] = {"left_x", "left_y", "right_x", "right_y", "dpad_x", "dpad_y"};

std::string button_name(int index);
std::string axis_name(int index);

}  // namespace auralith_gamepad::state
