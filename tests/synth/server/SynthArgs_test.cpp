/*
 * Creates synths from one small definition with different argument lists and compares each
 * control's value, rate and source pointer with a table. Arguments come in two forms, selected by
 * the pairs flag: control and value pairs, or runs of a control, a count and that many values.
 * RunCases builds a fresh Graph per row, so a row starts from the defaults and cannot be affected
 * by the one before. The digits behind a mapping text such as "c3" are also tested alone, without
 * a World.
 */
#include "synth/server/SynthArgs.h"

#include "tests/synth/server/SynthTestWorld.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using al_test::MessageArgs;
using osc_test::Arg;
using osc_test::ArrayBegin;
using osc_test::ArrayEnd;
using osc_test::Blob;

// What one control holds after the arguments: its own value, and where it is read from.
struct ControlState {
    // Mapping a control leaves this value as it was: amp mapped to a bus still holds its default
    // 1.
    float value;
    char map = '-';  // '-' own value, 'c' control bus, 'a' audio bus
    int32_t bus = 0;
};

// The omitted members take their defaults, '-' and bus 0.
ControlState Own(float value) { return {value}; }
ControlState ControlBus(float value, int32_t bus) { return {value, 'c', bus}; }
ControlState AudioBus(float value, int32_t bus) { return {value, 'a', bus}; }

// Controls: freq (0), amp (1 and 2), pan (3).
const std::vector<float> kDefaults = {100.f, 1.f, 2.f, 9.f};

struct ArgsCase {
    const char* name;
    std::vector<Arg> args;
    std::vector<ControlState> expected;
};

class SynthArgsTest : public al_test::SynthTestWorld {
protected:
    GraphDef* ControlsDef()
    {
        synthdef_test::SynthDef def("controls");
        def.initialValues = kDefaults;
        // A parameter lists just its first control; it reaches up to where the next one starts, so
        // amp owns 1 and 2.
        def.params = {{"freq", 0}, {"amp", 1}, {"pan", 3}};
        def.addUnit(al_test::kTestConstUnit, synthdef_test::kControl, {def.constant(0.5f)});
        return Read(def);
    }

    void ExpectControls(Graph* graph, const std::vector<ControlState>& expected)
    {
        // Ends the helper on a mismatch, since the loop below indexes the Graph's arrays by the
        // expected size.
        ASSERT_EQ(graph->mNumControls, expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("control " + std::to_string(i));
            const ControlState& want = expected[i];
            EXPECT_EQ(graph->mControls[i], want.value);
            switch (want.map) {
            case '-':
                EXPECT_EQ(graph->mControlRates[i], kControlRate_Own);
                // An unmapped control is read through the same pointer array as a mapped one, with
                // the pointer aimed at its own value. Ending a mapping therefore has to restore
                // the pointer as well as the rate.
                EXPECT_EQ(graph->mMapControls[i], &graph->mControls[i]);
                break;
            case 'c':
                EXPECT_EQ(graph->mControlRates[i], kControlRate_ControlBus);
                EXPECT_EQ(graph->mMapControls[i], world->mControlBuses + want.bus);
                break;
            case 'a':
                EXPECT_EQ(graph->mControlRates[i], kControlRate_AudioBus);
                EXPECT_EQ(graph->mAudioBusOffsets[i], want.bus);
                // Audio buses lie one block after another, so with blocks of 64 samples bus 7
                // would start at sample 448. A control bus is a single float and needs no such
                // factor.
                EXPECT_EQ(graph->mMapControls[i], world->mAudioBuses + want.bus * world->mBlockLength);
                break;
            }
        }
    }

    void RunCases(const std::vector<ArgsCase>& cases, bool pairs)
    {
        GraphDef* def = ControlsDef();
        ASSERT_NE(def, nullptr);
        int32_t id = 1000;
        for (const ArgsCase& c : cases) {
            SCOPED_TRACE(c.name);
            // The ID moves on with each row, so no two Graphs of a run share one.
            Graph* graph = New(def, id++, c.args, pairs);
            ASSERT_NE(graph, nullptr);
            ExpectControls(graph, c.expected);
            // Reached even when ExpectControls stops at its ASSERT, because that returns from the
            // helper alone.
            Graph_Delete(graph);
        }
    }
};

TEST_F(SynthArgsTest, PairsSetAndMapControlsByNameOrIndex)
{
    // One character more than fits, with its terminator, into 32 bytes.
    const std::string name32(32, 'n');
    // A pair that names no control still uses up its value, so reading stays in step: after
    // "nosuch", 4 and -1 with their values, "freq" is again read as a name. An array differs by
    // how its control was given. From the name amp, {5, 6, 7} fills controls 1 and 2 and drops the
    // 7; from index 2 it fills 2 and runs on into pan, dropping the 7 past the last control.
    RunCases(
        {
            {"a name sets the first control of its parameter", {"freq", 440.f},
             {Own(440), Own(1), Own(2), Own(9)}},
            {"an array sets consecutive controls of the name", {"amp", ArrayBegin{}, 0.1f, 0.2f, ArrayEnd{}},
             {Own(100), Own(0.1f), Own(0.2f), Own(9)}},
            {"array elements beyond the name's controls are passed over",
             {"amp", ArrayBegin{}, 5.f, 6.f, 7.f, ArrayEnd{}}, {Own(100), Own(5), Own(6), Own(9)}},
            {"an index array runs on into the next parameter", {2, ArrayBegin{}, 5.f, 6.f, 7.f, ArrayEnd{}},
             {Own(100), Own(1), Own(5), Own(6)}},
            {"an integer index and an integer value", {3, 7}, {Own(100), Own(1), Own(2), Own(7)}},
            {"a float index is truncated", {2.9f, 7.f}, {Own(100), Own(1), Own(7), Own(9)}},
            {"c3 maps to control bus 3", {"amp", "c3"}, {Own(100), ControlBus(1, 3), Own(2), Own(9)}},
            {"the letter alone ends the mapping", {"amp", "c3", "amp", "a"}, {Own(100), Own(1), Own(2), Own(9)}},
            {"a letter before a non-digit maps bus 0", {"freq", "cx"}, {ControlBus(100, 0), Own(1), Own(2), Own(9)}},
            {"a7 maps to audio bus 7", {"pan", "a7"}, {Own(100), Own(1), Own(2), AudioBus(9, 7)}},
            {"setting after mapping ends the mapping", {"pan", "c1", "pan", 4.f},
             {Own(100), Own(1), Own(2), Own(4)}},
            {"another text keeps its position in an array",
             {"amp", ArrayBegin{}, "zz", 8.f, ArrayEnd{}}, {Own(100), Own(1), Own(8), Own(9)}},
            {"a bus beyond the World's changes nothing", {"freq", "c4096", "amp", "a128"},
             {Own(100), Own(1), Own(2), Own(9)}},
            {"a bus number too large for 32 bits changes nothing", {"freq", "c99999999999999"},
             {Own(100), Own(1), Own(2), Own(9)}},
            {"unknown names and indices are passed over", {"nosuch", 1.f, 4, 1.f, -1, 1.f, "freq", 5.f},
             {Own(5), Own(1), Own(2), Own(9)}},
            {"a negative index names no control inside an array either",
             {-1, ArrayBegin{}, 8.f, 9.f, ArrayEnd{}}, {Own(100), Own(1), Own(2), Own(9)}},
            {"a name too long for a parameter is passed over", {name32.c_str(), 3.f, "freq", 6.f},
             {Own(6), Own(1), Own(2), Own(9)}},
            {"an array left open ends with the arguments", {"amp", ArrayBegin{}, 4.f, 5.f},
             {Own(100), Own(4), Own(5), Own(9)}},
            {"fewer than 8 bytes left end the reading", {"freq", 1.f, 3}, {Own(1), Own(1), Own(2), Own(9)}},
            {"doubles and 64-bit integers are values by their value", {"freq", 2.0, "amp", int64_t{3}},
             {Own(2), Own(3), Own(2), Own(9)}},
            {"a 64-bit integer and a double are indices, truncated", {int64_t{1}, 3.f, 3.9, 4.f},
             {Own(100), Own(3), Own(2), Own(4)}},
            {"another type in value position is passed over whole as 0", {"freq", true, "amp", 3.f},
             {Own(0), Own(3), Own(2), Own(9)}},
            {"another type as the control is passed over whole as index 0",
             {osc_test::TimeTag{5}, 7.f, "pan", 4.f}, {Own(7), Own(1), Own(2), Own(4)}},
        },
        true);
}

TEST_F(SynthArgsTest, UntypedPairsAreIndexAndFloatWords)
{
    GraphDef* def = ControlsDef();
    ASSERT_NE(def, nullptr);
    // Without type tags the position decides how a word is read: an integer index, then a float.
    // The two whole pairs set controls 3 and 0, and the final 2 has no value behind it, so control
    // 2 keeps its default.
    MessageArgs args = MessageArgs::Untyped({3, 6.5f, 0, 1.5f, 2});
    Graph* graph = nullptr;
    ASSERT_EQ(Graph_New(world, def, 1000, &args.iter(), &graph, true), 0);
    ExpectControls(graph, {Own(1.5f), Own(1), Own(2), Own(6.5f)});
    Graph_Delete(graph);
}

TEST_F(SynthArgsTest, RunsSetAndMapCountedControls)
{
    // The count bounds how many values belong to a run, and each one takes an offset whether or
    // not it sets anything: in {1, 2, "zz", 6} the text uses up control 1 and the 6 lands on
    // control 2. A run by name stops at that name's last control, so the third value for amp does
    // not reach pan. With {1.5, 2.9, 10, 11, 12} the run is index 1, count 2, and the 12 is left
    // outside it.
    RunCases(
        {
            {"a count beyond the values sets what there is", {0, 3, 7.f, 8.f}, {Own(7), Own(8), Own(2), Own(9)}},
            {"values and mapping texts by name", {"amp", 2, 0.5f, "c7"}, {Own(100), Own(0.5f), ControlBus(2, 7), Own(9)}},
            {"a count beyond the name's controls stops at its end", {"amp", 3, 4.f, 5.f, 6.f},
             {Own(100), Own(4), Own(5), Own(9)}},
            {"a text that maps nothing still takes its offset", {1, 2, "zz", 6.f}, {Own(100), Own(1), Own(6), Own(9)}},
            {"a double is narrowed and a blob sets 0", {"freq", 1, 2.5, "pan", 1, Blob{{1, 2, 3}}},
             {Own(2.5f), Own(1), Own(2), Own(0)}},
            {"a count of 0 reads no values", {"freq", 0, "amp", 1, 4.f}, {Own(100), Own(4), Own(2), Own(9)}},
            {"a float index and a float count are truncated", {1.5f, 2.9f, 10.f, 11.f, 12.f},
             {Own(100), Own(10), Own(11), Own(9)}},
            {"64-bit counts and values by their value", {"amp", int64_t{2}, int64_t{5}, 6.0, "pan", 1.0, 1.f},
             {Own(100), Own(5), Own(6), Own(1)}},
            {"another type in value position is passed over whole as 0", {"amp", 2, osc_test::Nil{}, 6.f},
             {Own(100), Own(0), Own(6), Own(9)}},
        },
        false);
}

// An empty text gives -1, which keeps a lone letter apart from bus 0; a text that starts with a
// non-digit gives 0, matching the "cx" row above. Numbers too large stop at 2147483647 instead of
// wrapping round to a bus that might exist.
TEST(SynthArgsBusNumber, ReadsLeadingDigits)
{
    const struct {
        const char* digits;
        int32_t bus;
    } cases[] = {
        {"", -1}, {"0", 0}, {"12", 12}, {"12x3", 12}, {"x", 0}, {"-3", 0}, {"2147483647", 2147483647},
        {"2147483648", 2147483647}, {"99999999999999999999", 2147483647},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SynthArgs_BusNumber(c.digits), c.bus) << '"' << c.digits << '"';
}

}  // namespace
