#pragma once
// Small unit types for the tests of synths, SynthDefs, nodes and notifications. They are
// registered through the interface table as unit generator sources register theirs, and they
// record what happened to them in TestUnitEvents.

#include <cstdint>

struct ReplyAddress;

namespace al_test {

// Writes the first value of input 0 to every sample of every output at each calculation (with no
// inputs, its special index). Its constructor writes the first sample.
inline constexpr const char* kTestConstUnit = "TestConst";
// Sets its done flag in its constructor; its calculation writes zeros.
inline constexpr const char* kTestDoneUnit = "TestDone";
// Sends a trigger at each calculation: trigger ID = input 0, value = input 1.
inline constexpr const char* kTestTriggerUnit = "TestTrigger";
// Sends a node reply at each calculation: address kTestReplyAddress, reply ID = input 0, values =
// the first values of the remaining inputs.
inline constexpr const char* kTestReplyUnit = "TestReply";
inline constexpr const char* kTestReplyAddress = "/test_reply";
// At its first calculation performs done action (input 0) once, then sets its done flag.
inline constexpr const char* kTestDoneActionUnit = "TestDoneAction";
// Outputs a held value (input 0 at construction). Unit commands: kTestSetCmd (plain) reads one
// float and holds it; kTestReplyCmd (with reply address) answers kTestCmdReplyAddress with its
// position in the synth (i) and the held value (f).
inline constexpr const char* kTestCmdUnit = "TestCmd";
inline constexpr const char* kTestSetCmd = "set";
inline constexpr const char* kTestReplyCmd = "reply";
inline constexpr const char* kTestCmdReplyAddress = "/test_cmd_reply";
// TestConst under another name that states the fewest ports it needs: 2 inputs, 1 output.
inline constexpr const char* kTestPortsUnit = "TestPorts";
// A plug-in command that records its first float argument and the reply address it was given.
inline constexpr const char* kTestPlugInCmd = "testPlugInCmd";
// A buffer generator that sets every sample of the buffer to its first float argument.
inline constexpr const char* kTestBufGen = "testFill";

struct TestUnitEvents {
    static constexpr int kMaxOrder = 64;
    int constructed = 0;
    int calculated = 0;  // calc calls, the constructors' first-sample calls excluded
    int destroyed = 0;
    int commandsRun = 0;  // unit commands and plug-in commands
    float lastCommandValue = 0.f;
    ReplyAddress* lastReplyAddress = nullptr;
    // mParentIndex of each unit as it was constructed, in order (the first kMaxOrder).
    int16_t constructionOrder[kMaxOrder] = {};
};

// What happened since the last reset.
TestUnitEvents& TestUnitEventsNow();
void ResetTestUnitEvents();

// Registers the types above (once per process; later calls do nothing). Works before or after
// the first World is created.
void RegisterTestUnits();

}  // namespace al_test
