// Argument readers of the "/midi/" commands and the port-list payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auralith-midi/MidiIo.h"
#include "osc-codec/osc_value.h"

namespace auralith_midi::schema {

using auralith_osc::osc::OscArg;
using Args = std::vector<OscArg>;

// Argument 0 as a byte string when it is a string or a symbol.
std::optional<std::string> port(const Args& args);
// A numeric argument as int32 (auralith_osc::osc::number_as_int32: any number type, truncated
// toward zero and held within the int32 range, NaN 0); none for any other type or a missing argument.
std::optional<int32_t> i_at(const Args& args, size_t index);
// Argument 1 as a channel byte: -1 becomes 0 (all channels), then the low 8 bits.
std::optional<uint8_t> ch_at(const Args& args);
// A data argument: the low 8 bits of a numeric argument.
std::optional<uint8_t> data_at(const Args& args, size_t index);
// The bytes of a sysex or raw command: argument 1's blob, or every numeric argument from
// index 1 on as its low 8 bits (others skipped).
std::vector<uint8_t> byte_list(const Args& args);

// The payload shared by "/midi/ports" and "/midi/ports.reply": count and (name, enabled) pairs
// for the inputs, then for the outputs. Entries that would take the message past
// `maxMessageBytes` are left out of their list (and its count), last ones first.
Args ports_args(const device::PortLists& lists, size_t addressBytes, size_t maxMessageBytes);
// The whole message under `address` ("/midi/ports" or "/midi/ports.reply").
std::vector<uint8_t> encode_ports(std::string_view address, const device::PortLists& lists);

// The largest message the bridge emits: what the engine's egress lane takes in one record.
inline constexpr size_t kMaxEmitBytes = 8188;

}  // namespace auralith_midi::schema
