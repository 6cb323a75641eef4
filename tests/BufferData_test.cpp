/*
 * Exercises buffer_set_data, buffer_read_data and buffer_get_info on a World whose buffer arrays
 * are vectors owned by the fixture. buffer_set_data has to come first: it installs the caller's
 * samples as a record in mBuffersNrt and mirrors that into mBuffers, and the other two calls work
 * on such a record. A refused call is expected to return -1 and log one exact line, and byte
 * snapshots around the bad set and read arguments show that nothing moved. The log lines collect
 * in gLog, which all tests here share, so it is cleared before lines are counted.
 */
#include "BufferData.h"

#include "synth/common/AlLog.h"
#include "synth/server/SndBuf.h"
#include "synth/server/World.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One entry is one call of the sink, so the size counts messages. It lives outside the fixture
// because CaptureLog gets no context argument through which it could find the test object.
std::vector<std::string> gLog;

// The text is copied by its length, so it needs no terminator and stays readable after the
// caller's buffer is gone.
bool CaptureLog(const char* text, size_t len)
{
    gLog.emplace_back(text, len);
    return true;
}

// A World reduced to its buffer arrays, which is all these entry points touch.
class BufferData : public ::testing::Test {
protected:
    // Valid buffer numbers are 0 to 7, hence "max: 7" in the expected messages and 8 as the first
    // number too high.
    static constexpr int kBuffers = 8;

    void SetUp() override
    {
        gLog.clear();
        al_log_set_sink(CaptureLog);
        world.mNumBuffers = kBuffers;
        // The World only borrows the vectors' storage. A test must not resize rt, nrt or updates,
        // since a reallocation would leave these pointers dangling.
        world.mBuffers = rt.data();
        world.mBuffersNrt = nrt.data();
        world.mBufferUpdates = updates.data();
    }
    // Without this, messages logged after the test would go on piling up in gLog.
    void TearDown() override { al_log_set_sink(nullptr); }

    // Everything the entry points could change, to prove that a refusal changed nothing.
    std::string Snapshot() const
    {
        // Raw bytes rather than chosen fields, so that a change in any member shows. The samples
        // are included to catch a copy made before a refusal.
        std::string bytes;
        bytes.append(reinterpret_cast<const char*>(rt.data()), sizeof(SndBuf) * rt.size());
        bytes.append(reinterpret_cast<const char*>(nrt.data()), sizeof(SndBuf) * nrt.size());
        bytes.append(reinterpret_cast<const char*>(updates.data()), sizeof(SndBufUpdateCounter) * updates.size());
        bytes.append(reinterpret_cast<const char*>(samples.data()), sizeof(float) * samples.size());
        return bytes;
    }

    World world{};
    std::vector<SndBuf> rt = std::vector<SndBuf>(kBuffers);
    std::vector<SndBuf> nrt = std::vector<SndBuf>(kBuffers);
    std::vector<SndBufUpdateCounter> updates = std::vector<SndBufUpdateCounter>(kBuffers);
    // Room for 1000 stereo frames behind 3 guard frames: 2 * 1003 is 2006 floats, and a start 6
    // floats in leaves exactly 2000.
    std::vector<float> samples = std::vector<float>(2 * 1003, 0.f);
};

TEST_F(BufferData, SetDataInstallsTheFramesInBothCopiesAndCountsIt)
{
    // Stands for a value left by an earlier use of the record; the install has to put it back to
    // 0.
    nrt[3].coord = 7;
    ASSERT_EQ(buffer_set_data(&world, 3, samples.data(), 1000, 2, 44100.0, false), 0);
    const SndBuf& b = nrt[3];
    EXPECT_EQ(b.data, samples.data());
    EXPECT_EQ(b.channels, 2);
    EXPECT_EQ(b.frames, 1000);
    EXPECT_EQ(b.samples, 2000);
    // 1024 is the largest power of two within 2000 samples, so mask is 1023 and mask1 is one less.
    EXPECT_EQ(b.mask, 1023);
    EXPECT_EQ(b.mask1, 1022);
    EXPECT_EQ(b.sampleRate, 44100.0);
    EXPECT_EQ(b.sampleDur, 1.0 / 44100.0);
    EXPECT_EQ(b.coord, 0);
    EXPECT_EQ(b.sndFile, nullptr);
    // The copies agree byte for byte, data pointer included, so both refer to the same block of
    // samples.
    EXPECT_EQ(0, std::memcmp(&rt[3], &nrt[3], sizeof(SndBuf)));
    // A successful install adds one to writes and leaves reads alone; the second call below brings
    // writes to 2.
    EXPECT_EQ(updates[3].writes, 1u);
    EXPECT_EQ(updates[3].reads, 0u);
    EXPECT_TRUE(gLog.empty());

    // With guard frames the samples start 3 frames (6 floats) in.
    ASSERT_EQ(buffer_set_data(&world, 3, samples.data(), 1000, 2, 44100.0, true), 0);
    EXPECT_EQ(nrt[3].data, samples.data() + 6);
    EXPECT_EQ(rt[3].data, samples.data() + 6);
    EXPECT_EQ(updates[3].writes, 2u);
}

TEST_F(BufferData, SetDataRefusesBadArgumentsWithoutChangingAnything)
{
    struct Case {
        const char* name;
        bool nullWorld;
        bool nullData;
        int bufnum, frames, channels;
        const char* log;
    };
    // 268435456 frames of 2 channels are 536870912 samples, which an int still holds, but as
    // 4-byte floats they need 2147483648 bytes, one more than the largest signed 32-bit number.
    // 65536 * 65536 is 2 to the power 32 and wraps to 0 in 32 bits, so a limit tested on a 32-bit
    // product would miss it.
    const Case cases[] = {
        {"no world", true, false, 0, 10, 1, "[buffer_set_data] Error: NULL world or data pointer\n"},
        {"no data", false, true, 0, 10, 1, "[buffer_set_data] Error: NULL world or data pointer\n"},
        {"negative buffer", false, false, -1, 10, 1, "[buffer_set_data] Error: Invalid buffer number -1 (max: 7)\n"},
        {"buffer count", false, false, 8, 10, 1, "[buffer_set_data] Error: Invalid buffer number 8 (max: 7)\n"},
        {"no frames", false, false, 1, 0, 1, "[buffer_set_data] Error: Invalid dimensions (frames: 0, channels: 1)\n"},
        {"no channels", false, false, 1, 10, 0, "[buffer_set_data] Error: Invalid dimensions (frames: 10, channels: 0)\n"},
        {"negative both", false, false, 1, -10, -2, "[buffer_set_data] Error: Invalid dimensions (frames: -10, channels: -2)\n"},
        {"too many samples", false, false, 1, 268435456, 2,
         "[buffer_set_data] Error: Invalid dimensions (frames: 268435456, channels: 2)\n"},
        {"product past 32 bits", false, false, 1, 65536, 65536,
         "[buffer_set_data] Error: Invalid dimensions (frames: 65536, channels: 65536)\n"},
    };
    for (const Case& c : cases) {
        gLog.clear();
        // Taken anew for each case, so that a change is blamed on the case that made it.
        const std::string before = Snapshot();
        EXPECT_EQ(buffer_set_data(c.nullWorld ? nullptr : &world, c.bufnum, c.nullData ? nullptr : samples.data(),
                                  c.frames, c.channels, 48000.0, false),
                  -1)
            << c.name;
        EXPECT_EQ(Snapshot(), before) << c.name;
        // Has to be an ASSERT: with an empty log, gLog[0] below would read past the end.
        ASSERT_EQ(gLog.size(), 1u) << c.name;
        EXPECT_EQ(gLog[0], c.log) << c.name;
    }
}

TEST_F(BufferData, SetDataWithoutBufferArrays)
{
    // The record is built in the non-real-time array, so its absence fails the call, while a
    // missing real-time array only costs a warning.
    world.mBuffersNrt = nullptr;
    EXPECT_EQ(buffer_set_data(&world, 2, samples.data(), 10, 1, 48000.0, false), -1);
    ASSERT_EQ(gLog.size(), 1u);
    EXPECT_EQ(gLog[0], "[buffer_set_data] Error: Failed to get NRT buffer 2\n");

    // Without the real-time copy the record is still built, and the call still succeeds.
    gLog.clear();
    world.mBuffersNrt = nrt.data();
    world.mBuffers = nullptr;
    EXPECT_EQ(buffer_set_data(&world, 2, samples.data(), 10, 1, 48000.0, false), 0);
    EXPECT_EQ(nrt[2].frames, 10);
    // The update is not counted when there is no real-time copy to receive it.
    EXPECT_EQ(updates[2].writes, 0u);
    ASSERT_EQ(gLog.size(), 1u);
    EXPECT_EQ(gLog[0], "[buffer_set_data] Warning: Could not get RT buffer 2\n");
}

TEST_F(BufferData, ReadDataCopiesIntoTheBufferAndCutsWhatRunsPastItsEnd)
{
    std::vector<float> storage(2 * 10, 0.f);
    ASSERT_EQ(buffer_set_data(&world, 1, storage.data(), 10, 2, 48000.0, false), 0);
    // A copy and not a reference, so that the comparison at the end is against the state before
    // the reads.
    const SndBuf recordBefore = nrt[1];
    const SndBufUpdateCounter counterBefore = updates[1];
    std::vector<float> source(2 * 6);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<float>(i + 1);

    gLog.clear();
    // In a stereo buffer frame 2 begins at float 4, and 3 frames are 6 floats, so the values 1 to
    // 6 land at indexes 4 to 9.
    ASSERT_EQ(buffer_read_data(&world, 1, source.data(), 3, 2, 2, 0.0), 0);
    EXPECT_TRUE(gLog.empty());
    const std::vector<float> afterFirst = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(storage, afterFirst);

    // 6 frames from frame 7 of 10: only 3 fit.
    ASSERT_EQ(buffer_read_data(&world, 1, source.data(), 6, 2, 7, 0.0), 0);
    ASSERT_EQ(gLog.size(), 1u);
    EXPECT_EQ(gLog[0], "[buffer_read_data] Warning: Truncating write from 6 to 3 frames\n");
    // Frame 7 begins at float 14, and the 10 - 7 = 3 frames left take 6 floats, indexes 14 to 19.
    // The source values 7 to 12 are dropped.
    const std::vector<float> afterSecond = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(storage, afterSecond);

    // Only the samples change. The rate of 0.0 passed with both reads does not replace the 48000
    // in the record.
    EXPECT_EQ(0, std::memcmp(&recordBefore, &nrt[1], sizeof(SndBuf)));
    EXPECT_EQ(updates[1].writes, counterBefore.writes);
}

TEST_F(BufferData, ReadDataRefusesBadArgumentsWithoutChangingAnything)
{
    ASSERT_EQ(buffer_set_data(&world, 1, samples.data(), 100, 2, 48000.0, false), 0);
    // Ones against the zeros in samples, so that any copy made by a refused call alters the
    // snapshot.
    std::vector<float> source(2 * 100, 1.f);
    struct Case {
        const char* name;
        bool nullWorld, nullData;
        int bufnum, frames, channels, startFrame;
        const char* log;
    };
    // Only buffer 1 was installed, with 100 frames of 2 channels. That makes buffer 4 empty, 99
    // the last start frame and a 1-channel source a mismatch.
    const Case cases[] = {
        {"no world", true, false, 1, 1, 2, 0, "[buffer_read_data] Error: NULL world or data pointer\n"},
        {"no data", false, true, 1, 1, 2, 0, "[buffer_read_data] Error: NULL world or data pointer\n"},
        {"negative buffer", false, false, -3, 1, 2, 0, "[buffer_read_data] Error: Invalid buffer number -3\n"},
        {"buffer count", false, false, 8, 1, 2, 0, "[buffer_read_data] Error: Invalid buffer number 8\n"},
        {"empty buffer", false, false, 4, 1, 2, 0, "[buffer_read_data] Error: Buffer 4 has no data allocated\n"},
        {"start at the end", false, false, 1, 1, 2, 100, "[buffer_read_data] Error: bufStartFrame 100 out of range (0-99)\n"},
        {"negative start", false, false, 1, 1, 2, -1, "[buffer_read_data] Error: bufStartFrame -1 out of range (0-99)\n"},
        {"channel mismatch", false, false, 1, 1, 1, 0, "[buffer_read_data] Error: Channel mismatch (source: 1, buffer: 2)\n"},
        {"negative frames", false, false, 1, -5, 2, 0, "[buffer_read_data] Error: Invalid frame count -5\n"},
    };
    for (const Case& c : cases) {
        gLog.clear();
        const std::string before = Snapshot();
        EXPECT_EQ(buffer_read_data(c.nullWorld ? nullptr : &world, c.bufnum, c.nullData ? nullptr : source.data(),
                                   c.frames, c.channels, c.startFrame, 48000.0),
                  -1)
            << c.name;
        EXPECT_EQ(Snapshot(), before) << c.name;
        ASSERT_EQ(gLog.size(), 1u) << c.name;
        EXPECT_EQ(gLog[0], c.log) << c.name;
    }

    // Left until after the loop, whose cases need the array to get as far as their own checks.
    world.mBuffersNrt = nullptr;
    gLog.clear();
    EXPECT_EQ(buffer_read_data(&world, 1, source.data(), 1, 2, 0, 0.0), -1);
    ASSERT_EQ(gLog.size(), 1u);
    EXPECT_EQ(gLog[0], "[buffer_read_data] Error: Failed to get buffer 1\n");
}

TEST_F(BufferData, GetInfoReportsTheNonRealTimeRecord)
{
    ASSERT_EQ(buffer_set_data(&world, 5, samples.data(), 700, 2, 96000.0, false), 0);
    buffer_info_t info{};
    ASSERT_EQ(buffer_get_info(&world, 5, &info), 0);
    EXPECT_EQ(info.bufnum, 5u);
    EXPECT_EQ(info.frames, 700);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sampleRate, 96000.0);

    struct Case {
        bool nullWorld, nullInfo, dropArray;
        int bufnum;
        const char* log;
    };
    const Case cases[] = {
        {true, false, false, 0, "[buffer_get_info] Error: NULL world or info pointer\n"},
        {false, true, false, 0, "[buffer_get_info] Error: NULL world or info pointer\n"},
        {false, false, false, -1, "[buffer_get_info] Error: Invalid buffer number -1\n"},
        {false, false, false, 8, "[buffer_get_info] Error: Invalid buffer number 8\n"},
        {false, false, true, 2, "[buffer_get_info] Error: Failed to get buffer 2\n"},
    };
    for (const Case& c : cases) {
        gLog.clear();
        // Set in every pass, so that the array dropped for one case is back for the next.
        world.mBuffersNrt = c.dropArray ? nullptr : nrt.data();
        // 99 is no buffer number used here, so finding it afterwards shows that the failed call
        // did not fill in bufnum.
        buffer_info_t untouched{99u, 1, 1, 1.0};
        EXPECT_EQ(buffer_get_info(c.nullWorld ? nullptr : &world, c.bufnum, c.nullInfo ? nullptr : &untouched), -1);
        EXPECT_EQ(untouched.bufnum, 99u);
        ASSERT_EQ(gLog.size(), 1u);
        EXPECT_EQ(gLog[0], c.log);
    }
}

} // namespace
