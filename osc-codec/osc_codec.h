// OSC 1.0 decode and encode over the owned value model. Stateless, lock-free, callable from
// any thread. A decode that fails yields nothing; callers decide what to log.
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

using Bytes = std::span<const uint8_t>;

// Bundles and arrays nest at most this deep; one level more fails the packet.
inline constexpr uint32_t kMaxNesting = 64;

// One message; absent on any error. Bytes after the last argument are ignored.
std::optional<OscMessage> decode(const uint8_t* bytes, size_t length);

// A message or a bundle; callers pass depth 0.
std::optional<OscPacket> decode_packet_depth(const uint8_t* bytes, size_t length, uint32_t depth);

// Address as passed (a leading '/' is not required), type tags, payloads. Never fails.
std::vector<uint8_t> encode(std::string_view address, std::span<const OscArg> args);

// The steps of the three functions above.

struct StringRead {
  std::string text;
  Bytes rest;  // the bytes after the string's pad
};
// A NUL-terminated, zero-padded UTF-8 string at the start of `bytes`.
std::optional<StringRead> read_string(Bytes bytes);

// Walks a type-tag string; array elements are read from the same cursor.
struct TagCursor {
  std::string_view tags;
  size_t pos = 0;
  bool at_end() const { return pos >= tags.size(); }
  char next() { return tags[pos++]; }
};
// The argument of type `tag`, whose payload starts `bytes`; on success `bytes` is advanced
// past the payload. `depth` is the array nesting of `tag` (0 at the top of a message).
std::optional<OscArg> read_arg(char tag, TagCursor& tags, Bytes& bytes, uint32_t depth);

void push_tag(std::string& tags, const OscArg& arg);
void push_payload(std::vector<uint8_t>& out, const OscArg& arg);

}  // namespace auralith_osc::osc
