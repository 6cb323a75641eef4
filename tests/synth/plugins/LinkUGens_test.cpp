// LinkTempo, LinkPhase and LinkJump against a fake Link session: what each reads and commits per
// block, the clamps on tempo and quantum, the -1 and the one message per inactive period, and
// the "linkclock" plug-in command's arguments.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "synth/plugins/LinkUGens.h"
#include "tests/synth/plugins/UnitRig.h"

namespace {

using unit_rig::Signal;
using unit_rig::UnitUnderTest;
namespace sd = synthdef_test;

// Stands in for the Link session and records what the units under test ask of it. The state it
// reports is plain public data, so a test can change it between blocks and then compare the
// recorded arguments with what it expects. Arguments are stored as received, so a clamped value in
// a list was clamped by the unit before the call.
class FakeSession : public LinkUnitSession {
public:
    struct Jump {
        double beat, quantum;
        bool force;
    };
    // Read through linkActive(); tests flip it between blocks to start and end inactive periods.
    bool active = true;
    double tempo = 120.0;
    std::vector<double> committedTempi;
    std::vector<double> phaseQuanta;
    std::vector<Jump> jumps;
    std::vector<bool> requests;

    bool linkActive() const override { return active; }
    double audioTempo() override { return tempo; }
    void audioSetTempo(double bpm) override {
        committedTempi.push_back(bpm);
        // Feeding the commit back into the reported tempo lets a test see the clamped value in the
        // unit's output as well as in committedTempi.
        tempo = bpm;
    }
    double audioPhase(double quantum) override {
        phaseQuanta.push_back(quantum);
        // A fixed phase that a float holds exactly, so outputs can be compared with EXPECT_EQ, and
        // that differs from the -1 of an inactive unit.
        return 1.25;
    }
    void audioJump(double beat, double quantum, bool force) override { jumps.push_back({beat, quantum, force}); }
    // Records the request without touching active: asking for Link to be enabled does not make
    // this session active.
    void requestLinkEnabledAsync(bool on) override { requests.push_back(on); }
};

// The fake is what the units find while it is in scope.
struct Published {
    // Declare the session before its Published: locals are destroyed in reverse order, so the
    // pointer is withdrawn while the session still exists.
    explicit Published(LinkUnitSession* s) { LinkUGens_SetSession(s); }
    ~Published() { LinkUGens_SetSession(nullptr); }
};

constexpr int kBlocks = 4;

// Counts the lines that contain the text, not its occurrences; a substring match tolerates
// whatever else the line holds.
int countLines(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace

TEST(LinkUGens, LinkTempoReadsTheTempoAndCommitsAClampedOneWhileTriggered) {
    struct Case {
        float trigger, beatsPerSecond;
        bool commits;
        // Where nothing is committed this is the fake's starting tempo of 120.
        double bpm;  // committed, and then read back
    };
    const Case cases[] = {
        {0.0f, 2.0f, false, 120.0},   // no trigger: reads 120 bpm
        {1.0f, 2.0f, true, 120.0},
        {1.0f, 0.1f, true, 20.0},     // 6 bpm held to Link's lowest
        {1.0f, 100.0f, true, 999.0},  // 6000 bpm held to Link's highest
        {1.0f, NAN, true, 20.0},
        {-1.0f, 5.0f, false, 120.0},  // only a trigger above 0 acts
    };
    for (int blockLength : {1, 64}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "block " << blockLength << " trigger " << c.trigger << " bps "
                                              << c.beatsPerSecond);
            // A new session for each case, because a commit changes the tempo it reports and would
            // carry over into the next case's reading.
            FakeSession session;
            Published published(&session);
            unit_rig::RigWorld world(blockLength);
            const auto out = unit_rig::RunUnit(
                world, {"LinkTempo", sd::kControl, {Signal::Control([&](int64_t) { return c.trigger; }), Signal::Scalar(c.beatsPerSecond)}},
                kBlocks);
            ASSERT_EQ(out.outputs[0].size(), static_cast<size_t>(kBlocks));
            // Output in beats per second as a float: 999 / 60 is within 1 ulp of 16.65.
            for (float v : out.outputs[0]) EXPECT_FLOAT_EQ(v, static_cast<float>(c.bpm / 60.0));
            // The trigger is a level: every block it is up commits again (the constructor's run
            // included).
            if (c.commits) {
                // Four captured blocks and the constructor's run make 5 commits. For 2 beats per
                // second this count is what shows the commit, since 2 * 60 = 120 is also the
                // starting tempo.
                EXPECT_EQ(session.committedTempi.size(), static_cast<size_t>(kBlocks + 1));
                for (double t : session.committedTempi) EXPECT_EQ(t, c.bpm);
            } else {
                EXPECT_TRUE(session.committedTempi.empty());
            }
        }
    }
}

TEST(LinkUGens, LinkPhaseAndLinkJumpHoldTheQuantumAboveZero) {
    struct Case {
        float quantum;
        double used;
    };
    // Zero, negative and NaN quanta must all arrive as 1e-6; 4 passes unchanged.
    for (const Case c : {Case{4.0f, 4.0}, Case{0.0f, 1e-6}, Case{-3.0f, 1e-6}, Case{NAN, 1e-6}}) {
        SCOPED_TRACE(c.quantum);
        FakeSession session;
        Published published(&session);
        unit_rig::RigWorld world(64);
        const auto phase = unit_rig::RunUnit(world, {"LinkPhase", sd::kControl, {Signal::Scalar(c.quantum)}}, kBlocks);
        for (float v : phase.outputs[0]) EXPECT_EQ(v, 1.25f);
        ASSERT_FALSE(session.phaseQuanta.empty());
        for (double q : session.phaseQuanta) EXPECT_EQ(q, c.used);

        // The second synth in the same world is given a node ID of its own, 1001.
        const auto jump = unit_rig::RunUnit(
            world, {"LinkJump", sd::kControl, {Signal::Scalar(1), Signal::Scalar(8), Signal::Scalar(c.quantum), Signal::Scalar(0)}},
            kBlocks, 1001);
        for (float v : jump.outputs[0]) EXPECT_EQ(v, 0.0f);
        // The trigger stays at 1, so more than one jump may be recorded; the checks below look at
        // the first.
        ASSERT_FALSE(session.jumps.empty());
        EXPECT_EQ(session.jumps[0].beat, 8.0);
        EXPECT_EQ(session.jumps[0].quantum, c.used);
        EXPECT_FALSE(session.jumps[0].force);
    }
}

TEST(LinkUGens, LinkJumpRequestsOrForcesOnlyInTriggeredBlocks) {
    FakeSession session;
    Published published(&session);
    unit_rig::RigWorld world(64);
    // Trigger up in blocks 1 and 3 (block 0 is the constructor's); force in block 3 only.
    const auto out = unit_rig::RunUnit(world,
                                       {"LinkJump",
                                        sd::kControl,
                                        {Signal::ControlValues({0, 1, 0, 1, 0}), Signal::ControlValues({0, 4, 0, 12, 0}),
                                         Signal::Scalar(4), Signal::ControlValues({1, 0, 0, 1, 0})}},
                                       5);
    // Exactly two jumps: the force input is also 1 in block 0, where the trigger is 0, so this
    // shows that force alone does not jump. It is an ASSERT because the lines below index the
    // list.
    ASSERT_EQ(session.jumps.size(), 2u);
    EXPECT_EQ(session.jumps[0].beat, 4.0);
    EXPECT_FALSE(session.jumps[0].force);
    EXPECT_EQ(session.jumps[1].beat, 12.0);
    EXPECT_TRUE(session.jumps[1].force);
    for (float v : out.outputs[0]) EXPECT_EQ(v, 0.0f);
}

TEST(LinkUGens, WithoutActiveLinkEachUnitGivesMinusOneAndSaysSoOncePerInactivePeriod) {
    struct Case {
        const char* unit;
        std::vector<Signal> inputs;
        const char* message;
    };
    const Case cases[] = {
        {"LinkTempo", {Signal::Scalar(1), Signal::Scalar(2)}, "Error: Link not active, can not access tempo"},
        {"LinkPhase", {Signal::Scalar(4)}, "Error: Link not active, can not access phase"},
        {"LinkJump", {Signal::Scalar(1), Signal::Scalar(0), Signal::Scalar(4), Signal::Scalar(1)},
         "Error: Link not active, can not jump"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        FakeSession session;
        session.active = false;
        Published published(&session);
        unit_rig::RigWorld world(64);
        // StartUnit leaves the blocks to the test, so one unit lives through several changes of
        // active while out keeps collecting its output.
        unit_rig::Capture& out = unit_rig::StartUnit(world, {c.unit, sd::kControl, c.inputs});
        for (int b = 0; b < 3; ++b) world.RunBlock();
        EXPECT_EQ(countLines(world.TakeLog(), c.message), 1);
        for (float v : out.outputs[0]) EXPECT_EQ(v, -1.0f);
        // Active for a block, then inactive again: a second message, and nothing reached Link
        // while it was off.
        EXPECT_TRUE(session.committedTempi.empty() && session.jumps.empty() && session.phaseQuanta.empty());
        session.active = true;
        world.RunBlock();
        // While active, LinkTempo gives 120 / 60 = 2, LinkPhase 1.25 and LinkJump 0, so none of
        // them can be mistaken for the -1.
        EXPECT_NE(out.outputs[0].back(), -1.0f);
        session.active = false;
        for (int b = 0; b < 3; ++b) world.RunBlock();
        // One again, not two: the first message left the log with the earlier TakeLog.
        EXPECT_EQ(countLines(world.TakeLog(), c.message), 1);
        EXPECT_EQ(out.outputs[0].back(), -1.0f);
    }

    // A unit made while no session was published stays inactive for life.
    unit_rig::RigWorld world(64);
    // Started before the session below is published. That session is active from the outset, so
    // the -1s that follow show that the unit does not look for a session again.
    unit_rig::Capture& out = unit_rig::StartUnit(world, {"LinkPhase", sd::kControl, {Signal::Scalar(4)}});
    FakeSession late;
    Published published(&late);
    for (int b = 0; b < 3; ++b) world.RunBlock();
    for (float v : out.outputs[0]) EXPECT_EQ(v, -1.0f);
    EXPECT_TRUE(late.phaseQuanta.empty());
}

TEST(LinkUGens, LinkclockQueuesZeroOrOneAndRefusesAnythingElse) {
    struct Case {
        std::vector<osc_test::Arg> args;
        int request;  // -1: refused with the message
    };
    // Numbers are truncated toward zero before the test for 0 or 1: 1.7 gives 1, 0.9 and -0.5 give
    // 0, while 2.5 gives 2 and is refused. The 64-bit 1 << 32 must be refused too, although its
    // low 32 bits are 0, so the range has to be checked before any narrowing. A string, a bool and
    // a missing argument are refused as well.
    const Case cases[] = {
        {{"linkclock", 1}, 1},       {{"linkclock", 0}, 0},          {{"linkclock", 1.7f}, 1},
        {{"linkclock", 0.9f}, 0},    {{"linkclock", -0.5f}, 0},      {{"linkclock", 2}, -1},
        {{"linkclock", "on"}, -1},   {{"linkclock"}, -1},            {{"linkclock", 2.5f}, -1},
        {{"linkclock", -1}, -1},     {{"linkclock", 1.0}, 1},        {{"linkclock", int64_t{0}}, 0},
        {{"linkclock", 0.99}, 0},    {{"linkclock", int64_t{1} << 32}, -1}, {{"linkclock", true}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        FakeSession session;
        Published published(&session);
        unit_rig::RigWorld world(64);
        // Empties the log so that the counts below cover the command alone.
        world.TakeLog();
        world.Perform("/cmd", c.args);
        const auto log = world.TakeLog();
        if (c.request < 0) {
            EXPECT_TRUE(session.requests.empty());
            EXPECT_EQ(countLines(log, "ERROR: linkclock requires 0 or 1"), 1);
        } else {
            ASSERT_EQ(session.requests.size(), 1u);
            EXPECT_EQ(session.requests[0], c.request == 1);
            EXPECT_EQ(countLines(log, "linkclock"), 0);
        }
    }
    // Without a published session a valid request goes nowhere, quietly.
    unit_rig::RigWorld world(64);
    // Each Published in the loop has gone out of scope by now and reset the session to null.
    world.TakeLog();
    world.Perform("/cmd", {"linkclock", 1});
    EXPECT_EQ(countLines(world.TakeLog(), "linkclock"), 0);
}
