/*
 * Checks how scope slots in the shared storage block are claimed and released. getScopeBuffer
 * fills a slot header and the caller's handle, records the handle as the slot's owner and raises
 * two counters in the region header; releaseScopeBuffer undoes this, but frees the slot only for
 * its present owner. The tests read the raw block through Region and Slot. The owner table is
 * global and holds addresses of handles, so it is cleared before a test, and entries must not
 * outlive their handles.
 */
#include "synth/server/ScopeBuffers.h"

#include "tests/synth/server/CoreStorageBlock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class ScopeBuffersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The header the bridge writes when it sets the block up.
        *Region() = ScopeRegionHeader{kScopeSlotCount, 0, kScopeFramesPerSlot, 0, {}};
        // Handles of an earlier test are gone by now, and their addresses must not pass for
        // owners.
        std::fill(std::begin(gScopeSlotOwners), std::end(gScopeSlotOwners), nullptr);
    }

    ScopeRegionHeader* Region() { return reinterpret_cast<ScopeRegionHeader*>(block_.data() + kScopeOffset); }
    ScopeSlotHeader* Slot(size_t i) {
        // The layout is spelled out in numbers, so slot 1 is expected at 0x299250. If the header's
        // layout changes, claims land elsewhere and the tests here notice.
        return reinterpret_cast<ScopeSlotHeader*>(block_.data() + 0x279230 + i * 0x20020);
    }

    CoreStorageBlock block_;
    // Bound to block_, which therefore has to be declared before it.
    std::vector<uint8_t>& storage_ = block_.bytes();
};

TEST_F(ScopeBuffersTest, IndexOutsideTheSlotsIsRefusedAndChangesNothing) {
    const std::vector<uint8_t> before = storage_;
    // Slots run from 0 to 31, so 32 is the first index past the end.
    for (int32_t index : {-1, 32, 33, INT32_MIN}) {
        // The handle starts out non-null, so the null found afterwards shows that a refusal clears
        // it.
        int marker = 0;
        ScopeBufferHnd hnd{&marker, nullptr, 0};
        EXPECT_FALSE(getScopeBuffer(nullptr, index, 2, 4096, hnd)) << index;
        EXPECT_EQ(hnd.internalData, nullptr) << index;
    }
    EXPECT_TRUE(storage_ == before);
}

TEST_F(ScopeBuffersTest, ClaimWritesTheSlotHeaderAndCountsTheClaim) {
    struct Case {
        int32_t index;
        int32_t channelsAsked;
        int32_t framesAsked;
        uint32_t channelsWritten;
    };
    // Asking for 1 channel gives 1; the other requests (0, 2, 3, -1) give 2. The frames asked for
    // have no effect: 0 and 100000 both end with 16384.
    const Case cases[] = {{0, 0, 4096, 2}, {1, 1, 4096, 1}, {2, 2, 100000, 2}, {31, 3, 0, 2}, {7, -1, 16384, 2}};
    uint32_t claims = 0;
    for (const Case& c : cases) {
        ScopeSlotHeader* slot = Slot(static_cast<size_t>(c.index));
        slot->framesWritten = 12345;  // left over from an earlier claim
        slot->startFrame = 678;
        ScopeBufferHnd hnd{nullptr, reinterpret_cast<float*>(0x10), ~uint64_t{0}};
        ASSERT_TRUE(getScopeBuffer(nullptr, c.index, c.channelsAsked, c.framesAsked, hnd));
        ++claims;
        EXPECT_EQ(hnd.internalData, slot);
        EXPECT_EQ(hnd.data, nullptr);
        EXPECT_EQ(hnd.reserved, 0u);
        EXPECT_EQ(slot->inUse, 1);
        EXPECT_EQ(slot->channels, c.channelsWritten) << c.channelsAsked;
        EXPECT_EQ(slot->maxFrames, 16384u);
        EXPECT_EQ(slot->framesWritten, 0u);
        EXPECT_EQ(slot->startFrame, 0u);
        // No slot is released in this loop, so both counters equal the number of claims so far.
        EXPECT_EQ(Region()->activeCount, claims);
        EXPECT_EQ(Region()->changeCounter, claims);
        EXPECT_EQ(gScopeSlotOwners[c.index], &hnd);
        gScopeSlotOwners[c.index] = nullptr;  // hnd goes out of scope
    }
}

TEST_F(ScopeBuffersTest, ReleaseOfATakenOverSlotLeavesItToItsNewOwner) {
    ScopeBufferHnd a{}, b{};
    ASSERT_TRUE(getScopeBuffer(nullptr, 5, 2, 0, a));
    ASSERT_TRUE(getScopeBuffer(nullptr, 5, 1, 0, b));
    EXPECT_EQ(Region()->activeCount, 2u);  // both claims count

    // a no longer owns slot 5. Its release takes its own claim off activeCount (2 to 1) and clears
    // the handle, but leaves the slot header, the owner and changeCounter as b's claim set them.
    releaseScopeBuffer(nullptr, a);
    EXPECT_EQ(Slot(5)->inUse, 1);
    EXPECT_EQ(Slot(5)->channels, 1u);
    EXPECT_EQ(Region()->activeCount, 1u);
    EXPECT_EQ(Region()->changeCounter, 2u);
    EXPECT_EQ(a.internalData, nullptr);
    EXPECT_EQ(gScopeSlotOwners[5], &b);

    // b is the owner, so this release also frees the slot, clears the owner and raises
    // changeCounter from 2 to 3.
    releaseScopeBuffer(nullptr, b);
    EXPECT_EQ(Slot(5)->inUse, 0);
    EXPECT_EQ(Region()->activeCount, 0u);
    EXPECT_EQ(Region()->changeCounter, 3u);
    EXPECT_EQ(gScopeSlotOwners[5], nullptr);
}

TEST_F(ScopeBuffersTest, SecondReleaseAndReleaseWithoutClaimDoNothing) {
    ScopeBufferHnd hnd{};
    releaseScopeBuffer(nullptr, hnd);
    EXPECT_EQ(Region()->changeCounter, 0u);

    ASSERT_TRUE(getScopeBuffer(nullptr, 3, 2, 0, hnd));
    releaseScopeBuffer(nullptr, hnd);
    // A copy, since Region points into the live block and would change along with it.
    const ScopeRegionHeader after = *Region();
    releaseScopeBuffer(nullptr, hnd);
    EXPECT_EQ(Region()->activeCount, after.activeCount);
    EXPECT_EQ(Region()->changeCounter, after.changeCounter);
}

TEST_F(ScopeBuffersTest, ActiveCountNeverGoesBelowZero) {
    ScopeBufferHnd hnd{};
    ASSERT_TRUE(getScopeBuffer(nullptr, 9, 2, 0, hnd));
    Region()->activeCount = 0;  // the bridge reset the region while the claim was held
    releaseScopeBuffer(nullptr, hnd);
    // The release finds the count already at 0 and must leave it there, while still freeing the
    // slot.
    EXPECT_EQ(Region()->activeCount, 0u);
    EXPECT_EQ(Slot(9)->inUse, 0);
}

TEST_F(ScopeBuffersTest, WithoutAStorageBlockClaimsFailAndReleasesOnlyFreeTheSlot) {
    ScopeBufferHnd held{};
    ASSERT_TRUE(getScopeBuffer(nullptr, 4, 2, 0, held));
    const ScopeRegionHeader counters = *Region();

    // Detaching leaves the bytes readable through block_, so the checks below can still see the
    // slot. The release reaches the slot through the pointer in the handle, but must not touch the
    // region's counters.
    block_.Detach();
    int marker = 0;
    ScopeBufferHnd refused{&marker, nullptr, 0};
    EXPECT_FALSE(getScopeBuffer(nullptr, 0, 2, 0, refused));
    EXPECT_EQ(refused.internalData, nullptr);

    releaseScopeBuffer(nullptr, held);
    EXPECT_EQ(Slot(4)->inUse, 0);
    EXPECT_EQ(held.internalData, nullptr);
    EXPECT_EQ(Region()->activeCount, counters.activeCount);
    EXPECT_EQ(Region()->changeCounter, counters.changeCounter);
}

}  // namespace
