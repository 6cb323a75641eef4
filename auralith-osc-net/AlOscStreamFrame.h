// The stream frame: a big-endian u32 payload length followed by exactly one OSC packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace auralith_osc_net::stream {

inline constexpr size_t kFrameHeaderBytes = 4;
// Largest payload a peer may send; anything longer, and an empty payload, ends the connection.
inline constexpr uint32_t kMaxFrameLength = 262144;

// The bytes of one frame carrying `len` payload bytes. No limit applies to outgoing frames.
std::vector<uint8_t> encode_frame(const uint8_t* data, uint32_t len);

// Cuts one connection's incoming byte stream into payloads. Bytes arrive in arbitrary pieces;
// a payload is handed out only once all of it is buffered, and the buffer never holds more
// than one maximal frame plus one read.
class FrameReader {
 public:
  enum class Status { NeedMore, Frame, BadLength };

  // Adds received bytes. Payloads handed out by next() before this call become invalid.
  void append(const uint8_t* data, size_t n);

  // The next complete payload, in arrival order. On Frame, *payload and *len describe it
  // until the next append(). BadLength means the stream is unusable and must be dropped.
  Status next(const uint8_t** payload, uint32_t* len);

  // Whether bytes of a frame not yet complete are buffered.
  bool partial() const { return buffer_.size() > start_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;  // first byte not yet handed out
};

}  // namespace auralith_osc_net::stream
