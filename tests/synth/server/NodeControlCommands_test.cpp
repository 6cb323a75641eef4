// Commands that set, map and read synth controls, driven through the dispatcher: the state of
// every control after each command (its own value, or the bus it reads), and the query replies.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "synth/server/ControlReport.h"
#include "synth/server/Graph.h"
#include "synth/server/GraphDefLibrary.h"
#include "synth/server/WorldInternals.h"
#include "tests/synth/server/CommandFixture.h"
#include "tests/synth/server/TestUnits.h"

namespace al_test {
namespace {

using osc_test::Arg;
using osc_test::ArrayBegin;
using osc_test::ArrayEnd;

// Controls of "ctl": 0 freq, 1 to 3 the array amp, 4 pan.
constexpr const char* kDefaults = "440 0.1 0.2 0.3 0";

// Each test starts from the same three synths, so expected states can be written out in full.
// Commands go through Perform, whose result the tests compare with 0 for success, 1 for a reply
// that is too large and 2 for a node not found. Replies wait in a queue for each client until Take
// or TakeText empties it.
class NodeControlCommandsTest : public CommandFixture {
protected:
    void SetUp() override
    {
        // Has to come first: the definition and the commands below need the World that the base
        // fixture sets up.
        CommandFixture::SetUp();
        synthdef_test::SynthDef ctl("ctl");
        // Each name carries only the index of its first control. The length of amp is not stated:
        // it reaches from 1 to 3 because pan begins at 4.
        ctl.params = {{"freq", 0}, {"amp", 1}, {"pan", 4}};
        // Keep these equal to kDefaults, which the tests compare as text with the state of an
        // untouched synth.
        ctl.initialValues = {440.f, 0.1f, 0.2f, 0.3f, 0.f};
        // The unit is added without inputs, so nothing reads the controls. The tests look at the
        // control slots of the Graph, not at a signal.
        ctl.addUnit(kTestConstUnit, synthdef_test::kControl);
        const synthdef_test::Bytes bytes = synthdef_test::writeFile({ctl});
        std::string error;
        GraphDef* list = GraphDef_Recv(world, bytes.data(), bytes.size(), nullptr, &error);
        // An assertion, not an expectation: without a definition, the define step and every
        // "/s_new" after it would have nothing to work on.
        ASSERT_NE(list, nullptr) << error;
        // The definition must be in the library before the "/s_new" commands below ask for "ctl"
        // by name.
        GraphDef_Define(world, list);
        // Synth 1000 in group 1; synth 1001 in group 2 inside group 1; synth 1002 elsewhere.
        for (const auto& [address, args] : std::vector<std::pair<const char*, std::vector<Arg>>>{
                 {"/g_new", {1, 0, 0, 2, 1, 1, 3, 1, 0}},
                 {"/s_new", {"ctl", 1000, 0, 1}},
                 {"/s_new", {"ctl", 1001, 0, 2}},
                 {"/s_new", {"ctl", 1002, 0, 3}}})
            ASSERT_EQ(Perform(address, args), 0) << address;
        // Drops whatever the set-up commands sent to client 0, so a test can require an empty
        // queue after its own command.
        Take(0);
    }

    // Each control of the synth: its value, or "c<bus>" / "a<bus>" when it reads a bus.
    std::string Controls(int32_t id)
    {
        // A missing synth gives a text that no control state can equal, so the comparison fails
        // with a readable message instead of following a null pointer.
        Graph* graph = World_GetGraph(world, id);
        if (!graph)
            return "no synth";
        // Default stream formatting gives six significant digits, so 0.1f prints as 0.1 and 440.f
        // as 440. That keeps the expected strings short.
        std::ostringstream text;
        for (uint32_t i = 0; i < graph->mNumControls; ++i) {
            // The source decides what is printed: for a mapped control the bus is shown and the
            // control's own stored value is hidden. With control 3 mapped to control bus 5, the
            // defaults read "440 0.1 0.2 c5 0".
            const ControlSource source = ControlReport_Source(graph, i);
            text << (i ? " " : "");
            if (source.kind == ControlSource::kControlBus)
                text << 'c' << source.bus;
            else if (source.kind == ControlSource::kAudioBus)
                text << 'a' << source.bus;
            else
                text << graph->mControls[i];
        }
        return text.str();
    }
};

// One row of the table: an optional "/n_set" that prepares synth 1000, the command under test, and
// the five controls expected afterwards.
struct ControlCase {
    // Becomes part of the GoogleTest test name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char* name;
    std::vector<Arg> setup;  // "/n_set" arguments after the node, run first when not empty
    const char* address;
    std::vector<Arg> args;  // after the node
    std::string controls;   // of synth 1000 afterwards
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name. Without
// it, a failure would show the struct as raw bytes.
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter interface to the fixture. SetUp runs again for each row, so no row sees
// controls changed by another.
class ControlCases : public NodeControlCommandsTest, public ::testing::WithParamInterface<ControlCase> {};

// Every row expects result 0 and no reply, also where a name is unknown, a bus is out of range or
// an argument is passed over.
TEST_P(ControlCases, LeaveTheControls)
{
    const ControlCase& c = GetParam();
    if (!c.setup.empty()) {
        // The rows leave the node out; it is put in front here and again for the command itself.
        std::vector<Arg> setup{1000};
        setup.insert(setup.end(), c.setup.begin(), c.setup.end());
        // If the preparation failed, the state compared below would say nothing about the command,
        // so the test stops.
        ASSERT_EQ(Perform("/n_set", setup), 0);
    }
    std::vector<Arg> args{1000};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Perform(c.address, args), 0);
    EXPECT_EQ(Controls(1000), c.controls);
    // The queue has not been read since SetUp, so this covers the preparing "/n_set" as well as
    // the command.
    EXPECT_TRUE(Take(0).empty());
}

// Two rows need tracing. In the fill of three from "amp" with 1 and then "c", a letter without
// digits counts as bus -1, which unmaps, and the bus still rises by one per control: -1, 0, 1
// gives "1 c0 c1". In the array "c5", "x", 7, the "x" changes nothing but uses up control 2's...
// offset zero, so 7 lands on control 2. The extreme counts probe index arithmetic: 1 + INT32_MAX
// does not fit in 32 bits, and a run of INT32_MAX from INT32_MIN ends at -2, before the first
// control.
const ControlCase kControlCases[] = {
    {"SetByName", {}, "/n_set", {"freq", 220.f, "pan", 0.5f}, "220 0.1 0.2 0.3 0.5"},
    {"SetByIndex", {}, "/n_set", {0, 220.f, 4, 7}, "220 0.1 0.2 0.3 7"},
    {"SetIndexGivenAsFloat", {}, "/n_set", {4.9f, 7.f}, "440 0.1 0.2 0.3 7"},
    {"SetAnArray", {}, "/n_set", {"amp", ArrayBegin{}, 1.f, 2.f, 3.f, ArrayEnd{}, "pan", 9.f}, "440 1 2 3 9"},
    {"SetAnArrayFromAnIndex", {}, "/n_set", {2, ArrayBegin{}, 5.f, 6.f, 7.f, ArrayEnd{}}, "440 0.1 5 6 7"},
    {"SetMapsToAControlBus", {}, "/n_set", {3, "c5"}, "440 0.1 0.2 c5 0"},
    {"SetMapsToAnAudioBus", {}, "/n_set", {3, "a10"}, "440 0.1 0.2 a10 0"},
    {"SetLetterAloneEndsTheMapping", {3, "c5"}, "/n_set", {3, "c"}, kDefaults},
    {"SetNonDigitAfterTheLetterIsBusZero", {}, "/n_set", {"freq", "cx"}, "c0 0.1 0.2 0.3 0"},
    {"SetOtherTextMapsNothing", {}, "/n_set", {3, "x5", 0, 1.f}, "1 0.1 0.2 0.3 0"},
    {"SetValueEndsAMapping", {3, "c5"}, "/n_set", {3, 0.5f}, "440 0.1 0.2 0.5 0"},
    {"SetOtherTextInAnArrayKeepsTheOffset", {}, "/n_set", {"amp", ArrayBegin{}, "c5", "x", 7.f, ArrayEnd{}},
     "440 c5 7 0.3 0"},
    {"SetUnknownNameAndIndexArePassedOver", {}, "/n_set", {"nosuch", 1.f, 99, 2.f, "freq", 3.f}, "3 0.1 0.2 0.3 0"},
    {"SetArrayPastTheNamesEnd", {}, "/n_set", {"amp", ArrayBegin{}, 1.f, 2.f, 3.f, 4.f, ArrayEnd{}}, "440 1 2 3 0"},
    {"SetTrailingWordIsNotAPair", {}, "/n_set", {"freq", 220.f, 4}, "220 0.1 0.2 0.3 0"},
    {"SetUnclosedArrayEndsAtTheLastArgument", {}, "/n_set", {"amp", ArrayBegin{}, 1.f, 2.f}, "440 1 2 0.3 0"},
    {"SetOtherTypeInAnArrayIsPassedOverWholeAsZero", {}, "/n_set",
     {"amp", ArrayBegin{}, 1.f, true, 2.f, ArrayEnd{}, 0, 5.f}, "5 1 0 2 0"},
    {"SetOtherTypeAsValueIsPassedOverWholeAsZero", {}, "/n_set", {"freq", osc_test::Nil{}, "pan", 5.f},
     "0 0.1 0.2 0.3 5"},
    {"SetDoubleAndInt64ValuesAndIndices", {}, "/n_set", {"freq", 1.0, "pan", int64_t{5}, int64_t{1}, 2.0, 3.9, 4.f},
     "1 2 0.2 4 5"},

    {"SetnValuesAndAMapping", {}, "/n_setn", {2, 3, 1.f, "c7", 3.f}, "440 0.1 1 c7 3"},
    {"SetnByName", {}, "/n_setn", {"amp", 3, 5.f, 6.f, 7}, "440 5 6 7 0"},
    {"SetnFewerValuesThanCount", {}, "/n_setn", {"amp", 3, 5.f, 6.f}, "440 5 6 0.3 0"},
    {"SetnZeroCountReadsNoValues", {}, "/n_setn", {0, 0, 4, 1, 9.f}, "440 0.1 0.2 0.3 9"},
    {"SetnTextThatMapsNothingUsesItsOffset", {}, "/n_setn", {1, 3, "x", 5.f, 6.f}, "440 0.1 5 6 0"},
    {"SetnDoubleAndBlobValues", {}, "/n_setn", {0, 2, 2.5, osc_test::Blob{{1, 2, 3}}}, "2.5 0 0.2 0.3 0"},
    {"SetnRunPastTheControls", {}, "/n_setn", {3, 4, 1.f, 2.f, 3.f, 4.f}, "440 0.1 0.2 1 2"},
    {"SetnInt64AndDoubleIndexCountAndValues", {}, "/n_setn", {1.0, int64_t{2}, int64_t{5}, 6.0, "pan", 1.5, 7.0},
     "440 5 6 0.3 7"},

    {"FillByIndex", {}, "/n_fill", {0, 4, 0.5f}, "0.5 0.5 0.5 0.5 0"},
    {"FillThenMapToConsecutiveBuses", {}, "/n_fill", {0, 4, 0.5f, "c10"}, "c10 c11 c12 c13 0"},
    {"FillLetterAloneUnmapsTheFirstAndMapsTheRestFromZero", {}, "/n_fill", {"amp", 3, 1.f, "c"}, "440 1 c0 c1 0"},
    {"FillIgnoresOtherText", {}, "/n_fill", {"amp", 2, 1.f, "a3", 4, 1, 8.f}, "440 1 1 0.3 8"},
    {"FillHugeCountStopsAtTheControls", {}, "/n_fill", {1, INT32_MAX, 0.5f}, "440 0.5 0.5 0.5 0.5"},
    {"FillFromANegativeIndexReachesOnlyRealControls", {}, "/n_fill", {INT32_MIN, INT32_MAX, 0.5f}, kDefaults},
    {"FillTrailingPairIsNotATriple", {}, "/n_fill", {0, 1, 1.f, 4, 2}, "1 0.1 0.2 0.3 0"},
    {"FillWithANegativeCountSetsNothing", {}, "/n_fill", {3, -2, 0.5f, "amp", -1, 0.5f}, kDefaults},
    {"FillInt64AndDoubleNumbers", {}, "/n_fill", {int64_t{0}, 2.9, 0.5, 4.0, int64_t{1}, int64_t{3}}, "0.5 0.5 0.2 0.3 3"},

    {"MapByIndexAndName", {}, "/n_map", {0, 5, "pan", 6}, "c5 0.1 0.2 0.3 c6"},
    {"MapNameMapsItsFirstElement", {}, "/n_map", {"amp", 5}, "440 c5 0.2 0.3 0"},
    {"MapMinusOneEndsIt", {0, "c5"}, "/n_map", {0, -1}, kDefaults},
    {"MapBeyondTheBusesChangesNothing", {}, "/n_map", {0, 4096, 1, 1 << 30}, kDefaults},
    {"MapaToAnAudioBus", {}, "/n_mapa", {"pan", 10}, "440 0.1 0.2 0.3 a10"},
    {"MapaBeyondTheBusesChangesNothing", {}, "/n_mapa", {4, 128}, kDefaults},
    {"MapnConsecutive", {}, "/n_mapn", {0, 5, 3}, "c5 c6 c7 0.3 0"},
    {"MapnMinusOneEndsEveryMapping", {0, "c5", 1, "c6", 2, "a7", 3, "c8"}, "/n_mapn", {0, -1, 4}, kDefaults},
    {"MapnHugeCountStopsAtTheControls", {}, "/n_mapn", {2, 20, INT32_MAX}, "440 0.1 c20 c21 c22"},
    {"MapnBusesPastTheLastMapNothing", {}, "/n_mapn", {3, INT32_MAX - 1, 2}, kDefaults},
    {"MapanByName", {}, "/n_mapan", {"amp", 20, 2}, "440 a20 a21 0.3 0"},
    {"MapInt64AndDoubleNumbers", {}, "/n_map", {3.0, int64_t{5}, int64_t{0}, 6.5}, "c6 0.1 0.2 c5 0"},
};

// The lambda replaces GoogleTest's numbered suffixes with the row names, so a failing row can be
// found and run by name.
INSTANTIATE_TEST_SUITE_P(SetAndMap, ControlCases, ::testing::ValuesIn(kControlCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeControlCommandsTest, UntypedPairsAreIndexAndFloat)
{
    // Without type tags the words can only be told apart by position: after the node come an
    // integer index and a float value, in turn. Here control 0 gets 220 and control 4 gets 0.5.
    ASSERT_EQ(Perform(osc_test::untypedMessage("/n_set", {1000, 0, 220.f, 4, 0.5f})), 0);
    EXPECT_EQ(Controls(1000), "220 0.1 0.2 0.3 0.5");
}

TEST_F(NodeControlCommandsTest, GroupReachesEverySynthBelowIt)
{
    // The four commands touch different controls, so one final state shows them all: "/n_set"
    // writes 0, "/n_setn" writes 1 and 2, "/n_fill" writes 4 and "/n_mapn" maps 3.
    const std::vector<std::pair<const char*, std::vector<Arg>>> commands = {
        {"/n_set", {1, "freq", 100.f}}, {"/n_setn", {1, 1, 2, 1.f, 2.f}}, {"/n_fill", {1, "pan", 1, 4.f}},
        {"/n_mapn", {1, 3, 30, 1}},
    };
    for (const auto& [address, args] : commands)
        ASSERT_EQ(Perform(address, args), 0) << address;
    EXPECT_EQ(Controls(1000), "100 1 2 c30 4");
    EXPECT_EQ(Controls(1001), "100 1 2 c30 4");
    // Synth 1002 sits in group 3, outside the addressed group, and must keep its defaults.
    EXPECT_EQ(Controls(1002), kDefaults);
}

TEST_F(NodeControlCommandsTest, MissingNodeFailsEveryCommand)
{
    for (const char* address :
         {"/n_set", "/n_setn", "/n_fill", "/n_map", "/n_mapn", "/n_mapa", "/n_mapan", "/s_get", "/s_getn"}) {
        // No node 77 is ever made. One argument list serves all nine commands, because the missing
        // node decides the outcome.
        EXPECT_EQ(Perform(address, {77, 0, 1, 1}), 2) << address;
        // Taking the replies inside the loop proves that each command sends exactly one "/fail",
        // under its own address.
        EXPECT_EQ(TakeText(0), (std::vector<std::string>{"/fail \"" + std::string(address) + "\" \"Node 77 not found\""}));
    }
    EXPECT_EQ(Controls(1000), kDefaults);
}

TEST_F(NodeControlCommandsTest, ReadingNeedsASynth)
{
    // Group 1 exists, yet reading reports it as not found. Setting commands go down from a group
    // to its synths, but a read needs one synth to answer for.
    EXPECT_EQ(Perform("/s_get", {1, 0}), 2);
    EXPECT_EQ(Perform("/s_getn", {1, 0, 1}), 2);
    EXPECT_EQ(TakeText(0), (std::vector<std::string>{R"(/fail "/s_get" "Node 1 not found")",
                                                     R"(/fail "/s_getn" "Node 1 not found")"}));
}

TEST_F(NodeControlCommandsTest, GetAnswersOwnValuesByNameAndIndex)
{
    ASSERT_EQ(Perform("/n_set", {1000, "freq", "c5", 2, 0.25f}), 0);
    // The last argument of Perform is the client. The reply must go to client 3, and client 0's
    // queue must stay empty. An unknown name or an index outside the controls is echoed with 0, so
    // every key in the reply still has a value.
    ASSERT_EQ(Perform("/s_get", {1000, "freq", 2, "nosuch", 99, -1}, 3), 0);
    EXPECT_TRUE(Take(0).empty());
    // A mapped control answers its own stored value, not its bus's.
    EXPECT_EQ(TakeText(3),
              (std::vector<std::string>{R"(/n_set 1000 "freq" 440f 2 0.25f "nosuch" 0f 99 0f -1 0f)"}));
}

TEST_F(NodeControlCommandsTest, GetnAnswersRunsOfValues)
{
    // Four values from "amp" run through controls 1 to 4 and so into pan, since a run is not held
    // to the array's length. Counts of 0 and -1 are echoed with no values after them.
    ASSERT_EQ(Perform("/s_getn", {1000, "amp", 4, 0, 2, 4, 0, 3, -1}), 0);
    EXPECT_EQ(TakeText(0), (std::vector<std::string>{
                               R"(/n_setn 1000 "amp" 4 0.100000001f 0.200000003f 0.300000012f 0f 0 2 440f 0.100000001f 4 0 3 -1)"}));
}

TEST_F(NodeControlCommandsTest, GetnRunTooLargeForTheReplyIsNotSent)
{
    // 20000 floats take 80000 bytes before their tags, more than the reply can hold. In the second
    // message the two counts add up to more than 32 bits can hold as a signed number: wrapped, the
    // sum would be -2 and look small.
    EXPECT_EQ(Perform("/s_getn", {1000, 0, 20000}), 1);
    EXPECT_EQ(Perform("/s_getn", {1000, 0, INT32_MAX, 1, INT32_MAX}), 1);
    EXPECT_EQ(TakeText(0), (std::vector<std::string>{R"(/fail "/s_getn" "buffer overflow")",
                                                     R"(/fail "/s_getn" "buffer overflow")"}));
}

TEST_F(NodeControlCommandsTest, SynthCreationTakesBothSettingForms)
{
    // "/s_new" reads key and value pairs as "/n_set" does, arrays and bus names included.
    ASSERT_EQ(Perform("/s_new", {"ctl", 2000, 0, 0, "freq", 220.f, "amp", ArrayBegin{}, 1.f, 2.f, ArrayEnd{}, 4, "c3"}), 0);
    // "/s_newargs" reads counted runs as "/n_setn" does: three values from control 1, then one for
    // control 0. The result is "7 1 a2 3 0".
    ASSERT_EQ(Perform("/s_newargs", {"ctl", 2001, 0, 0, "amp", 3, 1.f, "a2", 3.f, 0, 1, 7}), 0);
    EXPECT_EQ(Controls(2000), "220 1 2 0.3 c3");
    EXPECT_EQ(Controls(2001), "7 1 a2 3 0");
}

// The message with its first 'm' tag changed to 'x', a tag that OSC does not define: its 4 bytes
// stay, but nothing says how many it has.
osc_test::Bytes WithUndefinedTag(const std::string& address, const std::vector<Arg>& args)
{
    osc_test::Bytes message = osc_test::message(address, args);
    // The search begins at the comma that opens the type tags, so an 'm' in the address is not
    // hit. The arguments must include a Midi value: without one, the search would run on into the
    // data and could change the 'm' of "amp".
    const auto tags = std::find(message.begin(), message.end(), ',');
    *std::find(tags, message.end(), 'm') = 'x';
    return message;
}

// Where a control value stands, a tag that OSC does not define ends the reading: its value is
// unknown, so the control keeps its own, and so does every control after it (the values before it
// are set, an array's first elements too). Each case goes on from the synth the one before left.
TEST_F(NodeControlCommandsTest, AValueOfATagOscDoesNotDefineEndsTheReadingAndSetsNothing)
{
    // Four arbitrary bytes. They stay in the message, but no control may end up with a value made
    // from them.
    const osc_test::Midi undefined{0x01020304};
    struct Case {
        const char* what;
        const char* address;
        std::vector<Arg> args;
        int32_t node;
        std::string controls;
    };
    // The order of the first three rows matters: they share synth 1000, so the pan of 0.5 set by
    // the first shows in all three. The third sets control 1 and then stops, losing both the 3 and
    // the pair 0, 5. The "/s_new" rows begin from the defaults again.
    const Case cases[] = {
        {"/n_set by name", "/n_set", {1000, "pan", 0.5f, "freq", undefined, "amp", 7.f}, 1000, "440 0.1 0.2 0.3 0.5"},
        {"/n_set by index", "/n_set", {1000, 0, undefined}, 1000, "440 0.1 0.2 0.3 0.5"},
        {"/n_set in an array", "/n_set", {1000, "amp", ArrayBegin{}, 1.f, undefined, 3.f, ArrayEnd{}, 0, 5.f}, 1000,
         "440 1 0.2 0.3 0.5"},
        {"/s_new by name", "/s_new", {"ctl", 2000, 0, 0, "pan", 0.5f, "freq", undefined, "amp", 7.f}, 2000,
         "440 0.1 0.2 0.3 0.5"},
        {"/s_new in an array", "/s_new", {"ctl", 2000, 0, 0, "amp", ArrayBegin{}, 1.f, undefined, 3.f, ArrayEnd{}}, 2000,
         "440 1 0.2 0.3 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stopping early is not a failure: the command still returns 0 and keeps what it has set.
        EXPECT_EQ(Perform(WithUndefinedTag(c.address, c.args)), 0);
        EXPECT_EQ(Controls(c.node), c.controls);
        // Frees the synth so that the next row can use ID 2000 again.
        if (c.node == 2000)
            EXPECT_EQ(Perform("/n_free", {2000}), 0);
    }
    // Only "/fail" is ruled out here; other messages may be in the queue.
    for (const osc_test::Message& answer : Take(0))
        EXPECT_NE(answer.address, "/fail") << answer;
}

// Every handler here against its own message cut short at every length and against arguments of
// the wrong types: each must stop at the end of what it was given.
TEST_F(NodeControlCommandsTest, TruncatedAndMistypedMessagesStayWithinTheirBytes)
{
    // The first eleven rows are well formed and are tested through their cuts. The last three put
    // wrong types where a node, index, count or value belongs, such as text for the node ID.
    const std::vector<std::pair<const char*, std::vector<Arg>>> messages = {
        {"/n_set", {1000, "amp", ArrayBegin{}, 1.f, "c5", 2, ArrayEnd{}, "freq", 3.f}},
        {"/n_setn", {1000, "amp", 3, 1.f, "c5", 2.5}},
        {"/n_fill", {1000, "amp", 3, 1.f, "c5", 0, 2, 2.f}},
        {"/n_map", {1000, "amp", 5, 0, 6}},
        {"/n_mapn", {1000, "amp", 5, 3, 0, 1, 2}},
        {"/n_mapa", {1000, "pan", 5}},
        {"/n_mapan", {1000, 0, 5, 2}},
        {"/s_get", {1000, "amp", 0, "freq"}},
        {"/s_getn", {1000, "amp", 3, 0, 2}},
        {"/s_new", {"ctl", 3000, 0, 0, "amp", ArrayBegin{}, 1.f, "c5", ArrayEnd{}, "freq", 2.f}},
        {"/s_newargs", {"ctl", 3001, 0, 0, "amp", 3, 1.f, "c5", 2.5}},
        {"/n_set", {"h", 1, ArrayBegin{}, ArrayEnd{}, true, osc_test::Nil{}, 1.0, "x"}},
        {"/n_setn", {1000, true, 5, osc_test::Nil{}, 1.0, osc_test::Blob{{1}}, ArrayBegin{}}},
        {"/s_getn", {1000, ArrayBegin{}, 3, 1.0, true, "amp"}},
    };
    for (const auto& [address, args] : messages) {
        const osc_test::Bytes whole = osc_test::message(address, args);
        // The full length is included, so each message also runs uncut.
        for (size_t length = 1; length <= whole.size(); ++length) {
            // Every cut gets a buffer of its own. With a pointer into the whole message, a read
            // past the cut would quietly find the remaining bytes. The result is ignored, because
            // a cut message may succeed or fail.
            Perform(osc_test::Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
            // An "/s_new" or "/s_newargs" that got far enough has made its synth, and the next
            // length needs the same ID. When there is nothing to free, the failure does not
            // matter.
            Perform("/n_free", {3000, 3001});
        }
    }
    Take(0);
}

}  // namespace
}  // namespace al_test
