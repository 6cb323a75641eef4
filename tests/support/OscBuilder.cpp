/*
 * Turns packets of the test model into OSC bytes through oscpack's output stream. message and
 * bundle make a model value and pass it to encode, which streams it recursively, one visitor call
 * per argument. bundle takes elements that are already bytes, so it decodes them with read and
 * encodes them again as part of the whole. untypedMessage goes around oscpack and lays out its
 * bytes itself.
 */
#include "tests/support/OscBuilder.h"

#include <bit>
#include <stdexcept>
#include <string>

#include "osc/OscOutboundPacketStream.h"
#include "tests/support/OscReader.h"

namespace osc_test {

namespace {

void streamArg(osc::OutboundPacketStream& out, const Arg& arg) {
  // The overload chosen by the variant's type decides the tag: a char goes out as 'c' and not as a
  // number, a bool as 'T' or 'F' without payload. Strings pass as C strings and so end at their
  // first zero byte, while a blob carries its size and may hold zeros.
  struct Writer {
    osc::OutboundPacketStream& out;
    void operator()(std::int32_t v) { out << static_cast<osc::int32>(v); }
    void operator()(float v) { out << v; }
    void operator()(const std::string& v) { out << v.c_str(); }
    void operator()(const Blob& v) {
      out << osc::Blob(v.bytes.data(), static_cast<osc::osc_bundle_element_size_t>(v.bytes.size()));
    }
    void operator()(std::int64_t v) { out << static_cast<osc::int64>(v); }
    void operator()(double v) { out << v; }
    void operator()(TimeTag v) { out << osc::TimeTag(v.value); }
    void operator()(char v) { out << v; }
    void operator()(bool v) { out << v; }
    void operator()(Nil) { out << osc::OscNil; }
    void operator()(Infinitum) { out << osc::Infinitum; }
    void operator()(const Symbol& v) { out << osc::Symbol(v.text.c_str()); }
    void operator()(Rgba v) { out << osc::RgbaColor(v.value); }
    void operator()(Midi v) { out << osc::MidiMessage(v.value); }
    void operator()(ArrayBegin) { out << osc::BeginArray; }
    void operator()(ArrayEnd) { out << osc::EndArray; }
  };
  std::visit(Writer{out}, arg.value);
}

void streamPacket(osc::OutboundPacketStream& out, const Packet& packet) {
  if (const auto* m = std::get_if<Message>(&packet)) {
    out << osc::BeginMessage(m->address.c_str());
    for (const Arg& a : m->args) streamArg(out, a);
    out << osc::EndMessage;
    return;
  }
  const auto& b = std::get<Bundle>(packet);
  out << osc::BeginBundle(b.timeTag.value);
  for (const Packet& element : b.elements) streamPacket(out, element);
  out << osc::EndBundle;
}

void appendWord(Bytes& bytes, std::uint32_t w) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((w >> shift) & 0xFF));
}

}  // namespace

Bytes encode(const Packet& packet) {
  // oscpack writes into a caller's buffer of fixed size; grow it until the packet fits.
  for (std::size_t capacity = 1024;; capacity *= 2) {
    // Each try starts over with a new buffer and stream, so nothing of a half-written packet
    // remains. A blob of 100000 bytes fails at 65536 and fits at 131072.
    Bytes buffer(capacity);
    try {
      osc::OutboundPacketStream out(buffer.data(), buffer.size());
      streamPacket(out, packet);
      // Cuts off the unused rest of the buffer, which would otherwise be sent as part of the
      // packet.
      buffer.resize(out.Size());
      return buffer;
    } catch (const osc::OutOfBufferMemoryException&) {
      // A failure at 2^30 still doubles once more; the one at 2^31 is passed on to the caller,
      // which ends the loop.
      if (capacity > (std::size_t{1} << 30)) throw;
    }
  }
}

Bytes message(std::string_view address, const std::vector<Arg>& args) {
  return encode(Message{std::string(address), args});
}

Bytes bundle(std::uint64_t timeTag, const std::vector<Bytes>& elements) {
  Bundle b{TimeTag{timeTag}, {}};
  for (const Bytes& element : elements) {
    // The reader's error text goes into the exception, so a failing test shows what is wrong with
    // the element.
    ReadResult r = read(element);
    if (!r.ok()) throw std::invalid_argument("bundle element is not a packet: " + r.error);
    b.elements.push_back(std::move(r.packet));
  }
  return encode(b);
}

Word::Word(float v) : bits(std::bit_cast<std::uint32_t>(v)) {}

Bytes untypedMessage(std::string_view address, const std::vector<Word>& words) {
  Bytes bytes(address.begin(), address.end());
  // Adding 1 after the division leaves room for a terminator at every length: 7 characters take 8
  // bytes, and 4 characters also take 8.
  bytes.resize((address.size() / 4 + 1) * 4, '\0');  // terminator and padding
  for (Word w : words) appendWord(bytes, w.bits);
  return bytes;
}

}  // namespace osc_test
