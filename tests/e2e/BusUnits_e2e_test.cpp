// Bus units heard through the real program: synths write constant levels to buses, and the
// recording of output bus 0 shows how writers combine, how readers see a bus, and that a
// command takes effect from a block boundary. Floating-point recordings keep every level exact.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/RecordingSession.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using al_e2e::RecordingSession;
using synthdef_test::kAudio;
using synthdef_test::output;
using synthdef_test::SynthDef;

constexpr int kBlock = 64;
constexpr int kAddToHead = 0;
constexpr int kAddToTail = 1;
constexpr int kBinaryAdd = 0;

// `unit`.ar(bus, value) with both as controls: Out, ReplaceOut.
SynthDef levelWriter(const std::string& name, const std::string& unit) {
    SynthDef def(name);
    const int controls = def.addControls({{"value", {0.0f}}, {"bus", {0.0f}}});
    def.addUnit(unit, kAudio, {output(controls, 1), output(controls, 0)}, 0);
    return def;
}

// XOut.ar(bus, xfade, value).
SynthDef crossfadeWriter() {
    SynthDef def("level-xout");
    const int controls = def.addControls({{"value", {0.0f}}, {"bus", {0.0f}}, {"xfade", {0.0f}}});
    def.addUnit("XOut", kAudio, {output(controls, 1), output(controls, 2), output(controls, 0)}, 0);
    return def;
}

// Out.ar(0, In.ar(bus) + offset): the offset shows that the reader runs while the bus reads 0.
SynthDef busReader() {
    SynthDef def("bus-reader");
    const int controls = def.addControls({{"bus", {0.0f}}, {"offset", {0.0f}}});
    const int in = def.addUnit("In", kAudio, {output(controls, 0)});
    const int sum = def.addUnit("BinaryOpUGen", kAudio, {output(in), output(controls, 1)}, 1, kBinaryAdd);
    def.addUnit("Out", kAudio, {def.constant(0.0f), output(sum)}, 0);
    return def;
}

osc_test::Bytes synth(const char* def, int id, int addAction, std::vector<osc_test::Arg> controls) {
    std::vector<osc_test::Arg> args = {def, id, addAction, 0};
    args.insert(args.end(), controls.begin(), controls.end());
    return osc_test::message("/s_new", args);
}

class BusUnits : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.start({"-z", std::to_string(kBlock)})) << session.server().stderrText();
        for (const SynthDef& def : {levelWriter("level-out", "Out"), levelWriter("level-replace", "ReplaceOut"),
                                    crossfadeWriter(), busReader()}) {
            ASSERT_EQ(session.define(def), "");
        }
        ASSERT_EQ(session.startRecording(path), "");
    }

    // Sends each step once the one before has been performed and some blocks have passed, so
    // that every step is heard for at least one block, and returns the levels recorded.
    std::vector<al_e2e::Level> play(const std::vector<osc_test::Bytes>& steps) {
        for (const auto& step : steps) {
            std::this_thread::sleep_for(60ms);
            session.send(step);
            EXPECT_TRUE(session.sync());
        }
        std::this_thread::sleep_for(60ms);
        return al_e2e::levels(session.stopRecording(path));
    }

    // Every level starts on a block boundary: commands act between blocks, and the recording
    // starts on one.
    static void expectBlockAligned(const std::vector<al_e2e::Level>& runs) {
        for (const auto& run : runs) EXPECT_EQ(run.from % kBlock, 0u) << "level " << run.value << " at " << run.from;
    }

    const al_test::TempDir dir;
    const std::string path = dir.file("take.wav").string();
    RecordingSession session;
};

TEST_F(BusUnits, TwoSynthsWritingOneBusAdd) {
    const auto runs = play({synth("level-out", 1000, kAddToTail, {"value", 0.25f}),
                            synth("level-out", 1001, kAddToTail, {"value", 0.5f}),
                            osc_test::message("/n_free", {1000})});
    EXPECT_EQ(al_e2e::valuesOf(runs), (std::vector<float>{0.0f, 0.25f, 0.75f, 0.5f}));
    expectBlockAligned(runs);
}

TEST_F(BusUnits, ASetControlIsHeardFromTheNextBlockWhole) {
    const auto runs = play({synth("level-out", 1000, kAddToTail, {"value", 0.25f}),
                            osc_test::message("/n_set", {1000, "value", 0.125f}),
                            osc_test::message("/n_set", {1000, "value", -0.5f})});
    // No sample between two levels: the new value holds from the block boundary on.
    EXPECT_EQ(al_e2e::valuesOf(runs), (std::vector<float>{0.0f, 0.25f, 0.125f, -0.5f}));
    expectBlockAligned(runs);
}

TEST_F(BusUnits, AMappedControlFollowsItsControlBus) {
    const auto runs = play({osc_test::message("/c_set", {5, 0.375f}),
                            osc_test::bundle(1, {synth("level-out", 1000, kAddToTail, {"value", 0.9f}),
                                                 osc_test::message("/n_map", {1000, "value", 5})}),
                            osc_test::message("/c_set", {5, 0.625f}),
                            // Unmapped, the control goes back to its own value.
                            osc_test::message("/n_map", {1000, "value", -1})});
    EXPECT_EQ(al_e2e::valuesOf(runs), (std::vector<float>{0.0f, 0.375f, 0.625f, 0.9f}));
    expectBlockAligned(runs);
}

TEST_F(BusUnits, AudioInReadsZeroFromABusNotWrittenInTheBlock) {
    // Bus 20 is a private bus. Once its writer is freed the bus still holds 0.25, but nothing
    // wrote it in the current block, so In reads 0 again.
    const auto runs = play({synth("bus-reader", 1000, kAddToTail, {"bus", 20, "offset", 0.5f}),
                            synth("level-out", 1001, kAddToHead, {"bus", 20, "value", 0.25f}),
                            osc_test::message("/n_free", {1001})});
    EXPECT_EQ(al_e2e::valuesOf(runs), (std::vector<float>{0.0f, 0.5f, 0.75f, 0.5f}));
    expectBlockAligned(runs);
}

TEST_F(BusUnits, ReplaceOutOverwritesAndXOutBlendsWithWhatTheBusHolds) {
    const auto runs = play({
        synth("level-out", 1000, kAddToHead, {"value", 0.5f}),
        synth("level-replace", 1001, kAddToTail, {"value", 0.25f}),
        osc_test::bundle(1, {osc_test::message("/n_free", {1001}),
                             synth("level-xout", 1002, kAddToTail, {"value", 1.0f, "xfade", 0.25f})}),
        // Without the first writer the bus is not stamped: XOut writes value × xfade.
        osc_test::message("/n_free", {1000}),
        // A crossfade of 0 writes nothing at all.
        osc_test::message("/n_set", {1002, "xfade", 0.0f}),
    });
    // 0.5 + (1 - 0.5) × 0.25 = 0.625 while the bus holds 0.5; the XOut's first block after
    // the crossfade change ramps, so only the levels before and after it are compared.
    ASSERT_GE(runs.size(), 5u);
    EXPECT_EQ(al_e2e::valuesOf({runs.begin(), runs.begin() + 5}),
              (std::vector<float>{0.0f, 0.5f, 0.25f, 0.625f, 0.25f}));
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(runs[i].from % kBlock, 0u) << "level " << runs[i].value;
    // The crossfade ramps from 0.25 to 0 over one block (its first sample still at 0.25), and
    // from the next block on XOut leaves the bus alone.
    ASSERT_GT(runs.size(), 6u);
    const al_e2e::Level& silent = runs.back();
    EXPECT_EQ(silent.value, 0.0f);
    EXPECT_EQ(silent.from % kBlock, 0u);
    EXPECT_EQ(silent.from - runs[5].from, static_cast<size_t>(kBlock - 1));
    for (size_t i = 5; i + 1 < runs.size(); ++i) {
        EXPECT_LT(runs[i].value, runs[i - 1].value) << "ramp sample " << runs[i].from;
        EXPECT_GT(runs[i].value, 0.0f) << "ramp sample " << runs[i].from;
    }
}

}  // namespace
