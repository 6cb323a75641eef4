/*
 * Builds broken OSC packets byte by byte for tests of OSC readers, and one odd packet kept as a
 * hex dump. withTags joins an address, a tag string and a raw payload without checking that they
 * agree, so a case is mostly a choice of tags and payload that contradict each other. The last
 * three cases of malformedMessages break the strings themselves, so they are assembled by hand.
 */
#include "tests/support/MalformedOsc.h"

#include <cstdint>

#include "tests/support/HexBytes.h"

namespace osc_test {

namespace {

// The string, its terminator and the zero bytes up to a multiple of 4.
void putString(Bytes& out, const std::string& text) {
  // The padding counts from the start of `out`, so `out` must hold a multiple of 4 bytes on entry.
  // At least one zero is written: ",i" grows to 4 bytes, an address of 8 characters to 12.
  out.insert(out.end(), text.begin(), text.end());
  do {
    out.push_back('\0');
  } while (out.size() % 4 != 0);
}

void putWord(Bytes& out, uint32_t word) {
  // Most significant byte first, as OSC sends numbers; the cast keeps the low 8 bits, so
  // 0xFFFFFFFD goes out as ff ff ff fd.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(word >> shift));
}

// `address`, the tag string `tags`, then the payload bytes as given.
Bytes withTags(const std::string& address, const std::string& tags, const Bytes& payload) {
  Bytes out;
  putString(out, address);
  putString(out, tags);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes words(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) putWord(out, v);
  return out;
}

}  // namespace

Bytes clockArrayTagsDatagram() {
  // 28 words in all: 7 of address, 3 of tags, 6 and 8 for the blobs with their sizes, 2 for the
  // int64 and 2 that no tag accounts for.
  return al_test::fromHex(
      "2f636c6f 636b2f6c 696e6b2f 7472616e 73706f72 742f6765 74000000"  // /clock/link/transport/get
      "2c5b5b62 5d625d68 00000001"                                      // ,[[b]b]h and a stray 01
      "00000014 2f6e6f74 69667900 2c696900 00000000 00000400"           // a blob of 20 bytes
      "0000001c 2f675f71 75657279 54726565 00000000 2c696900 00000300 00000001"  // one of 28
      "d6aeef5f 00000001"                                               // the int64
      "636f705b 00000000");                                             // left over
}

std::vector<Malformed> malformedMessages(const std::string& address) {
  // The wrapping blob size works because 0xFFFFFFFD + 3 is 0 in 32 bits: a reader that rounds up
  // first sees an empty blob and then a plausible int32 of 7. In ",]i[" the brackets balance in
  // number and only their order is wrong, so counting them is not enough.
  std::vector<Malformed> cases = {
      {"an int32 cut off", withTags(address, ",i", {0, 0})},
      {"an int64 cut off", withTags(address, ",h", words({1}))},
      {"more tags than data", withTags(address, ",iiff", words({1, 2}))},
      {"a string without its terminator", withTags(address, ",s", {'a', 'b', 'c', 'd'})},
      {"a blob size past the end", withTags(address, ",b", words({64, 0, 0}))},
      {"a blob size that wraps when padded", withTags(address, ",bi", words({0xFFFFFFFDu, 7}))},
      {"a blob size of 2^31", withTags(address, ",b", words({0x80000000u, 0}))},
      {"an array never closed", withTags(address, ",[ii", words({1, 2}))},
      {"an array closed twice", withTags(address, ",i]]", words({1}))},
      {"an array closed before it opens", withTags(address, ",]i[", words({1}))},
      {"an unknown tag", withTags(address, ",iX", words({1, 2}))},
  };
  Bytes unterminatedTags;
  putString(unterminatedTags, address);
  // The eight characters fill two words exactly, so the packet size stays a multiple of 4 and no
  // zero byte follows the tags.
  for (const char c : std::string(",iiiiiii")) unterminatedTags.push_back(c);
  cases.push_back({"a tag string without its terminator", unterminatedTags});

  Bytes unterminatedAddress(address.begin(), address.end());
  while (unterminatedAddress.size() % 4 != 0) unterminatedAddress.push_back('x');
  cases.push_back({"an address without its terminator", unterminatedAddress});

  Bytes unpadded(address.begin(), address.end());
  unpadded.push_back('\0');
  // With "/ab" the terminator would land on the fourth byte and the address would be padded
  // correctly after all; the extra 'x' makes it 5 bytes.
  if (unpadded.size() % 4 == 0) unpadded.insert(unpadded.end() - 1, 'x');  // keep it unaligned
  // The explicit length keeps the two zero bytes, which a string made from the bare literal would
  // drop.
  for (const char c : std::string(",i\0\0", 4)) unpadded.push_back(c);
  putWord(unpadded, 1);
  cases.push_back({"an address without its padding", unpadded});
  return cases;
}

}  // namespace osc_test
