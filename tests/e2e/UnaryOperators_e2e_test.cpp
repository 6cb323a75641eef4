// Unary operators through the real program: one synth applies neg, abs, midicps, dbamp, sqrt and
// tanh to a control value at control rate, and to the same value carried on an audio bus at audio
// rate, and writes every result to a control bus; "/c_get" reads them back. At block length 64 the
// audio-rate units run the vector kernels, at 40 the plain ones.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/RecordingSession.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/SynthDefWriter.h"

namespace {

using namespace std::chrono_literals;
using synthdef_test::kAudio;
using synthdef_test::kControl;
using synthdef_test::output;
using synthdef_test::SynthDef;

struct Operator {
    const char* name;
    int16_t number;
    double (*formula)(double);
};

const Operator kOperators[] = {
    {"neg", 0, [](double x) { return -x; }},
    {"abs", 5, [](double x) { return std::fabs(x); }},
    {"midicps", 17, [](double x) { return 440.0 * std::exp2((x - 69.0) / 12.0); }},
    {"dbamp", 21, [](double x) { return std::pow(10.0, x / 20.0); }},
    {"sqrt", 14, [](double x) { return x < 0 ? -std::sqrt(-x) : std::sqrt(x); }},
    {"tanh", 36, [](double x) { return std::tanh(x); }},
};
constexpr int kNumOperators = static_cast<int>(std::size(kOperators));

constexpr int kControlResults = 100;  // control bus of operator k's control-rate result: 100 + k
constexpr int kAudioResults = 110;    // and of its audio-rate result: 110 + k
constexpr int kCarrierBus = 64;       // a private audio bus carrying x at audio rate

// x as a control; each operator applied to it at control rate and, through an audio bus, at audio
// rate; Out.kr of an audio signal writes its first sample of the block.
SynthDef unaryOperators() {
    SynthDef def("unary-operators");
    const int controls = def.addControls({{"x", {0.0f}}});
    const auto x = output(controls, 0);
    for (int k = 0; k < kNumOperators; ++k) {
        const int result = def.addUnit("UnaryOpUGen", kControl, {x}, 1, kOperators[k].number);
        def.addUnit("Out", kControl, {def.constant(static_cast<float>(kControlResults + k)), output(result)}, 0);
    }
    def.addUnit("Out", kAudio, {def.constant(static_cast<float>(kCarrierBus)), x}, 0);
    const int carried = def.addUnit("In", kAudio, {def.constant(static_cast<float>(kCarrierBus))});
    for (int k = 0; k < kNumOperators; ++k) {
        const int result = def.addUnit("UnaryOpUGen", kAudio, {output(carried)}, 1, kOperators[k].number);
        def.addUnit("Out", kControl, {def.constant(static_cast<float>(kAudioResults + k)), output(result)}, 0);
    }
    return def;
}

class UnaryOperators : public testing::TestWithParam<int> {};

TEST_P(UnaryOperators, ResultsReadBackFromControlBusesMatchTheFormulas) {
    const int blockLength = GetParam();
    constexpr float kUnwritten = 12345.0f;
    al_e2e::RecordingSession session;
    ASSERT_TRUE(session.start({"-z", std::to_string(blockLength)})) << session.server().stderrText();
    ASSERT_EQ(session.define(unaryOperators()), "");

    std::vector<osc_test::Arg> query;
    for (int k = 0; k < kNumOperators; ++k) query.push_back(kControlResults + k);
    for (int k = 0; k < kNumOperators; ++k) query.push_back(kAudioResults + k);

    int node = 1000;
    for (const float x : {-2.5f, 0.36f, 12.0f, 60.0f, 69.0f}) {
        SCOPED_TRACE(testing::Message() << "x = " << x << " at block length " << blockLength);
        for (const auto& bus : query) session.send(osc_test::message("/c_set", {bus, kUnwritten}));
        session.send(osc_test::message("/s_new", {"unary-operators", ++node, 1, 0, "x", x}));
        ASSERT_TRUE(session.sync());
        // The synth has written every bus once its first block has run.
        std::optional<osc_test::Message> values;
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::this_thread::sleep_for(20ms);
            session.send(osc_test::message("/c_get", query));
            values = session.wait("/c_set", 5000ms);
            ASSERT_TRUE(values);
            bool written = true;
            for (size_t i = 1; i < values->args.size(); i += 2) written = written && values->args[i] != kUnwritten;
            if (written) break;
        }
        ASSERT_EQ(values->args.size(), 2 * query.size()) << *values;
        for (int k = 0; k < 2 * kNumOperators; ++k) {
            const Operator& op = kOperators[k % kNumOperators];
            const bool audio = k >= kNumOperators;
            const double expected = op.formula(x);
            const float actual = values->args[2 * k + 1].f();
            // Library functions and the vector approximations both stay within a few units in
            // the last place here; the conversions' rounded arguments add up to 22 (dbamp of 60,
            // an argument of 6.9): 4e-6 relative covers both, and the absolute part tanh near 0.
            EXPECT_NEAR(actual, expected, 4e-6 * std::fabs(expected) + 1e-7)
                << op.name << (audio ? " at audio rate" : " at control rate");
            EXPECT_EQ(values->args[2 * k].i(), query[k].i());
        }
        session.send(osc_test::message("/n_free", {node}));
    }
    // midicps of 69, the last x, is exactly 440 in both forms.
    session.send(osc_test::message("/c_get", {kControlResults + 2, kAudioResults + 2}));
    const auto exact = session.wait("/c_set", 5000ms);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->args[1].f(), 440.0f);
    EXPECT_EQ(exact->args[3].f(), 440.0f);
}

INSTANTIATE_TEST_SUITE_P(BlockLengths, UnaryOperators, testing::Values(64, 40),
                         [](const testing::TestParamInfo<int>& info) { return "Block" + std::to_string(info.param); });

}  // namespace
