#pragma once
// A started World with the test unit types, for tests of synths: reads SynthDefs written with the
// SynthDef writer, makes synths with creation arguments built as OSC messages, runs blocks the
// way the audio thread does, and collects the notifications sent to one registered client.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineHeap.h"
#include "synth/common/MsgIter.h"
#include "synth/server/Graph.h"
#include "synth/server/GraphDef.h"
#include "synth/server/GraphDefReader.h"
#include "synth/server/Group.h"
#include "synth/server/Notifications.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"
#include "synth/server/WorldSettings.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/synth/common/LogCapture.h"
#include "tests/synth/server/TestUnits.h"

namespace al_test {

// The argument bytes of a message (what follows its address), kept alive with their reader.
class MessageArgs {
public:
    explicit MessageArgs(osc_test::Bytes message) : mBytes(std::move(message))
    {
        const size_t address = (std::strlen(mBytes.data()) + 4) & ~size_t{3};
        mIter.init(static_cast<int32_t>(mBytes.size() - address), mBytes.data() + address);
    }
    static MessageArgs Typed(const std::vector<osc_test::Arg>& args)
    {
        return MessageArgs(osc_test::message("/s_new", args));
    }
    static MessageArgs Untyped(const std::vector<osc_test::Word>& words)
    {
        return MessageArgs(osc_test::untypedMessage("/s_new", words));
    }
    al_msg_iter& iter() { return mIter; }
    int32_t size() const { return mIter.size; }
    const char* data() const { return mIter.data; }

private:
    osc_test::Bytes mBytes;
    al_msg_iter mIter;
};

class SynthTestWorld : public ::testing::Test {
protected:
    static constexpr double kSampleRate = 48000.0;

    void SetUp() override
    {
        auralith_heap_destroy();
        auralith_heap_init(64 * 1024 * 1024);
        RegisterTestUnits();
        ResetTestUnitEvents();
        BuildWorld(64, true);
    }

    void TearDown() override
    {
        DestroyWorld();
        auralith_heap_destroy();
    }

    // Replaces the World; definitions read so far are freed with the old one.
    void BuildWorld(uint32_t blockLength, bool start)
    {
        DestroyWorld();
        WorldSettings s{};
        s.mNumBuffers = 1024;
        s.mMaxClients = 64;
        s.mMaxNodes = 1024;
        s.mMaxSynthDefs = 1024;
        s.mMaxWireBufs = 64;
        s.mNumAudioBuses = 128;
        s.mNumInputBuses = 8;
        s.mNumOutputBuses = 8;
        s.mNumControlBuses = 4096;
        s.mBlockLength = blockLength;
        s.mRealTimeMemoryKB = 8192;
        s.mPreferredSampleRate = static_cast<uint32_t>(kSampleRate);
        s.mNumRandGens = 64;
        s.mRendezvous = true;
        world = World_New(&s);
        ASSERT_NE(world, nullptr);
        World_SetSampleRate(world, kSampleRate);
        if (start)
            World_Start(world);
        mClient = ReplyAddress{};
        mClient.mPort = 1;
        mClient.mReplyFunc = CollectNotification;
        mClient.mReplyData = &mNotifications;
        world->hw->mClients.insert(mClient);
    }

    void DestroyWorld()
    {
        if (!world)
            return;
        // The clean-up leaves the definitions of the table to their owner.
        Group_DeleteAll(world->mTopGroup);
        World_FreeAllGraphDefs(world);
        World_Cleanup(world, false);
        world = nullptr;
        for (GraphDef* def : mDefs)
            GraphDef_Free(def);
        mDefs.clear();
        mNotifications.clear();
    }

    // Reads one definition; the test owns it until the World goes.
    GraphDef* Read(const synthdef_test::SynthDef& def, int32_t version = 2)
    {
        const synthdef_test::Bytes bytes = synthdef_test::writeFile({def}, version);
        GraphDef* read = GraphDefLib_Read(world, bytes.data(), bytes.size(), nullptr);
        EXPECT_NE(read, nullptr);
        if (read)
            mDefs.push_back(read);
        return read;
    }

    // A synth made as "/s_new" (pairs) or "/s_newargs" makes it, not yet placed or constructed.
    Graph* New(GraphDef* def, int32_t id, const std::vector<osc_test::Arg>& args = {}, bool pairs = true)
    {
        MessageArgs message = MessageArgs::Typed(args);
        Graph* graph = nullptr;
        const int32_t err = Graph_New(world, def, id, &message.iter(), &graph, pairs);
        EXPECT_EQ(err, 0);
        return err ? nullptr : graph;
    }

    // What "/s_new" does after creating: place at the root's tail, announce, construct.
    Graph* Start(GraphDef* def, int32_t id, const std::vector<osc_test::Arg>& args = {})
    {
        Graph* graph = New(def, id, args);
        if (!graph)
            return nullptr;
        Group_AddTail(world->mTopGroup, &graph->mNode);
        Node_StateMsg(&graph->mNode, kNode_Go);
        Graph_InitUnits(graph);
        return graph;
    }

    // One block as the audio thread runs it.
    void RunBlock()
    {
        world->mBlockCounter++;
        World_Run(world);
    }

    // Addresses of the notifications sent so far, each followed by its first argument when that
    // is a node ID or a name.
    std::vector<std::string> Notifications()
    {
        Notifications_Flush(world);
        std::vector<std::string> out;
        for (const osc_test::Bytes& bytes : mNotifications) {
            const osc_test::ReadResult result = osc_test::read(bytes);
            const osc_test::Message* message = result.message();
            if (!message) {
                out.push_back("unreadable");
                continue;
            }
            std::string text = message->address;
            if (!message->args.empty() && message->args[0].is<int32_t>())
                text += " " + std::to_string(message->args[0].i());
            else if (!message->args.empty() && message->args[0].is<std::string>())
                text += " " + message->args[0].s();
            out.push_back(text);
        }
        return out;
    }

    World* world = nullptr;

private:
    static void CollectNotification(ReplyAddress* addr, char* msg, int size)
    {
        static_cast<std::vector<osc_test::Bytes>*>(addr->mReplyData)->emplace_back(msg, msg + size);
    }

    std::vector<GraphDef*> mDefs;
    std::vector<osc_test::Bytes> mNotifications;
    ReplyAddress mClient{};
};

}  // namespace al_test
