// The rig itself: what a unit under test receives and what the capture records must be exactly
// the signals the test asked for, at every block length, or every unit test built on it lies.

#include "tests/synth/plugins/UnitRig.h"

#include <gtest/gtest.h>

#include <cmath>

#include "synth/server/InterfaceTable.h"
#include "synth/server/Unit.h"
#include "synth/server/UnitDef.h"
#include "synth/server/Wire.h"

namespace unit_rig {
namespace {

// Copies input i to output i at the unit's own rate; its constructor writes sample 0.
void Pass_next(Unit* unit, int n)
{
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i)
        for (int j = 0; j < n; ++j)
            unit->mOutBuf[i][j] = unit->mInputs[i]->mCalcRate == sd::kAudio ? unit->mInBuf[i][j] : unit->mInBuf[i][0];
}
void Pass_Ctor(Unit* unit)
{
    unit->mCalcFunc = Pass_next;
    Pass_next(unit, 1);
}
// Sets its done flag and frees its synth at its first block.
void Quit_next(Unit* unit, int)
{
    gInterfaceTable.fDoneAction(2, unit);
}
void Quit_Ctor(Unit* unit)
{
    unit->mCalcFunc = Quit_next;
    unit->mOutBuf[0][0] = 0.f;
}

class UnitRigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        RigWorld first(64);  // makes the registries
        // Ports stated as every type's are: the port tests of this program may meet them too.
        gInterfaceTable.fDefineUnit("RigPass", sizeof(Unit), Pass_Ctor, nullptr, 0);
        gInterfaceTable.fDefineUnitPorts("RigPass", 0, 0);
        gInterfaceTable.fDefineUnit("RigQuit", sizeof(Unit), Quit_Ctor, nullptr, 0);
        gInterfaceTable.fDefineUnitPorts("RigQuit", 0, 1);
    }
};

TEST_F(UnitRigTest, AudioAndControlInputsArriveSampleExactAtEveryBlockLength)
{
    const int numSamples = 300;  // not a whole number of blocks at any length above 1
    const auto audio = [](int64_t n) { return static_cast<float>(n) * 0.5f; };
    const auto control = [](int64_t block) { return static_cast<float>(block) + 1000.f; };
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture out = RunUnit(
            world, {"RigPass", sd::kAudio, {Signal::Audio(audio), Signal::Control(control), Signal::Scalar(7.f)}, 3},
            numSamples);
        ASSERT_EQ(out.outputs.size(), 3u);
        std::vector<float> expectAudio, expectControl;
        for (int n = 0; n < numSamples; ++n) {
            expectAudio.push_back(audio(n));
            expectControl.push_back(control(n / blockLength));
        }
        ExpectBitEqual(out.outputs[0], expectAudio, "the audio signal is copied");
        ExpectBitEqual(out.outputs[1], expectControl, "one control value per block, held");
        ExpectBitEqual(out.outputs[2], std::vector<float>(numSamples, 7.f), "a constant");
        EXPECT_EQ(out.first, (std::vector<float>{0.f, 1000.f, 7.f}));
        ExpectFinite(out);
        EXPECT_FALSE(out.synthEnded);
    }
}

TEST_F(UnitRigTest, ControlRateUnitIsCapturedOncePerBlock)
{
    RigWorld world(48);
    const Capture out =
        RunUnit(world, {"RigPass", sd::kControl, {Signal::ControlValues({3.f, 4.f, 5.f})}}, 5);
    EXPECT_EQ(out.outputs[0], (std::vector<float>{3.f, 4.f, 5.f, 5.f, 5.f}));
    EXPECT_EQ(out.first[0], 3.f);
}

// A demand stream recorded directly: one pull per recorded value, so a control-rate capture takes
// one value per block and an audio-rate capture one per sample.
TEST_F(UnitRigTest, DemandStreamIsPulledOncePerCapturedValue)
{
    const auto stream = [](int64_t index) { return static_cast<float>(index) + 0.5f; };
    for (const sd::Rate rate : {sd::kControl, sd::kAudio}) {
        RigWorld world(8);
        sd::SynthDef def("demand-capture");
        const sd::Input input = AddSignal(def, Signal::Demand(stream));
        Capture& capture = AddCapture(def, {input}, rate, world.blockLength());
        ASSERT_TRUE(world.Start(def, 1000));
        for (int b = 0; b < 3; ++b)
            world.RunBlock();
        std::vector<float> expected;
        for (int i = 0; i < (rate == sd::kAudio ? 24 : 3); ++i)
            expected.push_back(stream(i));
        ExpectBitEqual(capture.outputs[0], expected, "the stream's values in order, one per pull");
        EXPECT_EQ(capture.first[0], 0.f);  // a stream answers nothing before its first pull
    }
}

TEST_F(UnitRigTest, SynthFreedByItsUnitIsReportedAndStopsTheCapture)
{
    RigWorld world(64);
    const Capture out = RunUnit(world, {"RigQuit", sd::kAudio, {}}, 640);
    EXPECT_TRUE(out.synthEnded);
    // The block in which the unit asks to be freed still completes; none follows it.
    EXPECT_EQ(out.outputs[0].size(), 64u);
}

TEST_F(UnitRigTest, ChecksReportWhatTheyCompare)
{
    EXPECT_EQ(UlpDistance(1.f, std::nextafter(1.f, 2.f)), 1);
    EXPECT_EQ(UlpDistance(-0.f, 0.f), 0);
    EXPECT_EQ(UlpDistance(std::nextafter(0.f, -1.f), std::nextafter(0.f, 1.f)), 2);
    // A ramp from 0 to 1 over a block of 4: the kept value moves to the new one each block.
    const Signal step = Signal::ControlValues({0.f, 1.f});
    for (RampForm form : {RampForm::kPlain, RampForm::kVector})
        EXPECT_EQ(RampedControl(step, 4, 12, form), (std::vector<float>{0, 0, 0, 0, 0, 0.25f, 0.5f, 0.75f, 1, 1, 1, 1}));
    // Where the forms round apart: a third per sample accumulates differently from lanes of 4s.
    const std::vector<float> plain = RampedControl(Signal::ControlValues({0.f, 1.f}), 48, 96, RampForm::kPlain);
    const std::vector<float> lanes = RampedControl(Signal::ControlValues({0.f, 1.f}), 48, 96, RampForm::kVector);
    EXPECT_NE(plain, lanes);
    EXPECT_EQ(RampFormFor(48), RampForm::kVector);
    EXPECT_EQ(RampFormFor(40), RampForm::kPlain);
}

}  // namespace
}  // namespace unit_rig
