// Trigger messages, replies and node control heard through the real program: a client raises a
// synth's trigger control and receives "/tr" and the reply addressed to the SynthDef's command
// name, the server log shows Poll's line, SendPeakRMS replies with the levels of its period, and
// units that free or pause a synth (their own or one they name, on a trigger, when a unit they
// watch is done, or as a driver's done action) are reported with "/n_end" and "/n_off". The
// plug-in command demonstration answers "/done".

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/RecordingSession.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/SynthDefWriter.h"

namespace {

using namespace std::chrono_literals;
using synthdef_test::Input;
using synthdef_test::kControl;
using synthdef_test::output;
using synthdef_test::SynthDef;

// Constants spelling `text` one character per input, after its length.
std::vector<Input> characters(SynthDef& def, const std::string& text) {
    std::vector<Input> in = {def.constant(static_cast<float>(text.size()))};
    for (char c : text) in.push_back(def.constant(static_cast<float>(c)));
    return in;
}

// Controls t (trigger) and v (value). SendTrig.kr(t, 3, v); SendReply.kr(t, 5, "/hello", [v, 7]);
// Poll.kr(t, v, -1, "level").
SynthDef messenger() {
    SynthDef def("messenger");
    const int controls = def.addControls({{"t", {0.0f}}, {"v", {0.0f}}});
    const Input t = output(controls, 0);
    const Input v = output(controls, 1);
    def.addUnit("SendTrig", kControl, {t, def.constant(3.0f), v}, 0);
    std::vector<Input> reply = {t, def.constant(5.0f)};
    for (const Input& c : characters(def, "/hello")) reply.push_back(c);
    reply.push_back(v);
    reply.push_back(def.constant(7.0f));
    def.addUnit("SendReply", kControl, reply, 0);
    std::vector<Input> poll = {t, v, def.constant(-1.0f)};
    for (const Input& c : characters(def, "level")) poll.push_back(c);
    def.addUnit("Poll", kControl, poll, 0);
    return def;
}

// `unit`.kr(t): FreeSelf or PauseSelf.
SynthDef selfControl(const std::string& unit) {
    SynthDef def("self-" + unit);
    const int controls = def.addControls({{"t", {0.0f}}});
    def.addUnit(unit, kControl, {output(controls, 0)}, 0);
    return def;
}

class TriggerMessages : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.start()) << session.server().stderrText();
        for (const SynthDef& def : {messenger(), selfControl("FreeSelf"), selfControl("PauseSelf")}) {
            ASSERT_EQ(session.define(def), "");
        }
    }

    void startSynth(const char* def, int id) {
        session.send(osc_test::message("/s_new", {def, id, 1, 0}));
        ASSERT_TRUE(session.wait("/n_go", 5000ms, id)) << session.server().stderrText();
    }

    al_e2e::RecordingSession session;
};

TEST_F(TriggerMessages, ARaisedTriggerSendsTrReplyAndPollLine) {
    startSynth("messenger", 1000);
    session.send(osc_test::message("/n_set", {1000, "v", 0.25f, "t", 1.0f}));
    const auto tr = session.wait("/tr", 5000ms, 1000);
    ASSERT_TRUE(tr) << session.server().stderrText();
    EXPECT_EQ(*tr, (osc_test::Message{"/tr", {1000, 3, 0.25f}}));
    const auto reply = session.wait("/hello", 5000ms, 1000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (osc_test::Message{"/hello", {1000, 5, 0.25f, 7.0f}}));
    EXPECT_TRUE(session.server().waitForStderr("level: 0.25", 5000ms)) << session.server().stderrText();

    // A trigger that stays up sends nothing more; lowering and raising it again sends once more.
    session.send(osc_test::message("/n_set", {1000, "v", 0.5f}));
    ASSERT_TRUE(session.sync());
    session.send(osc_test::message("/n_set", {1000, "t", 0.0f}));
    ASSERT_TRUE(session.sync());
    std::this_thread::sleep_for(50ms);
    session.send(osc_test::message("/n_set", {1000, "t", 2.0f}));
    const auto again = session.wait("/tr", 5000ms, 1000);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (osc_test::Message{"/tr", {1000, 3, 0.5f}}));
    EXPECT_FALSE(session.wait("/tr", 300ms, 1000)) << "one message per rising edge";
}

TEST_F(TriggerMessages, FreeSelfEndsAndPauseSelfPausesTheSynth) {
    startSynth("self-FreeSelf", 1001);
    startSynth("self-PauseSelf", 1002);
    EXPECT_FALSE(session.wait("/n_end", 200ms, 1001)) << "nothing happens before the trigger";
    session.send(osc_test::message("/n_set", {1001, "t", 1.0f}));
    EXPECT_TRUE(session.wait("/n_end", 5000ms, 1001));
    session.send(osc_test::message("/n_set", {1002, "t", 1.0f}));
    EXPECT_TRUE(session.wait("/n_off", 5000ms, 1002));
    EXPECT_FALSE(session.wait("/n_end", 300ms, 1002)) << "a paused synth stays in the tree";
}

// Duty.kr(0.02, 0, 2, Dseq(1, [1, 2])): its level stream ends at the third step, and done action
// 2 frees the synth.
SynthDef dutyToTheEnd() {
    SynthDef def("duty-to-the-end");
    const int levels = def.addUnit("Dseq", synthdef_test::kDemand,
                                   {def.constant(1.0f), def.constant(1.0f), def.constant(2.0f)});
    def.addUnit("Duty", kControl, {def.constant(0.02f), def.constant(0.0f), def.constant(2.0f), output(levels, 0)});
    return def;
}

// FreeSelfWhenDone.kr(Line.kr(0, 1, 0.05)): the line finishes and marks itself done.
SynthDef freedWhenTheLineEnds() {
    SynthDef def("when-line-done");
    const int line = def.addUnit("Line", kControl,
                                 {def.constant(0.0f), def.constant(1.0f), def.constant(0.05f), def.constant(0.0f)});
    def.addUnit("FreeSelfWhenDone", kControl, {output(line, 0)});
    return def;
}

// Free.kr(t, 1012) and Pause.kr(g, 1013), with g starting at 1.
SynthDef controller() {
    SynthDef def("controller");
    const int controls = def.addControls({{"t", {0.0f}}, {"g", {1.0f}}});
    def.addUnit("Free", kControl, {output(controls, 0), def.constant(1012.0f)});
    def.addUnit("Pause", kControl, {output(controls, 1), def.constant(1013.0f)});
    return def;
}

TEST_F(TriggerMessages, DoneActionsAndNodeControlFreeAndPauseSynths) {
    for (const SynthDef& def : {dutyToTheEnd(), freedWhenTheLineEnds(), controller()})
        ASSERT_EQ(session.define(def), "");

    startSynth("duty-to-the-end", 1010);
    EXPECT_TRUE(session.wait("/n_end", 5000ms, 1010)) << "Duty's done action frees the synth";
    startSynth("when-line-done", 1011);
    EXPECT_TRUE(session.wait("/n_end", 5000ms, 1011)) << "FreeSelfWhenDone frees it once the line is done";

    // Two targets that do nothing by themselves, and a controller naming them.
    startSynth("self-FreeSelf", 1012);
    startSynth("self-FreeSelf", 1013);
    startSynth("controller", 1014);
    session.send(osc_test::message("/n_set", {1014, "g", 0.0f}));
    EXPECT_TRUE(session.wait("/n_off", 5000ms, 1013)) << "Pause with its gate at 0 pauses the node it names";
    session.send(osc_test::message("/n_set", {1014, "t", 1.0f}));
    EXPECT_TRUE(session.wait("/n_end", 5000ms, 1012)) << "Free at its trigger frees the node it names";
    EXPECT_FALSE(session.wait("/n_end", 300ms, 1014)) << "the controller itself runs on";
}

// SendPeakRMS.ar(10, 0, 9, [DC.ar(-0.5)], "/levels"): every reply covers a tenth of a second of a
// steady -0.5, whose peak and RMS are both exactly 0.5 (the sum of 0.25s and its quotient by the
// count are exact).
TEST_F(TriggerMessages, SendPeakRMSRepliesWithThePeakAndRmsOfItsPeriod) {
    SynthDef def("levels");
    const int dc = def.addUnit("DC", synthdef_test::kAudio, {def.constant(-0.5f)});
    std::vector<Input> in = {def.constant(10.0f), def.constant(0.0f), def.constant(9.0f), def.constant(1.0f),
                             output(dc, 0)};
    for (const Input& c : characters(def, "/levels")) in.push_back(c);
    def.addUnit("SendPeakRMS", synthdef_test::kAudio, in, 0);
    ASSERT_EQ(session.define(def), "");
    startSynth("levels", 1020);
    for (int reply = 0; reply < 2; ++reply) {
        const auto levels = session.wait("/levels", 5000ms, 1020);
        ASSERT_TRUE(levels) << session.server().stderrText();
        EXPECT_EQ(*levels, (osc_test::Message{"/levels", {1020, 9, 0.5f, 0.5f}}));
    }
}

TEST_F(TriggerMessages, ThePluginCommandDemonstrationAnswersDone) {
    session.send(osc_test::message("/cmd", {"pluginCmdDemo", 1.0f, 2.0f, "e2e"}));
    const auto done = session.waitMatching(
        [](const osc_test::Message& m) { return m.address == "/done" && al_test::stringArg(m, 0) == "pluginCmdDemo"; },
        5000ms);
    EXPECT_TRUE(done) << session.server().stderrText();
    EXPECT_TRUE(session.server().waitForStderr("cmdCleanup a 1.2  b 3.4  x 1  y 2  name e2e", 5000ms));
}

}  // namespace
