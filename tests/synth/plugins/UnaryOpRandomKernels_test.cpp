// The random operators: which draws each sample takes and in what order (against a generator
// stepped by hand), the generator left behind, and the ranges and distributions the draws give.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/synth/plugins/UnaryOpHarness.h"

namespace unary_op_random_kernels_test {
using namespace unop_test;

namespace {

// The definition of each operator on one operand, drawing from `g` in order.
struct Definition {
    uint16_t op;
    const char* name;
    std::function<float(RandGen&, float)> f;
};

const std::vector<Definition>& Definitions()
{
    static const std::vector<Definition> definitions = {
        {kOpRand, "rand", [](RandGen& g, float x) { return g.frand() * x; }},
        {kOpRand2, "rand2", [](RandGen& g, float x) { return g.frand2() * x; }},
        {kOpLinrand, "linrand",
         [](RandGen& g, float x) {
             const float a = g.frand();
             const float b = g.frand();
             return std::fmin(a, b) * x;
         }},
        {kOpBilinrand, "bilinrand",
         [](RandGen& g, float x) {
             const float a = g.frand();
             const float b = g.frand();
             return (a - b) * x;
         }},
        {kOpSum3rand, "sum3rand",
         [](RandGen& g, float x) {
             const float a = g.frand();
             const float b = g.frand();
             const float c = g.frand();
             const double centred = static_cast<double>((a + b) + c) - 1.5;
             return static_cast<float>(centred * 0.666666667) * x;
         }},
        {kOpCoin, "coin", [](RandGen& g, float x) { return g.frand() < x ? 1.f : 0.f; }},
    };
    return definitions;
}

void ExpectSameState(const RandGen& actual, const RandGen& expected, const std::string& where)
{
    EXPECT_EQ(actual.s1, expected.s1) << where;
    EXPECT_EQ(actual.s2, expected.s2) << where;
    EXPECT_EQ(actual.s3, expected.s3) << where;
}

// Every form takes each sample's draws in order from the synth's generator, the constructor's sample
// included, and leaves the generator where drawing one by one would.
TEST(UnaryOpRandomKernels, EachSampleTakesItsDrawsInOrder)
{
    for (const Definition& d : Definitions()) {
        for (int length : {1, 40, 48, 64}) {
            const std::string where = std::string(d.name) + " n=" + std::to_string(length);
            UnaryOpHarness h(d.op, length);
            std::vector<float> operand(static_cast<size_t>(length));
            for (int i = 0; i < length; ++i)
                operand[static_cast<size_t>(i)] = 0.25f + 0.05f * static_cast<float>(i % 17) - (i % 3 == 0 ? 0.5f : 0.f);
            h.set(operand);
            RandGen g = h.randGen();
            h.construct();
            EXPECT_EQ(Bits(h.out(0)), Bits(d.f(g, operand[0]))) << where << ", the constructor's sample";
            for (int block = 0; block < 3; ++block) {
                h.run();
                for (int i = 0; i < length; ++i)
                    ASSERT_EQ(Bits(h.out(i)), Bits(d.f(g, operand[static_cast<size_t>(i)]))) << where << " sample " << i;
            }
            ExpectSameState(h.randGen(), g, where);
        }
        // Demand rate: one value per pull.
        UnaryOpHarness demand(d.op, 1, kDemand, kScalar);
        demand.useSingleValueOperand(0.7f);
        RandGen g = demand.randGen();
        demand.construct();
        for (int pull = 0; pull < 5; ++pull) {
            demand.pull(1);
            EXPECT_EQ(Bits(demand.out(0)), Bits(d.f(g, 0.7f))) << d.name << " pull " << pull;
        }
        ExpectSameState(demand.randGen(), g, std::string(d.name) + " at demand rate");
    }
}

// Over many draws with the operand x: each stays in its range and has the mean and variance of
// its distribution. With 2^16 samples the standard error of a mean is below 0.3 / 256, so the
// tolerances of 0.01 are more than five of them; the draws are fixed by the seed.
TEST(UnaryOpRandomKernels, RangesAndDistributions)
{
    constexpr int kSamples = 1 << 16;
    const struct {
        uint16_t op;
        float x;
        float lo;      // every value within [lo, hi]
        float hi;
        double mean;
        double variance;
    } cases[] = {
        {kOpRand, 1.f, 0.f, 0.99999994f, 0.5, 1.0 / 12},
        {kOpRand2, 1.f, -1.f, 0.99999988f, 0.0, 1.0 / 3},
        {kOpRand2, -1.f, -0.99999988f, 1.f, 0.0, 1.0 / 3},  // rand2 of -1 lies in (-1, 1]
        {kOpLinrand, 1.f, 0.f, 0.99999994f, 1.0 / 3, 1.0 / 18},
        {kOpBilinrand, 1.f, -0.99999994f, 0.99999994f, 0.0, 1.0 / 6},
        {kOpSum3rand, 1.f, -1.f, 0.99999994f, 0.0, 0.25 * 4 / 9},
        {kOpRand, 3.f, 0.f, 3.f, 1.5, 9.0 / 12},
        {kOpCoin, 0.25f, 0.f, 1.f, 0.25, 0.25 * 0.75},
        {kOpCoin, 1.f, 1.f, 1.f, 1.0, 0.0},
        {kOpCoin, 0.f, 0.f, 0.f, 0.0, 0.0},
        {kOpCoin, 1.5f, 1.f, 1.f, 1.0, 0.0},
        {kOpCoin, -0.5f, 0.f, 0.f, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        UnaryOpHarness h(c.op, 64);
        h.set(c.x);
        h.construct();
        double sum = 0;
        double sumSquares = 0;
        float lo = c.hi;
        float hi = c.lo;
        for (int block = 0; block < kSamples / 64; ++block) {
            h.run();
            for (float y : h.output()) {
                sum += y;
                sumSquares += static_cast<double>(y) * y;
                lo = std::fmin(lo, y);
                hi = std::fmax(hi, y);
            }
        }
        const double mean = sum / kSamples;
        const double variance = sumSquares / kSamples - mean * mean;
        SCOPED_TRACE("operator " + std::to_string(c.op) + " of " + std::to_string(c.x));
        EXPECT_GE(lo, c.lo);
        EXPECT_LE(hi, c.hi);
        EXPECT_NEAR(mean, c.mean, 0.01 * std::max(1.f, std::fabs(c.x)));
        EXPECT_NEAR(variance, c.variance, 0.01 * c.x * c.x);
    }
}

// rand of 0 gives 0 but still draws.
TEST(UnaryOpRandomKernels, ZeroOperandStillAdvancesTheGenerator)
{
    UnaryOpHarness h(kOpRand, 40);
    h.set(0.f);
    RandGen g = h.randGen();
    h.construct();
    h.run();
    for (float y : h.output())
        EXPECT_EQ(y, 0.f);
    for (int i = 0; i < 41; ++i)
        g.next();
    ExpectSameState(h.randGen(), g, "41 draws");
}

}  // namespace
}  // namespace unary_op_random_kernels_test
