#pragma once
// Packets from outside whose type tags and payload do not agree, for the tests and fuzz seeds of
// every handler that reads commands clients send. They are spelled out byte by byte, since no
// OSC library writes them.

#include <string>
#include <vector>

#include "tests/support/OscValue.h"

namespace osc_test {

// The 112-byte datagram that once ended the server: "/clock/link/transport/get" with the type
// tags ",[[b]b]h", a stray byte in the padding of its tag string, then the argument bytes. Read
// as OSC (padding is padding, whatever it holds) it is a well-formed message; a reader that
// looks for the tag string's end at every fourth byte takes the stray byte for more tags and
// reads the arguments from the wrong place.
Bytes clockArrayTagsDatagram();

struct Malformed {
  const char* what;
  Bytes packet;
};

// One packet under `address` for each way a message can be broken: an argument cut off, more
// tags than data, a string without its terminator, blob sizes past the end (also one that wraps
// when rounded up to a multiple of 4), arrays unbalanced either way, an unknown tag, a tag string
// or an address without a terminator, an address without its padding. No OSC reader may take any
// of them as a message.
std::vector<Malformed> malformedMessages(const std::string& address);

}  // namespace osc_test
