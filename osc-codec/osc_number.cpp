/*
 * Reads numbers out of OSC arguments and words the refusal of those that are none. number_value
 * decides what counts as a number; the integer readers take integer types directly and send only
 * floating-point values through it and truncated. refuse_non_numbers applies the same test to a
 * range of arguments and returns a reason, which encode_refusal can pack into a "/fail" message.
 */
#include "osc-codec/osc_number.h"

#include "osc-codec/osc_codec.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace auralith_osc::osc {

namespace {

template <class Integer>
Integer truncated(double v) {
  // NaN fails both comparisons below and would reach the cast, whose result is undefined for it.
  if (std::isnan(v)) return 0;
  // Both limits as doubles: the upper one rounds up to 2^31 (2^63), which no value of the type
  // reaches, so the comparison holds it exactly at the maximum.
  if (v <= static_cast<double>(std::numeric_limits<Integer>::min())) return std::numeric_limits<Integer>::min();
  if (v >= static_cast<double>(std::numeric_limits<Integer>::max())) return std::numeric_limits<Integer>::max();
  // Only values strictly between the limits arrive here, as a cast from outside the range is
  // undefined; infinities have already returned a limit. 2.9 gives 2 and -2.9 gives -2.
  return static_cast<Integer>(v);
}

}  // namespace

std::optional<double> number_value(const OscArg& arg) {
  if (const auto* v = arg.get<Int>()) return v->value;
  if (const auto* v = arg.get<Float>()) return v->value;
  if (const auto* v = arg.get<Double>()) return v->value;
  // A double holds every int32 and float exactly, but an int64 beyond 2^53 may be rounded: 2^53 +
  // 1 becomes 2^53.
  if (const auto* v = arg.get<Long>()) return static_cast<double>(v->value);
  return std::nullopt;
}

std::optional<int32_t> number_as_int32(const OscArg& arg) {
  if (const auto* v = arg.get<Int>()) return v->value;
  // Clamped as an integer, without a detour through double. The checks precede the cast, which
  // would otherwise keep just the low 32 bits.
  if (const auto* v = arg.get<Long>()) {
    if (v->value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (v->value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v->value);
  }
  if (const auto value = number_value(arg)) return truncated<int32_t>(*value);
  return std::nullopt;
}

std::optional<int64_t> number_as_int64(const OscArg& arg) {
  // Returned before number_value is tried, which could round a large value.
  if (const auto* v = arg.get<Long>()) return v->value;
  if (const auto* v = arg.get<Int>()) return v->value;
  if (const auto value = number_value(arg)) return truncated<int64_t>(*value);
  return std::nullopt;
}

std::string type_name(const OscArg& arg) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Tested at compile time, one branch per type. The last else stands for Array, so a new
        // argument type needs its own branch or it would be called an array.
        if constexpr (std::is_same_v<T, Int>) return "an int32";
        else if constexpr (std::is_same_v<T, Float>) return "a float32";
        else if constexpr (std::is_same_v<T, Long>) return "an int64";
        else if constexpr (std::is_same_v<T, Double>) return "a float64";
        else if constexpr (std::is_same_v<T, TimeTag>) return "a time tag";
        else if constexpr (std::is_same_v<T, Char>) return "a character";
        else if constexpr (std::is_same_v<T, Color>) return "a colour";
        else if constexpr (std::is_same_v<T, Midi>) return "a MIDI message";
        else if constexpr (std::is_same_v<T, Bool>) return v.value ? "true" : "false";
        else if constexpr (std::is_same_v<T, Nil>) return "nil";
        else if constexpr (std::is_same_v<T, Inf>) return "infinitum";
        else if constexpr (std::is_same_v<T, String>) return "a string";
        else if constexpr (std::is_same_v<T, Symbol>) return "a symbol";
        else if constexpr (std::is_same_v<T, Blob>) return "a blob";
        else return "an array";
      },
      arg.value);
}

std::string not_a_number_reason(size_t index, const OscArg& arg) {
  return "argument " + std::to_string(index + 1) + " is " + type_name(arg) + ", not a number";
}

std::optional<std::string> refuse_non_numbers(std::span<const OscArg> args, size_t first, size_t count) {
  // Comparing i - first with count avoids the sum first + count, which could wrap for a very large
  // count. When first is past the end, nothing is checked.
  for (size_t i = first; i < args.size() && i - first < count; ++i) {
    // Tests whether a value is present, not what it is, so a numeric 0 passes.
    if (!number_value(args[i])) return not_a_number_reason(i, args[i]);
  }
  return std::nullopt;
}

std::vector<uint8_t> encode_refusal(std::string_view address, const std::string& reason,
                                    std::optional<int32_t> request_id) {
  std::vector<OscArg> args{String{std::string(address)}, String{reason}};
  // Presence decides here too, so an id of 0 is still sent. The tags are ",ss" without an id and
  // ",ssi" with one.
  if (request_id) args.emplace_back(Int{*request_id});
  return encode("/fail", args);
}

}  // namespace auralith_osc::osc
