/*
 * Checks the command table and its registration, how a message names a node, and how commands read
 * numbers. NodeArgumentTest links a small node tree by hand and feeds argument bytes straight to
 * the Msg_Get functions. CommandNumbers sends whole commands to a freshly built World and turns
 * replies, logs and queried state into one text; two ways of sending a command are equivalent if
 * their texts are equal. The number test ends by holding its table against kServerCommands, so a
 * new command has to be entered there or listed as reading no number.
 */
#include "synth/server/ServerCommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "EngineHeapBlocks.h"
#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/server/Group.h"
#include "synth/server/GraphDefLibrary.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/SoundFile.h"
#include "tests/support/TempDir.h"
#include "tests/synth/common/LogCapture.h"
#include "tests/synth/server/CommandFixture.h"
#include "tests/synth/server/FreshCommandLibrary.h"
#include "tests/synth/server/TestUnits.h"

namespace {

using osc_test::Bytes;

TEST(ServerCommands, NumbersRunFrom0To67WithoutGapsBut13) {
    std::set<std::string> names;
    uint32_t expected = 0;
    for (const ServerCommand& command : kServerCommands) {
        // Number 13 is left out of the table, so the count steps over it. After command 67 it
        // stands at 68, which is what the last check expects.
        if (expected == 13) ++expected;
        EXPECT_EQ(command.number, expected) << command.name;
        EXPECT_TRUE(names.insert(command.name).second) << "duplicate name " << command.name;
        // The added 1 stands for the slash. Staying below 32 leaves a byte for the terminating
        // NUL.
        EXPECT_LT(std::strlen(command.name) + 1, 32u) << "the slash form must fit a registry name";
        ++expected;
    }
    EXPECT_EQ(expected, 68u);
}

TEST(ServerCommands, EveryCommandWithAHandlerIsReachableThreeWays) {
    al_test::FreshCommandLibrary library;
    // Has to follow the fresh library, since the commands register themselves in the one that is
    // current at the time.
    initMiscCommands();
    World world;
    std::memset(&world, 0, sizeof world);
    // Failure replies are switched on, because the zeroed World would have them off.
    world.mErrorNotification = 1;
    ReplyAddress reply;
    std::memset(&reply, 0, sizeof reply);
    al_test::LogCapture log;

    int registered = 0;
    for (const ServerCommand& command : kServerCommands) {
        // The three ways are the number, the name with a slash and the bare name. A table entry
        // without a handler must leave its number empty.
        AL_LibCmd* byNumber = gCmdArray[command.number];
        if (!command.handler) {
            EXPECT_EQ(byNumber, nullptr) << command.name;
            continue;
        }
        ++registered;
        ASSERT_NE(byNumber, nullptr) << command.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(byNumber->mName)), std::string("/") + command.name);
        int32_t key[8];
        // Registry names are compared as 32-bit words, so the bare name is copied into a word
        // array of 32 bytes before the lookup.
        str4cpy(key, command.name);
        AL_LibCmd* bare = gCmdLib->Get(key);
        ASSERT_NE(bare, nullptr) << command.name;
        EXPECT_EQ(bare->mFunc, command.handler);
        // The number and the slash name must lead to the same entry, whereas the bare name has an
        // entry of its own with the same handler.
        EXPECT_EQ(gCmdLib->Get(byNumber->mName), byNumber);
    }
    // Two entries for a command with a handler, and nothing else in the library.
    EXPECT_EQ(gCmdLib->mNumItems, 2 * registered);
    EXPECT_EQ(gCmdArray[13], nullptr);

    // "none" does nothing, however it is addressed.
    const Bytes messages[] = {osc_test::message("/none"), osc_test::message("none", {1, 2}), Bytes{0, 0, 0, 0}};
    for (const Bytes& m : messages) {
        Bytes copy = m;
        EXPECT_EQ(PerformOSCMessage(&world, static_cast<int32_t>(copy.size()), copy.data(), &reply), 0);
    }
    Bytes thirteen = {0, 0, 0, 13};
    // The gap at 13 has to answer with an error instead of calling through a null entry.
    EXPECT_EQ(PerformOSCMessage(&world, 4, thirteen.data(), &reply), kAL_Err_NoSuchCommand);
}

void* AreaAlloc(size_t size) { return std::malloc(size); }
void AreaFree(void* p) { std::free(p); }

// root 0 { group 1000 { synth 1001, group 1002 { synth 1003 } }, synth 1004, group 1005 {} }
class NodeArgumentTest : public ::testing::Test {
protected:
    // Sets up no more of a World than node lookup needs: the zeroed struct, its internals and a
    // node table. No synthesis takes place, so synths are plain Nodes.
    void SetUp() override {
        std::memset(&world, 0, sizeof world);
        hw = std::make_unique<WorldInternals>();
        world.hw = hw.get();
        hw->mNodeTable = new NodeTable(&pool, 64, false);

        root = MakeGroup(0);
        g1000 = MakeGroup(1000);
        s1001 = MakeSynth(1001);
        g1002 = MakeGroup(1002);
        s1003 = MakeSynth(1003);
        s1004 = MakeSynth(1004);
        g1005 = MakeGroup(1005);
        Link(root, {&g1000->mNode, s1004, &g1005->mNode});
        Link(g1000, {s1001, &g1002->mNode});
        Link(g1002, {s1003});
        // ID -1 stands for the node created last, and this is where its ID is kept.
        hw->mLastNodeId = 1005;
    }
    // Runs before the members are destroyed, so the table is deleted while the pool it was given
    // still exists.
    void TearDown() override { delete hw->mNodeTable; }

    Group* MakeGroup(int32_t id) {
        // Held through unique_ptr, so the nodes stay where they are when the vector grows. The
        // tree and the node table both point at them.
        groups.push_back(std::make_unique<Group>());
        Group* g = groups.back().get();
        std::memset(g, 0, sizeof *g);
        Init(&g->mNode, id, 1);
        return g;
    }
    Node* MakeSynth(int32_t id) {
        synths.push_back(std::make_unique<Node>());
        Node* n = synths.back().get();
        std::memset(n, 0, sizeof *n);
        Init(n, id, 0);
        return n;
    }
    void Init(Node* n, int32_t id, int32_t isGroup) {
        // The ID and its hash are set before the node is added to the table.
        n->mID = id;
        n->mHash = IntHash(id);
        n->mWorld = &world;
        n->mIsGroup = isGroup;
        ASSERT_TRUE(World_AddNode(&world, n));
    }
    // Needs at least one child, as front and back of an empty vector are undefined. Group 1005 is
    // therefore not passed here, and its head and tail keep the null from memset, as do the outer
    // links of the first and last child.
    static void Link(Group* group, const std::vector<Node*>& children) {
        Node* prev = nullptr;
        for (Node* child : children) {
            child->mParent = group;
            child->mPrev = prev;
            if (prev) prev->mNext = child;
            prev = child;
        }
        group->mHead = children.front();
        group->mTail = children.back();
    }

    Node* Read(const Bytes& message, int32_t* missing = nullptr) {
        Bytes args(message.begin() + 4, message.end());  // after the 4-byte address "/x"
        // The arguments are copied into a block of exactly their size, so reading past the last
        // one leaves the allocation, where a memory checker can catch it.
        std::unique_ptr<char[]> exact(new char[args.size() ? args.size() : 1]);
        std::memcpy(exact.get(), args.data(), args.size());
        al_msg_iter msg(static_cast<int32_t>(args.size()), exact.get());
        // A value that no case expects, so a read that forgets to set the variable can't pass on
        // what the previous case left.
        gMissingNodeID = -12345;
        Node* node = Msg_GetNode(&world, msg);
        if (missing) *missing = gMissingNodeID;
        return node;
    }
    Node* Id(int32_t id) { return World_GetNode(&world, id); }

    AllocPool pool{AreaAlloc, AreaFree, 64 * 1024, 0};
    World world;
    std::unique_ptr<WorldInternals> hw;
    std::vector<std::unique_ptr<Group>> groups;
    std::vector<std::unique_ptr<Node>> synths;
    Group *root, *g1000, *g1002, *g1005;
    Node *s1001, *s1003, *s1004;
};

TEST_F(NodeArgumentTest, IdsAndPathsAddressNodes) {
    struct Case {
        const char* what;
        Bytes message;
        int32_t node;  // -99: no node
        int32_t missing;
    };
    const int32_t none = -99;
    // The number after a path is where the walk starts, and it is what ends up in missing even
    // when the walk succeeds. For "un" from 1001, u leads to 1000 and n to 1004; for "hxu" from
    // 1000, h leads to 1001, x is skipped and u leads back. The 64-bit ID in the table has 1001 in
    // its low half, so cutting it to 32 bits would find a real synth; holding it at INT32_MAX
    // finds none.
    const Case cases[] = {
        {"plain ID", osc_test::message("/x", {1001}), 1001, 1001},
        {"float ID truncated", osc_test::message("/x", {1001.7f}), 1001, 1001},
        {"untyped ID", osc_test::untypedMessage("/x", {1004}), 1004, 1004},
        {"no argument: the root", osc_test::message("/x"), 0, 0},
        {"blob: the root", osc_test::message("/x", {osc_test::Blob{{1, 2}}}), 0, 0},
        {"-1: the node created last", osc_test::message("/x", {-1}), 1005, -1},
        {"unknown ID", osc_test::message("/x", {999}), none, 999},
        {"head", osc_test::message("/x", {"h", 1000}), 1001, 1000},
        {"tail", osc_test::message("/x", {"t", 1000}), 1002, 1000},
        {"tail of the root's head", osc_test::message("/x", {"ht", 0}), 1002, 0},
        {"tail of a tail", osc_test::message("/x", {"tt", 1000}), 1003, 1000},
        {"next", osc_test::message("/x", {"n", 1000}), 1004, 1000},
        {"next of next", osc_test::message("/x", {"nn", 1000}), 1005, 1000},
        {"previous of the first child", osc_test::message("/x", {"p", 1000}), none, 1000},
        {"up then next", osc_test::message("/x", {"un", 1001}), 1004, 1001},
        {"head of an empty group", osc_test::message("/x", {"h", 1005}), none, 1005},
        {"head of a synth", osc_test::message("/x", {"h", 1001}), none, 1001},
        {"tail of a synth", osc_test::message("/x", {"t", 1004}), none, 1004},
        {"other characters are skipped", osc_test::message("/x", {"xyz", 1004}), 1004, 1004},
        {"skips between steps", osc_test::message("/x", {"hxu", 1000}), 1000, 1000},
        {"path without ID starts at the root", osc_test::message("/x", {"h"}), 1000, 0},
        {"the root has no parent", osc_test::message("/x", {"u"}), none, 0},
        {"no step after a dead end", osc_test::message("/x", {"pu", 1000}), none, 1000},
        {"path then float ID", osc_test::message("/x", {"n", 1000.9f}), 1004, 1000},
        {"double ID truncated", osc_test::message("/x", {1001.9}), 1001, 1001},
        {"int64 ID", osc_test::message("/x", {int64_t{1004}}), 1004, 1004},
        {"int64 ID beyond 32 bits: held at the limit", osc_test::message("/x", {(int64_t{1} << 32) + 1001}), none,
         INT32_MAX},
        {"path then double ID", osc_test::message("/x", {"n", 1000.0}), 1004, 1000},
        {"time tag: the root", osc_test::message("/x", {osc_test::TimeTag{1001}}), 0, 0},
        {"path from an unknown node", osc_test::message("/x", {"u", 4242}), none, 4242},
    };
    for (const Case& c : cases) {
        int32_t missing;
        Node* node = Read(c.message, &missing);
        // An unknown ID and a dead end both give null, so missing is what tells the sender which
        // ID was meant.
        EXPECT_EQ(node, c.node == none ? nullptr : Id(c.node)) << c.what;
        EXPECT_EQ(missing, c.missing) << c.what;
    }
}

TEST_F(NodeArgumentTest, AStringAnnouncedButAbsentAddressesNoNode) {
    // The type tag promises a string that the bytes don't deliver. This must not be taken for a
    // message without arguments, which would address the root; missing is 0 here even though no
    // node is found.
    const Bytes cases[] = {
        Bytes{'/', 'x', 0, 0, ',', 's', 0, 0},
        Bytes{'/', 'x', 0, 0, ',', 's', 'i', 0, 'h', 'h'},  // path without its terminator
    };
    for (const Bytes& message : cases) {
        int32_t missing;
        EXPECT_EQ(Read(message, &missing), nullptr);
        EXPECT_EQ(missing, 0);
    }
}

TEST_F(NodeArgumentTest, GroupAndSynthFormsCheckTheKind) {
    struct Case {
        int32_t id;
        bool isGroup;
    };
    const Case cases[] = {{1000, true}, {1001, false}, {0, true}, {999, false}};
    for (const Case& c : cases) {
        Bytes args = osc_test::message("/x", {c.id});
        // Reading an argument moves the iterator on, so the two forms need one each over the same
        // bytes.
        al_msg_iter forGroup(static_cast<int32_t>(args.size() - 4), args.data() + 4);
        al_msg_iter forSynth(static_cast<int32_t>(args.size() - 4), args.data() + 4);
        Node* node = Id(c.id);
        // Node 999 doesn't exist, so both forms expect null for it. For the others exactly one
        // form returns the node, and the wrong kind gives null rather than a node cast to the
        // wrong type.
        EXPECT_EQ(reinterpret_cast<Node*>(Msg_GetGroup(&world, forGroup)), c.isGroup ? node : nullptr) << c.id;
        EXPECT_EQ(reinterpret_cast<Node*>(Msg_GetGraph(&world, forSynth)), !c.isGroup ? node : nullptr) << c.id;
    }
}

// --- Numbers of every type, through every command that reads one ------------------------------

// An argument of a command in the table below: a fixed one, or a number written in whichever OSC
// type the row is sent with.
struct NumberPiece {
    template <class T>
        requires std::is_constructible_v<osc_test::Arg, T>
    NumberPiece(T fixed) : arg(fixed) {}
    osc_test::Arg arg{0};
    char slot = 0;  // 0 the fixed argument; 'i' where an integer is read, 'f' a float, 'p' an address
    double value = 0.0;
};

// Where the command reads an integer.
NumberPiece Int(int32_t value) {
    NumberPiece piece(0);
    piece.slot = 'i';
    piece.value = value;
    return piece;
}

// Where it reads a float; a whole number, which every number type holds exactly.
NumberPiece Float(float value) {
    NumberPiece piece(0);
    piece.slot = 'f';
    piece.value = value;
    return piece;
}

// The address of an engine-heap block for "/b_allocPtr", sent as 'h' whatever the row's type.
NumberPiece HeapBlock() {
    NumberPiece piece(0);
    piece.slot = 'p';
    return piece;
}

// The parts in shows are looked for in the text that Outcome returns. They tie a row to a concrete
// result; without them, five equally wrong outcomes would agree.
struct NumberRow {
    const char* address;
    std::vector<NumberPiece> args;
    std::vector<std::string> shows;  // parts of the outcome, each number sent in its place's own type
    int caller = 0;
};

// How a row's numbers are sent: each in the type of its place ('i' where an integer is read, 'f'
// where a float is), or every one of them in one type. Sent as a float or a double, an integer
// carries a fraction that the command must cut off toward zero.
enum class SentAs { kOwnType, kInt32, kFloat32, kFloat64, kInt64 };

const char* Name(SentAs sent) {
    switch (sent) {
    case SentAs::kOwnType: return "its own type";
    case SentAs::kInt32: return "i";
    case SentAs::kFloat32: return "f";
    case SentAs::kFloat64: return "d";
    case SentAs::kInt64: return "h";
    }
    return "?";
}

osc_test::Arg NumberAs(const NumberPiece& piece, SentAs sent) {
    // The fraction points away from zero, so cutting toward zero gives the value back: 3 is sent
    // as 3.25 or 3.75, and -1 as -1.25 or -1.75. Rounding would turn 3.75 into 4, and rounding
    // down would turn -1.25 into -2. Places for floats get no fraction, as there it would change
    // the value.
    const double fraction = piece.slot == 'i' ? (piece.value < 0 ? -1.0 : 1.0) : 0.0;
    switch (sent) {
    case SentAs::kOwnType:
        // Slot 'p' doesn't get here; Outcome replaces it with an address first.
        if (piece.slot == 'i')
            return static_cast<int32_t>(piece.value);
        return static_cast<float>(piece.value);
    case SentAs::kInt32: return static_cast<int32_t>(piece.value);
    case SentAs::kFloat32: return static_cast<float>(piece.value + 0.25 * fraction);
    case SentAs::kFloat64: return piece.value + 0.75 * fraction;
    case SentAs::kInt64: return static_cast<int64_t>(piece.value);
    }
    return 0;
}

// A World with two groups at the root, synths in both, two buffers and control buses with
// values, and caller 0 registered for notifications, built afresh for every command sent; what
// the command answers and logs, and the state it leaves, read back by a fixed set of queries.
class CommandNumbers : public al_test::CommandFixture {
protected:
    // A small World and engine heap, since one is built for every command sent.
    void Configure(WorldSettings& settings) override {
        // The base settings come first, so the smaller sizes below override them.
        CommandFixture::Configure(settings);
        settings.mNumControlBuses = 16;
        settings.mRealTimeMemoryKB = 512;
    }
    size_t EngineHeapBytes() const override { return 1024 * 1024; }

    void SetUp() override {
        CommandFixture::SetUp();
        // Three controls with the values 100, 1 and 0, so a reply shows which of them a command
        // changed. The second unit, index 1, is the one the unit commands address.
        synthdef_test::SynthDef def("numbers");
        def.params = {{"freq", 0}, {"amp", 1}, {"pan", 2}};
        def.initialValues = {100.f, 1.f, 0.f};
        def.addUnit(al_test::kTestConstUnit, synthdef_test::kControl);
        def.addUnit(al_test::kTestCmdUnit, synthdef_test::kControl, {def.constant(0.f)});
        const synthdef_test::Bytes bytes = synthdef_test::writeFile({def});
        std::string error;
        GraphDef* list = GraphDef_Recv(world, bytes.data(), bytes.size(), nullptr, &error);
        ASSERT_NE(list, nullptr) << error;
        GraphDef_Define(world, list);
        // The order matters: groups before the synths placed in them, and buffer 7 before its
        // samples. Afterwards group 1 holds 1000 and 1002, group 2 holds 1001, buffer 7 holds 1 to
        // 8, and buses 0 to 7 hold 10 to 17. The expected texts in the table are derived from
        // these values.
        const std::vector<std::pair<const char*, std::vector<osc_test::Arg>>> setup = {
            {"/notify", {1}},
            {"/g_new", {1, 0, 0, 2, 1, 0}},
            {"/s_new", {"numbers", 1000, 1, 1}},
            {"/s_new", {"numbers", 1002, 1, 1}},
            {"/s_new", {"numbers", 1001, 1, 2}},
            {"/b_alloc", {7, 8, 1}},
            {"/b_alloc", {0, 4, 1}},
            {"/b_setn", {7, 0, 8, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f}},
            {"/c_setn", {0, 8, 10.f, 11.f, 12.f, 13.f, 14.f, 15.f, 16.f, 17.f}},
        };
        for (const auto& [address, args] : setup)
            ASSERT_EQ(Perform(address, args), 0) << address;
        // What the setup itself answered, logged and recorded is dropped, so the outcome contains
        // traces of the tested command alone.
        Take(0);
        log.clear();
        al_test::ResetTestUnitEvents();
    }

    std::string Outcome(const NumberRow& row, SentAs sent, const std::filesystem::path& written) {
        // Tears down the World that the framework or the previous call set up and builds a new
        // one, so no command sees the effects of another. The last World is left to the
        // framework's own TearDown.
        TearDown();
        SetUp();
        // With the old file gone, a file found at the end was written by this command.
        std::filesystem::remove(written);
        std::vector<osc_test::Arg> args;
        for (const NumberPiece& piece : row.args) {
            // The block has to come from the engine heap of the current World, so it is allocated
            // here, after SetUp, and not when the table is built. As an int64 the address keeps
            // its full width.
            if (piece.slot == 'p')
                args.emplace_back(static_cast<int64_t>(reinterpret_cast<uintptr_t>(zalloc(64, sizeof(float)))));
            else
                args.push_back(piece.slot ? NumberAs(piece, sent) : piece.arg);
        }
        Perform(row.address, args, row.caller);
        // The block runs between the command and the queries, so the queries see the state it
        // leaves.
        RunBlock();
        // Sent the same way after any command: the tree with control values, the buses, three
        // buffers, the samples of buffer 7 and the value last given to the test unit. Freeing the
        // unknown node 9999 provokes a failure, which shows whether "/error" left the replies on.
        const std::vector<std::pair<const char*, std::vector<osc_test::Arg>>> queries = {
            {"/g_queryTree", {0, 1}},
            {"/c_getn", {0, 8}},
            {"/b_query", {0, 7, 5}},
            {"/b_getn", {7, 0, 8}},
            {"/u_cmd", {1000, 1, al_test::kTestReplyCmd}},
            {"/n_free", {9999}},
        };
        for (const auto& [address, queryArgs] : queries)
            Perform(address, queryArgs);

        std::ostringstream text;
        // Caller 1 is read too, because the "/notify" row is sent from there and is answered
        // there.
        for (int caller : {0, 1}) {
            for (std::string line : TakeText(caller)) {
                // The address of the block a freed buffer held differs from World to World.
                if (line.rfind("/auralith/buffer/freed", 0) == 0)
                    line.erase(line.rfind(' '));
                text << caller << ": " << line << "\n";
            }
        }
        // A line break is added where a log line lacks one, so that entries don't run together.
        for (const std::string& line : log.all())
            text << "log: " << line << (line.empty() || line.back() != '\n' ? "\n" : "");
        text << "plug-in command: " << al_test::TestUnitEventsNow().lastCommandValue << "\n";
        if (std::filesystem::exists(written)) {
            const al_test::SoundFile sound = al_test::readSoundFile(written);
            text << "written:";
            for (float sample : sound.samples)
                text << " " << sample;
            text << "\n";
        }
        // Memory that "/b_allocPtr" installed goes back before the World is torn down.
        Perform("/b_free", {5});
        return text.str();
    }
};

// Every synthesis command that reads an integer or a float reads a number of any of the four
// types ('i', 'f', 'd', 'h') as its value, an integer truncated toward zero: sent with all its
// numbers as 'i', 'f', 'd' or 'h', each command does exactly what it does with each number in
// its own type, read for read, whatever follows the numbers (names, paths, completion messages).
TEST_F(CommandNumbers, EveryCommandReadsANumberOfAnyTypeAsItsValue) {
    al_test::TempDir dir;
    const std::string mono = dir.file("mono.wav").string();
    const std::string stereo = dir.file("stereo.wav").string();
    const std::filesystem::path written = dir.file("written.wav");
    al_test::writeSoundFile(mono, {1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {.1f, .2f, .3f, .4f, .5f, .6f, .7f, .8f}});
    // The right channel is the left one negated, so the sign of a sample shows which channel was
    // read.
    al_test::writeSoundFile(stereo, {2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                     {.1f, -.1f, .2f, -.2f, .3f, -.3f, .4f, -.4f, .5f, -.5f, .6f, -.6f}});
    // Sets bus 1 to 42, which appears as "10f 42f" in the bus query. It stands behind the numbers,
    // so it runs only if the command has read them with the right lengths.
    const osc_test::Blob completion{osc_test::message("/c_set", {1, 42.f})};

    // Expected parts follow from the setup. "/b_read" takes 3 frames of the mono file from frame 1
    // (0.2, 0.3, 0.4) and puts them at frame 2 of buffer 7, so the samples 3, 4 and 5 are replaced
    // and 6 stays. "/b_write" saves 4 frames from frame 2 on, which are 3, 4, 5 and 6.
    const NumberRow rows[] = {
        // Synths, nodes and groups
        {"/s_new", {"numbers", Int(1003), Int(1), Int(2), "freq", Float(440), Int(2), Float(3)},
         {"/n_go 1003 2 1001 -1 0", R"(1003 -1 "numbers" 3 "freq" 440f "amp" 1f "pan" 3f)"}},
        {"/s_new", {"numbers", Int(-1), Int(0), Int(1), Int(0), Float(5)}, {R"(1 3 -16 -1 "numbers" 3 "freq" 5f)"}},
        {"/s_newargs", {"numbers", Int(1003), Int(3), Int(1000), Int(1), Int(2), Float(5), Float(6)},
         {"/n_go 1003 1 1000 1002 0", R"(1003 -1 "numbers" 3 "freq" 100f "amp" 5f "pan" 6f)"}},
        {"/s_noid", {Int(1000), Int(1002)}, {"/n_end 1000 1 -1 1002 0", "/n_end 1002 1 -16 -1 0"}},
        {"/n_free", {Int(1000), Int(1001)}, {"/n_end 1000 1 -1 1002 0", "/n_end 1001 2 -1 -1 0"}},
        {"/n_run", {Int(1000), Int(0), Int(1001), Int(0)}, {"/n_off 1000 1 -1 1002 0", "/n_off 1001 2 -1 -1 0"}},
        {"/n_before", {Int(1002), Int(1000)}, {"/n_move 1002 1 -1 1000 0"}},
        {"/n_after", {Int(1000), Int(1002)}, {"/n_move 1000 1 1002 -1 0"}},
        {"/n_order", {Int(1), Int(2), Int(1002), Int(1000)}, {"/n_move 1002 2 1001 -1 0", "/n_move 1000 2 1002 -1 0"}},
        {"/n_query", {Int(1001), Int(2)}, {"/n_info 1001 2 -1 -1 0", "/n_info 2 0 1 -1 1 1001 1001"}},
        {"/n_trace", {Int(1001)}, {"TRACE 1001"}},
        {"/g_new", {Int(3), Int(1), Int(1), Int(4), Int(2), Int(1001)},
         {"/n_go 3 1 1002 -1 1 -1 -1", "/n_go 4 2 -1 1001 1 -1 -1"}},
        {"/p_new", {Int(3), Int(0), Int(2)}, {"/n_go 3 2 -1 1001 1 -1 -1"}},
        {"/g_head", {Int(2), Int(1002)}, {"/n_move 1002 2 -1 1001 0"}},
        {"/g_tail", {Int(1), Int(1001)}, {"/n_move 1001 1 1002 -1 0"}},
        {"/g_freeAll", {Int(1)}, {"/n_end 1000 -1 -1 -1 0", "/n_end 1002 -1 -1 -1 0", "/g_queryTree.reply 1 0 2 1 0 2 1 1001"}},
        {"/g_deepFree", {Int(1)}, {"/n_end 1000 -1 -1 -1 0", "/n_end 1002 -1 -1 -1 0", "/g_queryTree.reply 1 0 2 1 0 2 1 1001"}},
        {"/g_dumpTree", {Int(1), Int(1)}, {"NODE TREE Group 1", "freq: 100 amp: 1 pan: 0"}},
        {"/g_queryTree", {Int(2), Int(1)}, {R"(/g_queryTree.reply 1 2 1 1001 -1 "numbers" 3 "freq" 100f)"}},
        // Synth controls
        {"/n_set", {Int(1000), Int(2), Float(3), "freq", Float(440)}, {R"(1000 -1 "numbers" 3 "freq" 440f "amp" 1f "pan" 3f)"}},
        {"/n_set", {Int(1), "amp", osc_test::ArrayBegin{}, Float(5), Float(6), osc_test::ArrayEnd{}},
         {R"(1000 -1 "numbers" 3 "freq" 100f "amp" 5f "pan" 0f 1002 -1 "numbers" 3 "freq" 100f "amp" 5f)"}},
        {"/n_setn", {Int(1000), Int(1), Int(2), Float(5), Float(6)}, {R"(1000 -1 "numbers" 3 "freq" 100f "amp" 5f "pan" 6f)"}},
        {"/n_fill", {Int(1000), Int(0), Int(3), Float(7)}, {R"(1000 -1 "numbers" 3 "freq" 7f "amp" 7f "pan" 7f)"}},
        {"/n_map", {Int(1000), Int(1), Int(5)}, {R"(1000 -1 "numbers" 3 "freq" 100f "amp" "c5")"}},
        {"/n_mapn", {Int(1000), Int(0), Int(4), Int(2)}, {R"(1000 -1 "numbers" 3 "freq" "c4" "amp" "c5")"}},
        {"/n_mapa", {Int(1000), Int(2), Int(6)}, {R"(1000 -1 "numbers" 3 "freq" 100f "amp" 1f "pan" "a6")"}},
        {"/n_mapan", {Int(1000), Int(1), Int(6), Int(2)}, {R"(1000 -1 "numbers" 3 "freq" 100f "amp" "a6" "pan" "a7")"}},
        {"/s_get", {Int(1000), Int(2), "freq"}, {R"(/n_set 1000 2 0f "freq" 100f)"}},
        {"/s_getn", {Int(1000), Int(1), Int(2)}, {"/n_setn 1000 1 2 1f 0f"}},
        // Control buses
        {"/c_set", {Int(5), Float(3), Int(6), Float(4)}, {"/c_setn 0 8 10f 11f 12f 13f 14f 3f 4f 17f"}},
        {"/c_setn", {Int(2), Int(2), Float(5), Float(6)}, {"/c_setn 0 8 10f 11f 5f 6f 14f 15f 16f 17f"}},
        {"/c_fill", {Int(1), Int(3), Float(9)}, {"/c_setn 0 8 10f 9f 9f 9f 14f 15f 16f 17f"}},
        {"/c_get", {Int(3), Int(4)}, {"/c_set 3 13f 4 14f"}},
        {"/c_getn", {Int(2), Int(3)}, {"/c_setn 2 3 12f 13f 14f"}},
        // Buffers; a completion message after the numbers sets bus 1 to 42
        {"/b_set", {Int(7), Int(2), Float(9), Int(3), Float(8)}, {"/b_setn 7 0 8 1f 2f 9f 8f 5f 6f 7f 8f"}},
        {"/b_setn", {Int(7), Int(1), Int(2), Float(5), Float(6)}, {"/b_setn 7 0 8 1f 5f 6f 4f 5f 6f 7f 8f"}},
        {"/b_fill", {Int(7), Int(4), Int(3), Float(2)}, {"/b_setn 7 0 8 1f 2f 3f 4f 2f 2f 2f 8f"}},
        {"/b_get", {Int(7), Int(2), Int(5)}, {"/b_set 7 2 3f 5 6f"}},
        {"/b_getn", {Int(7), Int(1), Int(3)}, {"/b_setn 7 1 3 2f 3f 4f"}},
        {"/b_query", {Int(7), Int(0)}, {"/b_info 7 8 1 48000f 0 4 1 48000f"}},
        {"/b_alloc", {Int(5), Int(16), Int(2), completion}, {R"(/done "/b_alloc" 5)", "5 16 2 48000f", "10f 42f"}},
        {"/b_free", {Int(7), completion}, {R"(/done "/b_free" 7)", "7 0 0 48000f", "10f 42f"}},
        {"/b_zero", {Int(7), completion}, {R"(/done "/b_zero" 7)", "/b_setn 7 0 8 0f 0f 0f 0f", "10f 42f"}},
        {"/b_close", {Int(7), completion}, {R"(/done "/b_close" 7)", "10f 42f"}},
        {"/b_gen", {Int(7), al_test::kTestBufGen, Float(3)}, {R"(/done "/b_gen" 7)", "/b_setn 7 0 8 3f 3f 3f 3f"}},
        {"/b_allocRead", {Int(5), stereo, Int(2), Int(4), completion},
         {R"(/done "/b_allocRead" 5)", "5 4 2 48000f", "10f 42f"}},
        {"/b_allocReadChannel", {Int(5), stereo, Int(1), Int(3), Int(1), completion},
         {R"(/done "/b_allocReadChannel" 5)", "5 3 1 48000f", "10f 42f"}},
        {"/b_read", {Int(7), mono, Int(1), Int(3), Int(2), Int(0), completion},
         {R"(/done "/b_read" 7)", "/b_setn 7 0 8 1f 2f 0.200000003f 0.300000012f 0.400000006f 6f", "10f 42f"}},
        {"/b_readChannel", {Int(7), stereo, Int(0), Int(4), Int(2), Int(0), Int(1), completion},
         {R"(/done "/b_readChannel" 7)", "2f -0.100000001f -0.200000003f -0.300000012f -0.400000006f 7f", "10f 42f"}},
        {"/b_write", {Int(7), written.string(), "wav", "float", Int(4), Int(2), Int(0), completion},
         {R"(/done "/b_write" 7)", "written: 3 4 5 6\n", "10f 42f"}},
        {"/b_allocPtr", {Int(5), HeapBlock(), Int(4), Int(1), Float(44100), "tag"},
         {R"(/auralith/buffer/allocated "tag" 5)", "5 4 1 44100f"}},
        // Server, unit and plug-in commands
        {"/notify", {Int(1), Int(9)}, {R"(1: /done "/notify" 9 64)"}, 1},
        {"/sync", {Int(12)}, {"/synced 12"}},
        {"/dumpOSC", {Int(1)}, {R"(dumpOSC: [ "/g_queryTree", 0, 1 ])"}},
        // Replies to failures, which any other number but 1 would switch off.
        {"/error", {Int(1)}, {R"(/fail "/n_free" "Node 9999 not found")"}},
        {"/u_cmd", {Int(1000), Int(1), al_test::kTestSetCmd, Float(6)}, {"/test_cmd_reply 1 6f"}},
        {"/cmd", {al_test::kTestPlugInCmd, Float(6)}, {"plug-in command: 6"}},
    };

    for (const NumberRow& row : rows) {
        SCOPED_TRACE(row.address);
        // The outcome with matching types is the yardstick. It is first held against the row's own
        // expectations, then the four uniform ways of sending must reproduce the whole text.
        const std::string expected = Outcome(row, SentAs::kOwnType, written);
        for (const std::string& part : row.shows)
            EXPECT_NE(expected.find(part), std::string::npos) << part << " in\n" << expected;
        for (SentAs sent : {SentAs::kInt32, SentAs::kFloat32, SentAs::kFloat64, SentAs::kInt64})
            EXPECT_EQ(Outcome(row, sent, written), expected) << "every number sent as " << Name(sent);

        // An argument of another type where a number stands is read as the same, wherever it
        // stands: a time tag, which has bytes; a 'T', 'F', 'N' or 'I', which has none, also as the
        // last argument; an array, its elements and all, also as the first.
        const auto numberPlace = [&](bool last) {
            // The size of the list stands for "not found yet". For the first number the second
            // condition fails once a place is set; for the last one the place is overwritten until
            // the end. Heap addresses and fixed arguments don't count. The rows hold at least one
            // Int or Float each, which sentWith relies on, as erasing needs a real element.
            size_t place = row.args.size();
            for (size_t i = 0; i < row.args.size(); ++i) {
                if ((row.args[i].slot == 'i' || row.args[i].slot == 'f') && (last || place == row.args.size()))
                    place = i;
            }
            return place;
        };
        // A channel list ends at an argument of another type, which then stands in the completion
        // slot: the "/done" names it by its tag, the one difference it may make.
        const auto sentWith = [&](size_t place, const std::vector<osc_test::Arg>& other) {
            NumberRow changed = row;
            changed.args.erase(changed.args.begin() + static_cast<std::ptrdiff_t>(place));
            // The position is computed anew, because erasing has invalidated the earlier iterator.
            // The replacement may be several pieces long, as an array is.
            changed.args.insert(changed.args.begin() + static_cast<std::ptrdiff_t>(place), other.begin(), other.end());
            static const std::regex passedOverTag(R"(\('.'\) is no completion message)");
            // Different tags at the same place would otherwise make equal outcomes differ in this
            // one message.
            return std::regex_replace(Outcome(changed, SentAs::kOwnType, written), passedOverTag,
                                      "(any) is no completion message");
        };
        const std::vector<osc_test::Arg> timeTag = {osc_test::TimeTag{0x0000000500000006}};
        const size_t last = numberPlace(true);
        // Computed once and compared with four flags. A time tag has eight data bytes and a flag
        // none, so a reader that skipped a fixed length would misread whatever follows one of
        // them.
        const std::string lastAsTimeTag = sentWith(last, timeTag);
        for (const osc_test::Arg& flag : {osc_test::Arg{true}, osc_test::Arg{false}, osc_test::Arg{osc_test::Nil{}},
                                          osc_test::Arg{osc_test::Infinitum{}}})
            EXPECT_EQ(sentWith(last, {flag}), lastAsTimeTag) << "the last number sent as " << ::testing::PrintToString(flag);
        const size_t first = numberPlace(false);
        // The array has to count as one argument. If its elements were read singly, the 1 would be
        // taken as the number and the arguments after it would move.
        EXPECT_EQ(sentWith(first, {osc_test::ArrayBegin{}, 1, 2.5f, osc_test::ArrayEnd{}}), sentWith(first, timeTag))
            << "the first number sent as an array";
    }

    // Every command that takes a number is in the table: one that reads none needs no row.
    const std::set<std::string> readsNoNumber = {"none",      "status",     "quit",         "d_recv",
                                                 "d_load",    "d_loadDir",  "d_freeAll",    "d_free",
                                                 "clearSched", "version",   "rtMemoryStatus", "auralithclock_get"};
    // Commands without a handler can't be sent, so they need no row. For the rest the address is
    // compared as a whole, so a row for "/b_alloc" doesn't cover "/b_allocRead".
    for (const ServerCommand& command : kServerCommands) {
        if (!command.handler || readsNoNumber.count(command.name))
            continue;
        const std::string address = std::string("/") + command.name;
        EXPECT_TRUE(std::any_of(std::begin(rows), std::end(rows),
                                [&](const NumberRow& row) { return address == row.address; }))
            << address << " reads numbers and has no row";
    }
}

}  // namespace
