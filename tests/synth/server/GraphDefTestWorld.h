#pragma once
// The World of the synth tests, set up for the tests of the SynthDef reader and library: reads
// whole files written with the SynthDef writer, frees what a test read, and collects what
// registered notification clients receive.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "synth/server/Graph.h"
#include "synth/server/GraphDef.h"
#include "synth/server/GraphDefReader.h"
#include "synth/server/NameKey.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/Unit.h"
#include "synth/server/UnitDef.h"
#include "synth/server/WorldInternals.h"
#include "tests/support/OscReader.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/synth/common/LogCapture.h"
#include "tests/synth/server/SynthTestWorld.h"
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

// SynthTestWorld with a unit type that can't alias, reading of whole files, and failed reads
// reported as their error text.
class GraphDefTestWorld : public SynthTestWorld {
protected:
    void SetUp() override
    {
        SynthTestWorld::SetUp();
        UnitDef_Create(kTestNoAliasUnit, sizeof(Unit), NoAliasCtor, nullptr, kUnitDef_CantAliasInputsToOutputs);
    }

    void TearDown() override
    {
        // Synths go with the World before the definitions they may still hold.
        SynthTestWorld::TearDown();
        for (GraphDef* def : owned)
            GraphDef_Free(def);
        owned.clear();
    }

    // Reads the bytes; the definitions read stay the test's to the end.
    GraphDef* ReadBytes(const sd::Bytes& bytes)
    {
        GraphDef* head = GraphDefLib_Read(world, bytes.data(), bytes.size(), nullptr);
        for (GraphDef* def = head; def; def = def->mNext)
            owned.push_back(def);
        return head;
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

    bool Logged(const std::string& line) const
    {
        return std::find(log.all().begin(), log.all().end(), line) != log.all().end();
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

    std::vector<GraphDef*> owned;
    LogCapture log;

private:
    static void NoAliasCtor(Unit* unit) { unit->mCalcFunc = Unit_ZeroOutputs; }
};

}  // namespace al_test
