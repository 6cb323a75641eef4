/*
 * Decodes OSC bytes into the test model in two passes. read first has Checker walk the whole
 * packet, bundles included, to see that every size and string ends within the bytes; only then do
 * oscpack's classes parse it and the read functions copy the result into Message and Bundle
 * values. Failures of either pass come back as text in ReadResult and not as exceptions. flatten
 * then lists the messages of a nested packet in order.
 */
#include "tests/support/OscReader.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "osc/OscReceivedElements.h"

namespace osc_test {

namespace {

// oscpack trusts the sizes inside a packet (a blob length, a missing string terminator) and
// reads past the end of malformed ones, so every packet is walked here first and handed to
// oscpack only when all of it lies within the bytes.
class Checker {
 public:
  // Works on offsets from the start of the packet, which stay multiples of 4 because packet
  // refuses other sizes and each argument is rounded up; stringEnd relies on that. Methods return
  // an empty string when they find nothing wrong, otherwise the reason.
  explicit Checker(const char* data) : data_(data) {}

  std::string packet(std::size_t begin, std::size_t end, int depth) {
    // Must come first: the test for '#' below reads the first byte.
    if (end == begin) return "empty packet";
    if ((end - begin) % 4 != 0) return "packet size is not a multiple of 4";
    if (data_[begin] == '#') return bundle(begin, end, depth);
    return message(begin, end);
  }

 private:
  // Outermost bundle is depth 0, so 64 levels pass and the next is refused. This bounds the
  // recursion here and in readBundle, which runs only on checked packets.
  static constexpr int kMaxDepth = 64;
  static constexpr char kBundleHead[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};

  std::uint32_t word(std::size_t at) const {
    // Read as unsigned: where char is signed, a byte such as 0xdc would become negative and spoil
    // the bytes above it.
    const auto* p = reinterpret_cast<const unsigned char*>(data_ + at);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }

  // The end of the zero-padded string starting at `at`, or 0 when it does not end before `end`.
  std::size_t stringEnd(std::size_t at, std::size_t end) const {
    // Rounds to the word after the terminator: for "/abc" at 0 the zero is at 4 and the result is
    // 8. A real end is at least 4, so 0 is free to mean failure.
    for (std::size_t i = at; i < end; ++i)
      if (data_[i] == '\0') return (i / 4 + 1) * 4 <= end ? (i / 4 + 1) * 4 : 0;
    return 0;
  }

  std::string bundle(std::size_t begin, std::size_t end, int depth) {
    if (depth >= kMaxDepth) return "bundles nested too deeply";
    // 8 bytes of "#bundle" with its terminator and 8 of time tag.
    if (end - begin < 16) return "bundle shorter than its header";
    if (!std::equal(kBundleHead, kBundleHead + 8, data_ + begin)) return "bad bundle header";
    for (std::size_t at = begin + 16; at < end;) {
      if (end - at < 4) return "bundle element size cut off";
      const std::uint32_t size = word(at);
      at += 4;
      // Compared with the bytes that remain, not as `at + size > end`, so a huge size cannot
      // overflow the sum. A size of 0 passes here and is refused by packet as empty.
      if (size > end - at) return "bundle element larger than the bundle";
      if (std::string e = packet(at, at + size, depth + 1); !e.empty()) return e;
      at += size;
    }
    return {};
  }

  std::string message(std::size_t begin, std::size_t end) {
    std::size_t at = stringEnd(begin, end);
    if (at == 0) return "address not terminated";
    if (at == end) return {};  // no type tags: a bare address
    if (data_[at] != ',') return "type tags not present";
    const std::size_t tags = at + 1;
    // From here on `at` is the read position in the payload, while `tags` stays behind at the
    // first tag after the comma.
    at = stringEnd(at, end);
    if (at == 0) return "type tags not terminated";
    // Needs no bound of its own, since stringEnd has just found the zero byte that ends it.
    for (std::size_t t = tags; data_[t] != '\0'; ++t) {
      std::size_t need = 0;
      switch (data_[t]) {
        case 'i': case 'f': case 'c': case 'r': case 'm': need = 4; break;
        case 'h': case 'd': case 't': need = 8; break;
        case 'T': case 'F': case 'N': case 'I': case '[': case ']': need = 0; break;
        case 's': case 'S':
          // `need` first holds the offset where the string ends and becomes a length once `at` is
          // taken off. With no payload left stringEnd gives 0, so a missing string is caught as
          // well.
          need = stringEnd(at, end);
          if (need == 0) return "string argument not terminated";
          need -= at;
          break;
        case 'b': {
          if (end - at < 4) return "blob size cut off";
          const std::uint32_t n = word(at);
          // The bare size is checked before it is rounded up, so 0xFFFFFFFD is refused here. A
          // blob of 5 bytes needs 4 + 8 = 12.
          if (n > end - at - 4) return "blob larger than the message";
          need = 4 + (std::size_t{n} + 3) / 4 * 4;
          break;
        }
        default: return std::string("unknown type tag '") + data_[t] + "'";
      }
      // Checked before `at` moves, so `at` never passes `end` and `end - at` cannot wrap below
      // zero.
      if (need > end - at) return std::string("argument '") + data_[t] + "' cut off";
      at += need;
    }
    // Bytes left over behind the last argument are not an error.
    return {};
  }

  const char* data_;
};

Arg readArg(const osc::ReceivedMessageArgument& a) {
  // The tag selects the getter, which is why the Unchecked forms will do. Array brackets become
  // arguments of their own in a flat list, so [1] gives ArrayBegin, 1, ArrayEnd.
  switch (a.TypeTag()) {
    case osc::INT32_TYPE_TAG: return Arg(static_cast<std::int32_t>(a.AsInt32Unchecked()));
    case osc::FLOAT_TYPE_TAG: return Arg(a.AsFloatUnchecked());
    case osc::STRING_TYPE_TAG: return Arg(std::string(a.AsStringUnchecked()));
    case osc::BLOB_TYPE_TAG: {
      const void* data = nullptr;
      osc::osc_bundle_element_size_t size = 0;
      a.AsBlobUnchecked(data, size);
      const auto* p = static_cast<const char*>(data);
      return Arg(Blob{{p, p + size}});
    }
    case osc::INT64_TYPE_TAG: return Arg(static_cast<std::int64_t>(a.AsInt64Unchecked()));
    case osc::DOUBLE_TYPE_TAG: return Arg(a.AsDoubleUnchecked());
    case osc::TIME_TAG_TYPE_TAG: return Arg(TimeTag{a.AsTimeTagUnchecked()});
    case osc::CHAR_TYPE_TAG: return Arg(a.AsCharUnchecked());
    case osc::TRUE_TYPE_TAG: return Arg(true);
    case osc::FALSE_TYPE_TAG: return Arg(false);
    case osc::NIL_TYPE_TAG: return Arg(Nil{});
    case osc::INFINITUM_TYPE_TAG: return Arg(Infinitum{});
    case osc::SYMBOL_TYPE_TAG: return Arg(Symbol{a.AsSymbolUnchecked()});
    case osc::RGBA_COLOR_TYPE_TAG: return Arg(Rgba{a.AsRgbaColorUnchecked()});
    case osc::MIDI_MESSAGE_TYPE_TAG: return Arg(Midi{a.AsMidiMessageUnchecked()});
    case osc::ARRAY_BEGIN_TYPE_TAG: return Arg(ArrayBegin{});
    case osc::ARRAY_END_TYPE_TAG: return Arg(ArrayEnd{});
  }
  throw osc::MalformedMessageException("unknown type tag");
}

Message readMessage(const osc::ReceivedMessage& m) {
  Message out{m.AddressPattern(), {}};
  for (auto it = m.ArgumentsBegin(); it != m.ArgumentsEnd(); ++it) out.args.push_back(readArg(*it));
  return out;
}

Bundle readBundle(const osc::ReceivedBundle& b) {
  Bundle out{TimeTag{b.TimeTag()}, {}};
  // Elements keep their wire order, and a nested bundle is read completely before the next
  // element.
  for (auto it = b.ElementsBegin(); it != b.ElementsEnd(); ++it) {
    if (it->IsBundle())
      out.elements.emplace_back(readBundle(osc::ReceivedBundle(*it)));
    else
      out.elements.emplace_back(readMessage(osc::ReceivedMessage(*it)));
  }
  return out;
}

void appendMessages(const Packet& packet, std::vector<Message>& out) {
  if (const auto* m = std::get_if<Message>(&packet)) {
    out.push_back(*m);
    return;
  }
  for (const Packet& element : std::get<Bundle>(packet).elements) appendMessages(element, out);
}

}  // namespace

// Null both for a failed read and for a packet that is a bundle.
const Message* ReadResult::message() const { return ok() ? std::get_if<Message>(&packet) : nullptr; }

ReadResult read(const char* data, std::size_t size) {
  ReadResult result;
  // oscpack takes the size as a signed type of its own; a larger value would not survive the cast
  // below.
  if (size > static_cast<std::size_t>(std::numeric_limits<osc::osc_bundle_element_size_t>::max())) {
    result.error = "packet too large";
    return result;
  }
  if (size == 0 || data == nullptr) {
    result.error = "empty packet";
    return result;
  }
  result.error = Checker(data).packet(0, size, 0);
  if (!result.ok()) return result;
  // oscpack makes checks of its own and may still throw on a packet that passed the walk.
  try {
    osc::ReceivedPacket p(data, static_cast<osc::osc_bundle_element_size_t>(size));
    if (p.IsBundle())
      result.packet = readBundle(osc::ReceivedBundle(p));
    else
      result.packet = readMessage(osc::ReceivedMessage(p));
  } catch (const std::exception& e) {
    result.error = e.what();
    // The error text is what marks a failure, so it must not stay empty.
    if (result.error.empty()) result.error = "malformed packet";
  }
  return result;
}

ReadResult read(const Bytes& bytes) { return read(bytes.data(), bytes.size()); }

std::vector<Message> flatten(const Packet& packet) {
  std::vector<Message> out;
  appendMessages(packet, out);
  return out;
}

}  // namespace osc_test
