/*
 * Checks how raw MIDI packets are cut into single messages, each stamped with the time of the
 * packet it began in. A helper feeds a list of packets to one splitter and records what its
 * callback delivers, so a sysex left open by one packet can go on in the next. A table covers
 * mixed, short and split messages, and two further tests cover the sysex size bound from both
 * sides.
 */
#include "auralith-midi/PacketSplitter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using auralith_midi::device::kMaxSysexBytes;
using auralith_midi::device::PacketSplitter;
using Bytes = std::vector<uint8_t>;

// Equality covers the time as well as the bytes, so a message with the right content but the wrong
// packet's time fails the table.
struct Delivered {
  Bytes bytes;
  uint64_t at;
  bool operator==(const Delivered&) const = default;
};

std::vector<Delivered> split(const std::vector<Bytes>& packets) {
  PacketSplitter splitter;
  std::vector<Delivered> out;
  // Packet n, counted from 0, gets time 100 + n, so an expected time names its packet: 103 is the
  // fourth.
  uint64_t t = 100;
  for (const Bytes& p : packets) {
    splitter.feed(p, t++, [&](std::span<const uint8_t> m, uint64_t at) {
      // The span only views the bytes, so they are copied to outlast the callback.
      out.push_back({Bytes(m.begin(), m.end()), at});
    });
  }
  return out;
}

// `what` is printed when a case fails, as the packets alone say little about the rule being
// tested.
struct SplitCase {
  const char* what;
  std::vector<Bytes> packets;
  std::vector<Delivered> expected;
};

class PacketSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PacketSplitting, YieldsSingleMessagesWithTheirPacketsTime) {
  EXPECT_EQ(split(GetParam().packets), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacketSplitting,
    ::testing::Values(
        SplitCase{"three kinds in one packet",
                  {{0x90, 60, 100, 0xC1, 5, 0xF8}},
                  {{{0x90, 60, 100}, 100}, {{0xC1, 5}, 100}, {{0xF8}, 100}}},
        SplitCase{"song position, time code, song select, tune request",
                  {{0xF2, 0x10, 0x02, 0xF1, 7, 0xF3, 3, 0xF6}},
                  {{{0xF2, 0x10, 0x02}, 100}, {{0xF1, 7}, 100}, {{0xF3, 3}, 100}, {{0xF6}, 100}}},
        SplitCase{"a data byte where a status is due ends the packet (no running status)",
                  {{0x90, 60, 100, 61, 100, 0xF8}},
                  {{{0x90, 60, 100}, 100}}},
        SplitCase{"a message cut short by the packet's end is passed on short",
                  {{0x90, 60}},
                  {{{0x90, 60}, 100}}},
        SplitCase{"sysex in one packet takes the rest of it",
                  {{0xF0, 0x43, 0x10, 0xF7}},
                  {{{0xF0, 0x43, 0x10, 0xF7}, 100}}},
        SplitCase{"sysex across three packets is one message with the first packet's time",
                  {{0x80, 1, 2, 0xF0, 1, 2}, {3, 4}, {5, 0xF7}, {0xFA}},
                  {{{0x80, 1, 2}, 100}, {{0xF0, 1, 2, 3, 4, 5, 0xF7}, 100}, {{0xFA}, 103}}},
        SplitCase{"an F7 inside a continuation packet does not end the sysex early",
                  {{0xF0, 1}, {0xF7, 2}, {0xF7}},
                  {{{0xF0, 1, 0xF7, 2, 0xF7}, 100}}},
        SplitCase{"a lone data byte yields nothing", {{0x40}}, {}}));

TEST(PacketSplitter, DropsASysexLongerThanTheBoundAndGoesOnAfterIt) {
  std::vector<Bytes> packets;
  packets.push_back({0xF0});
  // Continuation packets of data bytes well past the bound.
  for (size_t sent = 1; sent <= kMaxSysexBytes + 512; sent += 256) packets.push_back(Bytes(256, 0x11));
  // The 0xF7 ends the overlong sysex, and the messages after it must come through whole.
  packets.push_back({0x22, 0xF7});
  packets.push_back({0x90, 60, 1});
  packets.push_back({0xF0, 9, 0xF7});

  const std::vector<Delivered> out = split(packets);
  ASSERT_EQ(out.size(), 2u) << "the overlong sysex yields nothing";
  EXPECT_EQ(out[0].bytes, (Bytes{0x90, 60, 1}));
  EXPECT_EQ(out[1].bytes, (Bytes{0xF0, 9, 0xF7}));
}

TEST(PacketSplitter, KeepsASysexOfExactlyTheBound) {
  Bytes first{0xF0};
  // With the 0xF0 this packet holds one byte less than the bound, and the 0xF7 from the next fills
  // it exactly, so the limit is inclusive and counts both framing bytes.
  first.resize(kMaxSysexBytes - 1, 0x01);
  const std::vector<Delivered> out = split({first, {0xF7}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes.size(), kMaxSysexBytes);
}

}  // namespace
