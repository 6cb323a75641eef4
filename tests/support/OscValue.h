#pragma once
// The OSC model that tests build packets from and read replies into. It is deliberately
// independent of the server's own codec so that a fault in the codec cannot hide itself.

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace osc_test {

using Bytes = std::vector<char>;

// NTP 32.32 fixed-point time; the value 1 means "now".
struct TimeTag {
  std::uint64_t value = 1;
  bool operator==(const TimeTag&) const = default;
};
struct Blob {
  Bytes bytes;
  bool operator==(const Blob&) const = default;
};
struct Symbol {
  std::string text;
  bool operator==(const Symbol&) const = default;
};
struct Rgba {
  std::uint32_t value = 0;
  bool operator==(const Rgba&) const = default;
};
struct Midi {
  std::uint32_t value = 0;
  bool operator==(const Midi&) const = default;
};
struct Nil {
  bool operator==(const Nil&) const = default;
};
struct Infinitum {
  bool operator==(const Infinitum&) const = default;
};
// Array brackets travel as markers in the flat argument list, as they do in the type tags.
struct ArrayBegin {
  bool operator==(const ArrayBegin&) const = default;
};
struct ArrayEnd {
  bool operator==(const ArrayEnd&) const = default;
};

// One argument. The constructors are implicit so that an argument list reads like the
// message it makes: {"default", 1000, 0, 1, "freq", 440.0f}.
struct Arg {
  using Value = std::variant<std::int32_t, float, std::string, Blob, std::int64_t, double, TimeTag,
                             char, bool, Nil, Infinitum, Symbol, Rgba, Midi, ArrayBegin, ArrayEnd>;
  Value value;

  Arg(std::int32_t v) : value(v) {}
  Arg(float v) : value(v) {}
  Arg(const char* v) : value(std::string(v)) {}
  Arg(std::string v) : value(std::move(v)) {}
  Arg(Blob v) : value(std::move(v)) {}
  Arg(long v) : value(std::int64_t(v)) {}
  Arg(long long v) : value(std::int64_t(v)) {}
  Arg(double v) : value(v) {}
  Arg(TimeTag v) : value(v) {}
  Arg(char v) : value(v) {}
  Arg(bool v) : value(v) {}
  Arg(Nil v) : value(v) {}
  Arg(Infinitum v) : value(v) {}
  Arg(Symbol v) : value(std::move(v)) {}
  Arg(Rgba v) : value(v) {}
  Arg(Midi v) : value(v) {}
  Arg(ArrayBegin v) : value(v) {}
  Arg(ArrayEnd v) : value(v) {}

  // The OSC type tag of this argument ('i', 'f', 's', 'T', '[' ...).
  char tag() const;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  // Throws std::bad_variant_access when the argument has another type, which a test
  // reports as a failure naming the call.
  template <class T>
  const T& as() const { return std::get<T>(value); }
  std::int32_t i() const { return as<std::int32_t>(); }
  float f() const { return as<float>(); }
  const std::string& s() const { return as<std::string>(); }

  bool operator==(const Arg&) const = default;
};

struct Message {
  std::string address;
  std::vector<Arg> args;

  // The type tags without the leading comma, e.g. "si" for ("/b_alloc", 5).
  std::string typeTags() const;
  bool operator==(const Message&) const = default;
};

struct Bundle;
// A packet is one message or one bundle; a bundle's elements are packets again.
using Packet = std::variant<Message, Bundle>;

struct Bundle {
  TimeTag timeTag;
  std::vector<Packet> elements;
  bool operator==(const Bundle&) const;
};

// Readable forms, so that a failed assertion shows what was sent or received.
std::ostream& operator<<(std::ostream& os, const Arg& arg);
std::ostream& operator<<(std::ostream& os, const Message& message);
std::ostream& operator<<(std::ostream& os, const Bundle& bundle);
std::ostream& operator<<(std::ostream& os, const Packet& packet);

}  // namespace osc_test
