/*
 * Parses OSC bytes into owned values by consuming a shrinking view of the input. A message is read
 * as address, tag string and then payloads, with the tag cursor and the payload view advancing
 * together through read_arg. Bundles recurse through decode_packet_depth and arrays through
 * read_array, each with its own depth count. A failure at any level discards the whole packet, so
 * no partial result is returned.
 */
#include <bit>
#include <cstring>

#include "osc-codec/osc_codec.h"
#include "osc-codec/utf8.h"

namespace auralith_osc::osc {

namespace {

constexpr uint32_t kSizeLimit = 0x80000000u;  // blob and element sizes must stay below 2^31

uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t load_be64(const uint8_t* p) { return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4); }

size_t padded4(size_t n) { return (n + 3) & ~size_t{3}; }

// Advances the caller's view only on success; a short view is left as it was.
std::optional<uint32_t> take32(Bytes& bytes) {
  if (bytes.size() < 4) return std::nullopt;
  uint32_t v = load_be32(bytes.data());
  bytes = bytes.subspan(4);
  return v;
}

std::optional<uint64_t> take64(Bytes& bytes) {
  if (bytes.size() < 8) return std::nullopt;
  uint64_t v = load_be64(bytes.data());
  bytes = bytes.subspan(8);
  return v;
}

std::optional<OscArg> read_blob(Bytes& bytes) {
  // Works on a copy so that a refused blob leaves the caller's view untouched. A size of 5 takes 4
  // + 8 bytes: the size word, the data and three of pad.
  Bytes b = bytes;
  auto size = take32(b);
  if (!size || *size >= kSizeLimit || padded4(*size) > b.size()) return std::nullopt;
  Blob blob{std::vector<uint8_t>(b.begin(), b.begin() + *size)};
  bytes = b.subspan(padded4(*size));
  return OscArg(std::move(blob));
}

// Entered after '[' has been consumed, and consumes the matching ']' itself, so an enclosing array
// resumes at the right tag. The outermost array has depth 0, so 64 nested arrays pass and a 65th
// fails. An empty array takes no payload.
std::optional<OscArg> read_array(TagCursor& tags, Bytes& bytes, uint32_t depth) {
  if (depth >= kMaxNesting) return std::nullopt;
  Array array;
  for (;;) {
    if (tags.at_end()) return std::nullopt;  // no closing ']'
    char tag = tags.next();
    if (tag == ']') return OscArg(std::move(array));
    auto element = read_arg(tag, tags, bytes, depth + 1);
    if (!element) return std::nullopt;
    array.value.push_back(std::move(*element));
  }
}

}  // namespace

std::optional<StringRead> read_string(Bytes bytes) {
  if (bytes.empty()) return std::nullopt;  // memchr must not see a null pointer
  const void* nul = std::memchr(bytes.data(), 0, bytes.size());
  if (!nul) return std::nullopt;
  const size_t n = static_cast<const uint8_t*>(nul) - bytes.data();
  if (!utf8::is_valid(bytes.data(), n)) return std::nullopt;
  // The NUL always needs room, so a text of 3 bytes occupies 4 but one of 4 occupies 8.
  const size_t occupied = (n & ~size_t{3}) + 4;  // text, NUL and pad
  if (occupied > bytes.size()) return std::nullopt;
  return StringRead{std::string(reinterpret_cast<const char*>(bytes.data()), n),
                    bytes.subspan(occupied)};
}

std::optional<OscArg> read_arg(char tag, TagCursor& tags, Bytes& bytes, uint32_t depth) {
  switch (tag) {
    case 'i': if (auto v = take32(bytes)) return OscArg(Int{static_cast<int32_t>(*v)}); break;
    case 'f': if (auto v = take32(bytes)) return OscArg(Float{std::bit_cast<float>(*v)}); break;
    case 'c': if (auto v = take32(bytes)) return OscArg(Char{*v}); break;
    case 'r': if (auto v = take32(bytes)) return OscArg(Color{*v}); break;
    case 'm': if (auto v = take32(bytes)) return OscArg(Midi{*v}); break;
    case 'h': if (auto v = take64(bytes)) return OscArg(Long{static_cast<int64_t>(*v)}); break;
    case 'd': if (auto v = take64(bytes)) return OscArg(Double{std::bit_cast<double>(*v)}); break;
    case 't': if (auto v = take64(bytes)) return OscArg(TimeTag{*v}); break;
    case 'T': return OscArg(Bool{true});
    case 'F': return OscArg(Bool{false});
    case 'N': return OscArg(Nil{});
    case 'I': return OscArg(Inf{});
    case 's':
    case 'S':
      if (auto s = read_string(bytes)) {
        bytes = s->rest;
        if (tag == 's') return OscArg(String{std::move(s->text)});
        return OscArg(Symbol{std::move(s->text)});
      }
      break;
    case 'b': return read_blob(bytes);
    case '[': return read_array(tags, bytes, depth);
    default: break;  // unknown tags, and ']' outside an array
  }
  return std::nullopt;
}

std::optional<OscMessage> decode(const uint8_t* bytes, size_t length) {
  auto address = read_string(Bytes(bytes, length));
  if (!address || address->text.empty() || address->text[0] != '/') return std::nullopt;
  auto tag_string = read_string(address->rest);
  if (!tag_string || tag_string->text.empty() || tag_string->text[0] != ',') return std::nullopt;

  OscMessage message{std::move(address->text), {}};
  // Starts at 1 to skip the comma; a tag string of just "," gives a message without arguments.
  TagCursor tags{tag_string->text, 1};
  Bytes payload = tag_string->rest;
  while (!tags.at_end()) {
    char tag = tags.next();
    auto arg = read_arg(tag, tags, payload, 0);
    if (!arg) return std::nullopt;
    message.args.push_back(std::move(*arg));
  }
  return message;
}

std::optional<OscPacket> decode_packet_depth(const uint8_t* bytes, size_t length, uint32_t depth) {
  static constexpr char kBundleHead[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
  // The length test comes first so that memcmp has 8 bytes to read. The head starts with '#',
  // which decode refuses as an address, so no input is both kinds.
  if (length < 8 || std::memcmp(bytes, kBundleHead, 8) != 0) {
    auto message = decode(bytes, length);
    if (!message) return std::nullopt;
    return OscPacket{std::move(*message)};
  }
  // Checked after the message branch, so a message may still sit at depth 64 where a bundle may
  // not. Sixteen bytes hold the head and time tag, and exactly 16 make a valid empty bundle.
  if (depth >= kMaxNesting || length < 16) return std::nullopt;

  OscBundle bundle{load_be64(bytes + 8), {}};
  Bytes rest(bytes + 16, length - 16);
  while (!rest.empty()) {
    auto size = take32(rest);
    // The size word is already consumed, so the size is compared with what follows it. A size of 0
    // passes here but fails the bundle, since an empty element does not decode.
    if (!size || *size >= kSizeLimit || *size > rest.size()) return std::nullopt;
    auto element = decode_packet_depth(rest.data(), *size, depth + 1);
    if (!element) return std::nullopt;
    bundle.packets.push_back(std::move(*element));
    rest = rest.subspan(*size);
  }
  return OscPacket{std::move(bundle)};
}

}  // namespace auralith_osc::osc
