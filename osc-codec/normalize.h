// OSC-safe, unique names for devices and ports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace auralith_osc::normalize {

struct PortInfo {
  std::string raw_name;  // as the device layer gave it
  std::string osc_name;  // OSC-safe and unique within one normalize_ports call
  bool operator==(const PortInfo&) const = default;
};

// Characters that have a meaning in OSC addresses or patterns (and space) become '_', then
// everything is lowercased by the Unicode lowercase mapping. Nothing else changes.
// `name` is UTF-8; a byte that is not part of valid UTF-8 is kept as it is.
std::string osc_safe_name(std::string_view name);

// One entry per input name, in input order; a repeated OSC name gets "_2", "_3", ...
std::vector<PortInfo> normalize_ports(const std::vector<std::string>& names);

}  // namespace auralith_osc::normalize
