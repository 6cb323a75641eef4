/*
 * Checks both halves of the stream framing, in which a four-byte big-endian length precedes each
 * payload. The reading half is driven as a socket loop would do it: bytes are appended in
 * arbitrary pieces, and after each append next is called until it reports NeedMore or BadLength.
 * The writing half compares the header and payload from encode_frame with the expected bytes.
 */
#include "auralith-osc-net/AlOscStreamFrame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AlOscUdsTestSupport.h"

namespace auralith_osc_net::stream {
namespace {

using al_test::Bytes;
using al_test::frame_bytes;
using al_test::pattern_bytes;

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct CutCase {
  std::string name;
  Bytes stream;
  std::vector<size_t> pieces;  // sizes of the appends; the rest goes in a last one
  std::vector<Bytes> payloads;
  bool badLength;
};

// Feeds the stream in the given pieces and collects every payload handed out.
void feed(const CutCase& c, std::vector<Bytes>* got, bool* bad) {
  FrameReader reader;
  size_t pos = 0;
  std::vector<size_t> pieces = c.pieces;
  // The full stream size as last piece means all that is left, as the minimum below clips it. A
  // 9-byte stream with pieces {1} is appended as 1 and then 8 bytes.
  pieces.push_back(c.stream.size());
  for (size_t want : pieces) {
    const size_t n = std::min(want, c.stream.size() - pos);
    reader.append(c.stream.data() + pos, n);
    pos += n;
    const uint8_t* payload = nullptr;
    uint32_t len = 0;
    // One append can complete several frames, so the reader is drained before more bytes go in.
    for (;;) {
      const FrameReader::Status s = reader.next(&payload, &len);
      if (s == FrameReader::Status::NeedMore) break;
      if (s == FrameReader::Status::BadLength) {
        *bad = true;
        return;
      }
      // The payload is copied at once, so nothing here depends on the pointer staying valid past
      // the next call to the reader.
      got->emplace_back(payload, payload + len);
    }
  }
}

TEST(FrameReader, CutsStreamsIntoPayloads) {
  const Bytes one = pattern_bytes(1);
  const Bytes five = pattern_bytes(5, 7);
  const Bytes biggest = pattern_bytes(kMaxFrameLength, 3);
  // 19 bytes, in frames of 5, 9 and 5. The pieces {2, 7, 3} used below cut it after 2, 9 and 12
  // bytes: inside the first header, right after the second header, and inside the second payload.
  const Bytes three = concat({frame_bytes(one), frame_bytes(five), frame_bytes(one)});

  const std::vector<CutCase> cases = {
      {"one frame, one piece", frame_bytes(five), {}, {five}, false},
      {"three frames, one piece, in order", three, {}, {one, five, one}, false},
      {"header split after 1 byte", frame_bytes(five), {1}, {five}, false},
      {"header split after 3 bytes", frame_bytes(five), {3}, {five}, false},
      {"payload split", frame_bytes(five), {6}, {five}, false},
      {"byte by byte", three, std::vector<size_t>(three.size(), 1), {one, five, one}, false},
      {"pieces straddling frame borders", three, {2, 7, 3}, {one, five, one}, false},
      {"largest allowed length", frame_bytes(biggest), {8192, 8192}, {biggest}, false},
      {"length 0", frame_bytes(0, {}), {}, {}, true},
      {"length one above the largest", frame_bytes(kMaxFrameLength + 1, five), {}, {}, true},
      {"length 0xFFFFFFFF", frame_bytes(0xFFFFFFFFu, five), {}, {}, true},
      {"good frame before a bad one is still delivered",
       concat({frame_bytes(five), frame_bytes(0, {})}), {}, {five}, true},
      {"bad length seen before its payload arrives", frame_bytes(kMaxFrameLength + 1, {}), {},
       {}, true},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> got;
    bool bad = false;
    feed(c, &got, &bad);
    EXPECT_EQ(got, c.payloads);
    EXPECT_EQ(bad, c.badLength);
  }
}

TEST(FrameReader, IncompleteFrameIsHeldBack) {
  FrameReader reader;
  const Bytes f = frame_bytes(pattern_bytes(100));
  // 103 of the 104 bytes: NeedMore must not discard them, as the single byte added later completes
  // the frame.
  reader.append(f.data(), f.size() - 1);
  const uint8_t* payload = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(reader.next(&payload, &len), FrameReader::Status::NeedMore);
  reader.append(f.data() + f.size() - 1, 1);
  ASSERT_EQ(reader.next(&payload, &len), FrameReader::Status::Frame);
  EXPECT_EQ(Bytes(payload, payload + len), pattern_bytes(100));
  EXPECT_EQ(reader.next(&payload, &len), FrameReader::Status::NeedMore);
}

TEST(EncodeFrame, PrefixesBigEndianLength) {
  // The length 0x10203 has a different value in each byte, so a wrong byte order can't pass.
  // Length 0 is encoded here although FrameReader reports it as BadLength.
  const struct {
    Bytes payload;
    Bytes head;
  } cases[] = {
      {{}, {0, 0, 0, 0}},
      {{0xAB}, {0, 0, 0, 1}},
      {pattern_bytes(0x10203), {0x00, 0x01, 0x02, 0x03}},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> f = encode_frame(c.payload.data(), static_cast<uint32_t>(c.payload.size()));
    ASSERT_EQ(f.size(), c.payload.size() + 4);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), c.head);
    EXPECT_EQ(Bytes(f.begin() + 4, f.end()), c.payload);
  }
}

}  // namespace
}  // namespace auralith_osc_net::stream
