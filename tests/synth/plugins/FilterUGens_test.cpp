// The filter family registers every unit under its name, with the ports its code uses.

#include <gtest/gtest.h>

#include <string>

#include "synth/server/UnitDef.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

// Looks up definitions by name and compares their fields; no synth is run. The first table covers
// units that share one output, zero flags and no destructor, so its rows hold just a name and an
// input count. The second adds columns for what differs there.
TEST(FilterFamily, RegistersEveryUnitWithItsPorts)
{
    RigWorld world(64);  // the first World registers the families
    const struct {
        const char* name;
        uint32_t inputs;
    } units[] = {
        {"Ramp", 2},     {"Lag", 2},      {"Lag2", 2},    {"Lag3", 2},     {"LagUD", 3},     {"Lag2UD", 3},
        {"Lag3UD", 3},   {"VarLag", 3},   {"OnePole", 2}, {"OneZero", 2},  {"TwoPole", 3},   {"TwoZero", 3},
        {"Decay", 2},    {"Decay2", 3},   {"Flip", 1},    {"Delay1", 2},   {"Delay2", 3},    {"Integrator", 2},
        {"LeakDC", 2},   {"LPZ1", 1},     {"HPZ1", 1},    {"LPZ2", 1},     {"HPZ2", 1},      {"BPZ2", 1},
        {"BRZ2", 1},     {"APF", 3},      {"LPF", 2},     {"HPF", 2},      {"BPF", 3},       {"BRF", 3},
        {"RLPF", 3},     {"RHPF", 3},     {"Slew", 3},    {"Slope", 1},    {"MidEQ", 4},     {"Median", 2},
        {"Resonz", 3},   {"Ringz", 3},    {"Formlet", 4}, {"FOS", 4},      {"SOS", 6},       {"MoogFF", 4},
        {"BLowPass", 3}, {"BHiPass", 3},  {"BBandPass", 3}, {"BBandStop", 3}, {"BPeakEQ", 4}, {"BAllPass", 3},
        {"BLowShelf", 4}, {"BHiShelf", 4},
    };
    for (const auto& u : units) {
        SCOPED_TRACE(u.name);
        const UnitDef* def = GetUnitDef(u.name);
        // A failed ASSERT ends the whole test, so a missing name stops before `def` is
        // dereferenced and later rows go unchecked. The trace tells which row it was.
        ASSERT_NE(def, nullptr);
        // The match is exact, so a port added to a unit must be added to its row too.
        EXPECT_EQ(def->mMinInputs, u.inputs);
        EXPECT_EQ(def->mMinOutputs, 1u);
        EXPECT_EQ(def->mFlags, 0u);
        EXPECT_EQ(def->mDtor, nullptr);
    }
    // The dynamics units; the two look-ahead units own a block and free it.
    const struct {
        const char* name;
        uint32_t inputs, outputs;
        bool dtor;
    } more[] = {
        {"Compander", 7, 1, false}, {"Limiter", 3, 1, true}, {"Normalizer", 3, 1, true}, {"Amplitude", 3, 1, false},
        {"DetectSilence", 4, 1, false}, {"Hilbert", 1, 2, false}, {"FreqShift", 3, 1, false},
    };
    for (const auto& u : more) {
        SCOPED_TRACE(u.name);
        const UnitDef* def = GetUnitDef(u.name);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->mMinInputs, u.inputs);
        // Hilbert is the row that needs this column, with 2 outputs where the others have 1.
        EXPECT_EQ(def->mMinOutputs, u.outputs);
        EXPECT_EQ(def->mFlags, 0u);
        // Compares only whether a destructor exists, not which one: Limiter must have one,
        // Compander must not.
        EXPECT_EQ(def->mDtor != nullptr, u.dtor);
    }
}

}  // namespace
}  // namespace unit_rig
