// The table lookups against their edge tables: each unit reads a small table at indices that clip,
// fold, wrap, fall between points or miss, through every kernel (one sample, audio-rate index,
// control-rate index); Select and TWindex choose among inputs; Shaper applies a transfer table.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tests/synth/plugins/OscFamilyTestSupport.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

using osc_family_test::FillBuffer;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct LookupCase {
    const char* unit;
    std::vector<float> table;
    std::vector<float> x;
    std::vector<float> expected;     // block kernels (audio- and control-rate index)
    std::vector<float> expectedOne;  // one-sample kernel, where it differs
};

const std::vector<float> kEight = {1.f, 11.f, 21.f, 31.f, 41.f, 51.f, 61.f, 71.f};
const std::vector<float> kMajor = {0.f, 2.f, 4.f, 5.f, 7.f, 9.f, 11.f};

std::vector<LookupCase> LookupCases()
{
    return {
        // Clipped to the ends; NaN reads as index 0.
        {"Index", kEight, {-3.f, 2.7f, 100.f, 7.f, -0.5f, 1e30f, kNaN}, {1.f, 21.f, 71.f, 71.f, 1.f, 71.f, 1.f}, {}},
        // Between points; at s - 0.5 both indices clip to the end; at -0.5 the index truncates to
        // 0 while the fraction is x - floor(x) = 0.5.
        {"IndexL", kEight, {2.5f, 3.25f, 7.5f, -0.5f, 100.f}, {26.f, 33.5f, 71.f, 6.f, 71.f}, {}},
        // Reflected at both ends with period 2s - 2 = 6.
        {"FoldIndex",
         {0.f, 10.f, 20.f, 30.f},
         {0.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 9.f, -1.f, -7.f, 1000.f},
         {0.f, 10.f, 20.f, 30.f, 20.f, 10.f, 0.f, 10.f, 30.f, 10.f, 10.f, 20.f},
         {}},
        {"FoldIndex", {5.f}, {0.f, 1.f, -3.f, 1e9f}, {5.f, 5.f, 5.f, 5.f}, {}},
        // Wrapped; -0.5 is floored by the one-sample kernel and truncated by the others.
        {"WrapIndex",
         {0.f, 10.f, 20.f, 30.f},
         {-1.f, 4.f, 9.f, -9.f, -0.5f, 2.5f},
         {30.f, 0.f, 10.f, 30.f, 0.f, 20.f},
         {30.f, 0.f, 10.f, 30.f, 30.f, 20.f}},
        {"IndexInBetween", {0.f, 10.f, 20.f}, {15.f, -5.f, 25.f, 0.f, 10.f, 2.5f}, {1.5f, 0.f, 2.f, 0.f, 1.f, 0.25f}, {}},
        // The first exact match, or -1; a repeated value is answered from the last search.
        {"DetectIndex", {3.f, 5.f, 5.f}, {5.f, 5.f, 4.f, 3.f, kNaN}, {1.f, 1.f, -1.f, 0.f, -1.f}, {}},
        // The major scale, octave 12: degrees below 0 and past the scale take whole octaves.
        {"DegreeToKey",
         kMajor,
         {7.f, -1.f, -7.f, 2.9f, 14.f, 0.f, -8.f, -0.5f},
         {12.f, -1.f, -12.f, 4.f, 24.f, 0.f, -13.f, -1.f},
         {}},
    };
}

// Inputs of a lookup unit reading buffer 0 at `index`; DegreeToKey's octave follows.
UnitUnderTest LookupUnit(const LookupCase& c, const Signal& index, sd::Rate rate = sd::kAudio)
{
    std::vector<Signal> inputs = {Signal::Scalar(0.f), index};
    if (std::string(c.unit) == "DegreeToKey")
        inputs.push_back(Signal::Scalar(12.f));
    return {c.unit, rate, inputs};
}

TEST(TableLookups, EdgeTablesThroughEveryKernel)
{
    for (const LookupCase& c : LookupCases()) {
        SCOPED_TRACE(c.unit);
        const std::vector<float>& one = c.expectedOne.empty() ? c.expected : c.expectedOne;
        const int count = static_cast<int>(c.x.size());

        // One value per sample through the one-sample kernel.
        {
            RigWorld world(1);
            FillBuffer(world, 0, static_cast<int>(c.table.size()), c.table);
            const Capture out = RunUnit(world, LookupUnit(c, Signal::AudioValues(c.x)), count);
            ExpectBitEqual(out.outputs[0], one, "block length 1");
            EXPECT_EQ(out.first[0], one[0]) << "sample 0 from the constructor";
        }
        for (int blockLength : {40, 48, 64, 128}) {
            SCOPED_TRACE(blockLength);
            RigWorld world(blockLength);
            FillBuffer(world, 0, static_cast<int>(c.table.size()), c.table);
            // An audio-rate index, one value per sample.
            const Capture audio = RunUnit(world, LookupUnit(c, Signal::AudioValues(c.x)), count, 1000);
            ExpectBitEqual(audio.outputs[0], c.expected, "audio-rate index");
            world.Perform("/n_free", {1000});
            // A control-rate index, one value per block, written over the block.
            const Capture control =
                RunUnit(world, LookupUnit(c, Signal::ControlValues(c.x)), count * blockLength, 1001);
            std::vector<float> held;
            for (float v : c.expected)
                held.insert(held.end(), static_cast<size_t>(blockLength), v);
            ExpectBitEqual(control.outputs[0], held, "control-rate index");
            world.Perform("/n_free", {1001});
            // A control-rate unit runs the one-sample kernel once per block.
            const Capture unitAtControl =
                RunUnit(world, LookupUnit(c, Signal::ControlValues(c.x), sd::kControl), count, 1002);
            ExpectBitEqual(unitAtControl.outputs[0], one, "control-rate unit");
        }
    }
}

TEST(TableLookups, BufferWithoutSamplesGivesSilence)
{
    for (const char* name : {"Index", "IndexL", "FoldIndex", "WrapIndex", "IndexInBetween", "DetectIndex",
                             "DegreeToKey", "Shaper"}) {
        SCOPED_TRACE(name);
        RigWorld world(64);
        std::vector<Signal> inputs = {Signal::Scalar(5.f), Signal::Audio([](int64_t n) { return 0.01f * n; })};
        if (std::string(name) == "DegreeToKey")
            inputs.push_back(Signal::Scalar(12.f));
        const Capture out = RunUnit(world, {name, sd::kAudio, inputs}, 192);
        ExpectBitEqual(out.outputs[0], std::vector<float>(192, 0.f), "buffer 5 never allocated");
    }
}

TEST(TableLookups, BufferIsFoundAgainWhenItsNumberChanges)
{
    RigWorld world(64);
    FillBuffer(world, 2, 4, {2.f, 2.f, 2.f, 2.f});
    FillBuffer(world, 3, 4, {3.f, 3.f, 3.f, 3.f});
    const Capture out =
        RunUnit(world, {"Index", sd::kAudio, {Signal::ControlValues({2.f, 3.f, 2.f}), Signal::Scalar(1.f)}}, 192);
    std::vector<float> expected(64, 2.f);
    expected.insert(expected.end(), 64, 3.f);
    expected.insert(expected.end(), 64, 2.f);
    ExpectBitEqual(out.outputs[0], expected, "buffer by block");
}

// --- Shaper ----------------------------------------------------------------------------------

// Buffer 0 as the wavetable of the identity on -1 .. 1: 512 pairs over the points -1 + k/256.
void FillIdentityTable(RigWorld& world)
{
    std::vector<float> table;
    for (int k = 0; k < 512; ++k) {
        const float v = -1.f + static_cast<float>(k) / 256.f;
        const float next = -1.f + static_cast<float>(k + 1) / 256.f;
        table.push_back(2.f * v - next);
        table.push_back(next - v);
    }
    FillBuffer(world, 0, 1024, table);
}

TEST(Shaper, IdentityTablePassesItsInputAndHoldsTheEnds)
{
    std::vector<float> x;
    std::vector<float> expected;
    for (int i = 0; i < 200; ++i) {
        x.push_back(-1.f + 0.01f * static_cast<float>(i));
        expected.push_back(x.back());
    }
    // Past the ends the end values hold; at +1 the position stops 0.001 of a point short of the
    // last point, 0.001 / 256 below 1.
    const float top = 1.f - 0.001f / 256.f;
    for (const auto& [in, out] : std::vector<std::pair<float, float>>{{1.f, top}, {2.f, top}, {-3.f, -1.f}}) {
        x.push_back(in);
        expected.push_back(out);
    }
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        FillIdentityTable(world);
        const Capture out =
            RunUnit(world, {"Shaper", sd::kAudio, {Signal::Scalar(0.f), Signal::AudioValues(x)}}, static_cast<int>(x.size()));
        // A pair's value factor * b + a rounds twice (a and b of magnitude up to 1 and 1/256):
        // 2e-7; the position x * 256 + 256 rounds to 3e-5 of a point, 1.2e-7 of output.
        ExpectClose(out.outputs[0], expected, 4e-7f, "identity within -1 .. 1");
    }
}

TEST(Shaper, ChangedControlInputIsRampedOverTheBlock)
{
    for (int blockLength : {40, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        FillIdentityTable(world);
        const Signal in = Signal::ControlValues({0.f, 0.f, 0.5f, 0.5f, -0.25f});
        const Capture out = RunUnit(world, {"Shaper", sd::kAudio, {Signal::Scalar(0.f), in}}, 5 * blockLength);
        // The identity table reproduces the ramp of the input itself.
        ExpectClose(out.outputs[0], RampedControl(in, blockLength, 5 * blockLength, RampForm::kPlain), 4e-7f,
                    "the ramp through the identity; the bound of the test above");
    }
}

TEST(Shaper, TableWithoutAPairIsSilent)
{
    // One sample holds no interpolation pair; reading one would go past the buffer.
    RigWorld world(64);
    FillBuffer(world, 0, 1, {0.75f});
    const Capture out = RunUnit(world, {"Shaper", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(1.f)}}, 128);
    ExpectBitEqual(out.outputs[0], std::vector<float>(128, 0.f), "silence");
}

// --- Select ----------------------------------------------------------------------------------

TEST(Select, IndexChoosesAnInputClippedToThoseThereAre)
{
    // Three choices holding 10, 20 and 30; index i chooses choice i, truncated and clipped.
    const std::vector<float> index = {0.f, 1.9f, -5.f, 10.f, 2.f, kNaN};
    const std::vector<float> chosen = {10.f, 20.f, 10.f, 30.f, 30.f, 10.f};
    const std::vector<Signal> choices = {Signal::Scalar(10.f), Signal::Scalar(20.f), Signal::Scalar(30.f)};
    for (int blockLength : {1, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        std::vector<Signal> inputs = {Signal::AudioValues(index)};
        inputs.insert(inputs.end(), choices.begin(), choices.end());
        const Capture audio = RunUnit(world, {"Select", sd::kAudio, inputs}, static_cast<int>(index.size()), 1000);
        ExpectBitEqual(audio.outputs[0], chosen, "audio-rate index");
        world.Perform("/n_free", {1000});
        inputs[0] = Signal::ControlValues(index);
        const Capture control =
            RunUnit(world, {"Select", sd::kAudio, inputs}, static_cast<int>(index.size()) * blockLength, 1001);
        std::vector<float> held;
        for (float v : chosen)
            held.insert(held.end(), static_cast<size_t>(blockLength), v);
        ExpectBitEqual(control.outputs[0], held, "control-rate index");
    }
}

TEST(Select, ChoicesBelowAudioRateAreHeldOverTheBlock)
{
    // An audio-rate Select choosing between an audio input and a control input: the control
    // input offers one value per block, which is held; the audio input is read sample by sample.
    const auto ramp = [](int64_t n) { return static_cast<float>(n); };
    for (const Signal& index : {Signal::Audio([](int64_t n) { return static_cast<float>(n % 2); }),
                                Signal::ControlValues({0.f, 1.f, 0.f, 1.f})}) {
        RigWorld world(64);
        const Capture out = RunUnit(
            world, {"Select", sd::kAudio, {index, Signal::Audio(ramp), Signal::ControlValues({-1.f, -2.f, -3.f, -4.f})}},
            256);
        for (int n = 0; n < 256; ++n) {
            const float i = index.rate == sd::kAudio ? index.at(n) : index.at(n / 64);
            const float expected = i == 0.f ? ramp(n) : -1.f - static_cast<float>(n / 64);
            ASSERT_EQ(out.outputs[0][n], expected) << "sample " << n;
        }
    }
}

// --- TWindex ---------------------------------------------------------------------------------

// The share of each output value over `triggers` triggers of an audio-rate trigger that rises
// every second sample.
std::map<float, double> TWindexShares(float normalize, const std::vector<float>& weights, int triggers)
{
    RigWorld world(64);
    std::vector<Signal> inputs = {Signal::Audio([](int64_t n) { return n % 2 == 0 ? 0.f : 1.f; }),
                                  Signal::Scalar(normalize)};
    for (float w : weights)
        inputs.push_back(Signal::Scalar(w));
    const Capture out = RunUnit(world, {"TWindex", sd::kAudio, inputs}, 2 * triggers);
    std::map<float, double> shares;
    // Each trigger's choice stands at its rising sample.
    for (int t = 0; t < triggers; ++t)
        shares[out.outputs[0][2 * t + 1]] += 1.0 / triggers;
    return shares;
}

TEST(TWindex, ChoosesByWeight)
{
    constexpr int kTriggers = 20000;
    // Over 20000 draws a share p has a standard deviation of sqrt(p (1 - p) / 20000) <= 0.0036;
    // 0.015 is four of them.
    {
        SCOPED_TRACE("normalized weights 1 : 2");
        const std::map<float, double> shares = TWindexShares(1.f, {0.1f, 0.2f}, kTriggers);
        EXPECT_EQ(shares.size(), 2u);
        EXPECT_NEAR(shares.at(0.f), 1.0 / 3.0, 0.015);
        EXPECT_NEAR(shares.at(1.f), 2.0 / 3.0, 0.015);
    }
    {
        // Weights taken to sum to 1 when they sum to 0.3: a draw past 0.3 reaches no weight and
        // answers the input count, 4.
        SCOPED_TRACE("weights said to sum to 1");
        const std::map<float, double> shares = TWindexShares(0.f, {0.1f, 0.2f}, kTriggers);
        EXPECT_EQ(shares.size(), 3u);
        EXPECT_NEAR(shares.at(0.f), 0.1, 0.015);
        EXPECT_NEAR(shares.at(1.f), 0.2, 0.015);
        EXPECT_NEAR(shares.at(4.f), 0.7, 0.015);
    }
}

TEST(TWindex, ChangesOnlyAtARisingTrigger)
{
    // Weights 0, 1, 0 always choose 1; with 1, 0, 0 they choose 0. A trigger held high does not
    // choose again, and the first trigger counts only after the input was at or below 0.
    RigWorld world(64);
    const Capture out = RunUnit(world,
                                {"TWindex", sd::kAudio,
                                 {Signal::ControlValues({1.f, 1.f, 0.f, 1.f, 1.f}), Signal::Scalar(1.f),
                                  Signal::ControlValues({1.f, 1.f, 1.f, 0.f, 0.f}),
                                  Signal::ControlValues({0.f, 0.f, 0.f, 1.f, 1.f})}},
                                5 * 64);
    EXPECT_EQ(out.first[0], 0.f) << "the constructor's choice";
    const float expected[] = {0.f, 0.f, 0.f, 1.f, 1.f};
    for (int b = 0; b < 5; ++b)
        EXPECT_EQ(out.outputs[0][static_cast<size_t>(b) * 64], expected[b]) << "block " << b;
}

}  // namespace
}  // namespace unit_rig
