#include "lanes/Lanes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BoundStorage.h"
#include "lanes/IngressRing.h"
#include "lanes/NrtEgressLane.h"
#include "lanes/OutRing.h"

namespace {

using Lanes = BoundStorage;

TEST_F(Lanes, ResetEmptiesEveryRingAndRestartsSequences) {
  ASSERT_TRUE(al_ingress_write("in", 2, 1));
  ASSERT_TRUE(al_egress_rt_write(0, 1, "out", 3));
  ASSERT_TRUE(al_egress_nrt_write(2, 0, "nrt", 3));
  al_lanes_reset_rings();
  const ControlBlock& c = *control;
  for (uint32_t w : {c.inHead, c.inTail, c.inSequence, c.outHead, c.outTail, c.outSequence,
                     c.nrtHead, c.nrtTail, c.nrtSequence}) {
    EXPECT_EQ(w, 0u);
  }
}

TEST_F(Lanes, ResetRingsBeforeBindingDoesNothing) {
  StorageBlock_Unbind();
  al_lanes_reset_rings();  // must not touch a null control block
  EXPECT_EQ(al_lanes_base(), nullptr);
  StorageBlock_Bind(ring_buffer_storage);
  EXPECT_EQ(al_lanes_base(), ring_buffer_storage);
  EXPECT_EQ(al_lanes_layout(), BUFFER_LAYOUT);
}

// After a ring reset the sequence restarts at 0: without forgetting the last number seen, the
// drain would take the restart for a jump and count a gap.
TEST_F(Lanes, ResetDrainsForgetsTheLastSequenceSeen) {
  std::vector<DrainedRecord> got;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(al_egress_rt_write(0, 1, "x", 1));
  ASSERT_EQ(al_egress_rt_drain(CollectRecord, &got), 5u);
  al_lanes_reset_rings();
  al_lanes_reset_drains();
  // Numbers 0..2 again, then a jump of 3 after a forced gap.
  ASSERT_TRUE(al_egress_rt_write(0, 1, "x", 1));
  control->outSequence = 4;
  ASSERT_TRUE(al_egress_rt_write(0, 1, "x", 1));
  ASSERT_EQ(al_egress_rt_drain(CollectRecord, &got), 2u);
  EXPECT_EQ(metrics->sequenceGaps, 3u);
}

// A peer can write any value into the control words. No writer may then write outside its ring,
// and the damage is counted.
TEST_F(Lanes, WritersRefuseHeadOrTailOutsideTheirRing) {
  struct Ring {
    const char* name;
    uint32_t* head;
    uint32_t* tail;
    uint32_t size;
    std::function<bool()> write;
  };
  const std::vector<Ring> rings = {
      {"IN", &control->inHead, &control->inTail, kInRingSize,
       [] { return al_ingress_write("payload", 7, 1); }},
      {"OUT", &control->outHead, &control->outTail, kOutRingSize,
       [] { return al_egress_rt_write(0, 1, "payload", 7); }},
      {"OUT log", &control->outHead, &control->outTail, kOutRingSize,
       [] { return al_egress_rt_log_write("payload", 7, AlOutWriter::OtherThread); }},
      {"NRT", &control->nrtHead, &control->nrtTail, kNrtLaneSize,
       [] { return al_egress_nrt_write(2, 0, "payload", 7); }},
      {"NRT log", &control->nrtHead, &control->nrtTail, kNrtLaneSize,
       [] { return al_egress_nrt_log_write("payload", 7); }},
  };
  struct Cursor {
    const char* name;
    uint32_t head;  // as an offset from the ring size when `fromSize`
    uint32_t tail;
    bool fromSize;
  } cursors[] = {
      {"head at the ring size", 0, 0, true},
      {"head just inside, misaligned", static_cast<uint32_t>(-2), 0, true},
      {"head near 2^32", 0xFFFFFFF8u, 0, false},
      {"tail beyond the ring", 0, 0xFFFFFFFCu, false},
  };
  auto snapshot = std::make_unique<uint8_t[]>(kStorageBlockSize);
  for (const Ring& ring : rings) {
    for (const Cursor& c : cursors) {
      const uint32_t head = c.fromSize ? ring.size + c.head : c.head;
      *ring.head = head;
      *ring.tail = c.tail;
      const uint32_t corruptBefore = metrics->corruptEvents;
      std::memcpy(snapshot.get(), ring_buffer_storage, kStorageBlockSize);
      EXPECT_FALSE(ring.write()) << ring.name << ": " << c.name;
      // Only the counters and status word may change.
      std::memcpy(snapshot.get() + kMetricsOffset, metrics, kMetricsSize);
      std::memcpy(snapshot.get() + kControlBlockOffset, control, kControlBlockSize);
      EXPECT_EQ(std::memcmp(snapshot.get(), ring_buffer_storage, kStorageBlockSize), 0)
          << ring.name << ": " << c.name;
      EXPECT_EQ(*ring.head, head) << ring.name << ": " << c.name;
      EXPECT_EQ(metrics->corruptEvents, corruptBefore + 1) << ring.name << ": " << c.name;
      al_lanes_reset_rings();
    }
  }
}

TEST_F(Lanes, DrainsOfTheGlobalRingsSurviveBadCursors) {
  std::vector<DrainedRecord> got;
  ASSERT_TRUE(al_egress_rt_write(0, 1, "x", 1));
  control->outTail = 0xFFFFFFF0u;
  EXPECT_EQ(al_egress_rt_drain(CollectRecord, &got), 0u);
  EXPECT_EQ(metrics->corruptEvents, 1u);
  EXPECT_EQ(control->outTail, control->outHead) << "resynchronised on the writer's head";

  ASSERT_TRUE(al_egress_nrt_write(2, 0, "x", 1));
  control->nrtHead = kNrtLaneSize + 8;
  EXPECT_EQ(al_egress_nrt_drain(CollectRecord, &got), 0u);
  EXPECT_EQ(control->nrtTail, 0u) << "a bad head leaves the tail";
  EXPECT_EQ(metrics->corruptEvents, 1u) << "the NRT drain counts nothing";
  EXPECT_TRUE(got.empty());
}

// Log lines share the OUT ring and the NRT lane with replies. A burst of them that the gateway
// does not drain in time (a thousand loads, each logging its file) must neither take a reply's
// room nor vanish unseen: a lane takes log lines up to half its size, counts every one it refuses,
// and still takes a large reply; once drained, it takes log lines again.
TEST_F(Lanes, LogLinesTakeAtMostHalfALaneAndEveryOneRefusedIsCounted) {
  const std::string line(940, 'l');  // about a "[SampleLoader] loaded" line with a long path
  static constexpr AlEgressRecordFn kDiscard = [](void*, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t) {};
  const struct {
    const char* lane;
    uint32_t size;
    std::function<bool()> log;
    std::function<bool()> largeReply;
    std::function<uint32_t()> drain;
  } cases[] = {
      {"OUT ring, audio thread", kOutRingSize,
       [&] { return al_egress_rt_log_write(line.data(), line.size(), AlOutWriter::AudioThread); },
       [] { return al_egress_rt_write(0, 7, std::vector<uint8_t>(32 * 1024, 1).data(), 32 * 1024); },
       [] { return al_egress_rt_drain(kDiscard, nullptr); }},
      {"OUT ring, another thread", kOutRingSize,
       [&] { return al_egress_rt_log_write(line.data(), line.size(), AlOutWriter::OtherThread); },
       [] { return al_egress_rt_write(0, 7, std::vector<uint8_t>(32 * 1024, 1).data(), 32 * 1024); },
       [] { return al_egress_rt_drain(kDiscard, nullptr); }},
      {"NRT lane", kNrtLaneSize, [&] { return al_egress_nrt_log_write(line.data(), line.size()); },
       [] { return al_egress_nrt_write(0, 7, std::vector<uint8_t>(kNrtMaxPayload, 1).data(), kNrtMaxPayload); },
       [] { return al_egress_nrt_drain(kDiscard, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lane);
    al_lanes_reset_rings();
    egress_log_lines_lost_take();
    constexpr int kLines = 400;
    int taken = 0;
    for (int i = 0; i < kLines; ++i) taken += c.log() ? 1 : 0;
    EXPECT_GT(taken, 0);
    EXPECT_LE(taken * align4(line.size() + kEgressHeaderSize), c.size / 2);
    EXPECT_EQ(egress_log_lines_lost_take(), static_cast<uint64_t>(kLines - taken)) << "every line refused is counted";
    EXPECT_TRUE(c.largeReply()) << "the log lines left a reply its room";
    EXPECT_EQ(c.drain(), static_cast<uint32_t>(taken) + 1);
    EXPECT_TRUE(c.log()) << "drained: log lines go in again";
    EXPECT_EQ(egress_log_lines_lost_take(), 0u);
  }
}

}  // namespace
