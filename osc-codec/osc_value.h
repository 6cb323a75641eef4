// The owned OSC value model: arguments, messages and packets.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace auralith_osc::osc {

struct OscArg;

// One wrapper per argument type, so that types sharing a C++ representation (the three raw
// 32-bit words, the two kinds of text) stay distinct and keep their own type tag.
struct Int { int32_t value = 0; bool operator==(const Int&) const = default; };
struct Float { float value = 0; bool operator==(const Float&) const = default; };
struct Long { int64_t value = 0; bool operator==(const Long&) const = default; };
struct Double { double value = 0; bool operator==(const Double&) const = default; };
struct TimeTag { uint64_t value = 0; bool operator==(const TimeTag&) const = default; };  // NTP 32.32
struct Char { uint32_t value = 0; bool operator==(const Char&) const = default; };
struct Color { uint32_t value = 0; bool operator==(const Color&) const = default; };  // RGBA
struct Midi { uint32_t value = 0; bool operator==(const Midi&) const = default; };  // port, status, data1, data2
struct Bool { bool value = false; bool operator==(const Bool&) const = default; };
struct Nil { bool operator==(const Nil&) const = default; };
struct Inf { bool operator==(const Inf&) const = default; };
struct String { std::string value; bool operator==(const String&) const = default; };
struct Symbol { std::string value; bool operator==(const Symbol&) const = default; };
struct Blob { std::vector<uint8_t> value; bool operator==(const Blob&) const = default; };
struct Array {
  std::vector<OscArg> value;
  friend bool operator==(const Array& a, const Array& b);
};

struct OscArg {
  using Value = std::variant<Int, Float, Long, Double, TimeTag, Char, Color, Midi, Bool, Nil, Inf,
                             String, Symbol, Blob, Array>;
  Value value;

  OscArg() : value(Nil{}) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, OscArg> && std::is_constructible_v<Value, T &&>)
  OscArg(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, so `{Int{1}, String{"x"}}` reads well

  template <class T> const T* get() const { return std::get_if<T>(&value); }
  template <class T> bool is() const { return std::holds_alternative<T>(value); }

  friend bool operator==(const OscArg& a, const OscArg& b) { return a.value == b.value; }
};

inline bool operator==(const Array& a, const Array& b) { return a.value == b.value; }

struct OscMessage {
  std::string address;
  std::vector<OscArg> args;
  bool operator==(const OscMessage&) const = default;
};

struct OscPacket;

struct OscBundle {
  uint64_t timetag = 0;  // as received; never interpreted here
  std::vector<OscPacket> packets;  // in wire order
  friend bool operator==(const OscBundle& a, const OscBundle& b);
};

struct OscPacket {
  std::variant<OscMessage, OscBundle> value;

  bool is_bundle() const { return std::holds_alternative<OscBundle>(value); }
  const OscMessage* message() const { return std::get_if<OscMessage>(&value); }
  const OscBundle* bundle() const { return std::get_if<OscBundle>(&value); }

  friend bool operator==(const OscPacket& a, const OscPacket& b) { return a.value == b.value; }
};

inline bool operator==(const OscBundle& a, const OscBundle& b) {
  return a.timetag == b.timetag && a.packets == b.packets;
}

}  // namespace auralith_osc::osc
