/*
 * Tests how bufAlloc fills, refuses or fails to fill a SndBuf, and how
 * sndfileFormatInfoFromStrings turns two names into a libsndfile format. The BufAlloc fixture
 * gives each test a fresh 8 MiB engine heap, and blocks obtained from it are released by the test
 * with auralith_heap_free. The case without a heap is a plain TEST that destroys the heap itself,
 * and the format tests don't use one.
 */
#include "synth/server/SndBuf.h"

#include "EngineHeap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class BufAlloc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops a heap that an earlier test may have left, so init starts from none.
        auralith_heap_destroy();
        auralith_heap_init(8 * 1024 * 1024);
    }
    void TearDown() override { auralith_heap_destroy(); }
};

TEST_F(BufAlloc, FillsTheRecordWithAZeroedBlockAndPowerOfTwoMasks)
{
    struct Case {
        int32_t channels, frames, samples, mask, mask1;
    };
    // The mask is the largest power of two not above the sample count, minus one, and mask1 is one
    // less again. For 1000 samples that is 512, giving 511 and 510; for 21 it is 16, giving 15 and
    // 14. A single sample gives 0 and -1.
    const Case cases[] = {
        {1, 1000, 1000, 511, 510},
        {2, 512, 1024, 1023, 1022},
        {1, 1, 1, 0, -1},
        {3, 7, 21, 15, 14},
        {8, 65536, 524288, 524287, 524286},
    };
    for (const Case& c : cases) {
        SndBuf buf{};
        ASSERT_EQ(bufAlloc(&buf, c.channels, c.frames, 48000.0), 0) << c.channels << "x" << c.frames;
        ASSERT_NE(buf.data, nullptr);
        EXPECT_EQ(buf.channels, c.channels);
        EXPECT_EQ(buf.frames, c.frames);
        EXPECT_EQ(buf.samples, c.samples);
        EXPECT_EQ(buf.mask, c.mask);
        EXPECT_EQ(buf.mask1, c.mask1);
        EXPECT_EQ(buf.sampleRate, 48000.0);
        EXPECT_EQ(buf.sampleDur, 1.0 / 48000.0);
        std::vector<float> zeros(c.samples, 0.f);
        EXPECT_EQ(0, std::memcmp(buf.data, zeros.data(), sizeof(float) * c.samples));
        auralith_heap_free(buf.data);
    }
}

TEST_F(BufAlloc, NewBlockDoesNotFreeTheOldOne)
{
    SndBuf buf{};
    ASSERT_EQ(bufAlloc(&buf, 1, 64, 44100.0), 0);
    // The next bufAlloc overwrites buf.data, so this copy is what keeps the first block reachable
    // for the checks and the free.
    float* old = buf.data;
    old[3] = 0.25f;
    ASSERT_EQ(bufAlloc(&buf, 1, 64, 44100.0), 0);
    EXPECT_NE(buf.data, old);
    EXPECT_EQ(old[3], 0.25f);  // still the caller's, untouched
    auralith_heap_free(old);
    auralith_heap_free(buf.data);
}

TEST_F(BufAlloc, RefusesSizesItCannotDescribeAndLeavesTheRecordAlone)
{
    struct Case {
        const char* name;
        int32_t channels, frames;
    };
    // Checking the product alone would not be enough: -2 x -3 gives 6. 2 x 268435456 is 536870912
    // samples, which at 4 bytes each is 2^31 bytes, one more than int32_t can hold. In 32 bits
    // 65536 x 65536 wraps to 0, and the last product wraps to 1, which would look like a valid
    // size.
    const Case cases[] = {
        {"no channels", 0, 100},
        {"no frames", 2, 0},
        {"negative channels", -1, 100},
        {"negative frames", 1, -5},
        {"both negative, product positive", -2, -3},
        {"2 x 268435456 samples", 2, 268435456},
        {"product beyond 32 bits", 65536, 65536},
        {"largest int32 both", 2147483647, 2147483647},
    };
    for (const Case& c : cases) {
        // Its address and the odd field values below are only compared afterwards, so a write to
        // one of these fields before the refusal would show.
        float marker = 0.f;
        SndBuf buf{};
        buf.data = &marker;
        buf.channels = 9;
        buf.frames = 9;
        buf.samples = 81;
        buf.mask = 63;
        EXPECT_EQ(bufAlloc(&buf, c.channels, c.frames, 48000.0), 1) << c.name;
        EXPECT_EQ(buf.data, &marker) << c.name;
        EXPECT_EQ(buf.channels, 9) << c.name;
        EXPECT_EQ(buf.frames, 9) << c.name;
        EXPECT_EQ(buf.samples, 81) << c.name;
        EXPECT_EQ(buf.mask, 63) << c.name;
    }
}

// The size is valid here, so the failure comes from the missing heap. Unlike a refused size, it
// sets data to null instead of keeping the old pointer.
TEST(BufAllocWithoutHeap, ReportsFailureAndClearsTheData)
{
    auralith_heap_destroy();
    float marker = 0.f;
    SndBuf buf{};
    buf.data = &marker;
    EXPECT_EQ(bufAlloc(&buf, 1, 16, 48000.0), 1);
    EXPECT_EQ(buf.data, nullptr);
}

TEST(SndfileFormat, HeaderAndSampleNamesCombineIntoTheFormat)
{
    struct Case {
        const char* header;
        const char* sample;
        int format;
    };
    // Names match in any letter case, and several may share one format, as "wav", "RIFF" and
    // "wave" do. A null header means AIFF and a null sample name means 16-bit PCM, each chosen
    // independently of the other.
    const Case cases[] = {
        {"wav", "int16", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"WaV", "float", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"RIFF", "INT24", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"wave", "int32", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
        {"WAVEX", "double", SF_FORMAT_WAVEX | SF_FORMAT_DOUBLE},
        {"aifc", "int8", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8},
        {"next", "mulaw", SF_FORMAT_AU | SF_FORMAT_ULAW},
        {"SUN", "ulaw", SF_FORMAT_AU | SF_FORMAT_ULAW},
        {"flac", "int16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"caf", "alaw", SF_FORMAT_CAF | SF_FORMAT_ALAW},
        {"rf64", "uint8", SF_FORMAT_RF64 | SF_FORMAT_PCM_U8},
        {"ircam", "float", SF_FORMAT_IRCAM | SF_FORMAT_FLOAT},
        {"RAW", "float", SF_FORMAT_RAW | SF_FORMAT_FLOAT},
        {"w64", "float", SF_FORMAT_W64 | SF_FORMAT_FLOAT},
        {"sd2", "int16", SF_FORMAT_SD2 | SF_FORMAT_PCM_16},
        {nullptr, nullptr, SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"WAV", nullptr, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {nullptr, "float", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
    };
    for (const Case& c : cases) {
        SF_INFO info{};
        EXPECT_EQ(sndfileFormatInfoFromStrings(&info, c.header, c.sample), 0)
            << (c.header ? c.header : "(null)") << "/" << (c.sample ? c.sample : "(null)");
        EXPECT_EQ(info.format, c.format) << (c.header ? c.header : "(null)");
    }
}

TEST(SndfileFormat, UnknownOrEmptyNamesAreRefusedWithoutTouchingTheInfo)
{
    struct Case {
        const char* header;
        const char* sample;
    };
    // An empty string is refused, unlike null, which selects a default. Names must match whole:
    // "wave64" is not taken as "wave", and a trailing space is enough to refuse "wav ".
    const Case cases[] = {
        {"wave64", "int16"}, {"", "int16"},   {"mp3", nullptr}, {"WAV", ""},
        {"WAV", "int12"},    {"WAV", "pcm"}, {"wav ", "int16"}, {"WAV", "float "},
    };
    for (const Case& c : cases) {
        SF_INFO info{};
        info.format = 0x7777;
        // Each header in the table is non-null and is streamed unguarded; a null one would need
        // the check used in the test above.
        EXPECT_EQ(sndfileFormatInfoFromStrings(&info, c.header, c.sample), 1) << c.header << "/" << (c.sample ? c.sample : "(null)");
        EXPECT_EQ(info.format, 0x7777);
    }
}

} // namespace
