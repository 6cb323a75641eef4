// How the control commands read a number: every control namespace takes a number in any of the
// four number types, whatever type its reference names, because OSC clients differ in the one
// they send (Pd and Max send floats, most libraries ints for whole numbers). An argument of any
// other type where a number belongs is a mistake the command refuses, naming it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "osc-codec/osc_value.h"

namespace auralith_osc::osc {

// 'i', 'h', 'f' and 'd' as their value; nothing for every other type.
std::optional<double> number_value(const OscArg& arg);

// A number as a whole number: 'i' as it is, the others truncated toward zero and held within
// the int32 range (an 'h' of 2^32 reads 2147483647, not 0); a NaN reads 0. Nothing for every
// other type.
std::optional<int32_t> number_as_int32(const OscArg& arg);

// A number as int64 ('h' exactly, 'i' widened, 'f' and 'd' truncated and held within range, NaN 0).
std::optional<int64_t> number_as_int64(const OscArg& arg);

// The type of an argument as a refusal names it: "a string", "a blob", "true", ...
std::string type_name(const OscArg& arg);

// Why a command refuses argument `index` (from 0) that is no number:
// "argument 2 is a string, not a number".
std::string not_a_number_reason(size_t index, const OscArg& arg);

// The refusal for the first argument in [first, first + count) that is present and no number;
// nothing when every one of them that is present is a number. A missing argument is not refused
// here: the command decides what its absence means.
std::optional<std::string> refuse_non_numbers(std::span<const OscArg> args, size_t first, size_t count);

// The answer of a control command refused for such a reason, to its sender: "/fail" s the
// command's address, s the reason, and the request id when the command carries one.
std::vector<uint8_t> encode_refusal(std::string_view address, const std::string& reason,
                                    std::optional<int32_t> request_id = std::nullopt);

}  // namespace auralith_osc::osc
