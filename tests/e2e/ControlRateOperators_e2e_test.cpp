// Binary operators at control rate through the real program: a synth computes op(a, b) from its
// controls once per block and writes it to a control bus, and "/c_get" reads the result back.
// One case per operator edge the formulas single out (the kernels themselves are checked
// in-process for every operator and rate).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/RecordingSession.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/SynthDefWriter.h"

namespace {

using namespace std::chrono_literals;
using synthdef_test::kControl;
using synthdef_test::output;
using synthdef_test::SynthDef;

// Out.kr(bus, BinaryOpUGen.kr(op, a, b)) with a, b and bus as controls.
SynthDef controlOperator(int op) {
    // The name carries the operator number because "/s_new" below builds the same string to pick
    // the definition.
    SynthDef def("op-" + std::to_string(op));
    const int controls = def.addControls({{"a", {0.0f}}, {"b", {0.0f}}, {"bus", {0.0f}}});
    // The operator is the unit's special index, not an input, so it cannot be set like a or b and
    // each operator needs its own definition.
    const int result = def.addUnit("BinaryOpUGen", kControl, {output(controls, 0), output(controls, 1)}, 1,
                                   static_cast<std::int16_t>(op));
    def.addUnit("Out", kControl, {output(controls, 2), output(result)}, 0);
    return def;
}

TEST(ControlRateOperators, ResultsReadBackFromControlBusesMatchTheOperatorEdges) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Expected values are compared exactly, so none may be NaN: the NaN inputs appear only where
    // the result is 0 or 1. For wrap2, 1.25 lies past the bound 1 and drops by the range's width
    // of 2 to -0.75; for fold2, -3.5 reflects at -1 to 1.5, then at 1 to 0.5.
    const struct {
        const char* name;
        int op;
        float a, b, expected;
    } cases[] = {
        {"idiv rounds down", 3, -7.0f, 2.0f, -4.0f},
        {"idiv by 0", 3, 1.0f, 0.0f, inf},
        {"mod of a negative", 5, -1.0f, 3.0f, 2.0f},
        {"mod takes the divisor's sign", 5, 5.0f, -3.0f, -1.0f},
        {"mod by 0", 5, 7.5f, 0.0f, 0.0f},
        {"eq of NaNs", 6, nan, nan, 0.0f},
        {"neq of NaNs", 7, nan, nan, 1.0f},
        {"and truncates", 14, 5.9f, 3.2f, 1.0f},
        {"or of a negative", 15, -1.5f, 0.0f, -1.0f},
        {"lcm of negatives", 17, -4.0f, -6.0f, -12.0f},
        {"gcd of negatives", 18, -4.0f, -6.0f, -2.0f},
        {"round half up", 19, -2.5f, 1.0f, -2.0f},
        {"roundUp", 20, 2.1f, 0.5f, 2.5f},
        {"trunc rounds down", 21, -2.5f, 1.0f, -3.0f},
        {"hypotx", 24, 3.0f, 4.0f, 3.0f * -0.41421357f + 7.0f},
        {"pow of a negative base", 25, -2.0f, 2.0f, -4.0f},
        {"leftShift uses 5 bits", 26, 1.0f, 33.0f, 2.0f},
        {"rightShift is arithmetic", 27, -8.0f, 1.0f, -4.0f},
        {"amclip below 0", 40, 3.0f, -2.0f, 0.0f},
        {"scaleneg", 41, -2.0f, 0.5f, -1.0f},
        {"clip2 with a negative bound", 42, 0.0f, -1.0f, -1.0f},
        {"excess", 43, -1.5f, 1.0f, -0.5f},
        {"fold2", 44, -3.5f, 1.0f, 0.5f},
        {"wrap2", 45, 1.25f, 1.0f, -0.75f},
    };
    constexpr int kFirstBus = 100;
    // Must differ from every expected value, or the polling below would take a finished result for
    // a missing one.
    constexpr float kUnwritten = 12345.0f;

    al_e2e::RecordingSession session;
    ASSERT_TRUE(session.start()) << session.server().stderrText();
    std::set<int> defined;
    for (const auto& c : cases) {
        // Several cases share an operator (mod has three), and insert reports true only for the
        // first, so each definition is sent once.
        if (defined.insert(c.op).second) {
            ASSERT_EQ(session.define(controlOperator(c.op)), "");
        }
    }
    std::vector<osc_test::Arg> query;
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        const auto& c = cases[i];
        const int bus = kFirstBus + i;
        // Marking the bus before its synth starts tells a computed 0, as in "mod by 0", from a bus
        // nothing has written yet.
        session.send(osc_test::message("/c_set", {bus, kUnwritten}));
        // The operands go in with the creation message, so even the first block computes with them
        // and not with the default zeros.
        session.send(osc_test::message("/s_new", {"op-" + std::to_string(c.op), 1000 + i, 1, 0, "a", c.a, "b", c.b,
                                                  "bus", bus}));
        query.push_back(bus);
    }
    // This confirms the commands were handled, not that a block has run, hence the polling that
    // follows.
    ASSERT_TRUE(session.sync());
    // Every synth has written its bus once its first block has run.
    std::optional<osc_test::Message> values;
    // If a bus stays unwritten through all 50 tries, the loop just ends and the comparison below
    // fails for that case, showing 12345.
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::this_thread::sleep_for(20ms);
        session.send(osc_test::message("/c_get", query));
        values = session.wait("/c_set", 5000ms);
        ASSERT_TRUE(values);
        bool written = true;
        // The reply alternates bus and value, so the values sit at the odd indices.
        for (size_t i = 1; i < values->args.size(); i += 2) written = written && values->args[i] != kUnwritten;
        if (written) break;
    }
    // One pair per case, 48 arguments for 24 cases; checked first because the loop below indexes
    // by case.
    ASSERT_EQ(values->args.size(), 2 * std::size(cases)) << *values;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(testing::Message() << c.name << ": op " << c.op << " (" << c.a << ", " << c.b << ")");
        EXPECT_EQ(values->args[2 * i].i(), kFirstBus + static_cast<int>(i));
        EXPECT_EQ(values->args[2 * i + 1].f(), c.expected);
    }
}

}  // namespace
