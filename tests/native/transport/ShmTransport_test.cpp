#include "native/transport/ShmTransport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "StorageBlock.h"
#include "TransportTestSupport.h"
#include "lanes/IngressRing.h"
#include "lanes/Lanes.h"
#include "tests/support/ShmPeer.h"

namespace {

// The command region as the peer sees it: control words at 0, the command plane at 0x40
// (0x40000 bytes), the reply ring at 0x40040 (0x20000 bytes).
constexpr uint32_t kPlaneAt = 0x40;
constexpr uint32_t kPlaneSize = 0x40000;
constexpr uint32_t kReplyAt = 0x40040;
constexpr uint32_t kReplySize = 0x20000;
constexpr uint32_t kRegionSize = kReplyAt + kReplySize;
constexpr uint32_t kPeer = 0x53484D50;
constexpr uint32_t kMagic = 0xDEADBEEF;
constexpr uint32_t kWrap = 0xBADDCAFE;

uint32_t wordAt(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}
void putWord(uint8_t* p, uint32_t w) { std::memcpy(p, &w, 4); }

struct Record {
  uint32_t sequence;
  uint32_t tag;
  std::string payload;
};

class ShmTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    std::memset(ring_buffer_storage, 0, sizeof ring_buffer_storage);
    StorageBlock_Bind(ring_buffer_storage);
    al_lanes_reset_rings();
    al_lanes_reset_drains();
    memory_initialized.store(true, std::memory_order_release);
    putWord(region() + 0x28, kPlaneSize);
    putWord(region() + 0x2C, kReplySize);
    regionPointer_ = region();
    ASSERT_TRUE(transport_.start(&regionPointer_));
    ASSERT_TRUE(peer_.attachRegion(region())) << peer_.error();
  }
  void TearDown() override {
    memory_initialized.store(false, std::memory_order_release);
    StorageBlock_Unbind();
  }

  uint8_t* region() { return regionBytes_.data(); }
  uint32_t word(uint32_t offset) { return wordAt(region() + offset); }
  void setWord(uint32_t offset, uint32_t w) { putWord(region() + offset, w); }

  // The peer's side: a well-behaved writer of the plane and reader of the reply ring.
  bool peerWrite(const std::string& payload) {
    return peer_.writeCommand(osc_test::Bytes(payload.begin(), payload.end()));
  }
  std::vector<Record> peerReadReplies() {
    std::vector<Record> out;
    for (const al_test::ShmPeer::Reply& r : peer_.readReplies()) {
      out.push_back(Record{r.sequence, r.tag, std::string(r.payload.begin(), r.payload.end())});
    }
    EXPECT_TRUE(peer_.error().empty()) << peer_.error();
    return out;
  }

  // What the audio thread would take from the IN ring, emptying it.
  std::vector<Record> takeInRing() {
    std::vector<Record> out;
    const uint8_t* ring = ring_buffer_storage + kInRingOffset;
    uint32_t tail = control->inTail;
    while (tail != control->inHead) {
      if (wordAt(ring + tail) == kWrap) {
        tail = 0;
        continue;
      }
      const uint32_t length = wordAt(ring + tail + 4);
      out.push_back(Record{wordAt(ring + tail + 8), wordAt(ring + tail + 12),
                           std::string(reinterpret_cast<const char*>(ring + tail + 16), length - 16)});
      tail = static_cast<uint32_t>((tail + align4(length)) % kInRingSize);
    }
    control->inTail = tail;
    return out;
  }

  std::vector<uint8_t> regionBytes_ = std::vector<uint8_t>(kRegionSize, 0);
  uint8_t* regionPointer_ = nullptr;
  al_test::ShmPeer peer_;
  ShmTransport transport_;
};

using transport_test::len32;
using transport_test::u8;

TEST_F(ShmTransportTest, PlaneRecordsReachTheInRingUnderThePeersCallerId) {
  ASSERT_TRUE(peerWrite("/status"));
  ASSERT_TRUE(peerWrite(""));  // a header-only record carries nothing and is skipped
  ASSERT_TRUE(peerWrite("/version!"));
  ShmCommandPlane_Drain(region(), metrics);
  const std::vector<Record> in = takeInRing();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].payload, "/status");
  EXPECT_EQ(in[1].payload, "/version!");
  EXPECT_EQ(in[0].tag, kPeer);
  EXPECT_EQ(in[1].tag, kPeer);
  EXPECT_EQ(word(0x0C), word(0x08)) << "the plane is drained";
  EXPECT_EQ(metrics->packetsIn, 2u);
  EXPECT_EQ(metrics->bytesIn, 7u + 9u);
  EXPECT_EQ(metrics->corruptEvents, 0u);
  ShmCommandPlane_Drain(nullptr, metrics);  // no region yet: nothing happens
}

TEST_F(ShmTransportTest, ThreeHundredRecordsMoveInTwoPassesAcrossTheWrap) {
  // Start near the end of the plane so that the run wraps.
  setWord(0x08, kPlaneSize - 64);
  setWord(0x0C, kPlaneSize - 64);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(peerWrite("/cmd " + std::to_string(i))) << i;
  ShmCommandPlane_Drain(region(), metrics);
  std::vector<Record> in = takeInRing();
  EXPECT_EQ(in.size(), 256u) << "one pass moves at most 256 records";
  ShmCommandPlane_Drain(region(), metrics);
  const std::vector<Record> rest = takeInRing();
  EXPECT_EQ(rest.size(), 44u);
  in.insert(in.end(), rest.begin(), rest.end());
  ASSERT_EQ(in.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(in[i].payload, "/cmd " + std::to_string(i));
  EXPECT_EQ(metrics->packetsIn, 300u);
  EXPECT_EQ(metrics->corruptEvents, 0u);
}

TEST_F(ShmTransportTest, AFullInRingLeavesTheRecordInThePlaneUntilThereIsRoom) {
  // Fill the IN ring with ever smaller records until not even a one-byte command fits; each from a
  // caller of its own, since a caller holding much of the ring is refused before the ring is full.
  uint32_t caller = 1;
  for (size_t size : {60000, 1000, 16, 1}) {
    const std::string filler(size, 'x');
    while (al_ingress_write(filler.data(), filler.size(), caller++)) {
    }
  }
  ASSERT_TRUE(peerWrite(std::string(200, 'y')));
  const uint32_t tailBefore = word(0x0C);
  ShmCommandPlane_Drain(region(), metrics);
  EXPECT_EQ(word(0x0C), tailBefore);
  EXPECT_EQ(metrics->packetsIn, 0u);
  takeInRing();
  ShmCommandPlane_Drain(region(), metrics);
  const std::vector<Record> in = takeInRing();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].payload, std::string(200, 'y'));
  EXPECT_EQ(word(0x0C), word(0x08));
}

TEST_F(ShmTransportTest, CorruptPlaneDataIsCountedAndDropped) {
  const struct {
    const char* name;
    uint32_t tail;
    uint32_t head;
    uint32_t magic;
    uint32_t length;
    bool keepsTail;  // an untrustworthy head leaves the tail where it was
  } cases[] = {
      {"head beyond the plane", 0, kPlaneSize, kMagic, 32, true},
      {"head far beyond the plane", 0, 0xFFFFFFF0u, kMagic, 32, true},
      {"tail beyond the plane", kPlaneSize + 8, 64, kMagic, 32, false},
      {"bad magic", 0, 64, 0x12345678, 32, false},
      {"wrap marker at tail 0", 0, 64, kWrap, 32, false},
      {"length below a header", 0, 64, kMagic, 12, false},
      {"length beyond the pending bytes", 0, 64, kMagic, 68, false},
      {"length wrapping 32-bit alignment", 0, 64, kMagic, 0xFFFFFFFFu, false},
      {"length beyond the plane", 0, 64, kMagic, kPlaneSize + 16, false},
      {"record running past the end", kPlaneSize - 32, 64, kMagic, 48, false},
      {"header cut by the end", kPlaneSize - 8, 64, kMagic, 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics->corruptEvents = 0;
    uint8_t* plane = region() + kPlaneAt;
    if (c.tail + 8 <= kPlaneSize) {
      putWord(plane + c.tail, c.magic);
      putWord(plane + c.tail + 4, c.length);
    }
    setWord(0x0C, c.tail);
    setWord(0x08, c.head);
    ShmCommandPlane_Drain(region(), metrics);
    EXPECT_EQ(metrics->corruptEvents, 1u);
    EXPECT_EQ(word(0x0C), c.keepsTail ? c.tail : c.head);
    EXPECT_EQ(metrics->packetsIn, 0u);
    EXPECT_TRUE(takeInRing().empty());
  }
  // A well-formed record after the reset goes through again.
  setWord(0x08, 0);
  setWord(0x0C, 0);
  ASSERT_TRUE(peerWrite("/ok"));
  ShmCommandPlane_Drain(region(), metrics);
  EXPECT_EQ(takeInRing().size(), 1u);
}

// A wrap marker is only real while the pending bytes wrap (head below tail). One forged where the
// writer could not have wrapped would send the reader back over records it already moved, and
// round again on every pass.
TEST_F(ShmTransportTest, AForgedWrapMarkerIsCorruptionNotAReplay) {
  ASSERT_TRUE(peerWrite("/first"));
  ASSERT_TRUE(peerWrite("/second"));
  ShmCommandPlane_Drain(region(), metrics);
  ASSERT_EQ(takeInRing().size(), 2u);
  const uint32_t head = word(0x08);
  putWord(region() + kPlaneAt + head, kWrap);
  setWord(0x08, head + 4);
  ShmCommandPlane_Drain(region(), metrics);
  ShmCommandPlane_Drain(region(), metrics);
  EXPECT_TRUE(takeInRing().empty()) << "nothing moved twice";
  EXPECT_EQ(metrics->corruptEvents, 1u);
  EXPECT_EQ(metrics->packetsIn, 2u);
  EXPECT_EQ(word(0x0C), head + 4) << "the marker is dropped with everything pending";
  ASSERT_TRUE(peerWrite("/third"));
  ShmCommandPlane_Drain(region(), metrics);
  const std::vector<Record> in = takeInRing();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].payload, "/third");
}

// The drain counts into the block it is given, which need not be the bound storage block's.
TEST_F(ShmTransportTest, TheDrainCountsIntoTheGivenMetrics) {
  PerformanceMetrics own{};
  ASSERT_TRUE(peerWrite("/status"));
  ShmCommandPlane_Drain(region(), &own);
  EXPECT_EQ(own.packetsIn, 1u);
  EXPECT_EQ(own.bytesIn, 7u);
  EXPECT_EQ(metrics->packetsIn, 0u);
  setWord(0x08, kPlaneSize + 4);
  ShmCommandPlane_Drain(region(), &own);
  EXPECT_EQ(own.corruptEvents, 1u);
  ShmCommandPlane_Drain(region(), nullptr);  // without a block nothing is counted, nothing breaks
  EXPECT_EQ(own.corruptEvents, 1u);
  EXPECT_EQ(takeInRing().size(), 1u);
}

TEST_F(ShmTransportTest, RepliesToThePeerGoIntoTheReplyRing) {
  EXPECT_TRUE(transport_.send(kPeer, u8("/status.reply"), len32("/status.reply"), false));
  EXPECT_TRUE(transport_.send(kPeer, u8("/done"), len32("/done"), true));
  EXPECT_FALSE(transport_.send(1, u8("/other"), len32("/other"), false)) << "not the peer";
  const std::vector<Record> replies = peerReadReplies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].payload, "/status.reply");
  EXPECT_EQ(replies[1].payload, "/done");
  EXPECT_EQ(replies[0].sequence, 0u);
  EXPECT_EQ(replies[1].sequence, 1u);
  EXPECT_EQ(replies[0].tag, kPeer);
  // The zero fill after an unaligned payload.
  EXPECT_EQ(wordAt(region() + kReplyAt + 16 + 12), 0x79u) << "'y', then zero fill";
}

TEST_F(ShmTransportTest, SubscriptionsAreFlagsOfThePeerOnly) {
  using Category = transport_test::NamedCategory;
  const auto& categories = transport_test::kCategories;
  for (const Category& c : categories) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string("/") + c.name;
    transport_.broadcast(c.category, u8(text), len32(text));
    EXPECT_TRUE(peerReadReplies().empty()) << "not subscribed";
    EXPECT_FALSE(transport_.subscribe(c.category, 7)) << "another caller";
    EXPECT_TRUE(transport_.subscribe(c.category, kPeer));
    EXPECT_FALSE(transport_.subscribe(c.category, kPeer)) << "already subscribed";
    transport_.unsubscribe(c.category, 7);
    transport_.broadcast(c.category, u8(text), len32(text));
    const std::vector<Record> got = peerReadReplies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, text);
    transport_.unsubscribe(c.category, kPeer);
    transport_.broadcast(c.category, u8(text), len32(text));
    EXPECT_TRUE(peerReadReplies().empty()) << "unsubscribed";
  }
  EXPECT_TRUE(transport_.subscribe(SubscriptionCategory::Notify, kPeer));
  EXPECT_TRUE(transport_.hasNotifySubscribers());
  transport_.subscribeNotifyPort(57120);
  transport_.clearNotify();
  EXPECT_FALSE(transport_.hasNotifySubscribers());
}

TEST_F(ShmTransportTest, AFullReplyRingCountsDropsAndSpendsNoSequenceNumber) {
  const std::string reply(1000, 'r');
  uint32_t written = 0;
  while (transport_.send(kPeer, u8(reply), len32(reply), false)) ++written;
  EXPECT_EQ(written, (kReplySize - 1) / 1016);
  EXPECT_EQ(word(0x24), 1u) << "reply drops";
  EXPECT_EQ(word(0x20), written) << "the refused reply took no sequence number";
  EXPECT_FALSE(transport_.send(kPeer, u8(reply), len32(reply), false));
  EXPECT_EQ(word(0x24), 2u);

  // Once the peer has read, replies wrap to the start of the ring.
  EXPECT_EQ(peerReadReplies().size(), written);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(transport_.send(kPeer, u8(reply), len32(reply), false));
  const std::vector<Record> after = peerReadReplies();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0].sequence, written);
  EXPECT_EQ(after[4].payload, reply);

  // A reply tail the peer put outside the ring is refused and counted the same way.
  setWord(0x1C, kReplySize + 4);
  EXPECT_FALSE(transport_.send(kPeer, u8(reply), len32(reply), false));
  EXPECT_EQ(word(0x24), 3u);
}

TEST_F(ShmTransportTest, WithoutARegionEveryWriteFails) {
  regionPointer_ = nullptr;  // the engine cleared it at shutdown
  EXPECT_FALSE(transport_.send(kPeer, u8("/x"), 2, false));
  EXPECT_TRUE(transport_.subscribe(SubscriptionCategory::Notify, kPeer));
  transport_.broadcast(SubscriptionCategory::Notify, u8("/x"), 2);
  EXPECT_EQ(word(0x18), 0u);
  EXPECT_EQ(word(0x24), 0u);

  ShmTransport unbound;
  EXPECT_FALSE(unbound.start(&regionPointer_));
  EXPECT_FALSE(unbound.writeReply(u8("/x"), 2));
}

}  // namespace
