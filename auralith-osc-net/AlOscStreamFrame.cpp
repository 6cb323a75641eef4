/*
 * Turns payloads into length-prefixed frames and received bytes back into payloads: after each
 * append(), next() is called until it stops returning Frame.
 */
#include "auralith-osc-net/AlOscStreamFrame.h"

#include <cstring>

namespace auralith_osc_net::stream {

std::vector<uint8_t> encode_frame(const uint8_t* data, uint32_t len) {
  std::vector<uint8_t> frame(kFrameHeaderBytes + static_cast<uint64_t>(len));
  frame[0] = static_cast<uint8_t>(len >> 24);
  frame[1] = static_cast<uint8_t>(len >> 16);
  frame[2] = static_cast<uint8_t>(len >> 8);
  frame[3] = static_cast<uint8_t>(len);
  // An empty payload skips memcpy, which must not get a null pointer even for zero bytes.
  if (len > 0) std::memcpy(frame.data() + kFrameHeaderBytes, data, len);
  return frame;
}

void FrameReader::append(const uint8_t* data, size_t n) {
  // Compact only here, so payloads handed out since the last append stay valid until now.
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + n);
}

FrameReader::Status FrameReader::next(const uint8_t** payload, uint32_t* len) {
  const uint64_t buffered = buffer_.size() - start_;
  if (buffered < kFrameHeaderBytes) return Status::NeedMore;
  const uint8_t* head = buffer_.data() + start_;
  const uint32_t length = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                          (uint32_t{head[2]} << 8) | uint32_t{head[3]};
  // Judged from the header alone, so an oversized frame is refused without waiting for its
  // payload; start_ stays put, so later calls return BadLength again.
  if (length == 0 || length > kMaxFrameLength) return Status::BadLength;
  if (buffered < kFrameHeaderBytes + uint64_t{length}) return Status::NeedMore;
  *payload = head + kFrameHeaderBytes;
  *len = length;
  // Only the offset moves, by 14 for a 10-byte payload; erasing here would invalidate the pointer
  // just handed out.
  start_ += kFrameHeaderBytes + length;
  return Status::Frame;
}

}  // namespace auralith_osc_net::stream
