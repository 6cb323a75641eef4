/*
 * Checks the storage block's memory map from three sides: the table of 32-bit words that
 * get_buffer_layout() returns, the field offsets inside the control and metrics structs, and the
 * global pointers set by binding. The expected values are mostly literals, so a layout change
 * fails here until the numbers are changed too. The table and offset tests work without a bound
 * block; only the last test changes process-wide state, and it unbinds again before ending.
 */
#include "StorageBlock.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

// The regions, in the order they lie in the block, must tile it exactly: a wrong size or offset in
// the published map would make a peer read one region as another.
TEST(StorageBlock, RegionsTileTheBlockWithoutGapOrOverlap) {
  struct Region {
    const char* name;
    uint32_t offset, size;
  };
  const uint32_t* L = get_buffer_layout();
  // Row order matters, since each region is compared with the end of the row before it. A new
  // region has to be inserted at its place in memory.
  const std::vector<Region> regions = {
      {"IN ring", L[0], L[1]},
      {"OUT ring", L[2], L[3]},
      {"NRT lane", L[4], L[5]},
      {"control words", L[6], L[7]},
      {"metrics", L[8], L[9]},
      {"node tree", L[10], L[11]},
      {"NTP start", L[16], L[17]},
      {"drift offset", L[18], L[19]},
      {"global offset", L[20], L[21]},
      {"clock state", L[22], L[23]},
      {"audio streams", L[24], L[25]},
      {"unread word", L[30], L[31]},
      {"world options", L[32], L[33]},
      {"4 bytes the map leaves unlisted", L[32] + L[33], 4},
      {"scope", L[34], L[35]},
      {"native stats", kNativeStatsOffset, kNativeStatsSize},  // not in the published map
      {"sample clock", L[42], L[43]},
  };
  uint32_t expected = 0;
  for (const Region& r : regions) {
    EXPECT_EQ(r.offset, expected) << r.name;
    // Restarts from the region's own offset instead of adding up sizes, so one misplaced region
    // does not fail every later row. With the NTP start at 0x102110 and 8 bytes long, the drift
    // offset has to begin at 0x102118.
    expected = r.offset + r.size;
  }
  EXPECT_EQ(expected, L[44]);
  EXPECT_EQ(L[44], 6788736u);
}

TEST(StorageBlock, SizesAgreeWithTheirParts) {
  const uint32_t* L = get_buffer_layout();
  EXPECT_EQ(L[11], L[12] + L[15] * L[13]) << "node tree: header + entries";
  EXPECT_EQ(L[25], 4 * (L[26] + L[27] * L[28] * 4)) << "audio streams: 4 slots";
  // The slot size L[37] used here is itself checked on the next line, so a changed frame or
  // channel count has to carry through both sums.
  EXPECT_EQ(L[35], L[36] + L[38] * L[37]) << "scope: header + slots";
  EXPECT_EQ(L[37], L[40] + L[39] * L[41] * 4) << "scope slot: header + frames";
  EXPECT_EQ(L[45], L[1] - 16);
  EXPECT_EQ(L[46], 0xDEADBEEFu);
  EXPECT_EQ(L[47], 0xBADDCAFEu);
  EXPECT_EQ(L[48], 0x80000u);
  EXPECT_EQ(L[49], 512u);
  EXPECT_EQ(L[50], 255u);
  EXPECT_EQ(L[29], 48000u);
}

// Peers read the counters and control words by byte offset.
TEST(StorageBlock, CounterAndControlWordOffsetsArePublished) {
  // Offsets count from the start of each struct, not of the block. With the metrics bound at
  // 0xF0030, messagesDropped at 8 lies at block offset 0xF0038.
  struct Field {
    const char* name;
    size_t actual, published;
  } fields[] = {
      {"IN head", offsetof(ControlBlock, inHead), 0},
      {"OUT tail", offsetof(ControlBlock, outTail), 12},
      {"NRT sequence", offsetof(ControlBlock, nrtSequence), 32},
      {"status flags", offsetof(ControlBlock, statusFlags), 36},
      {"messagesDropped", offsetof(PerformanceMetrics, messagesDropped), 8},
      {"sequenceGaps", offsetof(PerformanceMetrics, sequenceGaps), 24},
      {"lateCount", offsetof(PerformanceMetrics, lateCount), 32},
      {"outBytes", offsetof(PerformanceMetrics, outBytes), 48},
      {"corruptEvents", offsetof(PerformanceMetrics, corruptEvents), 56},
      {"lastLateBlock", offsetof(PerformanceMetrics, lastLateBlock), 100},
      {"linkPeers", offsetof(PerformanceMetrics, linkPeers), 108},
      {"linkAudioSinks", offsetof(PerformanceMetrics, linkAudioSinks), 152},
      {"versionMajor", offsetof(PerformanceMetrics, versionMajor), 156},
      {"numInputs", offsetof(PerformanceMetrics, numInputs), 180},
      {"clockPlaying", offsetof(PerformanceMetrics, clockPlaying), 196},
  };
  for (const Field& f : fields) EXPECT_EQ(f.actual, f.published) << f.name;
}

TEST(StorageBlock, BindPointsEveryGlobalIntoTheGivenBlock) {
  // 64-bit elements give the block 8-byte alignment.
  std::vector<uint64_t> block(kStorageBlockSize / 8);
  auto* base = reinterpret_cast<uint8_t*>(block.data());
  StorageBlock_Bind(base);
  EXPECT_EQ(get_shared_memory_base(), base);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(control), base + 0xF0000);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(metrics), base + 0xF0030);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(ntp_start_time), base + 0x102110);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(drift_offset), base + 0x102118);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(global_offset), base + 0x10211C);
  // Has to run before the vector is freed, or the globals would keep pointing into released
  // memory. The EXPECT checks above do not return on failure, so it is reached even then.
  StorageBlock_Unbind();
  EXPECT_EQ(get_shared_memory_base(), nullptr);
  EXPECT_EQ(control, nullptr);
  EXPECT_EQ(metrics, nullptr);
}

}  // namespace
