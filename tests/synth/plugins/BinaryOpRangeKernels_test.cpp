// clip2's vector form, which differs from the plain one for negative and NaN bounds and NaN
// signals, and the random operators: their ranges and how far they step the synth's generator.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/synth/plugins/BinaryOpHarness.h"

namespace binary_op_range_kernels_test {
using namespace binop_test;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(BinaryOpClip2Kernels, PlainAndVectorFormsDiffer)
{
    const struct {
        float a;
        float b;
        float plain;
        float vector;
    } cases[] = {
        {0.5f, -1.f, -1.f, 1.f},   {-2.f, -1.f, 1.f, 1.f},    {2.f, 1.f, 1.f, 1.f},
        {-3.f, 1.f, -1.f, -1.f},   {0.25f, 1.f, 0.25f, 0.25f}, {kNaN, 2.f, kNaN, 2.f},
        {kNaN, -2.f, kNaN, 2.f},   {0.5f, kNaN, 0.5f, kNaN},
    };
    for (const auto& c : cases) {
        for (auto [rate0, rate1] : {std::pair{kAudio, kAudio}, {kAudio, kControl}, {kControl, kAudio},
                                    {kScalar, kAudio}, {kAudio, kScalar}}) {
            SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b) + " rates " + std::to_string(rate0) +
                         std::to_string(rate1));
            // SameValue stands in for EXPECT_EQ because some rows expect NaN, which never equals
            // itself. Sample 7 is read because sample 0 is also written by the plain kernel at
            // construction.
            EXPECT_PRED2(SameValue, RunConstant(kOpClip2, rate0, rate1, 40, c.a, c.b)[7], c.plain);
            EXPECT_PRED2(SameValue, RunConstant(kOpClip2, rate0, rate1, 48, c.a, c.b)[7], c.vector);
            EXPECT_PRED2(SameValue, RunConstant(kOpClip2, rate0, rate1, 64, c.a, c.b)[7], c.vector);
        }
    }
}

// Counts the generator steps between two states.
int StepsBetween(RandGen from, const RandGen& to)
{
    // The states are compared before stepping, so equal states give 0, which the demand test
    // relies on. `from` is a copy, so the caller's generator does not move.
    for (int steps = 0; steps < 10000; ++steps) {
        if (from.s1 == to.s1 && from.s2 == to.s2 && from.s3 == to.s3)
            return steps;
        from.next();
    }
    // No expected count is negative, so a state not reached within the limit fails the caller's
    // comparison.
    return -1;
}

TEST(BinaryOpRandomKernels, OneDrawPerSampleAndOneAtConstruction)
{
    for (uint16_t op : {kOpRrand, kOpExprand}) {
        for (auto [length, rate0, rate1] : {std::tuple{64, kAudio, kAudio}, {40, kScalar, kAudio},
                                           {48, kAudio, kControl}, {1, kControl, kControl}}) {
            BinaryOpHarness h(op, rate0, rate1, length);
            h.set(0, 2.f);
            h.set(1, 2.f);  // equal bounds still draw
            // This must be a copy taken before construct(), which itself draws once for the first
            // sample. At length 64 the count after one block is therefore 65, and the second block
            // adds only 64.
            const RandGen start = h.randGen();
            h.construct();
            h.run();
            EXPECT_EQ(StepsBetween(start, h.randGen()), h.blockLength() + 1) << op << " n=" << length;
            const RandGen before = h.randGen();
            h.run();
            EXPECT_EQ(StepsBetween(before, h.randGen()), h.blockLength());
            EXPECT_EQ(h.out(0), 2.f);
        }
    }
}

TEST(BinaryOpRandomKernels, ValuesLieBetweenTheOperands)
{
    // lo and hi are listed apart from a and b because rrand accepts its bounds in either order, as
    // in 5 and 3.
    const struct {
        uint16_t op;
        float a;
        float b;
        float lo;
        float hi;
    } cases[] = {
        {kOpRrand, 5.f, 3.f, 3.f, 5.f},     {kOpRrand, 5.f, 2.f, 2.f, 5.f},
        {kOpRrand, -1.f, 1.f, -1.f, 1.f},   {kOpExprand, 1.f, 100.f, 1.f, 100.f},
        {kOpExprand, -4.f, -1.f, -4.f, -1.f},
    };
    for (const auto& c : cases) {
        for (int length : {1, 10, 64}) {
            BinaryOpHarness h(c.op, kAudio, kAudio, length);
            h.set(0, c.a);
            h.set(1, c.b);
            h.construct();
            // Each extreme starts at the opposite end of the range, so a kernel stuck at one end
            // fails one of the spread checks below.
            float seenLo = c.hi;
            float seenHi = c.lo;
            for (int block = 0; block < 4000 / length; ++block) {
                h.run();
                for (int i = 0; i < h.blockLength(); ++i) {
                    ASSERT_GE(h.out(i), c.lo);
                    ASSERT_LE(h.out(i), c.hi);
                    seenLo = std::min(seenLo, h.out(i));
                    seenHi = std::max(seenHi, h.out(i));
                }
            }
            // Spread over the range, not stuck at one end.
            EXPECT_LT(seenLo, c.lo + (c.hi - c.lo) * 0.05f);
            // For exprand from 1 to 100 this needs a value above 90.1. A logarithmic spread puts
            // about 2% of draws there, some 90 of the roughly 4000 taken.
            EXPECT_GT(seenHi, c.hi - (c.hi - c.lo) * 0.1f);
        }
    }
    // exprand of a zero or sign-crossing range has no logarithm.
    for (auto [a, b] : {std::pair{0.f, 1.f}, {-1.f, 1.f}})
        EXPECT_TRUE(std::isnan(RunConstant(kOpExprand, kAudio, kAudio, 10, a, b)[5]));
}

// At demand rate a NaN operand ends the stream before any draw.
TEST(BinaryOpRandomKernels, DemandDrawsOnlyForNumbers)
{
    BinaryOpHarness h(kOpRrand, kScalar, kScalar, 1, kDemand);
    h.set(0, 1.f);
    h.set(1, 2.f);
    h.construct();
    // Taken after construct(), so that only the draws made by pull() are counted.
    RandGen before = h.randGen();
    h.pull(1);
    EXPECT_EQ(StepsBetween(before, h.randGen()), 1);
    h.set(1, kNaN);
    before = h.randGen();
    h.pull(1);
    EXPECT_EQ(StepsBetween(before, h.randGen()), 0);
}

}  // namespace
}  // namespace binary_op_range_kernels_test
