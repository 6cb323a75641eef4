/*
 * Drives the sample commands (/b_set, /b_setn, /b_fill, /b_get, /b_getn, /b_query) and /b_allocPtr
 * through tables of cases, each pairing a message with its return code and its effect on samples
 * or replies. Write cases start from freshly filled buffers and compare every sample, so a stray
 * write shows up; read cases share one set of buffers. Other tests cover a world with no buffers
 * and a buffer that lost its block. The last ones follow a caller's heap block into a buffer and
 * back: /b_allocPtr installs it, /b_free only gives its address back, and zfree then releases it.
 */
#include "synth/server/BufferCommands.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "EngineHeapBlocks.h"
#include "synth/server/World.h"
#include "synth/server/WorldSettings.h"
#include "tests/synth/server/BufferFixture.h"

namespace {

using osc_test::Arg;
using osc_test::Bytes;
using osc_test::Message;
using osc_test::message;

// No case writes this value, so a sample that still holds it was not written.
constexpr float kUntouched = -9.f;

// Buffer 2 holds 50 mono samples; buffer 0 is what an out-of-range number addresses.
class BufferCommands : public al_test::BufferFixture {
protected:
    static constexpr int32_t kSamples = 50;

    // Must run before each case, or the writes of earlier cases would still be in the buffers.
    // Valid indices are 0 to 49 in buffer 2 and 0 to 3 in buffer 0.
    void Reset()
    {
        MakeBuffer(0, 1, 4, kUntouched);
        MakeBuffer(2, 1, kSamples, kUntouched);
    }
};

// buffer0 is filled in only by the cases whose buffer number is out of range; in the others it
// stays empty, which demands that buffer 0 was left alone.
struct WriteCase {
    std::string what;
    Bytes message;
    int32_t result;
    std::map<int32_t, float> buffer2;  // samples written; the rest keep their values
    std::map<int32_t, float> buffer0 = {};
};

TEST_F(BufferCommands, WritesChangeOnlyTheSamplesTheyName)
{
    // A clipped /b_setn run takes its values from the front of the list: start -2 with count 5
    // covers samples 0 to 2, and they get 1, 2 and 3. Values that a run does not take are read as
    // the next start and count: from sample 48 only two of five fit, so 3, 1, 5.f becomes a run of
    // one at sample 3. /b_set works pair by pair, so pairs before a bad index stay written. A
    // start and a count of INT_MAX add up to more than a signed 32-bit integer holds.
    const std::vector<WriteCase> cases = {
        {"set pairs", message("/b_set", {2, 0, 0.5f, 49, 0.25f}), 0, {{0, 0.5f}, {49, 0.25f}}},
        {"set stops at an index past the end", message("/b_set", {2, 0, 0.5f, 50, 1.f, 1, 1.f}), 8, {{0, 0.5f}}},
        {"set negative index", message("/b_set", {2, -1, 1.f}), 8, {}},
        {"set int and double values", message("/b_set", {2, 3, 3, 4, 1.5}), 0, {{3, 3.f}, {4, 1.5f}}},
        {"set untyped", osc_test::untypedMessage("/b_set", {2, 7, 0.75f}), 0, {{7, 0.75f}}},
        {"set out-of-range buffer writes buffer 0", message("/b_set", {64, 1, 2.f}), 0, {}, {{1, 2.f}}},
        {"set negative buffer writes buffer 0", message("/b_set", {-3, 3, 2.f}), 0, {}, {{3, 2.f}}},
        {"setn clipped at the start", message("/b_setn", {2, -2, 5, 1.f, 2.f, 3.f, 4.f, 5.f}), 0,
         {{0, 1.f}, {1, 2.f}, {2, 3.f}}},
        {"setn clipped at the end, the rest is the next run", message("/b_setn", {2, 48, 5, 1.f, 2.f, 3, 1, 5.f}), 0,
         {{48, 1.f}, {49, 2.f}, {3, 5.f}}},
        {"setn run outside takes no values", message("/b_setn", {2, 60, 2, 7, 1, 8.f}), 0, {{7, 8.f}}},
        {"setn with extreme numbers", message("/b_setn", {2, INT_MAX, INT_MAX, INT_MIN, INT_MIN}), 0, {}},
        {"fill clipped at the end", message("/b_fill", {2, 45, 100, 0.f}), 0,
         {{45, 0.f}, {46, 0.f}, {47, 0.f}, {48, 0.f}, {49, 0.f}}},
        {"fill clipped at the start", message("/b_fill", {2, -5, 7, 1.f}), 0, {{0, 1.f}, {1, 1.f}}},
        {"fill beyond the end", message("/b_fill", {2, 50, 1, 1.f}), 0, {}},
        {"fill with extreme numbers", message("/b_fill", {2, INT_MAX, INT_MAX, 1.f}), 0, {}},
        {"fill ignores a short triple", message("/b_fill", {2, 0, 1, 3.f, 4, 2}), 0, {{0, 3.f}}},
        // A negative count must leave the run empty, never put its end before its start.
        {"fill with a count of -1", message("/b_fill", {2, 10, -1, 0.5f}), 0, {}},
        {"fill with a negative count that still ends inside", message("/b_fill", {2, 40, -20, 0.5f}), 0, {}},
        {"fill with the most negative count", message("/b_fill", {2, 49, INT_MIN, 0.5f}), 0, {}},
        {"setn with a negative count takes no values", message("/b_setn", {2, 40, -20, 7, 1, 8.f}), 0, {{7, 8.f}}},
    };
    for (const WriteCase& c : cases) {
        Reset();
        EXPECT_EQ(Perform(c.message), c.result) << c.what;
        const std::vector<float> two = Samples(2);
        for (int32_t i = 0; i < kSamples; ++i) {
            const auto written = c.buffer2.find(i);
            EXPECT_EQ(two[i], written != c.buffer2.end() ? written->second : kUntouched) << c.what << ", sample " << i;
        }
        const std::vector<float> zero = Samples(0);
        for (int32_t i = 0; i < 4; ++i) {
            const auto written = c.buffer0.find(i);
            EXPECT_EQ(zero[i], written != c.buffer0.end() ? written->second : kUntouched) << c.what << ", buffer 0 sample " << i;
        }
        Take();
    }
}

struct ReadCase {
    std::string what;
    Bytes message;
    int32_t result;
    std::vector<Message> replies;
};

TEST_F(BufferCommands, ReadsAnswerWithTheNamedValuesOrNothing)
{
    // MakeBuffer's last two numbers are the first value and the step: buffer 2 holds index * 0.5,
    // so sample 49 is 24.5, and sample 1 of buffer 0 is 101.
    MakeBuffer(0, 1, 4, 100.f, 1.f);
    MakeBuffer(2, 2, 25, 0.f, 0.5f);
    // Changed in one record only: the 44100 in the /b_info reply shows that /b_query reads
    // mBuffers.
    world->mBuffers[2].sampleRate = 44100.0;
    const Message getFail{"/fail", {"/b_get", "index out of range"}};
    const Message getnFail{"/fail", {"/b_getn", "index out of range"}};
    // One bad index fails the whole /b_get: the good value before it is not sent. /b_getn from 48
    // with count 3 would end at 51, past the 50 samples. /b_info gives frames, channels and rate
    // after each number; buffer 5 was never made and gives zeros, and 64 is repeated while the
    // values are those of buffer 0.
    const std::vector<ReadCase> cases = {
        {"get two", message("/b_get", {2, 0, 49}), 0, {{"/b_set", {2, 0, 0.f, 49, 24.5f}}}},
        {"get none", message("/b_get", {2}), 0, {{"/b_set", {2}}}},
        {"get past the end", message("/b_get", {2, 50}), 8, {getFail}},
        {"get good then bad sends nothing", message("/b_get", {2, 1, -1}), 8, {getFail}},
        {"get of an empty buffer", message("/b_get", {5, 0}), 8, {getFail}},
        {"get out-of-range buffer reads buffer 0", message("/b_get", {64, 1}), 0, {{"/b_set", {64, 1, 101.f}}}},
        {"getn run", message("/b_getn", {2, 1, 3}), 0, {{"/b_setn", {2, 1, 3, 0.5f, 1.f, 1.5f}}}},
        {"getn two runs", message("/b_getn", {2, 0, 1, 49, 1}), 0, {{"/b_setn", {2, 0, 1, 0.f, 49, 1, 24.5f}}}},
        {"getn count 0", message("/b_getn", {2, 0, 0}), 8, {getnFail}},
        {"getn past the end", message("/b_getn", {2, 48, 3}), 8, {getnFail}},
        {"getn index without count", message("/b_getn", {2, 1}), 8, {getnFail}},
        {"getn run that would wrap", message("/b_getn", {2, INT_MAX, 2}), 8, {getnFail}},
        {"query", message("/b_query", {2, 5, 64}), 0,
         {{"/b_info", {2, 25, 2, 44100.f, 5, 0, 0, 0.f, 64, 4, 1, 48000.f}}}},
        {"query nothing", message("/b_query"), 0, {{"/b_info", {}}}},
    };
    for (const ReadCase& c : cases) {
        EXPECT_EQ(Perform(c.message), c.result) << c.what;
        EXPECT_EQ(Take(), c.replies) << c.what;
    }
}

// A record whose block was lost to an exhausted heap still counts frames; no command may read
// or write through its missing data.
TEST_F(BufferCommands, ABufferWithoutDataIsNeverReadOrWritten)
{
    // frames and samples say 10, so index 0 passes a range check and only the missing data can
    // stop the access.
    SndBuf& buf = world->mBuffers[3];
    buf.channels = 1;
    buf.frames = buf.samples = 10;
    buf.data = nullptr;
    const std::vector<std::pair<Bytes, int32_t>> cases = {
        {message("/b_set", {3, 0, 1.f}), 8},     {message("/b_get", {3, 0}), 8},
        {message("/b_getn", {3, 0, 2}), 8},      {message("/b_setn", {3, 0, 2, 1.f, 2.f}), 0},
        {message("/b_fill", {3, 0, 10, 1.f}), 0},
    };
    for (const auto& [msg, result] : cases)
        EXPECT_EQ(Perform(msg), result);
}

class NoBuffers : public al_test::BufferFixture {
protected:
    // The count is set after the base class has done its settings, so that 0 stands.
    void Configure(WorldSettings& settings) override
    {
        BufferFixture::Configure(settings);
        settings.mNumBuffers = 0;
    }
};

TEST_F(NoBuffers, EveryBufferCommandFailsWithoutAddressingABuffer)
{
    for (const char* command : {"/b_set", "/b_setn", "/b_fill", "/b_get", "/b_getn", "/b_query", "/b_alloc", "/b_free",
                                "/b_zero", "/b_close", "/b_read", "/b_write", "/b_readChannel", "/b_allocReadChannel"}) {
        // One argument list serves all the commands. The reply is a plain "failed" and not an open
        // error for the path, so the file commands gave up before opening it.
        EXPECT_EQ(Perform(message(command, {0, "/nonexistent", 0, 1, 1.f})), 1) << command;
        EXPECT_EQ(Take(), (std::vector<Message>{{"/fail", {command, "failed"}}})) << command;
    }
    EXPECT_EQ(Perform("/b_allocPtr", {0, 0LL, 1, 1, 1.f}), 0);
    EXPECT_EQ(Take(), (std::vector<Message>{{"/fail", {"/b_allocPtr", "Buffer allocation failed", 0}}}));
}

// --- Caller-prepared memory --------------------------------------------------------------------

constexpr int32_t kGuard = 3;

long long AddressOf(const void* p) { return static_cast<long long>(reinterpret_cast<uintptr_t>(p)); }

TEST_F(BufferCommands, AllocPtrInstallsAHeapBlockBehindItsGuardFramesAndFreeingHandsBackItsStart)
{
    const int32_t frames = 100, channels = 2;
    // (100 + 3) * 2 = 206 floats: a guard frame has as many channels as any other frame.
    auto* block = static_cast<float*>(zalloc(size_t{(frames + kGuard) * channels}, sizeof(float)));
    ASSERT_NE(block, nullptr);
    // Each float holds its own index, so a sample read back tells its place in the block: sample 0
    // is block[6].
    for (int32_t i = 0; i < (frames + kGuard) * channels; ++i)
        block[i] = static_cast<float>(i);
    const uint32_t writes = Writes(7);

    EXPECT_EQ(Perform("/b_allocPtr", {7, AddressOf(block), frames, channels, 44100.f, "piano"}), 0);
    EXPECT_EQ(Take(), (std::vector<Message>{{"/done", {"/b_allocPtr", 7}},
                                            {"/auralith/buffer/allocated", {"piano", 7}}}));
    for (const SndBuf* buf : {&world->mBuffers[7], &world->mBuffersNrt[7]}) {
        EXPECT_EQ(buf->data, block + kGuard * channels);
        EXPECT_EQ(buf->frames, frames);
        EXPECT_EQ(buf->channels, channels);
        EXPECT_EQ(buf->samples, frames * channels);
        EXPECT_EQ(buf->sampleRate, 44100.0);
    }
    EXPECT_EQ(Writes(7), writes + 1);

    // The samples are what the caller prepared after the guard frames.
    EXPECT_EQ(Perform("/b_get", {7, 0}), 0);
    EXPECT_EQ(Take(), (std::vector<Message>{{"/b_set", {7, 0, 6.f}}}));

    // The engine host frees what "/auralith/buffer/freed" names: the block's start, not the samples.
    EXPECT_EQ(Perform("/b_free", {7}), 0);
    EXPECT_EQ(Take(), (std::vector<Message>{{"/auralith/buffer/freed", {7, AddressOf(block)}}, {"/done", {"/b_free", 7}}}));
    zfree(block);
    EXPECT_EQ(auralith_heap_live_block_size(block), 0u);
}

TEST_F(BufferCommands, AllocPtrWithoutTagTextStillAnnouncesTheBuffer)
{
    // 5 mono frames and 3 guard frames need exactly these 8 floats.
    auto* block = static_cast<float*>(zalloc(8, sizeof(float)));
    EXPECT_EQ(Perform("/b_allocPtr", {4, AddressOf(block), 5, 1, 48000.0}), 0);
    EXPECT_EQ(Take(), (std::vector<Message>{{"/done", {"/b_allocPtr", 4}}, {"/auralith/buffer/allocated", {"", 4}}}));
    // Takes the block away from buffer 4 without releasing it, so zfree must follow.
    Perform("/b_free", {4});
    zfree(block);
}

struct RefusedPtr {
    std::string what;
    int32_t bufnum;
    long long address;
    int32_t frames;
    int32_t channels;
};

TEST_F(BufferCommands, AllocPtrRefusesEveryAddressButAnUnheldHeapBlockLargeEnough)
{
    // No buffer holds this block during the table, so each case that offers its start is refused
    // for its other arguments.
    auto* block = static_cast<float*>(zalloc(64, sizeof(float)));
    // The heap may round a block up; all of it is the caller's.
    const auto room = static_cast<int32_t>(auralith_heap_live_block_size(block) / sizeof(float));
    ASSERT_GE(room, 64);
    auto* freed = static_cast<float*>(zalloc(64, sizeof(float)));
    zfree(freed);
    const SndBuf& held = MakeBuffer(9, 1, 64);
    std::vector<float> systemMemory(64);
    float onStack[64];

    // The size cases miss by as little as possible: room - 3 + 1 frames and 3 guard frames need
    // room + 1 floats. INT_MAX frames and channels need more bytes than 64 bits can count, so an
    // unchecked product would wrap to a smaller size. Numbers 64 and -1 are refused here, where
    // /b_alloc would use buffer 0.
    const std::vector<RefusedPtr> cases = {
        {"null address", 6, 0, 10, 1},
        {"inside a block", 6, AddressOf(block + 4), 10, 1},
        {"block too small for the guard frames", 6, AddressOf(block), room - kGuard + 1, 1},
        {"block too small for the channels", 6, AddressOf(block), room / 2 - kGuard + 1, 2},
        {"freed block", 6, AddressOf(freed), 10, 1},
        {"block another buffer holds", 6, AddressOf(held.data), 10, 1},
        {"system memory", 6, AddressOf(systemMemory.data()), 10, 1},
        {"stack memory", 6, AddressOf(onStack), 10, 1},
        {"wild address", 6, 0x7fffdeadbeefLL, 10, 1},
        {"buffer number too large", 64, AddressOf(block), 10, 1},
        {"negative buffer number", -1, AddressOf(block), 10, 1},
        {"no frames", 6, AddressOf(block), 0, 1},
        {"no channels", 6, AddressOf(block), 10, 0},
        {"frames that overflow the size", 6, AddressOf(block), INT_MAX, INT_MAX},
    };
    const SndBuf before = world->mBuffers[6];
    for (const RefusedPtr& c : cases) {
        EXPECT_EQ(Perform("/b_allocPtr", {c.bufnum, c.address, c.frames, c.channels, 48000.f, "t"}), 0) << c.what;
        EXPECT_EQ(Take(), (std::vector<Message>{{"/fail", {"/b_allocPtr", "Buffer allocation failed", c.bufnum}}}))
            << c.what;
        EXPECT_EQ(world->mBuffers[6].data, before.data) << c.what;
        EXPECT_EQ(world->mBuffersNrt[6].data, before.data) << c.what;
    }

    // An address given as a 32-bit integer is no address.
    EXPECT_EQ(Perform("/b_allocPtr", {6, 4096, 10, 1, 48000.f}), 0);
    EXPECT_EQ(Take(), (std::vector<Message>{{"/fail", {"/b_allocPtr", "Buffer allocation failed", 6}}}));

    // The same block, accepted once, is refused the second time: a buffer holds it then.
    EXPECT_EQ(Perform("/b_allocPtr", {6, AddressOf(block), room - kGuard, 1, 48000.f}), 0);
    EXPECT_EQ(Take().front(), (Message{"/done", {"/b_allocPtr", 6}}));
    EXPECT_EQ(Perform("/b_allocPtr", {8, AddressOf(block), 10, 1, 48000.f}), 0);
    EXPECT_EQ(Take(), (std::vector<Message>{{"/fail", {"/b_allocPtr", "Buffer allocation failed", 8}}}));
    Perform("/b_free", {6});
    zfree(block);
}

} // namespace
