// CheckBadValues and Sanitize through real synths: the code of each kind of value, what each
// post mode logs, and the replacement of bad values.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::test_ugens_test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The index of a row doubles as its sample number: x is played at that sample, code is what
// CheckBadValues must output there, and bad marks the rows Sanitize has to replace.
struct Value {
    float x;
    float code;
    bool bad;
};

// Zero of either sign is normal; below the smallest normal magnitude (2^-126) a value is denormal.
const Value kValues[] = {
    {0.f, 0.f, false},        {-0.f, 0.f, false},          {1.f, 0.f, false},           {-3.5f, 0.f, false},
    {FLT_MAX, 0.f, false},    {-FLT_MAX, 0.f, false},      {FLT_MIN, 0.f, false},       {kNaN, 1.f, true},
    {-kNaN, 1.f, true},       {kInf, 2.f, true},           {-kInf, 2.f, true},          {1e-40f, 3.f, true},
    {-1e-40f, 3.f, true},     {std::nextafter(FLT_MIN, 0.f), 3.f, true}, {FLT_TRUE_MIN, 3.f, true},
};

// Keeps the table order, so output sample i can be compared with kValues[i].
std::vector<float> ValuesOnly()
{
    std::vector<float> out;
    for (const Value& v : kValues)
        out.push_back(v.x);
    return out;
}

// The order is signal, ID, mode. The ID 5 turns up again in the expected log lines as "ID: 5" or
// "ID 5", so changing it here breaks those strings.
std::vector<Signal> CheckInputs(const Signal& signal, float mode)
{
    return {signal, Signal::Scalar(5.f), Signal::Scalar(mode)};
}

TEST(CheckBadValues, OutputsTheCodeOfEveryKindAtEveryBlockLength)
{
    std::vector<float> codes;
    for (const Value& v : kValues)
        codes.push_back(v.code);
    // The run is as long as the table, so each of the fifteen rows is compared once; at short
    // block lengths they are spread over several blocks.
    for (const Capture& out : RunAtEveryBlockLength({"CheckBadValues", sd::kAudio, CheckInputs(Signal::AudioValues(ValuesOnly()), 0.f)},
                                                    static_cast<int>(codes.size()))) {
        SCOPED_TRACE(out.blockLength);
        ExpectBitEqual(out.outputs[0], codes, "0 normal or zero, 1 NaN, 2 infinity, 3 denormal");
    }
}

// Filters on the node name so that other lines in the log cannot disturb the exact list
// comparison. The match is for node 1000, which the tests here get by passing no node ID to
// RunUnit.
std::vector<std::string> Logged(RigWorld& world)
{
    std::vector<std::string> out;
    for (const std::string& line : world.TakeLog())
        if (line.find("Synth 1000") != std::string::npos)
            out.push_back(line);
    return out;
}

TEST(CheckBadValues, ModeOneReportsEveryBadSample)
{
    for (const int blockLength : {1, 40, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        world.TakeLog();
        // Two NaNs in a row must give two lines, since this mode reports samples and not changes.
        // Four of the seven samples are bad, hence four lines.
        RunUnit(world, {"CheckBadValues", sd::kAudio, CheckInputs(Signal::AudioValues({1.f, kNaN, kNaN, kInf, 1e-40f, 0.f, 2.f}), 1.f)}, 7);
        EXPECT_EQ(Logged(world), (std::vector<std::string>{"NaN found in Synth 1000, ID: 5\n", "NaN found in Synth 1000, ID: 5\n",
                                                           "Infinite number found in Synth 1000, ID: 5\n",
                                                           "Denormal found in Synth 1000, ID: 5\n"}));
    }
}

TEST(CheckBadValues, ModeTwoReportsEachChangeOfKindWithTheRunBeforeIt)
{
    // The constructor's first sample counts as one of the run: 1 + 999 normal samples, then three
    // NaNs, then normal values (zero among them) again.
    const auto signal = [](int64_t n) { return n >= 999 && n < 1002 ? kNaN : (n == 1005 ? -0.f : 0.5f); };
    for (const int blockLength : {1, 40, 64, 128}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        world.TakeLog();
        // Samples 0 to 998 are normal and 999 to 1001 are NaN. The -0 at sample 1005 is of the
        // same kind as its neighbours and adds no line, and the normal run still open at sample
        // 1099 is not reported because no change ends it.
        RunUnit(world, {"CheckBadValues", sd::kAudio, CheckInputs(Signal::Audio(signal), 2.f)}, 1100);
        EXPECT_EQ(Logged(world),
                  (std::vector<std::string>{
                      "CheckBadValues: NaN found in Synth 1000, ID 5 (previous 1000 values were normal)\n",
                      "CheckBadValues: normal found in Synth 1000, ID 5 (previous 3 values were NaN)\n"}));
    }
    // A bad first sample is reported in the short form, by the constructor.
    RigWorld world(64);
    world.TakeLog();
    // Two infinities are played, yet the second line says 3: the constructor has counted the first
    // sample once before the block counts it again.
    RunUnit(world, {"CheckBadValues", sd::kAudio, CheckInputs(Signal::AudioValues({kInf, kInf, 1.f}), 2.f)}, 3);
    EXPECT_EQ(Logged(world), (std::vector<std::string>{"CheckBadValues: infinity found in Synth 1000, ID 5\n",
                                                       "CheckBadValues: normal found in Synth 1000, ID 5 (previous 3 values were infinity)\n"}));
}

TEST(CheckBadValues, OtherModesOnlyOutputCodesAndKeepTheModeTwoCounters)
{
    // Mode 0 for two blocks, then mode 2: the counters were left as construction set them, and
    // mode 0 samples do not count.
    RigWorld world(64);
    world.TakeLog();
    const Signal mode = Signal::ControlValues({0.f, 0.f, 2.f});
    const Signal signal = Signal::Audio([](int64_t n) { return n == 20 || n == 150 ? kNaN : 1.f; });
    // The mode is 0 for samples 0 to 127, so the NaN at sample 20 is silent. Counting starts at
    // sample 128, and the NaN at 150 follows 22 normal values (128 to 149); a constructor sample
    // added to the run, as in mode 2, would make it 23.
    RunUnit(world, {"CheckBadValues", sd::kAudio, {signal, Signal::Scalar(5.f), mode}}, 192);
    EXPECT_EQ(Logged(world), (std::vector<std::string>{
                                 "CheckBadValues: NaN found in Synth 1000, ID 5 (previous 22 values were normal)\n",
                                 "CheckBadValues: normal found in Synth 1000, ID 5 (previous 1 values were NaN)\n"}));
}

TEST(Sanitize, ReplacesBadValuesAndLeavesTheOthersUntouched)
{
    std::vector<float> zeroed, replaced;
    for (size_t i = 0; i < std::size(kValues); ++i) {
        zeroed.push_back(kValues[i].bad ? 0.f : kValues[i].x);
        // Each bad row gets its own number, 100 plus its index, so a replacement read from a
        // neighbouring sample would show: the first NaN is row 7 and must become 107.
        replaced.push_back(kValues[i].bad ? 100.f + static_cast<float>(i) : kValues[i].x);
    }
    const int count = static_cast<int>(zeroed.size());
    const Signal values = Signal::AudioValues(ValuesOnly());
    for (const Capture& out : RunAtEveryBlockLength({"Sanitize", sd::kAudio, {values, Signal::Control([](int64_t) { return 0.f; })}}, count)) {
        SCOPED_TRACE(out.blockLength);
        ExpectBitEqual(out.outputs[0], zeroed, "a control replacement of 0 silences only the bad samples");
    }
    const Signal perSample = Signal::Audio([](int64_t n) { return 100.f + static_cast<float>(n); });
    for (const Capture& out : RunAtEveryBlockLength({"Sanitize", sd::kAudio, {values, perSample}}, count)) {
        SCOPED_TRACE(out.blockLength);
        ExpectBitEqual(out.outputs[0], replaced, "an audio replacement is taken at the same sample");
    }
}

TEST(Sanitize, AControlSignalIsOneValuePerCalculation)
{
    // At audio rate the value holds over the block; at control rate it is one sample.
    const Signal signal = Signal::ControlValues({1.f, kNaN, 2.f});
    for (const sd::Rate rate : {sd::kAudio, sd::kControl}) {
        RigWorld world(40);
        // A calculation covers 40 samples at audio rate and 1 at control rate, so 3 * per spans
        // the three control values in both cases; at audio rate the NaN becomes 40 samples of -1.
        const int per = rate == sd::kAudio ? 40 : 1;
        const Capture out = RunUnit(world, {"Sanitize", rate, {signal, Signal::Scalar(-1.f)}}, 3 * per);
        std::vector<float> expected;
        for (float v : {1.f, -1.f, 2.f})
            expected.insert(expected.end(), static_cast<size_t>(per), v);
        ExpectBitEqual(out.outputs[0], expected, "held over the calculation");
    }
}

}  // namespace
}  // namespace unit_rig::test_ugens_test
