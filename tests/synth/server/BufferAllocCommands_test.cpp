/*
 * Runs /b_alloc, /b_free, /b_zero, /b_close and /b_gen against a test world and checks the return
 * code, the replies, the buffer records and the life of the heap blocks. Perform carries out a
 * command and Take yields the replies gathered since the last Take, so a test that skips one Take
 * finds older replies in the next. A buffer has two records, mBuffers and mBuffersNrt, which must
 * agree after a change. The address of the old block is noted before a command, since afterwards
 * the record may no longer name it.
 */
#include "synth/server/BufferAllocCommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EngineHeapBlocks.h"
#include "synth/common/MsgIter.h"
#include "synth/server/BufGen.h"
#include "synth/server/World.h"
#include "tests/synth/server/BufferFixture.h"

namespace {

using osc_test::Blob;
using osc_test::Message;
using osc_test::message;
using Replies = std::vector<Message>;

long long AddressOf(const void* p) { return static_cast<long long>(reinterpret_cast<uintptr_t>(p)); }

// Only the pointer's value is used, so it can be asked about a freed block. The answer holds for
// the address: a new block placed there would count as live again.
bool IsLive(const void* block) { return auralith_heap_live_block_size(block) != 0; }

// Sets each sample to its generator argument in turn, in place.
void FillFromArgs(World*, SndBuf* buf, al_msg_iter* args)
{
    // Ends at the shorter of the two: three values for four samples leave the last sample as it
    // was.
    for (int32_t i = 0; i < buf->samples && args->remain() > 0; ++i)
        buf->data[i] = args->getf();
}

// Gives the buffer a new block of as many mono frames as its first argument says.
void Regrow(World* world, SndBuf* buf, al_msg_iter* args)
{
    // Nothing here frees the old block; the /b_gen test expects it to be gone once the command is
    // done.
    bufAlloc(buf, 1, args->geti(), world->mSampleRate);
}

class BufferAllocCommands : public al_test::BufferFixture {
protected:
    static void SetUpTestSuite()
    {
        // The library is global, so one that already exists is kept and the test generators are
        // added to it.
        if (!gBufGenLib)
            gBufGenLib = new BufGenLib(&gMalloc, 512, true);
        BufGen_Create("allocTestFillArgs", FillFromArgs);
        BufGen_Create("allocTestRegrow", Regrow);
    }
};

TEST_F(BufferAllocCommands, AllocGivesANewZeroedBlockAndReleasesTheOldOne)
{
    const float* old = MakeBuffer(3, 1, 10, 1.f).data;
    const uint32_t writes = Writes(3);

    EXPECT_EQ(Perform("/b_alloc", {3, 44100, 2}), 0);
    EXPECT_EQ(Take(), (Replies{{"/done", {"/b_alloc", 3}}}));
    for (const SndBuf* buf : {&world->mBuffers[3], &world->mBuffersNrt[3]}) {
        EXPECT_EQ(buf->channels, 2);
        EXPECT_EQ(buf->frames, 44100);
        EXPECT_EQ(buf->samples, 88200);
        // 88200 samples lie between 65536 and 131072: mask is the lower power of two less 1, and
        // mask1 is one less again.
        EXPECT_EQ(buf->mask, 65535);
        EXPECT_EQ(buf->mask1, 65534);
        EXPECT_EQ(buf->sampleRate, kSampleRate);
    }
    const std::vector<float> samples = Samples(3);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.f; }));
    EXPECT_EQ(Writes(3), writes + 1);
    EXPECT_FALSE(IsLive(old));
}

TEST_F(BufferAllocCommands, AllocAddressesBufferZeroForANumberOutsideTheBuffersAndDefaultsToOneChannel)
{
    for (int32_t bufnum : {64, -1}) {
        EXPECT_EQ(Perform("/b_alloc", {bufnum, 7}), 0);
        EXPECT_EQ(Take(), (Replies{{"/done", {"/b_alloc", bufnum}}}));
        EXPECT_EQ(world->mBuffers[0].frames, 7);
        EXPECT_EQ(world->mBuffers[0].channels, 1);
    }
    EXPECT_EQ(Perform(osc_test::untypedMessage("/b_alloc", {9, 5, 3})), 0);
    EXPECT_EQ(Take(), (Replies{{"/done", {"/b_alloc", 9}}}));
    EXPECT_EQ(world->mBuffers[9].samples, 15);
}

TEST_F(BufferAllocCommands, AFailedAllocAnswersFailAndLeavesTheBufferAsItWas)
{
    const SndBuf before = MakeBuffer(3, 1, 10, 1.f);
    const uint32_t writes = Writes(3);
    // No frames, no channels, a negative count, and 2^20 frames of 2^10 channels: those 2^30
    // floats take 2^32 bytes, one more than 32 bits can count.
    for (const auto& args : std::vector<std::vector<osc_test::Arg>>{{3, 0}, {3, 10, 0}, {3, -5, 2}, {3, 1 << 20, 1 << 10}}) {
        log.clear();
        // A failed allocation is told by the reply and the log; the command still returns 0.
        EXPECT_EQ(Perform("/b_alloc", args), 0);
        EXPECT_EQ(Take(), (Replies{{"/fail", {"/b_alloc", "Buffer allocation failed", 3}}}));
        EXPECT_EQ(log.all(), (std::vector<std::string>{"/b_alloc: memory allocation failed\n"}));
        EXPECT_EQ(world->mBuffers[3].data, before.data);
        EXPECT_EQ(world->mBuffersNrt[3].data, before.data);
        EXPECT_EQ(world->mBuffers[3].frames, 10);
    }
    EXPECT_EQ(Writes(3), writes);
    EXPECT_TRUE(IsLive(before.data));
}

TEST_F(BufferAllocCommands, CompletionMessagesRunAfterTheChangeAndBeforeTheDone)
{
    // As a completion message this reads sample 0 at the moment it runs, so its reply shows
    // whether the change had already been made.
    const Blob getFirst{message("/b_get", {3, 0})};
    MakeBuffer(3, 1, 4, 5.f);

    EXPECT_EQ(Perform("/b_alloc", {3, 4, 1, getFirst}), 0);
    EXPECT_EQ(Take(), (Replies{{"/b_set", {3, 0, 0.f}}, {"/done", {"/b_alloc", 3}}}));

    // Makes sample 0 nonzero again, so that the 0 read next can only come from /b_zero. A fill
    // sends no reply.
    Perform("/b_fill", {3, 0, 4, 2.f});
    EXPECT_EQ(Perform("/b_zero", {3, getFirst}), 0);
    EXPECT_EQ(Take(), (Replies{{"/b_set", {3, 0, 0.f}}, {"/done", {"/b_zero", 3}}}));

    EXPECT_EQ(Perform("/b_close", {3, Blob{message("/b_query", {3})}}), 0);
    EXPECT_EQ(Take(), (Replies{{"/b_info", {3, 4, 1, 48000.f}}, {"/done", {"/b_close", 3}}}));

    const float* block = world->mBuffers[3].data;
    EXPECT_EQ(Perform("/b_free", {3, Blob{message("/b_query", {3})}}), 0);
    EXPECT_EQ(Take(), (Replies{{"/b_info", {3, 0, 0, 48000.f}},
                               {"/auralith/buffer/freed", {3, AddressOf(block)}},
                               {"/done", {"/b_free", 3}}}));
}

TEST_F(BufferAllocCommands, FreeHandsTheBlockToTheHostAndEmptiesBothRecords)
{
    const SndBuf before = MakeBuffer(0, 2, 10, 1.f);
    const uint32_t writes = Writes(0);

    EXPECT_EQ(Perform("/b_free"), 0);
    EXPECT_EQ(Take(), (Replies{{"/auralith/buffer/freed", {0, AddressOf(before.data)}}, {"/done", {"/b_free", 0}}}));
    for (const SndBuf* buf : {&world->mBuffers[0], &world->mBuffersNrt[0]}) {
        EXPECT_EQ(buf->data, nullptr);
        EXPECT_EQ(buf->frames, 0);
        EXPECT_EQ(buf->channels, 0);
        EXPECT_EQ(buf->samples, 0);
        EXPECT_EQ(buf->sampleRate, kSampleRate) << "the sample rate stays";
    }
    EXPECT_EQ(Writes(0), writes + 1);
    EXPECT_TRUE(IsLive(before.data)) << "the engine host, not the command, releases the block";
    // The test does the host's part here; without it the block would leak.
    zfree(before.data);

    EXPECT_EQ(Perform("/b_free", {0}), 0);
    EXPECT_EQ(Take(), (Replies{{"/done", {"/b_free", 0}}})) << "no memory, no notice";
}

TEST_F(BufferAllocCommands, ReplacingAGuardFrameBufferReleasesItsBlockByItsStart)
{
    // 10 frames and 3 guard frames of 2 channels need 26 of the 64 floats. The samples begin 6
    // floats into the block, so data is not the address to release.
    auto* block = static_cast<float*>(zalloc(64, sizeof(float)));
    ASSERT_EQ(Perform("/b_allocPtr", {5, AddressOf(block), 10, 2, 48000.f, "t"}), 0);
    Take();
    EXPECT_EQ(Perform("/b_alloc", {5, 20, 1}), 0);
    EXPECT_EQ(Take(), (Replies{{"/done", {"/b_alloc", 5}}}));
    EXPECT_FALSE(IsLive(block));
}

TEST_F(BufferAllocCommands, ZeroClearsTheSamplesAndAnswersAlsoWithoutMemory)
{
    MakeBuffer(4, 2, 8, 1.f, 1.f);
    const uint32_t writes = Writes(4);
    EXPECT_EQ(Perform("/b_zero", {4}), 0);
    EXPECT_EQ(Take(), (Replies{{"/done", {"/b_zero", 4}}}));
    EXPECT_EQ(Samples(4), std::vector<float>(16, 0.f));
    EXPECT_EQ(Writes(4), writes + 1);

    EXPECT_EQ(Perform("/b_zero", {6}), 0);
    EXPECT_EQ(Take(), (Replies{{"/done", {"/b_zero", 6}}}));
}

// One /b_gen call on buffer 2, which holds four nines before each case; samples also shows that a
// refused call changed nothing.
struct GenCase {
    std::string what;
    std::vector<osc_test::Arg> args;
    int32_t result;
    Replies replies;
    std::vector<float> samples;  // of buffer 2 afterwards
};

TEST_F(BufferAllocCommands, GenRunsTheNamedGeneratorOnTheBuffer)
{
    const Message notFound{"/fail", {"/b_gen", "buf gen routine not found"}};
    const Message wrongType{"/fail", {"/b_gen", "wrong argument type"}};
    const std::vector<GenCase> cases = {
        {"in place", {2, "allocTestFillArgs", 1.f, 2.f, 3.f}, 0, {{"/done", {"/b_gen", 2}}}, {1.f, 2.f, 3.f, 9.f}},
        {"new memory", {2, "allocTestRegrow", 2}, 0, {{"/done", {"/b_gen", 2}}}, {0.f, 0.f}},
        {"unknown generator", {2, "noSuchGen", 1.f}, 22, {notFound}, {9.f, 9.f, 9.f, 9.f}},
        {"no arguments", {}, 7, {wrongType}, {9.f, 9.f, 9.f, 9.f}},
        {"no name", {2}, 7, {wrongType}, {9.f, 9.f, 9.f, 9.f}},
        {"name that is not a string", {2, 5, 1.f}, 7, {wrongType}, {9.f, 9.f, 9.f, 9.f}},
    };
    for (const GenCase& c : cases) {
        const float* old = MakeBuffer(2, 1, 4, 9.f).data;
        EXPECT_EQ(Perform("/b_gen", c.args), c.result) << c.what;
        EXPECT_EQ(Take(), c.replies) << c.what;
        EXPECT_EQ(Samples(2), c.samples) << c.what;
        // The old block must be live exactly when the record still names it, which catches a leak
        // as well as a block freed too early.
        EXPECT_EQ(IsLive(old), world->mBuffers[2].data == old) << c.what << ": a replaced block is released";
    }
}

} // namespace
