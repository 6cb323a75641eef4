// Synth control units driven by the real commands: "/n_set", "/n_map" and "/n_mapa" change what
// Control, TrigControl, LagControl and AudioControl output, from the next block on.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

// A synth with the controls "a" and "b" output by `unitName` at `rate`, captured.
Capture& StartControls(RigWorld& world, const char* unitName, sd::Rate rate, std::vector<float> defaults,
                       std::vector<float> lags = {})
{
    sd::SynthDef def(std::string("controls_") + unitName);
    std::vector<sd::NamedControl> controls;
    const char* names[] = {"a", "b", "c"};
    for (size_t i = 0; i < defaults.size(); ++i)
        controls.push_back({names[i], {defaults[i]}});
    const int unit = def.addControls(controls, rate, unitName);
    for (float lag : lags)
        def.units[static_cast<size_t>(unit)].inputs.push_back(def.constant(lag));
    std::vector<sd::Input> outs;
    for (size_t i = 0; i < defaults.size(); ++i)
        outs.push_back(sd::output(unit, static_cast<int>(i)));
    Capture& capture = AddCapture(def, outs, rate, world.blockLength());
    EXPECT_TRUE(world.Start(def, 100));
    return capture;
}

TEST(ControlTest, SetAndMapTakeEffectFromTheNextBlock)
{
    for (const char* unitName : {"Control", "AudioControl"}) {
        SCOPED_TRACE(unitName);
        const bool audio = std::string(unitName) == "AudioControl";
        RigWorld world(48);
        const Capture& out = StartControls(world, unitName, audio ? sd::kAudio : sd::kControl, {1.f, 2.f});
        world.RunBlock();
        world.Perform("/n_set", {100, "a", 5.f});
        world.RunBlock();
        world.Perform("/c_set", {9, 3.f});
        world.Perform("/n_map", {100, "b", 9});
        world.RunBlock();
        world.Perform("/c_set", {9, 3.f});
        world.RunBlock();
        // Per block: control a, control b. An audio control mapped to a control bus ramps from
        // its kept value to the bus value over the block in which the mapping starts.
        const std::vector<float> a = {1.f, 5.f, 5.f, 5.f};
        const size_t perBlock = audio ? 48 : 1;
        ASSERT_EQ(out.outputs[0].size(), 4 * perBlock);
        for (size_t block = 0; block < 4; ++block) {
            EXPECT_EQ(out.outputs[0][block * perBlock + perBlock - 1], a[block]) << block;
            EXPECT_EQ(out.outputs[0][block * perBlock], a[block]) << block;
        }
        EXPECT_EQ(out.outputs[1][0], 2.f);
        EXPECT_EQ(out.outputs[1][perBlock], 2.f);
        // An audio control moves to the bus value by 48 accumulated steps of float(1/48) * (3 - 2),
        // and its next block starts where those steps ended.
        float reached = 2.f;
        for (int j = 0; j < 48; ++j)
            reached += static_cast<float>(1.0 / 48) * (3.f - 2.f);
        EXPECT_EQ(out.outputs[1][3 * perBlock], audio ? reached : 3.f) << "the mapped bus";
        EXPECT_EQ(out.first, (std::vector<float>{1.f, 2.f}));
    }
}

TEST(ControlTest, TrigControlOutputsASetValueForOneBlock)
{
    RigWorld world(64);
    const Capture& out = StartControls(world, "TrigControl", sd::kControl, {0.f});
    world.RunBlock();
    world.Perform("/n_set", {100, "a", 2.f});
    world.RunBlock();
    world.RunBlock();
    world.Perform("/c_set", {3, 7.f});
    world.Perform("/n_map", {100, "a", 3});
    world.RunBlock();
    world.RunBlock();
    // A mapped control reads its bus every block; only the control's own value is cleared.
    EXPECT_EQ(out.outputs[0], (std::vector<float>{0.f, 2.f, 0.f, 7.f, 7.f}));
    EXPECT_EQ(out.first[0], 0.f);
}

TEST(ControlTest, LagControlSmoothsAndDropsTinyAndHugeValues)
{
    const float lag = 0.1f;
    RigWorld world(64);
    const Capture& out = StartControls(world, "LagControl", sd::kControl, {2.f, 2.f, 1e15f}, {lag, 0.f, 0.f});
    world.RunBlock();
    world.Perform("/n_set", {100, "a", 0.5f, "b", 0.5f, "c", 1e-16f});
    for (int b = 0; b < 4; ++b)
        world.RunBlock();
    const auto c = static_cast<float>(std::exp(std::log(0.001) / (lag * kSampleRate / 64)));
    std::vector<float> expected = {2.f};
    for (int b = 0; b < 4; ++b)
        expected.push_back((expected.back() - 0.5f) * c + 0.5f);
    // The coefficient is exp in double rounded to float; each step the same float operations.
    ExpectBitEqual(out.outputs[0], expected, "y' = (y - x) b + x");
    ExpectBitEqual(out.outputs[1], std::vector<float>{2.f, 0.5f, 0.5f, 0.5f, 0.5f}, "a lag of 0 follows at once");
    ExpectBitEqual(out.outputs[2], std::vector<float>(5, 0.f), "1e15 and 1e-16 are outside the kept range");
    EXPECT_EQ(out.first[0], 2.f);
}

TEST(ControlTest, AudioControlMappedToAControlBusRampsOverOneBlock)
{
    for (int blockLength : {40, 48, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        world.Perform("/c_set", {4, 0.f});
        const Capture& out = StartControls(world, "AudioControl", sd::kAudio, {0.f});
        world.Perform("/n_map", {100, "a", 4});
        world.RunBlock();
        world.Perform("/c_set", {4, 1.f});
        world.RunBlock();
        world.RunBlock();
        std::vector<float> expected(static_cast<size_t>(blockLength), 0.f);
        const float k = static_cast<float>(1.0 / blockLength) * 1.f;
        float value = 0.f;
        for (int j = 0; j < blockLength; ++j) {
            expected.push_back(value);  // 0, 1/L, 2/L, ... accumulated one step a sample
            value += k;
        }
        expected.insert(expected.end(), static_cast<size_t>(blockLength), 1.f);
        // The third block starts where the ramp ended (L accumulated steps); within float
        // rounding of 1 for these lengths.
        ExpectClose(out.outputs[0], expected, 1e-6f, "ramp to the bus value, then the value");
        for (int j = 0; j < blockLength; ++j)
            EXPECT_EQ(out.outputs[0][static_cast<size_t>(blockLength + j)], expected[static_cast<size_t>(blockLength + j)]);
    }
}

struct AudioMapCase {
    const char* name;
    bool writerBefore;  // the writing synth runs before the control synth
    bool writes;
    int lateBlocks;     // 0: the same block, 1: one block late
};

TEST(ControlTest, AudioControlMappedToAnAudioBusReadsEachBlockOnce)
{
    const std::vector<AudioMapCase> cases = {
        {"written by an earlier synth: the same block", true, true, 0},
        {"written by a later synth: one block late", false, true, 1},
        {"written by nobody: silence", true, false, 0},
    };
    const auto source = [](int64_t n) { return 0.5f + static_cast<float>(n % 50); };
    for (int blockLength : kBlockLengths) {
        for (const AudioMapCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at block length " + std::to_string(blockLength));
            RigWorld world(blockLength);
            sd::SynthDef writer("writer");
            writer.addUnit("Out", sd::kAudio, {writer.constant(c.writes ? 30.f : 31.f), AddSignal(writer, Signal::Audio(source))}, 0);
            if (c.writerBefore) {
                ASSERT_TRUE(world.Start(writer, 50));
            }
            sd::SynthDef def("mapped");
            const int unit = def.addControls({{"a", {0.f}}}, sd::kAudio);
            const Capture& out = AddCapture(def, {sd::output(unit)}, sd::kAudio, blockLength);
            ASSERT_TRUE(world.Start(def, 100));
            if (!c.writerBefore) {
                ASSERT_TRUE(world.Start(writer, 150));
            }
            world.Perform("/n_mapa", {100, "a", 30});
            for (int b = 0; b < 3; ++b)
                world.RunBlock();
            std::vector<float> expected;
            for (int b = 0; b < 3; ++b) {
                for (int j = 0; j < blockLength; ++j) {
                    const int from = b - c.lateBlocks;
                    expected.push_back(c.writes && from >= 0 ? source(static_cast<int64_t>(from) * blockLength + j) : 0.f);
                }
            }
            ExpectBitEqual(out.outputs[0], expected, c.name);
        }
    }
}

TEST(ControlTest, ControlsBeyondTheSynthsCountReadZero)
{
    // A SynthDef whose Control unit claims more controls than the definition has.
    RigWorld world(64);
    sd::SynthDef def("short");
    const int unit = def.addControls({{"a", {4.f}}}, sd::kControl);
    def.units[static_cast<size_t>(unit)].outputRates = {sd::kControl, sd::kControl, sd::kControl};
    const Capture& out = AddCapture(def, {sd::output(unit, 0), sd::output(unit, 2)}, sd::kControl, 64);
    if (!world.Start(def, 100))
        GTEST_SKIP() << "the definition is refused before it runs";
    world.RunBlock();
    EXPECT_EQ(out.outputs[0], (std::vector<float>{4.f}));
    EXPECT_EQ(out.outputs[1], (std::vector<float>{0.f}));
}

}  // namespace
}  // namespace unit_rig

namespace unit_rig {
namespace {

// A synth with its own block size of 16 in World blocks of 64: four sub-blocks a World block.
TEST(ControlTest, InASynthWithItsOwnBlockSizeControlsActPerWorldBlock)
{
    RigWorld world(64);
    world.Perform("/c_set", {4, 0.f});
    sd::SynthDef def("small");
    def.blockSize = 16;
    const int trig = def.addControls({{"t", {0.f}}}, sd::kControl, "TrigControl");
    const int lag = def.addControls({{"l", {1.f}}}, sd::kControl, "LagControl");
    def.units[static_cast<size_t>(lag)].inputs.push_back(def.constant(0.f));
    const int audio = def.addControls({{"a", {0.f}}}, sd::kAudio);
    const Capture& out =
        AddCapture(def, {sd::output(trig), sd::output(lag), sd::output(audio)}, sd::kAudio, world.blockLength());
    ASSERT_TRUE(world.Define(def, 3));
    ASSERT_EQ(world.Perform("/s_new", {"small", 100, 1, 0, "a", 0.f}), 0);
    world.Perform("/n_map", {100, "a", 4});
    world.RunBlock();
    world.Perform("/n_set", {100, "t", 2.f, "l", 5.f});
    world.Perform("/c_set", {4, 1.f});
    world.RunBlock();
    ASSERT_EQ(out.outputs[0].size(), 128u);
    for (int j = 0; j < 64; ++j) {
        SCOPED_TRACE(j);
        // TrigControl: the set value in the first sub-block only, then the cleared value.
        EXPECT_EQ(out.outputs[0][static_cast<size_t>(64 + j)], j < 16 ? 2.f : 0.f);
        // LagControl with a lag of 0 steps once per World block, in sub-block 0.
        EXPECT_EQ(out.outputs[1][static_cast<size_t>(64 + j)], 5.f);
        // The control-bus ramp spans the whole World block: (j + 16 k) * (1 / 64), exact here.
        EXPECT_EQ(out.outputs[2][static_cast<size_t>(64 + j)], static_cast<float>(j) / 64.f);
    }
}

}  // namespace
}  // namespace unit_rig
