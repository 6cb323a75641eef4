#pragma once
// A started World with the test unit types and one registered notification client, for the tests
// of the node tree, the notifications and the done actions. The client records every packet it is handed, so a test
// flushes the queues and reads what a "/notify" client would have received.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "EngineHeap.h"
#include "synth/server/Graph.h"
#include "synth/server/GraphDef.h"
#include "synth/server/GraphDefReader.h"
#include "synth/server/Group.h"
#include "synth/server/Node.h"
#include "synth/server/Notifications.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"
#include "synth/server/WorldSettings.h"
#include "tests/support/OscReader.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/synth/common/LogCapture.h"
#include "tests/synth/server/TestUnits.h"

namespace al_test {

class NodeTreeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        auralith_heap_destroy();
        auralith_heap_init(16 * 1024 * 1024);
        RegisterTestUnits();
        ResetTestUnitEvents();
        WorldSettings settings{};
        settings.mNumBuffers = 16;
        settings.mMaxClients = 8;
        settings.mMaxNodes = kMaxNodes;
        settings.mMaxSynthDefs = 64;
        settings.mMaxWireBufs = 64;
        settings.mNumAudioBuses = 32;
        settings.mNumInputBuses = 2;
        settings.mNumOutputBuses = 2;
        settings.mNumControlBuses = 64;
        settings.mBlockLength = 64;
        settings.mRealTimeMemoryKB = 1024;
        settings.mPreferredSampleRate = 48000;
        settings.mNumRandGens = 4;
        world = World_New(&settings);
        ASSERT_NE(world, nullptr);
        World_Start(world);
        root = world->mTopGroup;
        AddClient(&packets);
        log.clear();
    }

    void TearDown() override
    {
        gNodeMirrorHook = nullptr;
        World_Cleanup(world, false);
        for (GraphDef* def : defs)
            GraphDef_Free(def);
        auralith_heap_destroy();
    }

    // A client whose reply function appends each packet to `into`.
    void AddClient(std::vector<std::vector<char>>* into)
    {
        ReplyAddress client{};
        client.mReplyFunc = &Record;
        client.mReplyData = into;
        client.mPort = static_cast<int32_t>(world->hw->mClients.size());
        world->hw->mClients.insert(client);
    }

    // The notifications of the queues as the registered client receives them.
    std::vector<osc_test::Message> Flush()
    {
        packets.clear();
        Notifications_Flush(world);
        std::vector<osc_test::Message> messages;
        for (const auto& packet : packets) {
            osc_test::ReadResult read = osc_test::read(packet.data(), packet.size());
            EXPECT_TRUE(read.ok()) << read.error;
            if (read.message())
                messages.push_back(*read.message());
        }
        return messages;
    }

    static std::vector<std::string> Addresses(const std::vector<osc_test::Message>& messages)
    {
        std::vector<std::string> addresses;
        for (const auto& m : messages)
            addresses.push_back(m.address);
        return addresses;
    }

    // A group linked at the tail of the parent (the root when null).
    Group* NewGroup(int32_t id, Group* parent = nullptr)
    {
        Group* group = nullptr;
        EXPECT_EQ(Group_New(world, id, &group), 0) << "group " << id;
        if (group) {
            EXPECT_TRUE(Group_AddTail(parent ? parent : root, &group->mNode));
        }
        return group;
    }

    Node* NodeOf(int32_t id) { return World_GetNode(world, id); }

    // Reads one definition; it lives until the World goes.
    GraphDef* ReadDef(const synthdef_test::SynthDef& def)
    {
        const synthdef_test::Bytes bytes = synthdef_test::writeFile({def});
        GraphDef* read = GraphDefLib_Read(world, bytes.data(), bytes.size(), nullptr);
        EXPECT_NE(read, nullptr) << def.name;
        if (read)
            defs.push_back(read);
        return read;
    }

    // A definition of one control-rate TestConst unit, with the given named controls (no unit
    // reads them: the controls only need to exist).
    GraphDef* QuietDef(const char* name, const std::vector<synthdef_test::NamedControl>& controls = {})
    {
        synthdef_test::SynthDef def(name);
        for (const auto& control : controls) {
            def.params.push_back({control.name, static_cast<int32_t>(def.initialValues.size())});
            def.initialValues.insert(def.initialValues.end(), control.defaults.begin(), control.defaults.end());
        }
        def.addUnit(kTestConstUnit, synthdef_test::kControl);
        return ReadDef(def);
    }

    // A synth made, linked at the tail of the parent (the root when null) and constructed, as
    // "/s_new" makes one.
    Graph* NewSynth(GraphDef* def, int32_t id, Group* parent = nullptr)
    {
        Graph* graph = nullptr;
        EXPECT_EQ(Graph_New(world, def, id, nullptr, &graph, true), 0) << "synth " << id;
        if (!graph)
            return nullptr;
        EXPECT_TRUE(Group_AddTail(parent ? parent : root, &graph->mNode));
        Node_StateMsg(&graph->mNode, kNode_Go);
        Graph_InitUnits(graph);
        return graph;
    }

    // The IDs of the group's children from head to tail, after checking that the links agree
    // both ways and that every child names the group as its parent.
    static std::vector<int32_t> ChildIds(const Group* group)
    {
        std::vector<int32_t> ids;
        const Node* prev = nullptr;
        for (const Node* child = group->mHead; child; child = child->mNext) {
            EXPECT_EQ(child->mParent, group) << "child " << child->mID;
            EXPECT_EQ(child->mPrev, prev) << "child " << child->mID;
            ids.push_back(child->mID);
            prev = child;
        }
        EXPECT_EQ(group->mTail, prev);
        return ids;
    }

    // The subtree in one line: a synth as its ID, a group as its ID and its children in brackets,
    // each followed by ~ when paused; e.g. "0[1[10 11~] 12]".
    static std::string Describe(const Node* node)
    {
        std::string text = std::to_string(node->mID);
        if (node->mCalcFunc == Node_NullCalc)
            text += "~";
        if (!node->mIsGroup)
            return text;
        text += "[";
        for (const Node* child = reinterpret_cast<const Group*>(node)->mHead; child; child = child->mNext)
            text += Describe(child) + (child->mNext ? " " : "");
        return text + "]";
    }

    // Runs one block as the audio thread does: the counter first, then the tree.
    void RunBlock()
    {
        world->mBlockCounter++;
        World_Run(world);
    }

    static constexpr uint32_t kMaxNodes = 64;

    World* world = nullptr;
    Group* root = nullptr;
    std::vector<std::vector<char>> packets;
    LogCapture log;
    std::vector<GraphDef*> defs;

private:
    static void Record(ReplyAddress* addr, char* msg, int size)
    {
        static_cast<std::vector<std::vector<char>>*>(addr->mReplyData)->emplace_back(msg, msg + size);
    }
};

}  // namespace al_test
