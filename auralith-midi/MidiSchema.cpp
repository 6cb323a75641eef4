/*
 * Reads typed values out of the arguments of "/midi/" commands and builds the port list messages
 * that go back. The readers return nullopt for a missing or unusable argument, which lets the
 * caller drop the command. Port lists are trimmed against a byte budget before encoding, so that a
 * long list is shortened and not oversized.
 */
#include "auralith-midi/MidiSchema.h"

#include "osc-codec/osc_codec.h"
#include "osc-codec/osc_number.h"

namespace auralith_midi::schema {

namespace osc = auralith_osc::osc;

namespace {

// Room an OSC string of `chars` bytes takes, with its terminator and padding.
size_t paddedString(size_t chars) { return (chars + 4) & ~size_t{3}; }

}  // namespace

std::optional<std::string> port(const Args& args) {
  if (args.empty()) return std::nullopt;
  if (const auto* s = args[0].get<osc::String>()) return s->value;
  if (const auto* s = args[0].get<osc::Symbol>()) return s->value;
  return std::nullopt;
}

std::optional<int32_t> i_at(const Args& args, size_t index) {
  if (index >= args.size()) return std::nullopt;
  return osc::number_as_int32(args[index]);
}

std::optional<uint8_t> ch_at(const Args& args) {
  auto v = i_at(args, 1);
  if (!v) return std::nullopt;
  // -1 also stands for all channels. Without this line the mask below would make it 255, which
  // encodes as channel 16.
  if (*v == -1) *v = 0;
  return static_cast<uint8_t>(*v & 0xFF);
}

std::optional<uint8_t> data_at(const Args& args, size_t index) {
  auto v = i_at(args, index);
  if (!v) return std::nullopt;
  // Keeps the low eight bits only; MidiMessage::encode later cuts them to seven, so 200 is sent as
  // 72.
  return static_cast<uint8_t>(*v & 0xFF);
}

std::vector<uint8_t> byte_list(const Args& args) {
  if (args.size() >= 2) {
    // A blob supplies the whole message, and arguments after it are ignored.
    if (const auto* blob = args[1].get<osc::Blob>()) return blob->value;
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 1; i < args.size(); ++i) {
    if (auto v = i_at(args, i)) bytes.push_back(static_cast<uint8_t>(*v & 0xFF));
  }
  return bytes;
}

Args ports_args(const device::PortLists& lists, size_t addressBytes, size_t maxMessageBytes) {
  // Fixed part: the address, the type tags (',' + 2 counts + 2 per entry), the two counts.
  const size_t total = lists.inputs.size() + lists.outputs.size();
  size_t budget = maxMessageBytes;
  // The 8 is the two int counts. An 11-byte address takes 12 bytes with its terminator, so the
  // fixed part is 20.
  const size_t fixed = paddedString(addressBytes) + 8;
  // Stops at 0, since an unsigned subtraction below it would wrap to a huge budget.
  budget = budget > fixed ? budget - fixed : 0;
  // Each entry costs its string, its int and two tag bytes; take entries in order while they fit.
  size_t tagBytes = paddedString(3 + 2 * total);
  // Tags are charged for every entry up front, including those later left out, so the estimate
  // errs on the large side.
  budget = budget > tagBytes ? budget - tagBytes : 0;
  auto take = [&](const std::vector<device::PortState>& side, Args& out) {
    std::vector<const device::PortState*> kept;
    for (const device::PortState& p : side) {
      const size_t cost = paddedString(p.name.size()) + 4;
      // Stops at the first entry that does not fit, so the kept ones are an unbroken run from the
      // start. A 9-byte name costs 12 + 4 = 16.
      if (cost > budget) break;
      budget -= cost;
      kept.push_back(&p);
    }
    // Counts the kept entries, not the listed ones, so a reader can tell where the outputs begin.
    out.push_back(osc::Int{static_cast<int32_t>(kept.size())});
    for (const device::PortState* p : kept) {
      out.push_back(osc::String{p->name});
      out.push_back(osc::Int{p->enabled ? 1 : 0});
    }
  };
  Args args;
  // Inputs draw on the budget first; outputs get what is left.
  take(lists.inputs, args);
  take(lists.outputs, args);
  return args;
}

std::vector<uint8_t> encode_ports(std::string_view address, const device::PortLists& lists) {
  const Args args = ports_args(lists, address.size(), kMaxEmitBytes);
  return osc::encode(address, args);
}

}  // namespace auralith_midi::schema
