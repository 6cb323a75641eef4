/*
 * Builds the bytes of one OSC message: the address, then a string of type tags, then the argument
 * values. The arguments are walked twice, since every tag must stand before the first value. All
 * helpers append to the same vector, and each complete item leaves its size at a multiple of 4,
 * which the padding relies on.
 */
#include <bit>

#include "osc-codec/osc_codec.h"

namespace auralith_osc::osc {

namespace {

void store_be32(std::vector<uint8_t>& out, uint32_t v) {
  // Most significant byte first, whatever the host's byte order: 0x01020304 is appended as 01 02
  // 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void store_be64(std::vector<uint8_t>& out, uint64_t v) {
  store_be32(out, static_cast<uint32_t>(v >> 32));
  store_be32(out, static_cast<uint32_t>(v));
}

// Measures the whole buffer, not the item just written, so an item is padded correctly only if it
// began at a multiple of 4.
void pad_to_4(std::vector<uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// The bytes, one NUL, then zero bytes up to a multiple of 4.
void store_string(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
  // The NUL goes in before the padding, so text that already fills a multiple of 4 is still
  // terminated: "abc" takes 4 bytes, "abcd" takes 8.
  out.push_back(0);
  pad_to_4(out);
}

// Joins one lambda per argument type into a single visitor. There is no catch-all, so a type added
// to the variant does not compile until both visits below handle it.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

}  // namespace

void push_tag(std::string& tags, const OscArg& arg) {
  std::visit(Overloaded{
                 [&](const Int&) { tags += 'i'; },
                 [&](const Float&) { tags += 'f'; },
                 [&](const Long&) { tags += 'h'; },
                 [&](const Double&) { tags += 'd'; },
                 [&](const TimeTag&) { tags += 't'; },
                 [&](const Char&) { tags += 'c'; },
                 [&](const Color&) { tags += 'r'; },
                 [&](const Midi&) { tags += 'm'; },
                 [&](const Bool& b) { tags += b.value ? 'T' : 'F'; },
                 [&](const Nil&) { tags += 'N'; },
                 [&](const Inf&) { tags += 'I'; },
                 [&](const String&) { tags += 's'; },
                 [&](const Symbol&) { tags += 'S'; },
                 [&](const Blob&) { tags += 'b'; },
                 [&](const Array& a) {
                   // The brackets are the only trace of nesting in the message: an array of an Int
                   // and an inner array of one Float gives "[i[f]]".
                   tags += '[';
                   for (const OscArg& element : a.value) push_tag(tags, element);
                   tags += ']';
                 },
             },
             arg.value);
}

// Must visit arguments in the same order as push_tag, because a reader matches values to tags by
// position. Bool, Nil and Inf append nothing, their tag being the whole value.
void push_payload(std::vector<uint8_t>& out, const OscArg& arg) {
  std::visit(Overloaded{
                 [&](const Int& v) { store_be32(out, static_cast<uint32_t>(v.value)); },
                 [&](const Float& v) { store_be32(out, std::bit_cast<uint32_t>(v.value)); },
                 [&](const Long& v) { store_be64(out, static_cast<uint64_t>(v.value)); },
                 [&](const Double& v) { store_be64(out, std::bit_cast<uint64_t>(v.value)); },
                 [&](const TimeTag& v) { store_be64(out, v.value); },
                 [&](const Char& v) { store_be32(out, v.value); },
                 [&](const Color& v) { store_be32(out, v.value); },
                 [&](const Midi& v) { store_be32(out, v.value); },
                 [&](const Bool&) {},
                 [&](const Nil&) {},
                 [&](const Inf&) {},
                 [&](const String& v) { store_string(out, v.value); },
                 [&](const Symbol& v) { store_string(out, v.value); },
                 [&](const Blob& v) {
                   // The size counts the data without its padding: a blob of 5 bytes stores 5 and
                   // takes 4 + 5 + 3 = 12 bytes.
                   store_be32(out, static_cast<uint32_t>(v.value.size()));
                   out.insert(out.end(), v.value.begin(), v.value.end());
                   pad_to_4(out);
                 },
                 [&](const Array& a) {
                   for (const OscArg& element : a.value) push_payload(out, element);
                 },
             },
             arg.value);
}

std::vector<uint8_t> encode(std::string_view address, std::span<const OscArg> args) {
  std::vector<uint8_t> out;
  store_string(out, address);
  // The comma is written even without arguments. "/a" with Int{1} gives 4 bytes of address, 4 of
  // ",i" and 4 of value.
  std::string tags = ",";
  for (const OscArg& arg : args) push_tag(tags, arg);
  store_string(out, tags);
  for (const OscArg& arg : args) push_payload(out, arg);
  return out;
}

}  // namespace auralith_osc::osc
