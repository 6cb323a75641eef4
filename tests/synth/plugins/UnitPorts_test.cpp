// Every unit type states the fewest inputs and outputs its code touches, and a SynthDef that gives a
// unit fewer is refused before a synth of it can run.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "synth/server/UnitDef.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

std::vector<const UnitDef*> RegisteredTypes()
{
    std::vector<const UnitDef*> types;
    for (int32_t i = 0; i < gUnitDefLib->mTableSize; ++i)
        if (gUnitDefLib->mItems[i])
            types.push_back(gUnitDefLib->mItems[i]);
    return types;
}

std::string NameOf(const UnitDef* type)
{
    return reinterpret_cast<const char*>(type->mName);
}

TEST(UnitPorts, EveryRegisteredTypeStatesItsPorts)
{
    RigWorld world(64);
    const std::vector<const UnitDef*> types = RegisteredTypes();
    ASSERT_FALSE(types.empty());
    for (const UnitDef* type : types)
        EXPECT_TRUE(type->mPortsStated) << NameOf(type) << " registers without stating its fewest ports";
}

// Units that once wrote through a missing output or read a missing input when a SynthDef declared
// them short: each is now refused by "/d_recv", and "/s_new" finds no definition.
TEST(UnitPorts, ShortDeclarationsAreRefusedWhenRead)
{
    const struct {
        const char* name;
        int inputs;
        int outputs;
    } cases[] = {
        {"SinOsc", 2, 0},  {"FSinOsc", 2, 0}, {"PSinGrain", 3, 0}, {"Formant", 3, 0},
        {"MulAdd", 3, 0},  {"Sum3", 3, 0},    {"Sum4", 4, 0},      {"Sum4", 3, 1},
        {"Out", 0, 0},     {"XOut", 1, 0},    {"BinaryOpUGen", 1, 1}, {"EnvGen", 4, 1},
    };
    RigWorld world(64);
    world.TakeLog();
    int32_t node = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(c.inputs) + " inputs and " +
                     std::to_string(c.outputs) + " outputs");
        sd::SynthDef def("short" + std::to_string(node));
        std::vector<sd::Input> inputs;
        for (int i = 0; i < c.inputs; ++i)
            inputs.push_back(def.constant(0.f));
        def.addUnit(c.name, sd::kAudio, inputs, c.outputs);
        EXPECT_FALSE(world.Define(def));
        EXPECT_NE(world.Perform("/s_new", {def.name, ++node, 1, 0}), 0);
        world.RunBlock();
    }
}

// Each type given exactly its stated ports, fed zeros, at every rate it can run at: the constructor
// and a few blocks run without touching a port the unit was not given (a missing port is a null
// pointer here, which the sanitizer build turns into a failure).
TEST(UnitPorts, EachTypeRunsWithExactlyItsStatedPorts)
{
    for (const int blockLength : {1, 64}) {
        RigWorld world(blockLength);
        int32_t node = 1000;
        for (const UnitDef* type : RegisteredTypes()) {
            const std::string name = NameOf(type);
            if (name == kSignalUnit || name == kCaptureUnit)
                continue;
            for (const sd::Rate rate : {sd::kScalar, sd::kControl, sd::kAudio}) {
                SCOPED_TRACE(name + " at rate " + std::to_string(rate) + ", block " + std::to_string(blockLength));
                sd::SynthDef def("exact" + std::to_string(++node));
                std::vector<sd::Input> inputs;
                for (uint32_t i = 0; i < type->mMinInputs; ++i)
                    inputs.push_back(def.constant(0.f));
                def.addUnit(name, rate, inputs, static_cast<int>(type->mMinOutputs));
                ASSERT_TRUE(world.Start(def, node));
                for (int b = 0; b < 3; ++b)
                    world.RunBlock();
                world.Perform("/n_free", {node});
                // Every type at every rate is its own SynthDef; each goes again so that the
                // World's definition limit never runs out.
                world.Perform("/d_free", {def.name});
                world.TakeMessages();
            }
        }
    }
}

}  // namespace
}  // namespace unit_rig
