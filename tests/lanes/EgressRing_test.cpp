/*
 * Exercises `ring_buffer_write` and `drain_egress_ring` on a 128-byte ring small enough to check
 * bytes, cursors and counters by hand. `SmallRing` holds the storage, both cursors, the sequence
 * and the drain state that the two functions share. A test fills it through `write`, or forges
 * words and cursors directly, and then `drain` returns what was delivered. Equal cursors mean an
 * empty ring, so a write has to leave a byte free. The drain state lasts as long as the ring, so
 * gaps are judged across successive drains.
 */
#include "lanes/EgressRing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BoundStorage.h"

namespace {

// A small ring of its own, so that wrapping and filling take a few records.
struct SmallRing {
  static constexpr uint32_t kSize = 128;
  uint8_t bytes[kSize + 16];  // 16 guard bytes after the ring catch writes past its end
  uint32_t head = 0, tail = 0, sequence = 0, status = 0;
  PerformanceMetrics counters{};
  AlDrainState state{-1};
  uint32_t messages = 0, bytesCount = 0, corrupt = 0, gaps = 0;
  AlDrainMetrics drainCounters{&messages, &bytesCount, &corrupt, &gaps};

  // The nonzero fill makes zeroed padding distinguishable from untouched bytes, and it is the
  // value `guardIntact` looks for.
  SmallRing() { std::memset(bytes, 0xAA, sizeof bytes); }

  // A record takes the payload plus 20 bytes (16 of ring header, 4 of route), rounded up to 4:
  // "good" takes 24.
  bool write(const std::string& payload, uint32_t route = 0, uint32_t callerId = 5) {
    return ring_buffer_write(bytes, kSize, &head, &tail, &sequence, route, callerId,
                             payload.data(), payload.size(), &status, &counters);
  }
  // A `maxRecords` of 0 sets no limit.
  std::vector<DrainedRecord> drain(uint32_t maxRecords = 0) {
    std::vector<DrainedRecord> out;
    drain_egress_ring(bytes, kSize, &head, &tail, &state, &drainCounters, CollectRecord, &out,
                      maxRecords);
    return out;
  }
  // Bypasses the writer, so head and sequence stay as they are and a test must set the cursors to
  // match.
  void put(uint32_t offset, uint32_t word) { std::memcpy(bytes + offset, &word, 4); }
  bool guardIntact() const {
    for (uint32_t i = kSize; i < sizeof bytes; ++i) {
      if (bytes[i] != 0xAA) return false;
    }
    return true;
  }
};

std::string Text(const DrainedRecord& r) { return std::string(r.payload.begin(), r.payload.end()); }

TEST(EgressRing, RecordCarriesRouteAfterTheRingHeader) {
  SmallRing r;
  ASSERT_TRUE(r.write("hello", 6, 42));
  EXPECT_EQ(WordAt(r.bytes + 0), kRecordMagic);
  // The length is 16 + 4 + 5, without the padding that brings head to 28.
  EXPECT_EQ(WordAt(r.bytes + 4), 25u);
  EXPECT_EQ(WordAt(r.bytes + 8), 0u);
  EXPECT_EQ(WordAt(r.bytes + 12), 42u);
  EXPECT_EQ(WordAt(r.bytes + 16), 6u);
  EXPECT_EQ(std::memcmp(r.bytes + 20, "hello", 5), 0);
  EXPECT_EQ(r.bytes[25] | r.bytes[26] | r.bytes[27], 0);
  EXPECT_EQ(r.head, 28u);
  EXPECT_EQ(r.counters.outPeak, 28u);

  const auto got = r.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].callerId, 42u);
  EXPECT_EQ(got[0].route, 6u);
  EXPECT_EQ(Text(got[0]), "hello");
  EXPECT_EQ(r.messages, 1u);
  EXPECT_EQ(r.bytesCount, 9u) << "length field minus the 16-byte ring header";
  EXPECT_EQ(r.tail, r.head);
}

TEST(EgressRing, RefusedRecordIsCountedAndLeavesAGapTheDrainSees) {
  SmallRing r;
  ASSERT_TRUE(r.write(std::string(60, 'a')));  // 80 bytes
  EXPECT_FALSE(r.write(std::string(40, 'b')));  // 60 more would leave no free byte
  EXPECT_EQ(r.counters.messagesDropped, 1u);
  EXPECT_EQ(r.status & kStatusOutDropped, kStatusOutDropped);
  // The ring is still usable after a refusal: 24 more bytes bring head from 80 to 104.
  ASSERT_TRUE(r.write("c"));

  const auto got = r.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sequence, 0u);
  // The refused record used up number 1, which is how the drain can notice the loss.
  EXPECT_EQ(got[1].sequence, 2u);
  EXPECT_EQ(r.gaps, 1u);
}

TEST(EgressRing, RefusalWithoutStatusOrCountersOnlyReturnsFalse) {
  SmallRing r;
  // 220 bytes can never fit in 128, so this is refused even on an empty ring; the null status and
  // counters must not be written through.
  EXPECT_FALSE(ring_buffer_write(r.bytes, SmallRing::kSize, &r.head, &r.tail, &r.sequence, 0, 0,
                                 std::string(200, 'x').data(), 200, nullptr, nullptr));
  EXPECT_EQ(r.head, 0u);
  EXPECT_EQ(r.sequence, 1u);
  EXPECT_TRUE(r.guardIntact());
}

TEST(EgressRing, WrappedRecordIsDeliveredAfterTheMarker) {
  SmallRing r;
  ASSERT_TRUE(r.write(std::string(80, 'a')));  // 100 bytes: 28 left before the end
  // Draining moves the tail to 100. With the tail still at 0, the next record could not wrap to
  // the start.
  ASSERT_EQ(r.drain().size(), 1u);
  ASSERT_TRUE(r.write(std::string(20, 'b')));  // 40 bytes: wraps
  EXPECT_EQ(WordAt(r.bytes + 100), kWrapMarker);
  // The 40 bytes do not fit in the 28 before the end, so the record starts at offset 0 and head
  // ends at 40.
  EXPECT_EQ(r.head, 40u);
  EXPECT_TRUE(r.guardIntact());

  const auto got = r.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Text(got[0]), std::string(20, 'b'));
  EXPECT_EQ(r.tail, 40u);
  EXPECT_EQ(r.corrupt, 0u);
  EXPECT_EQ(r.gaps, 0u);
}

TEST(EgressRing, MaxRecordsStopsTheDrainAndTheRestFollowsNextTime) {
  SmallRing r;
  for (const char* s : {"1", "2", "3"}) ASSERT_TRUE(r.write(s));
  EXPECT_EQ(r.drain(2).size(), 2u);
  // The last number seen carries over from the first drain, so record 2 following record 1 counts
  // no gap.
  const auto rest = r.drain(2);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(Text(rest[0]), "3");
  EXPECT_EQ(r.gaps, 0u);
}

TEST(EgressRing, ShortRecordIsCountedButNotDelivered) {
  // 16 bytes hold the ring header but no route, and 19 end inside the route word. The framing is
  // still valid, so the drain steps over the record instead of treating the ring as corrupt.
  for (uint32_t length : {16u, 19u}) {
    SmallRing s;
    s.put(0, kRecordMagic);
    s.put(4, length);
    s.put(8, 0);
    s.put(12, 0);
    s.head = static_cast<uint32_t>(align4(length));
    EXPECT_TRUE(s.drain().empty()) << length;
    EXPECT_EQ(s.messages, 1u) << length;
    EXPECT_EQ(s.tail, s.head) << length;
    EXPECT_EQ(s.corrupt, 0u) << length;
  }
}

TEST(EgressRing, SequenceGapsOfOneToNineHundredNinetyNineAreCounted) {
  struct Case {
    uint32_t second;
    uint32_t gaps;
  } cases[] = {{1, 0}, {2, 1}, {1000, 999}, {1001, 0}, {0x80000000u, 0}};
  for (const Case& c : cases) {
    SmallRing r;
    ASSERT_TRUE(r.write("a"));
    // The first record has number 0, so a second number n skips n - 1 records: 1000 counts 999,
    // while 1001 would skip 1000 and counts none.
    r.sequence = c.second;
    ASSERT_TRUE(r.write("b"));
    EXPECT_EQ(r.drain().size(), 2u);
    EXPECT_EQ(r.gaps, c.gaps) << "second sequence " << c.second;
  }
}

// Each case corrupts a ring holding one good record at offset 0 (head 24). Everything pending is
// dropped and counted once; a head outside the ring leaves the tail where it was.
TEST(EgressRing, CorruptRingIsCountedAndDroppedWithoutReadingOutside) {
  struct Word {
    uint32_t offset, value;
  };
  struct Case {
    const char* name;
    uint32_t head, tail;
    // Some cases pass the earlier checks on purpose. With tail 96 and head 24, 56 bytes are
    // pending, so a length of 40 is plausible until 96 + 40 passes the end at 128.
    std::vector<Word> words;  // overwritten before the drain
    uint32_t tailAfter;
  } cases[] = {
      {"head outside the ring", 200, 0, {}, 0},
      {"head far outside", 0xFFFFFFF0u, 0, {}, 0},
      {"tail outside the ring", 24, 128, {}, 24},
      {"tail in the last three bytes", 24, 126, {}, 24},
      {"fewer than 4 bytes pending", 26, 24, {}, 26},
      {"bad magic", 24, 0, {{0, 0x12345678}}, 24},
      {"wrap marker at offset 0", 24, 0, {{0, kWrapMarker}}, 24},
      {"wrap marker while the pending bytes do not wrap", 40, 24, {{24, kWrapMarker}}, 40},
      {"length below the header", 24, 0, {{4, 15}}, 24},
      {"length beyond the pending bytes", 24, 0, {{4, 28}}, 24},
      {"length beyond the ring size", 24, 0, {{4, 0xFFFFFFF0u}}, 24},
      {"header crossing the end of the ring", 12, 120, {{120, kRecordMagic}, {124, 16}}, 12},
      {"record crossing the end of the ring", 24, 96, {{96, kRecordMagic}, {100, 40}}, 24},
  };
  for (const Case& c : cases) {
    SmallRing r;
    ASSERT_TRUE(r.write("good"));
    for (const Word& w : c.words) r.put(w.offset, w.value);
    // The cursors are set last because `write` moves head itself.
    r.head = c.head;
    r.tail = c.tail;
    EXPECT_TRUE(r.drain().empty()) << c.name;
    EXPECT_EQ(r.corrupt, 1u) << c.name;
    EXPECT_EQ(r.tail, c.tailAfter) << c.name;
    EXPECT_EQ(r.messages, 0u) << c.name;
  }
}

TEST(EgressRing, WriterRefusesCursorsOutsideTheRingWithoutWriting) {
  struct Case {
    const char* name;
    // Head 126 lies inside the ring but has just two bytes before the end, too few for a 4-byte
    // wrap marker.
    uint32_t head, tail;
  } cases[] = {
      {"head at the ring size", 128, 0},
      {"head far outside", 0xFFFFFFFCu, 0},
      {"head not word-aligned near the end", 126, 0},
      {"tail outside the ring", 0, 0x80000000u},
  };
  for (const Case& c : cases) {
    SmallRing r;
    r.head = c.head;
    r.tail = c.tail;
    EXPECT_FALSE(r.write("x")) << c.name;
    EXPECT_TRUE(r.guardIntact()) << c.name;
    // Offset 0 is where a wrapped record would land, so its fill byte shows that the writer did
    // not wrap either.
    EXPECT_EQ(r.bytes[0], 0xAA) << c.name;
    EXPECT_EQ(r.head, c.head) << c.name;
    // A refusal for bad cursors counts both as corruption and as a dropped message.
    EXPECT_EQ(r.counters.corruptEvents, 1u) << c.name;
    EXPECT_EQ(r.counters.messagesDropped, 1u) << c.name;
  }
}

}  // namespace
