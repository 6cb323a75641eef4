/*
 * Checks the statistics that are written as 32-bit words at a fixed offset in the core's storage
 * block. World_UpdateNativeStats gathers buffer and SynthDef figures from a World, while the two
 * publish functions store the figures they are given. The tests read the words back through a
 * struct laid over the same bytes.
 */
#include "synth/server/NativeStats.h"

#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"
#include "tests/synth/server/CoreStorageBlock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A World with only what the statistics read: its buffers and its SynthDef table.
class NativeStatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        buffers_.assign(1024, SndBuf{});
        world_.hw = &internals_;
        world_.mBuffers = buffers_.data();
        world_.mNumBuffers = static_cast<uint32_t>(buffers_.size());
        internals_.mGraphDefTable = &defs_;
    }
    // Only the pointer and the counts are real: the buffers share one float however many frames
    // they claim, so the code under test must not read their samples.
    void Fill(size_t index, int32_t channels, int32_t frames) {
        buffers_[index].data = sample_;
        buffers_[index].channels = channels;
        buffers_[index].frames = frames;
        buffers_[index].samples = channels * frames;
    }

    const NativeStatsWords& Stats() const {
        return *reinterpret_cast<const NativeStatsWords*>(storage_.data() + 0x679630);
    }

    // Must stay ahead of storage_, which refers to its bytes: members are initialized in the order
    // they are declared.
    CoreStorageBlock block_;
    std::vector<uint8_t>& storage_ = block_.bytes();
    std::vector<SndBuf> buffers_;
    float sample_[1] = {};
    GraphDefTable defs_{&gMalloc, 16, false};
    WorldInternals internals_{};
    World world_{};
};

TEST_F(NativeStatsTest, CountsOnlyBuffersHoldingSamplesAndTheirBytes) {
    Fill(10, 2, 44100);
    Fill(1000, 1, 1000);
    buffers_[20].data = sample_;  // data but no samples
    buffers_[30].samples = 512;   // samples but no data
    defs_.mNumItems = 3;

    World_UpdateNativeStats(&world_);
    EXPECT_EQ(Stats().synthDefCount, 3u);
    EXPECT_EQ(Stats().bufferCount, 2u);
    // (2 * 44100 + 1 * 1000) samples * 4 bytes = 356800; buffers 20 and 30 add nothing.
    EXPECT_EQ(Stats().bufferBytes, 356800u);
    defs_.mNumItems = 0;  // the table owns no definitions
}

TEST_F(NativeStatsTest, ByteCountStopsAtItsLargestValueInsteadOfWrapping) {
    Fill(0, 1, 0x1FFFFFFF);
    Fill(1, 1, 0x1FFFFFFF);
    // The first two buffers take 0x7FFFFFFC bytes each, 0xFFFFFFF8 together; the last 8 bytes
    // bring the sum to exactly 2^32.
    Fill(2, 1, 2);  // 4 GiB + 0 bytes in all: a wrapping sum would read 0

    World_UpdateNativeStats(&world_);
    EXPECT_EQ(Stats().bufferCount, 3u);
    EXPECT_EQ(Stats().bufferBytes, 0xFFFFFFFFu);
}

TEST_F(NativeStatsTest, MissingWorldPartsOrStorageWriteNothingOrZero) {
    Fill(0, 1, 10);
    internals_.mGraphDefTable = nullptr;
    World_UpdateNativeStats(&world_);
    EXPECT_EQ(Stats().synthDefCount, 0u);
    EXPECT_EQ(Stats().bufferCount, 1u);

    const std::vector<uint8_t> before = storage_;
    // A second filled buffer would raise the count to 2, so an update that wrongly ran would show
    // in the comparison.
    Fill(1, 1, 10);
    World_UpdateNativeStats(nullptr);
    world_.hw = nullptr;
    World_UpdateNativeStats(&world_);
    EXPECT_TRUE(storage_ == before);

    world_.hw = &internals_;
    block_.Detach();
    World_UpdateNativeStats(&world_);
    World_PublishAudioLoad(1, 2, 3);
    World_PublishNrtBlocking(4, 5, 6);
    EXPECT_TRUE(storage_ == before);
}

TEST_F(NativeStatsTest, AudioAndGatewayFiguresLandInTheirOwnWords) {
    World_PublishAudioLoad(37, 92, 4);
    World_PublishNrtBlocking(250000, 1200, 35);
    EXPECT_EQ(Stats().averageLoadPercent, 37u);
    EXPECT_EQ(Stats().peakLoadPercent, 92u);
    EXPECT_EQ(Stats().overrunCount, 4u);
    // The gateway words are ordered max pass, in-flight, recent max, not as the arguments are.
    EXPECT_EQ(Stats().nrtMaxPass, 250000u);
    EXPECT_EQ(Stats().nrtInFlightUs, 35u);
    EXPECT_EQ(Stats().nrtRecentMaxPassUs, 1200u);
    const auto* words = reinterpret_cast<const uint32_t*>(storage_.data() + 0x679630);
    // Raw indices pin the layout itself: the checks by field name would still pass if the struct's
    // fields changed places.
    EXPECT_EQ(words[6], 250000u);
    EXPECT_EQ(words[7], 35u);
    EXPECT_EQ(words[8], 1200u);
}

}  // namespace
