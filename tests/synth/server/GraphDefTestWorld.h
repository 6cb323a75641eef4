#pragma once
// A World with the test unit types for the tests of the SynthDef reader and library: reads bytes
// written with the SynthDef writer, frees what a test read, and collects what registered
// notification clients receive.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineHeap.h"
#include "synth/server/Graph.h"
#include "synth/server/GraphDef.h"
#include "synth/server/GraphDefReader.h"
#include "synth/server/Group.h"
#include "synth/server/NameKey.h"
#include "synth/server/Notifications.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/Unit.h"
#include "synth/server/UnitDef.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"
#include "synth/server/WorldSettings.h"
#include "tests/support/OscReader.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/synth/common/LogCapture.h"
#include "tests/synth/server/TestUnits.h"

namespace al_test {

namespace sd = synthdef_test;

// A unit type whose outputs must not share a wire buffer with its inputs.
inline constexpr const char* kTestNoAliasUnit = "TestNoAlias";

// The name words of a text, as the tables key them.
struct NameWords {
    int32_t words[64] = {};
    explicit NameWords(const std::string& text) { str4cpy(words, text.c_str()); }
};

inline std::string NameOf(const GraphDef* def)
{
    return reinterpret_cast<const char*>(def->mName);
}

// One notification client: what it received, as "address first-string-or-int" lines.
struct CollectingClient {
    ReplyAddress address{};
    std::vector<osc_test::Message> received;

    explicit CollectingClient(int32_t port)
    {
        address.mPort = port;
        address.mReplyFunc = Collect;
        address.mReplyData = this;
    }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        for (const osc_test::Message& m : received) {
            std::string line = m.address;
            if (!m.args.empty() && m.args[0].is<std::string>())
                line += " " + std::get<std::string>(m.args[0].value);
            else if (!m.args.empty() && m.args[0].is<int32_t>())
                line += " " + std::to_string(std::get<int32_t>(m.args[0].value));
            lines.push_back(line);
        }
        return lines;
    }

private:
    static void Collect(ReplyAddress* addr, char* msg, int size)
    {
        auto* self = static_cast<CollectingClient*>(addr->mReplyData);
        const osc_test::ReadResult result = osc_test::read(msg, static_cast<size_t>(size));
        self->received.push_back(result.message() ? *result.message() : osc_test::Message{"unreadable", {}});
    }
};

class GraphDefTestWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        auralith_heap_destroy();
        auralith_heap_init(32 * 1024 * 1024);
        BuildWorld(true, 64);
    }

    void TearDown() override
    {
        DestroyWorld();
        auralith_heap_destroy();
    }

    void BuildWorld(bool start, uint32_t maxWireBufs)
    {
        DestroyWorld();
        WorldSettings s{};
        s.mNumBuffers = 16;
        s.mMaxClients = 8;
        s.mMaxNodes = 256;
        s.mMaxSynthDefs = 64;
        s.mMaxWireBufs = maxWireBufs;
        s.mNumAudioBuses = 32;
        s.mNumInputBuses = 2;
        s.mNumOutputBuses = 2;
        s.mNumControlBuses = 64;
        s.mBlockLength = 64;
        s.mRealTimeMemoryKB = 2048;
        s.mPreferredSampleRate = 48000;
        s.mNumRandGens = 4;
        world = World_New(&s);
        ASSERT_NE(world, nullptr);
        World_SetSampleRate(world, 48000.0);
        if (start)
            World_Start(world);
        RegisterTestUnits();
        UnitDef_Create(kTestNoAliasUnit, sizeof(Unit), NoAliasCtor, nullptr, kUnitDef_CantAliasInputsToOutputs);
    }

    void DestroyWorld()
    {
        if (!world)
            return;
        for (GraphDef* def : owned)
            GraphDef_Free(def);
        owned.clear();
        // The clean-up leaves the defined ones to their owner, the library.
        World_FreeAllGraphDefs(world);
        World_Cleanup(world, false);
        world = nullptr;
    }

    // Reads the bytes; the definitions read stay the test's until the World goes.
    GraphDef* ReadBytes(const sd::Bytes& bytes)
    {
        GraphDef* head = GraphDefLib_Read(world, bytes.data(), bytes.size(), nullptr);
        for (GraphDef* def = head; def; def = def->mNext)
            owned.push_back(def);
        return head;
    }

    GraphDef* Read(const sd::SynthDef& def, int32_t version = 2)
    {
        return ReadBytes(sd::writeFile({def}, version));
    }

    // The error text that reading the bytes raises, or "" when they read.
    std::string ReadError(const sd::Bytes& bytes)
    {
        try {
            ReadBytes(bytes);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // What "/s_new" does: create, place at the root's tail, announce, construct.
    Graph* Play(GraphDef* def, int32_t id)
    {
        Graph* graph = nullptr;
        EXPECT_EQ(Graph_New(world, def, id, nullptr, &graph, true), 0);
        if (!graph)
            return nullptr;
        Group_AddTail(world->mTopGroup, &graph->mNode);
        Node_StateMsg(&graph->mNode, kNode_Go);
        Graph_InitUnits(graph);
        return graph;
    }

    void Register(CollectingClient& client) { world->hw->mClients.insert(client.address); }

    // A definition of audio units each reading the one before, the first reading a constant.
    static sd::SynthDef Chain(const std::string& name, int length, const char* unit = kTestConstUnit)
    {
        sd::SynthDef def(name);
        sd::Input previous = def.constant(0.5f);
        for (int i = 0; i < length; ++i)
            previous = sd::output(def.addUnit(unit, sd::kAudio, {previous}));
        return def;
    }

    World* world = nullptr;
    std::vector<GraphDef*> owned;
    LogCapture log;

private:
    static void NoAliasCtor(Unit* unit) { unit->mCalcFunc = Unit_ZeroOutputs; }
};

}  // namespace al_test
