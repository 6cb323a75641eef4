// The random-value units against the draws they take from the synth's generator; re-seeding and
// switching generators; Hasher and MantissaMask.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "synth/server/RandGen.h"
#include "synth/server/World.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::random_ugens_test {
namespace {

// Seeds the World's generator in place and returns a copy by value. The copy then advances on its
// own, so a test draws from it to predict what units take from the original. Call it before
// starting a synth: any draw taken earlier is lost when the generator is seeded.
RandGen SeedGenerator(RigWorld& world, int index, uint32_t seed)
{
    world.world()->mRandGens[index].init(seed);
    return world.world()->mRandGens[index];
}

// The top 23 bits of the draw become the mantissa of a float in [1, 2), and subtracting 1 gives
// [0, 1). A draw of 0x80000000 gives 0x3FC00000, which is 1.5, hence 0.5.
float Uniform(RandGen& g) { return std::bit_cast<float>(0x3F800000u | (g.next() >> 9)) - 1.f; }
// The same construction with the exponent of [2, 4), so the result lies in [-1, 1): a draw of
// 0x80000000 gives 3 - 3 = 0.
float Bipolar(RandGen& g) { return std::bit_cast<float>(0x40000000u | (g.next() >> 9)) - 3.f; }
double UniformDouble(RandGen& g)
{
    // The constant is 2^20 as a double, whose last mantissa bit is worth 2^-32. All 32 bits of the
    // draw therefore survive, and the result is exactly draw / 2^32, in [0, 1).
    return std::bit_cast<double>(0x4130000000000000ull | static_cast<uint64_t>(g.next())) - 1048576.0;
}

// The one value of a scalar-rate unit, through a capture at control rate.
float ScalarValue(RigWorld& world, const std::string& name, std::vector<float> inputs, int32_t node)
{
    std::vector<Signal> in;
    for (const float v : inputs)
        in.push_back(Signal::Scalar(v));
    // One sample is enough, since the value is fixed at construction. Freeing the node afterwards
    // keeps earlier units from piling up in a World shared by many calls.
    const Capture out = RunUnit(world, {name, sd::kScalar, in}, 1, node);
    world.Perform("/n_free", {node});
    return out.outputs[0].at(0);
}

TEST(RandomValues, ScalarUnitsTakeTheirDrawsAtConstruction)
{
    RigWorld world(64);
    RandGen g = SeedGenerator(world, 0, 42);
    int32_t node = 1000;

    // From here on the copy and the World's generator walk the same sequence, so the expected
    // draws must stay in the order of the ScalarValue calls. Adding or moving a case shifts every
    // later expectation.
    float u = Uniform(g);
    EXPECT_EQ(ScalarValue(world, "Rand", {2.f, 5.f}, ++node), u * 3.f + 2.f);
    u = Uniform(g);
    EXPECT_EQ(ScalarValue(world, "ExpRand", {10.f, 1000.f}, ++node), std::pow(100.f, u) * 10.f);
    // IRand is predicted with the double form, which still costs a single draw. The range -3 to 3
    // holds 7 integers: d = 0.5 gives floor(3.5) = 3, hence 0.
    const double d = UniformDouble(g);
    EXPECT_EQ(ScalarValue(world, "IRand", {-3.f, 3.f}, ++node), static_cast<float>(-3.0 + std::floor(d * 7.0)));
    // LinRand takes two draws whichever direction is asked for; the direction only selects which
    // of them is kept.
    const float a = Uniform(g);
    const float b = Uniform(g);
    EXPECT_EQ(ScalarValue(world, "LinRand", {0.f, 1.f, 0.f}, ++node), std::min(a, b)) << "direction 0: the smaller";
    const float c = Uniform(g);
    const float e = Uniform(g);
    EXPECT_EQ(ScalarValue(world, "LinRand", {0.f, 1.f, 1.f}, ++node), std::max(c, e)) << "direction 1: the larger";
    // The sum is built in single precision, one draw at a time, because the comparison is exact
    // and another order or precision could round differently.
    float sum = 0.f;
    for (int i = 0; i < 3; ++i)
        sum += Uniform(g);
    EXPECT_EQ(ScalarValue(world, "NRand", {-1.f, 1.f, 3.f}, ++node), (sum / 3.f) * 2.f - 1.f);
    EXPECT_EQ(ScalarValue(world, "NRand", {-1.f, 1.f, 0.f}, ++node), -1.f) << "no draws: the low end, not NaN";
    EXPECT_EQ(world.world()->mRandGens[0].next(), g.next()) << "exactly those draws were taken";
}

// Both ends are included: L + floor(D (H - L + 1)). In the other order, (3, 0), the same formula
// gives 1 or 2, and 3 only for a draw of exactly 0 (one in 2^32).
TEST(RandomValues, IntegerRangesThroughTIRand)
{
    // The last case shows that fractional limits are truncated toward zero: -2.9 and 1.9 become -2
    // and 1, so -3 must not appear.
    const struct {
        float lo;
        float hi;
        std::set<float> values;
    } cases[] = {{0.f, 3.f, {0.f, 1.f, 2.f, 3.f}}, {3.f, 0.f, {1.f, 2.f}}, {-2.9f, 1.9f, {-2.f, -1.f, 0.f, 1.f}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lo) + " .. " + std::to_string(c.hi));
        RigWorld world(64);
        // Alternating 0 and 1 rises at every odd sample, 2000 times in 4000 samples, so missing
        // one of at most four likely values is practically impossible.
        const Signal trigger = Signal::Audio([](int64_t i) { return static_cast<float>(i % 2); });
        const Capture out =
            RunUnit(world, {"TIRand", sd::kAudio, {Signal::Scalar(c.lo), Signal::Scalar(c.hi), trigger}}, 4000);
        const std::set<float> seen(out.outputs[0].begin(), out.outputs[0].end());
        EXPECT_EQ(seen, c.values);
    }
}

TEST(TRand, ANewValueAtEachRiseOnly)
{
    // The rise at sample 200 is the first sample of a block at length 40 and lies inside a block
    // at 64, so the previous trigger value has to carry over from block to block.
    for (const int blockLength : {1, 40, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        RandGen g = SeedGenerator(world, 0, 3);
        // Rises at samples 10 and 200 and stays up between.
        const Signal trigger = Signal::Audio([](int64_t i) { return (i >= 10 && i < 150) || i >= 200 ? 1.f : 0.f; });
        const Capture out =
            RunUnit(world, {"TRand", sd::kAudio, {Signal::Scalar(-1.f), Signal::Scalar(1.f), trigger}}, 300);
        // One draw at construction, then one per rise. Separate statements fix their order, and
        // the fall at sample 150 must take none.
        const float v0 = Uniform(g) * 2.f - 1.f;
        const float v1 = Uniform(g) * 2.f - 1.f;
        const float v2 = Uniform(g) * 2.f - 1.f;
        EXPECT_EQ(out.first[0], v0);
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(out.outputs[0][static_cast<size_t>(i)], i < 10 ? v0 : (i < 200 ? v1 : v2)) << i;
    }
}

// Read at audio rate, a control-rate trigger stands for every sample of its block.
TEST(TRand, ControlTriggerAtAnAudioRateUnit)
{
    RigWorld world(64);
    const Capture out = RunUnit(
        world, {"TRand", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(1.f), Signal::ControlValues({0.f, 1.f, 1.f, 0.f, 1.f})}},
        5 * 64);
    // Counting distinct values suffices: the blocks read 0, 1, 1, 0, 1, so a new draw in the held
    // block 2 would add a fourth value.
    std::set<float> values(out.outputs[0].begin(), out.outputs[0].end());
    EXPECT_EQ(values.size(), 3u) << "the initial value and one per rise (blocks 1 and 4)";
}

TEST(CoinGate, ProbabilityOnePassesEveryTriggerAndZeroNone)
{
    // A height of 0.7 rather than 1 shows that the gate passes the trigger's own value.
    const Signal trigger = Signal::Audio([](int64_t i) { return i % 3 == 0 ? 0.7f : 0.f; });
    for (const sd::Rate rate : {sd::kAudio, sd::kControl}) {
        RigWorld world(64);
        // The control signal is indexed by block and its capture holds one value per block, so
        // index i below serves both rates.
        const Signal t = rate == sd::kAudio ? trigger : Signal::Control([](int64_t b) { return b % 3 == 0 ? 0.7f : 0.f; });
        const Capture all = RunUnit(world, {"CoinGate", rate, {Signal::Scalar(1.f), t}}, 300, 1);
        const Capture none = RunUnit(world, {"CoinGate", rate, {Signal::Scalar(0.f), t}}, 300, 2);
        for (size_t i = 0; i < 300; ++i) {
            const float expected = rate == sd::kAudio ? trigger.at(static_cast<int64_t>(i)) : (i % 3 == 0 ? 0.7f : 0.f);
            // The first sample's trigger was already up at construction: no rise.
            ASSERT_EQ(all.outputs[0][i], i == 0 ? 0.f : expected) << i;
            ASSERT_EQ(none.outputs[0][i], 0.f) << i;
        }
    }
}

// A synth of RandSeed then WhiteNoise, started twice with the same seed, plays the same noise; a
// different seed, different noise.
TEST(RandSeed, ReseedingReproducesTheSequence)
{
    const auto noise = [](RigWorld& world, float seed, int32_t node) {
        sd::SynthDef def("seeded" + std::to_string(node));
        // RandSeed must be added ahead of WhiteNoise, whose constructor already draws and would
        // otherwise use the generator before it is seeded.
        def.addUnit("RandSeed", sd::kControl, {def.constant(1.f), def.constant(seed)});
        const int white = def.addUnit("WhiteNoise", sd::kAudio, {});
        Capture& capture = AddCapture(def, {sd::output(white)}, sd::kAudio, world.blockLength());
        EXPECT_TRUE(world.Start(def, node));
        for (int b = 0; b < 4; ++b)
            world.RunBlock();
        // A synth left running would go on drawing from the generator and disturb the next run.
        // The return copies the samples, so they outlive def.
        world.Perform("/n_free", {node});
        return capture.outputs[0];
    };
    RigWorld world(64);
    const std::vector<float> a = noise(world, 1234.f, 1);
    // The generator has moved on since the first run, so only re-seeding can bring the same
    // samples back.
    const std::vector<float> b = noise(world, 1234.f, 2);
    const std::vector<float> c = noise(world, 1235.f, 3);
    ExpectBitEqual(b, a, "the same seed, the same draws");
    EXPECT_NE(a, c);
    // The sequence is the seeded generator's.
    RandGen g{};
    g.init(1234);
    Bipolar(g);  // WhiteNoise's constructor draw
    EXPECT_EQ(a[0], Bipolar(g));
}

TEST(RandID, SwitchesTheSynthToAnotherGenerator)
{
    RigWorld world(64);
    // Different seeds make it possible to tell which generator a sample came from.
    RandGen g0 = SeedGenerator(world, 0, 10);
    RandGen g1 = SeedGenerator(world, 1, 20);
    sd::SynthDef def("switched");
    def.addUnit("RandID", sd::kScalar, {def.constant(1.f)});
    const int white = def.addUnit("WhiteNoise", sd::kAudio, {});
    Capture& capture = AddCapture(def, {sd::output(white)}, sd::kAudio, 64);
    ASSERT_TRUE(world.Start(def, 1000));
    world.RunBlock();
    Bipolar(g1);  // the constructor's draw
    EXPECT_EQ(capture.outputs[0][0], Bipolar(g1)) << "drawn from generator 1";
    // This draw advances the World's generator too, so it belongs after everything that depends on
    // generator 0.
    EXPECT_EQ(world.world()->mRandGens[0].next(), g0.next()) << "generator 0 untouched";
}

// An index outside the World's generators keeps the synth where it is.
TEST(RandID, IndexOutsideTheGeneratorsKeepsTheSynthsGenerator)
{
    RigWorld world(64);
    RandGen g0 = SeedGenerator(world, 0, 30);
    sd::SynthDef def("stays");
    // 1e9 still fits a 32-bit integer, so the case is about the index range and not about an
    // overflowing conversion.
    def.addUnit("RandID", sd::kScalar, {def.constant(1e9f)});
    const int white = def.addUnit("WhiteNoise", sd::kAudio, {});
    Capture& capture = AddCapture(def, {sd::output(white)}, sd::kAudio, 64);
    ASSERT_TRUE(world.Start(def, 1000));
    world.RunBlock();
    Bipolar(g0);
    EXPECT_EQ(capture.outputs[0][0], Bipolar(g0));
}

// Units meant for scalar rate, declared at another rate, are silent and done.
TEST(RandomValues, ScalarOnlyUnitsAtOtherRatesAreSilent)
{
    for (const char* name : {"Rand", "IRand", "ExpRand"}) {
        for (const sd::Rate rate : {sd::kControl, sd::kAudio}) {
            SCOPED_TRACE(std::string(name) + " at rate " + std::to_string(rate));
            RigWorld world(40);
            // With limits 1 and 2 a working unit would give at least 1, so zeros can only mean
            // silence.
            const Capture out = RunUnit(world, {name, rate, {Signal::Scalar(1.f), Signal::Scalar(2.f)}}, 80);
            EXPECT_EQ(out.outputs[0], std::vector<float>(80, 0.f));
        }
    }
}

TEST(Hasher, EqualInputsGiveEqualOutputsAndSignedZerosDiffer)
{
    RigWorld world(64);
    // The zeros at 0 and 3 and the ones at 2 and 4 are the equal pairs. -0 compares equal to 0 but
    // differs in its sign bit, so the hash has to depend on the bits.
    const Signal x = Signal::AudioValues({0.f, -0.f, 1.f, 0.f, 1.f, 0.5f});
    const Capture out = RunUnit(world, {"Hasher", sd::kAudio, {x}}, 6);
    const std::vector<float>& h = out.outputs[0];
    EXPECT_EQ(h[0], h[3]);
    EXPECT_EQ(h[2], h[4]);
    EXPECT_NE(h[0], h[1]);
    EXPECT_NE(h[0], h[2]);
    for (const float v : h) {
        EXPECT_GE(v, -1.f);
        EXPECT_LT(v, 1.f);
    }
}

TEST(MantissaMask, KeepsTheGivenNumberOfMantissaBits)
{
    const float x = -1.2345678f;
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    // A float has 23 mantissa bits, so keeping 10 clears the low 13 (0xFFFFE000), and keeping 0
    // leaves sign and exponent, here -1. A count of 24, beyond the mantissa, leaves just the sign
    // bit.
    const struct {
        float kept;
        uint32_t mask;
    } cases[] = {{23.f, 0xFFFFFFFFu}, {0.f, 0xFF800000u}, {10.f, 0xFFFFE000u}, {24.f, 0x80000000u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        RigWorld world(64);
        const Capture out = RunUnit(world, {"MantissaMask", sd::kAudio, {Signal::Audio([x](int64_t) { return x; }), Signal::Scalar(c.kept)}}, 64);
        EXPECT_EQ(out.outputs[0], std::vector<float>(64, std::bit_cast<float>(bits & c.mask)));
    }
}

}  // namespace
}  // namespace unit_rig::random_ugens_test
