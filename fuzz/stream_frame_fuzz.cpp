// libFuzzer target for TCP and Unix-stream frame reassembly: the input is cut into the pieces a
// connection might deliver (each a kind byte, then up to 255 bytes as given, or up to 256 KiB of
// one repeated byte so that frames near the length limit are reached), fed to a FrameReader, and
// everything it hands out is held against a plain reading of the whole stream: the same payloads
// in the same order, the bad length refused where the stream has it, and nothing buffered beyond
// what an unfinished frame holds.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "auralith-osc-net/AlOscStreamFrame.h"
#include "fuzz/FuzzInput.h"

namespace {

using auralith_osc_net::stream::FrameReader;
using auralith_osc_net::stream::kFrameHeaderBytes;
using auralith_osc_net::stream::kMaxFrameLength;

void Require(bool holds) {
  if (!holds) abort();
}

// The plain reading: frames of the stream so far, where it stops, and whether it went bad.
struct Reference {
  std::vector<uint8_t> stream;
  size_t at = 0;
  bool bad = false;

  // The next whole payload, if any.
  bool next(std::vector<uint8_t>* payload) {
    if (bad || stream.size() - at < kFrameHeaderBytes) return false;
    const uint32_t len = (uint32_t{stream[at]} << 24) | (uint32_t{stream[at + 1]} << 16) |
                         (uint32_t{stream[at + 2]} << 8) | stream[at + 3];
    if (len == 0 || len > kMaxFrameLength) {
      bad = true;
      return false;
    }
    if (stream.size() - at - kFrameHeaderBytes < len) return false;
    payload->assign(stream.begin() + static_cast<long>(at + kFrameHeaderBytes),
                    stream.begin() + static_cast<long>(at + kFrameHeaderBytes + len));
    at += kFrameHeaderBytes + len;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  FrameReader reader;
  Reference reference;
  while (!in.empty()) {
    const uint8_t kind = in.u8();
    std::vector<uint8_t> piece;
    if (kind % 8 == 7) {
      piece.assign(static_cast<size_t>(in.u16()) * 4 + in.u8() % 4, in.u8());
    } else {
      piece = in.bytes(in.u8());
    }
    reader.append(piece.data(), piece.size());
    reference.stream.insert(reference.stream.end(), piece.begin(), piece.end());
    for (;;) {
      const uint8_t* payload = nullptr;
      uint32_t len = 0;
      const FrameReader::Status status = reader.next(&payload, &len);
      std::vector<uint8_t> expected;
      const bool frame = reference.next(&expected);
      if (status == FrameReader::Status::Frame) {
        Require(frame && len == expected.size() && std::memcmp(payload, expected.data(), len) == 0);
        continue;
      }
      Require(!frame);
      if (status == FrameReader::Status::BadLength) {
        Require(reference.bad);
        return 0;  // the connection is dropped here
      }
      Require(!reference.bad);
      Require(reader.partial() == (reference.stream.size() > reference.at));
      break;
    }
  }
  return 0;
}
