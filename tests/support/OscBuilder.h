#pragma once
// Builds OSC packets for tests with oscpack, a reference implementation that shares nothing
// with the server's own codec.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tests/support/OscValue.h"

namespace osc_test {

// One message: osc_test::message("/s_new", {"default", 1000, 0, 1, "freq", 440.0f}).
Bytes message(std::string_view address, const std::vector<Arg>& args = {});

// A bundle of already built elements (messages or bundles), nested as given. Each element is
// read back first, so an element that is not a well-formed packet throws std::invalid_argument;
// a test that needs a broken bundle edits the bytes instead.
Bytes bundle(std::uint64_t timeTag, const std::vector<Bytes>& elements);

// Any packet of the model, e.g. one read back from a reply.
Bytes encode(const Packet& packet);

// A message without a type-tag string: the padded address followed by raw big-endian 32-bit
// words (integers as given, floats by their bit pattern). Older clients send these and the
// server must still read them; oscpack cannot make them.
struct Word {
  std::uint32_t bits;
  Word(std::int32_t v) : bits(static_cast<std::uint32_t>(v)) {}
  Word(float v);
};
Bytes untypedMessage(std::string_view address, const std::vector<Word>& words = {});

}  // namespace osc_test
