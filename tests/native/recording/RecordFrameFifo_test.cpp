/*
 * Pushes per-channel float buffers into a RecordFrameFifo and compares the interleaved frames that
 * come out. PopAll turns one pop into a single vector, so a test checks content and order in one
 * comparison. The tests cover how given channels map to the ring's own, the refusal of a buffer
 * that does not fit, and the frame order across the end of the ring.
 */
#include "native/recording/RecordFrameFifo.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<float> PopAll(RecordFrameFifo& fifo) {
    std::vector<float> out;
    // Appending keeps the result whole even if the callback runs more than once. The count is in
    // frames, so two channels and 3 frames copy 6 floats.
    fifo.pop([&](const float* interleaved, int frames) {
        out.insert(out.end(), interleaved, interleaved + frames * fifo.channels());
    });
    return out;
}

TEST(RecordFrameFifo, InterleavesChannelsAndRecordsMissingOnesAsSilence) {
    const float left[] = {1, 2, 3};
    const float right[] = {-1, -2, -3};
    struct Case {
        const char* name;
        std::vector<const float*> channels;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"both", {left, right}, {1, -1, 2, -2, 3, -3}},
        {"one channel given", {left}, {1, 0, 2, 0, 3, 0}},
        {"null right", {left, nullptr}, {1, 0, 2, 0, 3, 0}},
        {"extra channels ignored", {right, left, left}, {-1, 1, -2, 2, -3, 3}},
    };
    for (const Case& c : cases) {
        RecordFrameFifo fifo(2, 16);
        ASSERT_TRUE(fifo.push(c.channels.data(), static_cast<int>(c.channels.size()), 3)) << c.name;
        EXPECT_EQ(PopAll(fifo), c.expected) << c.name;
    }
}

TEST(RecordFrameFifo, TakesAWholeBufferOrNothing) {
    RecordFrameFifo fifo(1, 8);  // 7 frames can wait
    std::vector<float> ramp(8);
    for (int i = 0; i < 8; ++i) ramp[static_cast<size_t>(i)] = static_cast<float>(i);
    const float* ch[] = {ramp.data()};

    ASSERT_TRUE(fifo.push(ch, 1, 5));
    // 5 + 3 = 8 is one more than the 7 that can wait, while the later 5 + 2 = 7 fills the ring
    // exactly.
    EXPECT_FALSE(fifo.push(ch, 1, 3)) << "3 more do not fit beside 5";
    EXPECT_EQ(fifo.framesReady(), 5) << "a refused buffer leaves nothing behind";
    EXPECT_TRUE(fifo.push(ch, 1, 2));
    EXPECT_FALSE(fifo.push(ch, 1, 0));
    EXPECT_EQ(PopAll(fifo), (std::vector<float>{0, 1, 2, 3, 4, 0, 1}));
}

TEST(RecordFrameFifo, KeepsFrameOrderAcrossTheWrap) {
    RecordFrameFifo fifo(2, 8);
    float next = 0;
    std::vector<float> expected, got;
    // Pushes of 3 frames against a ring of 8 make every later push straddle the end.
    for (int round = 0; round < 10; ++round) {
        float l[3], r[3];
        for (int f = 0; f < 3; ++f) {
            l[f] = next++;
            // The opposite sign makes swapped channels show up in the comparison.
            r[f] = -l[f];
            expected.push_back(l[f]);
            expected.push_back(r[f]);
        }
        const float* ch[] = {l, r};
        ASSERT_TRUE(fifo.push(ch, 2, 3)) << round;
        std::vector<float> out = PopAll(fifo);
        got.insert(got.end(), out.begin(), out.end());
    }
    EXPECT_EQ(got, expected);
}

}  // namespace
