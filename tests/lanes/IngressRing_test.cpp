#include "lanes/IngressRing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "StorageBlock.h"
#include "BoundStorage.h"
#include "InRingDrain.h"
#include "lanes/CallerShare.h"
#include "lanes/RingRecords.h"

namespace {

using IngressRing = BoundStorage;

constexpr uint32_t kMaxAcceptedPayload = kInRingSize - 4 - kRingHeaderSize;  // 786,412

TEST_F(IngressRing, RecordCarriesHeaderPayloadAndZeroFill) {
  std::memset(in_ring(), 0xAA, 64);
  ASSERT_TRUE(al_ingress_write("abcde", 5, 7));
  ASSERT_TRUE(al_ingress_write("wxyz", 4, 9));

  const uint8_t* r = in_ring();
  EXPECT_EQ(WordAt(r + 0), kRecordMagic);
  EXPECT_EQ(WordAt(r + 4), 21u);
  EXPECT_EQ(WordAt(r + 8), 0u);
  EXPECT_EQ(WordAt(r + 12), 7u);
  EXPECT_EQ(std::memcmp(r + 16, "abcde", 5), 0);
  EXPECT_EQ(r[21], 0);
  EXPECT_EQ(r[22], 0);
  EXPECT_EQ(r[23], 0);
  // The second record starts at the next 4-byte boundary with the next sequence number.
  EXPECT_EQ(WordAt(r + 24), kRecordMagic);
  EXPECT_EQ(WordAt(r + 28), 20u);
  EXPECT_EQ(WordAt(r + 32), 1u);
  EXPECT_EQ(WordAt(r + 36), 9u);
  EXPECT_EQ(r[44], 0xAA) << "nothing written past the last record";
  EXPECT_EQ(control->inHead, 44u);
  EXPECT_EQ(control->inSequence, 2u);
}

TEST_F(IngressRing, RefusesWithoutConsumingASequenceNumber) {
  const char byte = 'x';
  struct Case {
    const char* name;
    const void* data;
    size_t len;
    bool initialised;
  } cases[] = {
      {"empty payload", &byte, 0, true},
      {"null data", nullptr, 4, true},
      {"memory not initialised", &byte, 1, false},
      {"larger than the ring", &byte, size_t{1} << 33, true},
  };
  for (const Case& c : cases) {
    memory_initialized.store(c.initialised);
    EXPECT_FALSE(al_ingress_write(c.data, c.len, 1)) << c.name;
    memory_initialized.store(true);
    EXPECT_EQ(control->inHead, 0u) << c.name;
    EXPECT_EQ(control->inSequence, 0u) << c.name;
  }
}

TEST_F(IngressRing, LargestRecordThatFitsIsAcceptedAndOneByteMoreRefused) {
  std::vector<uint8_t> payload(kMaxAcceptedPayload + 1, 0x5A);
  EXPECT_FALSE(al_ingress_write(payload.data(), kMaxAcceptedPayload + 1, 1));
  // The published maximum (BUFFER_LAYOUT word 45) is above what a writer can accept.
  EXPECT_FALSE(al_ingress_write(payload.data(), kPublishedMaxInPayload, 1));
  EXPECT_EQ(control->inSequence, 0u);
  ASSERT_TRUE(al_ingress_write(payload.data(), kMaxAcceptedPayload, 1));
  EXPECT_EQ(control->inHead, kInRingSize - 4);
  EXPECT_EQ(WordAt(in_ring() + 4), kMaxAcceptedPayload + kRingHeaderSize);
  // Full: not even the smallest record fits any more.
  EXPECT_FALSE(al_ingress_write("a", 1, 1));
}

TEST_F(IngressRing, RecordWrapsOnlyOnceTheTailHasMovedPastIt) {
  const uint32_t head = kInRingSize - 32;
  std::vector<uint8_t> payload(40, 0x11);  // 56 bytes with the header: does not fit before the end
  control->inHead = head;

  control->inTail = 0;
  EXPECT_FALSE(al_ingress_write(payload.data(), payload.size(), 3)) << "cannot wrap onto the tail";
  control->inTail = 56;
  EXPECT_FALSE(al_ingress_write(payload.data(), payload.size(), 3)) << "needs one byte kept free";
  control->inTail = 57;
  ASSERT_TRUE(al_ingress_write(payload.data(), payload.size(), 3));

  EXPECT_EQ(WordAt(in_ring() + head), kWrapMarker);
  for (uint32_t i = head + 4; i < kInRingSize; ++i) ASSERT_EQ(in_ring()[i], 0) << i;
  EXPECT_EQ(WordAt(in_ring()), kRecordMagic);
  EXPECT_EQ(WordAt(in_ring() + 4), 56u);
  EXPECT_EQ(WordAt(in_ring() + 8), 0u) << "the refused attempts took no sequence number";
  EXPECT_EQ(control->inHead, 56u);
}

TEST_F(IngressRing, WrapMarkerInTheLastWordLeavesNothingToZero) {
  std::memset(in_ring(), 0xAA, 64);
  control->inHead = kInRingSize - 4;
  control->inTail = 100;
  ASSERT_TRUE(al_ingress_write("0123456789abcdefghij", 20, 1));
  EXPECT_EQ(WordAt(in_ring() + kInRingSize - 4), kWrapMarker);
  EXPECT_EQ(WordAt(in_ring() + 4), 36u);
  EXPECT_EQ(in_ring()[36], 0xAA);
  EXPECT_EQ(WordAt(ring_buffer_storage + kOutRingOffset), 0u) << "nothing past the ring's end";
  EXPECT_EQ(control->inHead, 36u);
}

// Several transport threads write at once while the audio thread drains: every record arrives
// whole, in one sequence without holes, and each writer's records keep their order.
TEST_F(IngressRing, ConcurrentWritersProduceWholeRecordsInOneSequence) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 3000;
  ConcurrentWriters writers(kWriters, kPerWriter, [](int t, const std::string& m) {
    return al_ingress_write(m.data(), m.size(), static_cast<uint32_t>(t + 1));
  });

  int next[kWriters] = {};
  uint32_t expectedSequence = 0;
  int received = 0;
  while (received < kWriters * kPerWriter) {
    uint32_t tail = SharedWord_Load(control->inTail);
    RingRecordView record{};
    const RingPeek peek = Ring_Peek(in_ring(), kInRingSize, SharedWord_Load(control->inHead),
                                    &tail, &record);
    if (peek == RingPeek::Empty) {
      SharedWord_Store(control->inTail, tail);
      std::this_thread::yield();
      continue;
    }
    if (peek != RingPeek::Record) {
      ADD_FAILURE() << "ring found corrupt after " << received << " records";
      break;
    }
    const std::string payload(reinterpret_cast<const char*>(in_ring() + tail + kRingHeaderSize),
                              record.length - kRingHeaderSize);
    const int w = static_cast<int>(record.callerId) - 1;
    const bool ok = w >= 0 && w < kWriters && record.sequence == expectedSequence &&
                    payload == ConcurrentWriters::Message(w, next[w]);
    if (!ok) {
      ADD_FAILURE() << "record " << received << " seq " << record.sequence << ": " << payload;
      break;
    }
    ++next[w];
    ++expectedSequence;
    ++received;
    // As the audio thread's drain does, the record's room is given back to its writer.
    g_in_shares.taken(record.callerId, static_cast<uint32_t>(align4(record.length)));
    SharedWord_Store(control->inTail,
                     static_cast<uint32_t>((tail + align4(record.length)) % kInRingSize));
  }
  EXPECT_EQ(received, kWriters * kPerWriter);
}

// A caller that fills the ring is refused once the last eighth would be reached, while callers
// that hold little still get their records in; the drain gives the room back. (A caller holds more
// than its light share only once a command of it has run and left its answers light.)
TEST_F(IngressRing, ACallerFillingTheRingIsRefusedBeforeTheOthers) {
  const std::vector<uint8_t> payload(1024 - kRingHeaderSize, 0x33);  // 1 KiB records
  const auto write = [&](uint32_t caller) { return al_ingress_write(payload.data(), payload.size(), caller); };
  int flood = 0;
  while (flood < 2 && write(1)) ++flood;
  g_in_shares.taken(1, 0);  // as the drain does once it has run one of them, answering nothing
  while (write(1)) ++flood;
  const uint32_t used = control->inHead;
  EXPECT_EQ(used, static_cast<uint32_t>(flood) * 1024u);
  EXPECT_GT(used + 1024u + kInRingSize / 8, kInRingSize) << "refused only on reaching the reserve";
  EXPECT_LE(used + 1024u + kInRingSize / 8, kInRingSize + 1024u);

  // Another caller fills the reserve up to just past its light share of 16 KiB.
  int other = 0;
  while (write(2)) ++other;
  EXPECT_EQ(other, 17);
  EXPECT_TRUE(al_ingress_write("/sync", 5, 3)) << "a third caller is still let in";
  EXPECT_FALSE(write(1));

  // The audio thread takes records off the ring: their room is its writers' again, but not yet
  // beyond its light share for the caller none of whose commands has run.
  PerformanceMetrics* m = metrics;
  InRingDrain_Run(m, control, ring_buffer_storage);
  EXPECT_FALSE(write(2));
  EXPECT_TRUE(write(1));
}

}  // namespace
