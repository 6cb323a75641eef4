// ScopeOut filling a buffer for a reader that copies it out, and ScopeOut2 and AudioOut2 streaming
// into the scope and audio stream slots of a storage block laid out as the segment's.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "StorageLayout.h"
#include "synth/server/BufferCopy.h"
#include "synth/server/EngineFrames.h"
#include "synth/server/ScopeBuffers.h"
#include "synth/server/StorageBase.h"
#include "tests/synth/plugins/BufferRig.h"

namespace unit_rig::scope_ugens_test {
namespace {

// Drives the three units through a RigWorld and reads back the memory they write. The ScopeOut2
// and AudioOut2 tests bind a zeroed StorageBlock before creating the world, start a unit, move the
// engine frame counter or a slot header by hand, then run blocks and compare raw slot contents.
// The ScopeOut tests need no storage block: they work on a numbered buffer, with World_CopySndBuf
// acting as the reader. Inputs encode their own sample index, so a value found in memory tells
// which input sample landed there.
constexpr int32_t kNode = 1000;

// A storage block as the bridge sets it up, bound to the core for one test.
class StorageBlock {
public:
    // The trailing parentheses zero the whole block. Tests rely on this when they expect 0 in
    // frames a unit skipped and in the active word of an unused stream slot.
    StorageBlock() : mBytes(new uint8_t[kStorageBlockSize]())
    {
        // The address goes through a static because the source given to the core below is a lambda
        // without captures. Only one StorageBlock can therefore be bound at a time.
        sCurrent = mBytes.get();
        *reinterpret_cast<ScopeRegionHeader*>(mBytes.get() + kScopeOffset) =
            ScopeRegionHeader{kScopeSlotCount, 0, kScopeFramesPerSlot, 0, {}};
        // Only the header of stream slot 0 is filled in, and its word 0, the active flag, stays 0.
        // The other slots' headers remain zero until a unit activates them.
        auto* slot0 = reinterpret_cast<uint32_t*>(mBytes.get() + kAudioStreamOffset);
        slot0[1] = 48000;
        slot0[2] = kAudioStreamChannels;
        slot0[3] = kAudioStreamSlotFrames;
        World_SetStorageBaseSource([] { return sCurrent; });
        g_shm_audio_buffers = mBytes.get() + kAudioStreamOffset;
        // The counter is global and would otherwise carry a value over from an earlier test.
        g_engine_frames.store(0);
    }
    // Unbinds every global before mBytes is released, since members are destroyed after this body.
    // Tests declare the block ahead of the RigWorld, so the world goes first, while the storage is
    // still bound.
    ~StorageBlock()
    {
        World_SetStorageBaseSource(nullptr);
        g_shm_audio_buffers = nullptr;
        sCurrent = nullptr;
        // Owner pointers live outside the block, so a fresh block would not reset them. One left
        // behind would make a slot look claimed in the next test.
        for (ScopeBufferHnd*& owner : gScopeSlotOwners)
            owner = nullptr;
    }

    const ScopeRegionHeader& Region() const { return *reinterpret_cast<const ScopeRegionHeader*>(mBytes.get() + kScopeOffset); }
    // Returns a view into live storage, not a copy: a reference taken once keeps showing what the
    // unit writes later. The index is not range-checked.
    const ScopeSlotHeader& Scope(int i) const
    {
        return *reinterpret_cast<const ScopeSlotHeader*>(mBytes.get() + kScopeOffset + kScopeHeaderSize +
                                                         size_t(i) * kScopeSlotSize);
    }
    // Samples follow the slot header, interleaved: channel c of frame k is at k * channels + c.
    const float* ScopeData(int i) const
    {
        return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(&Scope(i)) + kScopeSlotHeaderSize);
    }
    uint8_t* Stream(int i) const { return mBytes.get() + kAudioStreamOffset + size_t(i) * kAudioStreamSlotSize; }
    uint32_t StreamWord(int i, int word) const { return reinterpret_cast<const uint32_t*>(Stream(i))[word]; }
    // The 64-bit frame count starts at byte 16, right after the four 32-bit words that StreamWord
    // reads as 0 to 3.
    uint64_t StreamFrames(int i) const { return *reinterpret_cast<const uint64_t*>(Stream(i) + 16); }
    const float* StreamData(int i) const { return reinterpret_cast<const float*>(Stream(i) + kAudioStreamSlotHeaderSize); }

private:
    static inline uint8_t* sCurrent = nullptr;
    std::unique_ptr<uint8_t[]> mBytes;
};

// Starts at 1 so that no written sample equals the 0 of untouched memory: input sample 0 gives 1,
// sample 64 gives 65. Negative mirrors it, which tells the second channel from the first.
float Count(int64_t n) { return 1.f + static_cast<float>(n); }
float Negative(int64_t n) { return -1.f - static_cast<float>(n); }

// ScopeOut2 inputs: scopeNum, maxFrames, (unused), signals.
UnitUnderTest ScopeOut2Unit(float slot, std::vector<Signal> signals)
{
    // The request for 4096 frames has no effect on the slot: the first test below reads back
    // 16384.
    UnitUnderTest unit{"ScopeOut2", sd::kAudio, {Signal::Scalar(slot), Signal::Scalar(4096.f), Signal::Scalar(0.f)}, 0};
    unit.inputs.insert(unit.inputs.end(), signals.begin(), signals.end());
    return unit;
}

TEST(ScopeOut2, FollowsTheEngineFrameCounter)
{
    StorageBlock block;
    RigWorld world(64);
    StartUnit(world, ScopeOut2Unit(3, {Signal::Audio(Count)}));
    const ScopeSlotHeader& slot = block.Scope(3);
    EXPECT_EQ(slot.inUse, 1);
    EXPECT_EQ(slot.channels, 1u);
    EXPECT_EQ(slot.maxFrames, 16384u) << "whatever was asked";

    // Set after the unit has started but before its first block. A startFrame of 1000 thus shows
    // that the start is taken at the first write, not when the slot is claimed.
    g_engine_frames.store(1000);
    world.RunBlock();
    EXPECT_EQ(slot.startFrame, 1000u);
    EXPECT_EQ(slot.framesWritten, 64u);
    // The counter did not move: the writer goes on at framesWritten.
    world.RunBlock();
    EXPECT_EQ(slot.framesWritten, 128u);
    // Paused for ten blocks, then the counter says 1768: frames 768..831, 128..767 untouched.
    world.Perform("/n_run", {kNode, 0});
    for (int b = 0; b < 10; ++b)
        world.RunBlock();
    world.Perform("/n_run", {kNode, 1});
    // The slot frame is the counter's distance from startFrame: 1768 - 1000 = 768. Adding the
    // block of 64 gives the 832 expected in framesWritten.
    g_engine_frames.store(1768);
    world.RunBlock();
    EXPECT_EQ(slot.framesWritten, 832u);
    const float* data = block.ScopeData(3);
    for (int k = 0; k < 128; ++k)
        ASSERT_EQ(data[k], Count(k)) << k;
    // The writer jumps over the gap without clearing it, so these frames still hold the zeros of
    // the new block.
    for (int k = 128; k < 768; ++k)
        ASSERT_EQ(data[k], 0.f) << k;
    // The first sample after the pause is input sample 128, so the input stood still while the
    // node was paused, although the frame position moved on.
    for (int k = 768; k < 832; ++k)
        ASSERT_EQ(data[k], Count(128 + k - 768)) << k;
}

TEST(ScopeOut2, WrapsAtTheSlotsCapacity)
{
    StorageBlock block;
    RigWorld world(64);
    StartUnit(world, ScopeOut2Unit(0, {Signal::Audio(Count), Signal::Audio(Negative)}));
    // The first write sets startFrame 5; a counter 16380 frames later puts the block at slot frame
    // 16380: four frames to the end, sixty from the start.
    g_engine_frames.store(5);
    world.RunBlock();
    g_engine_frames.store(5 + 16380);
    world.RunBlock();
    const float* data = block.ScopeData(0);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(data[2 * (16380 + k)], Count(64 + k));
        EXPECT_EQ(data[2 * (16380 + k) + 1], Negative(64 + k));
    }
    // Input sample 68 (k = 4) is the first to wrap and lands in frame 0, the left channel at index
    // 0 and the right at index 1.
    for (int k = 4; k < 64; ++k) {
        EXPECT_EQ(data[2 * (k - 4)], Count(64 + k)) << k;
        EXPECT_EQ(data[2 * (k - 4) + 1], Negative(64 + k)) << k;
    }
    // framesWritten is a running total and does not wrap with the data: it reads 16444 in a slot
    // of 16384 frames.
    EXPECT_EQ(block.Scope(0).framesWritten, 16380u + 64u);
}

TEST(ScopeOut2, ClaimsForTwoChannelsAtMostAndReportsAnUnavailableSlot)
{
    StorageBlock block;
    RigWorld world(64);
    // Empties the log of whatever world creation wrote, so that the later comparison can demand an
    // exact list.
    world.TakeLog();
    StartUnit(world, ScopeOut2Unit(7, {Signal::Audio(Count), Signal::Audio(Negative), Signal::Scalar(9.f)}));
    world.RunBlock();
    EXPECT_EQ(block.Scope(7).channels, 2u);
    EXPECT_EQ(block.ScopeData(7)[0], 1.f);
    EXPECT_EQ(block.ScopeData(7)[1], -1.f);
    // Index 2 holds the second frame's left sample, Count(1) = 2. Had the third input, the
    // constant 9, been stored, it would be found here.
    EXPECT_EQ(block.ScopeData(7)[2], 2.f);

    StartUnit(world, ScopeOut2Unit(32, {Signal::Audio(Count)}), kNode + 1);
    world.RunBlock();
    EXPECT_EQ(world.TakeLog(),
              std::vector<std::string>{"ScopeOut2: Requested scope buffer unavailable! (index: 32, channels: 1)\n"});
    // The refused claim on slot 32 is not counted; only the unit on slot 7 is.
    EXPECT_EQ(block.Region().activeCount, 1u);
}

TEST(ScopeOut2, TheLastClaimOwnsTheSlot)
{
    StorageBlock block;
    RigWorld world(64);
    StartUnit(world, ScopeOut2Unit(4, {Signal::Audio(Count)}), kNode);
    StartUnit(world, ScopeOut2Unit(4, {Signal::Audio(Negative)}), kNode + 1);
    world.RunBlock();
    // activeCount counts claims, not occupied slots: two units on one slot make 2. Each claim also
    // moves changeCounter.
    EXPECT_EQ(block.Region().activeCount, 2u);
    EXPECT_EQ(block.Region().changeCounter, 2u);
    // Both write: the first from frame 0; the second finds frames written and the frame counter
    // not moved, so it goes on after them.
    EXPECT_EQ(block.ScopeData(4)[0], Count(0));
    EXPECT_EQ(block.ScopeData(4)[64], Negative(0));
    world.Perform("/n_free", {kNode});
    world.RunBlock();
    EXPECT_EQ(block.Scope(4).inUse, 1) << "the second claim still owns the slot";
    EXPECT_EQ(block.Region().activeCount, 1u);
    world.Perform("/n_free", {kNode + 1});
    world.RunBlock();
    EXPECT_EQ(block.Scope(4).inUse, 0);
    EXPECT_EQ(block.Region().activeCount, 0u);
    // Two claims and one release make 3. Freeing the unit that had lost the slot lowers
    // activeCount but leaves changeCounter alone.
    EXPECT_EQ(block.Region().changeCounter, 3u);
}

TEST(ScopeOut2, WithoutAStorageBlockItWritesNothing)
{
    RigWorld world(64);
    world.TakeLog();
    // 128 samples are two blocks, yet one message is expected: the failure is reported once, not
    // per block.
    RunUnit(world, ScopeOut2Unit(1, {Signal::Audio(Count)}), 128);
    EXPECT_EQ(world.TakeLog(),
              std::vector<std::string>{"ScopeOut2: Requested scope buffer unavailable! (index: 1, channels: 1)\n"});
}

UnitUnderTest AudioOut2Unit(float slot, std::vector<Signal> signals)
{
    // The slot number is the only fixed input; the channel count follows from how many signals
    // come after it.
    UnitUnderTest unit{"AudioOut2", sd::kAudio, {Signal::Scalar(slot)}, 0};
    unit.inputs.insert(unit.inputs.end(), signals.begin(), signals.end());
    return unit;
}

TEST(AudioOut2, ActivatesItsSlotAndWritesARingOfFrames)
{
    for (int blockLength : {1, 64}) {
        SCOPED_TRACE(blockLength);
        // A new block for each block length, so the second pass cannot succeed on data left by the
        // first.
        StorageBlock block;
        // Old contents the activation must clear.
        std::fill_n(reinterpret_cast<float*>(block.Stream(2) + kAudioStreamSlotHeaderSize), 96000, 7.f);
        RigWorld world(blockLength);
        StartUnit(world, AudioOut2Unit(2, {Signal::Audio(Count), Signal::Audio(Negative)}));
        // These checks come before any block runs, so starting the unit is enough to activate the
        // slot and fill its header.
        EXPECT_EQ(block.StreamWord(2, 0), 1u) << "active";
        EXPECT_EQ(block.StreamWord(2, 1), 48000u) << "sample rate";
        EXPECT_EQ(block.StreamWord(2, 2), 2u) << "channels";
        EXPECT_EQ(block.StreamWord(2, 3), 48000u) << "capacity";
        EXPECT_EQ(block.StreamFrames(2), 0u);
        EXPECT_EQ(block.StreamData(2)[0], 0.f) << "cleared";
        for (int b = 0; b < 128 / blockLength; ++b)
            world.RunBlock();
        EXPECT_EQ(block.StreamFrames(2), 128u);
        for (int k = 0; k < 128; ++k) {
            ASSERT_EQ(block.StreamData(2)[2 * k], Count(k));
            ASSERT_EQ(block.StreamData(2)[2 * k + 1], Negative(k));
        }
        // Index 256 is the first sample after 128 stereo frames. It was 7 before activation, so a
        // 0 shows both that the clearing reached it and that the writer stopped in time.
        EXPECT_EQ(block.StreamData(2)[256], 0.f);

        // Freed: inactive, the rest as it was.
        world.Perform("/n_free", {kNode});
        EXPECT_EQ(block.StreamWord(2, 0), 0u);
        EXPECT_EQ(block.StreamFrames(2), 128u);
        EXPECT_EQ(block.StreamData(2)[0], Count(0));
    }
}

TEST(AudioOut2, WrapsAtTheEndOfTheRing)
{
    StorageBlock block;
    RigWorld world(64);
    StartUnit(world, AudioOut2Unit(0, {Signal::Audio(Count)}));
    world.RunBlock();
    *reinterpret_cast<uint64_t*>(block.Stream(0) + 16) = 47990;
    // The writer takes its position from the frame count in the shared header, which was just set
    // to 47990. Ten frames fit before the end at 48000 and the other 54 go to the start.
    world.RunBlock();
    // The count keeps rising past the capacity: 47990 + 64 = 48054.
    EXPECT_EQ(block.StreamFrames(0), 48054u);
    const float* data = block.StreamData(0);
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(data[47990 + k], Count(64 + k));
    for (int k = 10; k < 64; ++k)
        EXPECT_EQ(data[k - 10], Count(64 + k));
}

TEST(AudioOut2, BadParametersActivateNothing)
{
    StorageBlock block;
    RigWorld world(64);
    world.TakeLog();
    int32_t node = kNode;
    // Slots run from 0 to 3, so these values lie just outside either end. The log prints the slot
    // as unsigned 32-bit, which turns -1 into 4294967295.
    for (const float slot : {4.f, -1.f}) {
        RunUnit(world, AudioOut2Unit(slot, {Signal::Audio(Count)}), 64, ++node);
        world.Perform("/n_free", {node});
    }
    RunUnit(world, AudioOut2Unit(1.f, {}), 64, ++node);
    EXPECT_EQ(world.TakeLog(),
              (std::vector<std::string>{"AudioOut2: bad params (slot=4 channels=1) \xE2\x80\x94 skipping\n",
                                        "AudioOut2: bad params (slot=4294967295 channels=1) \xE2\x80\x94 skipping\n",
                                        "AudioOut2: bad params (slot=1 channels=0) \xE2\x80\x94 skipping\n"}));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(block.StreamWord(i, 0), 0u) << "slot " << i;
}

TEST(AudioOut2, AHeaderChangedUnderItKeepsTheWriterInsideItsSlot)
{
    StorageBlock block;
    RigWorld world(64);
    StartUnit(world, AudioOut2Unit(3, {Signal::Audio(Count)}));
    world.RunBlock();
    // Another writer (or process) rewrote the header: seven channels, capacity 0, then a capacity
    // larger than the data area.
    auto* words = reinterpret_cast<uint32_t*>(block.Stream(3));
    const uint8_t* end = block.Stream(3) + kAudioStreamSlotSize;
    // Snapshot of the 64 bytes behind slot 3, taken before the header is altered and compared once
    // both passes have run.
    std::vector<uint8_t> after(end, end + 64);
    for (const uint32_t capacity : {0u, 1000000u}) {
        // Taken at face value, seven channels at frame 47999 would mean float index 335993, far
        // beyond the 96000 floats of 48000 stereo frames. A capacity of 0 would give no usable
        // ring length at all.
        words[2] = 7;
        words[3] = capacity;
        *reinterpret_cast<uint64_t*>(block.Stream(3) + 16) = 47999;
        world.RunBlock();
    }
    EXPECT_EQ(std::vector<uint8_t>(end, end + 64), after) << "nothing written past the slot";
}

// ScopeOut inputs: bufnum, signals.
TEST(ScopeOut, FillsTheBufferOnceAndWaitsForTheReader)
{
    RigWorld world(64);
    AllocFilled(world, 5, 100, 2, {});
    World* w = world.world();
    SndBufUpdateCounter& counters = w->mBufferUpdates[5];
    SndBuf copy{};
    // This has to precede the first block, because ScopeOut holds back while a buffer has not been
    // taken by the reader.
    ASSERT_EQ(World_CopySndBuf(w, 5, &copy, true, nullptr), 0);  // the reader takes the buffer as allocated
    StartUnit(world, {"ScopeOut", sd::kAudio, {Signal::Scalar(5.f), Signal::Audio(Count), Signal::Audio(Negative)}, 0});
    world.RunBlock();
    world.RunBlock();
    // 128 frames into 100: frames 0..63, then 64..99 and 0..27.
    const std::vector<float> samples = BufferSamples(world, 5);
    // Only frames 28 to 99 still hold their first-pass samples. Frames 0 to 27 were overwritten by
    // samples 100 to 127, which the check of samples[0] below confirms.
    for (int n = 0; n < 128; ++n) {
        const size_t frame = static_cast<size_t>(n % 100);
        if (n >= 28 && n < 100) {
            EXPECT_EQ(samples[2 * frame], Count(n)) << n;
        }
    }
    EXPECT_EQ(samples[0], Count(100));
    EXPECT_EQ(counters.writes, counters.reads + 1) << "a full buffer for the reader";
    // Until the reader takes it, nothing more is written.
    world.RunBlock();
    EXPECT_EQ(BufferSamples(world, 5), samples);
    bool changed = false;
    ASSERT_EQ(World_CopySndBuf(w, 5, &copy, true, &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(std::vector<float>(copy.data, copy.data + copy.samples), samples) << "the reader gets the full buffer";
    EXPECT_EQ(counters.reads, counters.writes);
    world.RunBlock();
    // The position moved on across the skipped block (wrapped to 0, then 64 on): the next block
    // starts at frame 64.
    EXPECT_EQ(BufferSamples(world, 5)[2 * 64], Count(192));
    // The same copy served both calls, and its sample memory belongs to the test, which frees it
    // once at the end.
    zfree(copy.data);
}

TEST(ScopeOut, AChannelMismatchIsReportedOnceAndABufferShorterThanABlockWraps)
{
    RigWorld world(64);
    AllocFilled(world, 1, 10, 1, {});
    AllocFilled(world, 2, 3, 1, {});
    World* w = world.world();
    // Both buffers are taken once up front, so that neither unit below finds its buffer still
    // waiting for a reader.
    for (uint32_t bufnum : {1u, 2u}) {
        SndBuf copy{};
        ASSERT_EQ(World_CopySndBuf(w, bufnum, &copy, false, nullptr), 0);
        zfree(copy.data);
    }
    world.TakeLog();
    // The mismatch persists through three blocks of 64, but the log must show one line.
    RunUnit(world, {"ScopeOut", sd::kAudio, {Signal::Scalar(1.f), Signal::Audio(Count), Signal::Audio(Count)}, 0}, 192);
    EXPECT_EQ(world.TakeLog(), std::vector<std::string>{
                                   "buffer-writing UGen channel mismatch: numInputs 2, yet buffer has 1 channels\n"});
    // Sample n lands in frame n % 3, so one block goes round the buffer 21 times and one frame
    // more, leaving sample 63 in frame 0.
    RunUnit(world, {"ScopeOut", sd::kAudio, {Signal::Scalar(2.f), Signal::Audio(Count)}, 0}, 64, kNode + 1);
    // 64 frames into 3: the last three written are 61, 62, 63 at frames 1, 2, 0.
    EXPECT_EQ(BufferSamples(world, 2), (std::vector<float>{Count(63), Count(61), Count(62)}));
}

}  // namespace
}  // namespace unit_rig::scope_ugens_test
