#pragma once
// Reads OSC bytes (typically a server reply) into the test model with oscpack. Malformed
// input is reported as an error text, never as a crash, so tests can feed it anything.

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/OscValue.h"

namespace osc_test {

struct ReadResult {
  Packet packet;      // meaningful only when ok()
  std::string error;  // why the bytes are not a packet; empty when they are

  bool ok() const { return error.empty(); }
  // The message itself, or null when the packet is a bundle or could not be read.
  const Message* message() const;
};

ReadResult read(const char* data, std::size_t size);
ReadResult read(const Bytes& bytes);

// All messages of a packet in order, bundles opened depth first (their time tags dropped).
std::vector<Message> flatten(const Packet& packet);

}  // namespace osc_test
