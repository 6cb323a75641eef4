#include "synth/server/ServerCommands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/server/Group.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"
#include "tests/support/OscBuilder.h"
#include "tests/synth/common/LogCapture.h"
#include "tests/synth/server/FreshCommandLibrary.h"

namespace {

using osc_test::Bytes;

TEST(ServerCommands, NumbersRunFrom0To67WithoutGapsBut13) {
    std::set<std::string> names;
    uint32_t expected = 0;
    for (const ServerCommand& command : kServerCommands) {
        if (expected == 13) ++expected;
        EXPECT_EQ(command.number, expected) << command.name;
        EXPECT_TRUE(names.insert(command.name).second) << "duplicate name " << command.name;
        EXPECT_LT(std::strlen(command.name) + 1, 32u) << "the slash form must fit a registry name";
        ++expected;
    }
    EXPECT_EQ(expected, 68u);
}

TEST(ServerCommands, EveryCommandWithAHandlerIsReachableThreeWays) {
    al_test::FreshCommandLibrary library;
    initMiscCommands();
    World world;
    std::memset(&world, 0, sizeof world);
    world.mErrorNotification = 1;
    ReplyAddress reply;
    std::memset(&reply, 0, sizeof reply);
    al_test::LogCapture log;

    int registered = 0;
    for (const ServerCommand& command : kServerCommands) {
        AL_LibCmd* byNumber = gCmdArray[command.number];
        if (!command.handler) {
            EXPECT_EQ(byNumber, nullptr) << command.name;
            continue;
        }
        ++registered;
        ASSERT_NE(byNumber, nullptr) << command.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(byNumber->mName)), std::string("/") + command.name);
        int32_t key[8];
        str4cpy(key, command.name);
        AL_LibCmd* bare = gCmdLib->Get(key);
        ASSERT_NE(bare, nullptr) << command.name;
        EXPECT_EQ(bare->mFunc, command.handler);
        EXPECT_EQ(gCmdLib->Get(byNumber->mName), byNumber);
    }
    EXPECT_EQ(gCmdLib->mNumItems, 2 * registered);
    EXPECT_EQ(gCmdArray[13], nullptr);

    // "none" does nothing, however it is addressed.
    const Bytes messages[] = {osc_test::message("/none"), osc_test::message("none", {1, 2}), Bytes{0, 0, 0, 0}};
    for (const Bytes& m : messages) {
        Bytes copy = m;
        EXPECT_EQ(PerformOSCMessage(&world, static_cast<int32_t>(copy.size()), copy.data(), &reply), 0);
    }
    Bytes thirteen = {0, 0, 0, 13};
    EXPECT_EQ(PerformOSCMessage(&world, 4, thirteen.data(), &reply), kAL_Err_NoSuchCommand);
}

void* AreaAlloc(size_t size) { return std::malloc(size); }
void AreaFree(void* p) { std::free(p); }

// root 0 { group 1000 { synth 1001, group 1002 { synth 1003 } }, synth 1004, group 1005 {} }
class NodeArgumentTest : public ::testing::Test {
protected:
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
        hw->mLastNodeId = 1005;
    }
    void TearDown() override { delete hw->mNodeTable; }

    Group* MakeGroup(int32_t id) {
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
        n->mID = id;
        n->mHash = IntHash(id);
        n->mWorld = &world;
        n->mIsGroup = isGroup;
        ASSERT_TRUE(World_AddNode(&world, n));
    }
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
        std::unique_ptr<char[]> exact(new char[args.size() ? args.size() : 1]);
        std::memcpy(exact.get(), args.data(), args.size());
        al_msg_iter msg(static_cast<int32_t>(args.size()), exact.get());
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
        {"path from an unknown node", osc_test::message("/x", {"u", 4242}), none, 4242},
    };
    for (const Case& c : cases) {
        int32_t missing;
        Node* node = Read(c.message, &missing);
        EXPECT_EQ(node, c.node == none ? nullptr : Id(c.node)) << c.what;
        EXPECT_EQ(missing, c.missing) << c.what;
    }
}

TEST_F(NodeArgumentTest, AStringAnnouncedButAbsentAddressesNoNode) {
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
        al_msg_iter forGroup(static_cast<int32_t>(args.size() - 4), args.data() + 4);
        al_msg_iter forSynth(static_cast<int32_t>(args.size() - 4), args.data() + 4);
        Node* node = Id(c.id);
        EXPECT_EQ(reinterpret_cast<Node*>(Msg_GetGroup(&world, forGroup)), c.isGroup ? node : nullptr) << c.id;
        EXPECT_EQ(reinterpret_cast<Node*>(Msg_GetGraph(&world, forSynth)), !c.isGroup ? node : nullptr) << c.id;
    }
}

}  // namespace
