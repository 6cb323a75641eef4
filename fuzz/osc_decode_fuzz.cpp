// libFuzzer target for the OSC packet decoder.
//
// Build and run by hand (from the repository root):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/osc_decode_fuzz.cpp
//     osc-codec/*.cpp -o /tmp/osc_decode_fuzz
//   /tmp/osc_decode_fuzz fuzz/osc_decode_corpus
//
// The CTest suite compiles this file with OSC_DECODE_FUZZ_NO_ENTRY and runs the same checks
// over a generated corpus, so every CI run exercises them under the sanitizers.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "osc-codec/osc_codec.h"

namespace osc_decode_fuzz {

namespace detail {

using namespace auralith_osc::osc;

// A decoded message, encoded again, must decode and re-encode to the very same bytes
// (comparing bytes, not values, so NaN payloads count as equal).
inline std::string check_reencode(const OscMessage& message) {
  const std::vector<uint8_t> once = encode(message.address, message.args);
  auto again = decode(once.data(), once.size());
  if (!again) return "re-encoded message does not decode";
  if (encode(again->address, again->args) != once) return "re-encoding is not stable";
  return {};
}

inline std::string check_packet(const OscPacket& packet) {
  if (const OscMessage* m = packet.message()) return check_reencode(*m);
  for (const OscPacket& element : packet.bundle()->packets) {
    if (std::string fault = check_packet(element); !fault.empty()) return fault;
  }
  return {};
}

}  // namespace detail

// Empty when every property holds for this input, else which one broke.
inline std::string check_decode_properties(const uint8_t* data, size_t size) {
  using namespace auralith_osc::osc;
  auto message = decode(data, size);
  auto packet = decode_packet_depth(data, size, 0);

  const bool bundle_head = size >= 8 && std::memcmp(data, "#bundle", 8) == 0;
  if (!bundle_head) {
    // Outside bundles the packet decoder is the message decoder.
    if (message.has_value() != packet.has_value()) return "packet and message decode disagree";
    if (message && encode(packet->message()->address, packet->message()->args) !=
                       encode(message->address, message->args)) {
      return "packet and message decode differ";  // compared as bytes: NaN != NaN
    }
  } else if (message) {
    return "a bundle decoded as a message";
  }
  if (message) {
    if (std::string fault = detail::check_reencode(*message); !fault.empty()) return fault;
  }
  if (packet) return detail::check_packet(*packet);
  return {};
}

}  // namespace osc_decode_fuzz

#ifndef OSC_DECODE_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!osc_decode_fuzz::check_decode_properties(data, size).empty()) __builtin_trap();
  return 0;
}
#endif
