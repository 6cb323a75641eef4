/*
 * Checks World_CopySndBuf, which copies a buffer's record and samples into a record that the
 * reader owns. A pair of counters decides whether the buffer has changed: writes grows when a
 * command changes it, and a copy raises reads to the same number. Two of the tests take one record
 * through several copies in a row, so each step relies on what the one before left in it.
 */
#include "synth/server/BufferCopy.h"

#include <gtest/gtest.h>

#include <vector>

#include "synth/server/World.h"
#include "tests/synth/server/BufferFixture.h"

namespace {

class BufferCopy : public al_test::BufferFixture {
protected:
    // The copy's block belongs to the test, not to the world, so it is released here.
    void TearDown() override
    {
        zfree(copy.data);
        al_test::BufferFixture::TearDown();
    }
    std::vector<float> Copied() const { return std::vector<float>(copy.data, copy.data + copy.samples); }

    SndBuf copy{};
};

TEST_F(BufferCopy, CopiesTheRecordAndSamplesAndLevelsTheCounters)
{
    MakeBuffer(3, 2, 5, 1.f, 0.5f);
    world->mBufferUpdates[3].writes = 7;
    bool changed = false;
    ASSERT_EQ(World_CopySndBuf(world, 3, &copy, true, &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(Copied(), Samples(3));
    EXPECT_NE(copy.data, world->mBuffers[3].data) << "the reader gets its own block";
    EXPECT_EQ(copy.channels, 2);
    EXPECT_EQ(copy.frames, 5);
    EXPECT_EQ(copy.sampleRate, world->mBuffers[3].sampleRate);
    EXPECT_EQ(world->mBufferUpdates[3].reads, 7u);

    // Unchanged since: left alone when asked, copied again otherwise, into the same block.
    world->mBuffers[3].data[0] = 42.f;
    // The write above went straight to the sample without raising the counter, so the buffer still
    // counts as unchanged.
    ASSERT_EQ(World_CopySndBuf(world, 3, &copy, true, &changed), 0);
    EXPECT_FALSE(changed);
    EXPECT_EQ(copy.data[0], 1.f);
    float* block = copy.data;
    ASSERT_EQ(World_CopySndBuf(world, 3, &copy, false, &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(copy.data, block);
    EXPECT_EQ(copy.data[0], 42.f);
}

TEST_F(BufferCopy, AReallocatedBufferIsSeenAsChangedAndCopiedAtItsNewSize)
{
    ASSERT_EQ(Perform("/b_alloc", {4, 8, 1}), 0);
    ASSERT_EQ(World_CopySndBuf(world, 4, &copy, false, nullptr), 0);
    ASSERT_EQ(Perform("/b_alloc", {4, 300, 2}), 0);
    bool changed = false;
    ASSERT_EQ(World_CopySndBuf(world, 4, &copy, true, &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(copy.samples, 600);
    EXPECT_EQ(Copied(), Samples(4));

    // A freed buffer copies as one without samples.
    ASSERT_EQ(Perform("/b_free", {4}), 0);
    ASSERT_EQ(World_CopySndBuf(world, 4, &copy, true, &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.samples, 0);
}

TEST_F(BufferCopy, ABufferNumberOutsideTheWorldIsRefusedAndNothingIsTouched)
{
    MakeBuffer(0, 1, 4, 2.f);
    // The last number is -1 read as unsigned.
    for (uint32_t bufnum : {world->mNumBuffers, world->mNumBuffers + 1, 0xFFFFFFFFu}) {
        // Starts as true, so that false afterwards proves the call set it.
        bool changed = true;
        EXPECT_EQ(World_CopySndBuf(world, bufnum, &copy, false, &changed), kCopySndBufNoSuchBuffer) << bufnum;
        EXPECT_FALSE(changed);
        EXPECT_EQ(copy.data, nullptr) << "buffer 0 is not copied in its place";
    }
}

}  // namespace
