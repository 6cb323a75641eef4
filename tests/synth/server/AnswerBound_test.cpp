// The bound of what a packet answers while it runs, which the bridge holds room for before it runs
// a bundle whole: real commands on a started World, each packet run once, every answer its caller
// is handed counted against the bound.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "synth/server/CommandDispatch.h"
#include "tests/support/OscBuilder.h"
#include "tests/synth/server/CommandFixture.h"

namespace {

using osc_test::Bytes;

struct Answered {
    uint64_t answers = 0;
    uint64_t bytes = 0;  // each a whole number of words, as a queue of answers keeps it
};

void Count(ReplyAddress* addr, char*, int size) {
    auto* answered = static_cast<Answered*>(addr->mReplyData);
    ++answered->answers;
    answered->bytes += (static_cast<uint64_t>(size) + 3) & ~uint64_t{3};
}

class AnswerBoundTest : public al_test::CommandFixture {
protected:
    void Configure(WorldSettings& settings) override {
        CommandFixture::Configure(settings);
        settings.mNumControlBuses = 16384;
    }

    // Runs the packet as the default route does, counting what its caller is handed.
    Answered Run(const Bytes& packet) {
        Answered answered;
        ReplyAddress reply{};
        reply.mReplyFunc = Count;
        reply.mReplyData = &answered;
        std::vector<char> bytes(packet.begin(), packet.end());
        if (packet.size() >= 8 && std::string(packet.data(), 7) == "#bundle") {
            OSC_Packet bundle{bytes.data(), static_cast<int32_t>(bytes.size()), true, reply};
            PerformOSCBundle(world, &bundle);
        } else {
            PerformOSCMessage(world, static_cast<int32_t>(bytes.size()), bytes.data(), &reply);
        }
        return answered;
    }
};

std::vector<Bytes> Repeated(const Bytes& message, int count) { return std::vector<Bytes>(count, message); }

// A bundle of the elements as they are (the builder gives each message its type tags).
Bytes RawBundle(const std::vector<Bytes>& elements) {
    Bytes bytes = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const Bytes& element : elements) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(element.size() >> shift));
        bytes.insert(bytes.end(), element.begin(), element.end());
    }
    return bytes;
}

Bytes Around(const std::vector<Bytes>& middle) {
    std::vector<Bytes> elements = {osc_test::message("/c_set", {0, 1.0f})};
    elements.insert(elements.end(), middle.begin(), middle.end());
    elements.push_back(osc_test::message("/c_set", {1, 1.0f}));
    return osc_test::bundle(1, elements);
}

// A bundle's answers with 12 bytes each of record, against the 1 MiB (less a word) the bridge
// keeps for answers waiting to be sent.
constexpr uint64_t kMostKept = (1u << 20) - 4;
uint64_t Kept(const AL_AnswerBound& bound) { return bound.bytes + 12 * bound.answers; }

// Each packet answers no more, in count or in bytes, than its bound, whether it is answered or
// fails; the bundles a client commonly sends (hundreds of "/sync", tens of 10 KB replies, any 64 KB
// of short messages, most of them past the limit) stay within what the bridge keeps, so that they
// run, and one of forty 65 KB replies does not.
TEST_F(AnswerBoundTest, NoPacketAnswersMoreThanItsBound) {
    std::vector<osc_test::Arg> manyIndices;
    for (int32_t i = 0; i < 500; ++i) manyIndices.push_back(i);
    std::vector<osc_test::Arg> manyBuffers;
    for (int32_t i = 0; i < 60; ++i) manyBuffers.push_back(i);
    std::vector<Bytes> syncs;
    for (int32_t id = 0; id < 3000; ++id) syncs.push_back(osc_test::message("/sync", {id}));
    const Bytes completion = osc_test::bundle(1, {osc_test::message("/c_getn", {0, 2000}),
                                                  osc_test::message("/c_getn", {10, 3000}), osc_test::message("/sync", {9})});
    std::vector<Bytes> nested = Repeated(osc_test::message("/c_getn", {0, 500}), 120);
    nested.push_back(osc_test::bundle(1, Repeated(osc_test::message("/c_get", manyIndices), 10)));
    for (int i = 0; i < 200; ++i) nested.push_back(osc_test::message("/n_free", {5000 + i}));
    const std::string longName(900, 'q');
    const auto queries = [](int count, int32_t values) {
        return Around(Repeated(osc_test::message("/c_getn", {0, values}), count));
    };
    const Bytes numberedStatus = {0, 0, 0, 2};
    // Answered "/fail" with what can be read of its address, 1,024 bytes of it.
    Bytes addressWithoutEnd = {'/'};
    addressWithoutEnd.resize(3001, 'q');

    const struct {
        const char* what;
        Bytes packet;
        bool withinMostKept;
    } cases[] = {
        {"20 /c_getn 0 2000 between two /c_set", queries(20, 2000), true},
        {"40 /c_getn 0 13000 between two /c_set", queries(40, 13000), false},
        {"15 /c_getn 0 13000 between two /c_set", queries(15, 13000), true},
        {"256 /sync", osc_test::bundle(1, std::vector<Bytes>(syncs.begin(), syncs.begin() + 256)), true},
        {"3,000 /sync, past the limit", osc_test::bundle(1, syncs), true},
        {"nested, with failures, past the limit", osc_test::bundle(1, nested), true},
        {"8,000 of the shortest messages, a 64 KB bundle", RawBundle(Repeated(Bytes{'/', 'a', 0, 0}, 8000)), true},
        {"/c_get of 500 buses", osc_test::message("/c_get", manyIndices), true},
        {"/c_getn beyond the buses", osc_test::message("/c_getn", {0, 99999999}), true},
        {"/c_getn of several runs", osc_test::message("/c_getn", {0, 100, 50, 3000, 16000, 384}), true},
        {"/b_getn of an empty buffer", osc_test::message("/b_getn", {0, 0, 100}), true},
        {"/s_getn of a missing node", osc_test::message("/s_getn", {1000, "freq", 4000}), true},
        {"/g_queryTree", osc_test::message("/g_queryTree", {0, 1}), true},
        {"/status by its number", numberedStatus, true},
        {"/version", osc_test::message("/version"), true},
        {"/rtMemoryStatus", osc_test::message("/rtMemoryStatus"), true},
        {"/notify", osc_test::message("/notify", {1}), true},
        {"/b_query of 60 buffers", osc_test::message("/b_query", manyBuffers), true},
        {"/d_recv of no definition", osc_test::message("/d_recv", {osc_test::Blob{Bytes(40, 'x')}}), true},
        {"/d_recv with a completion bundle",
         osc_test::message("/d_recv", {DefBlob({}), osc_test::Blob{completion}}), true},
        {"/cmd of a long unknown name", osc_test::message("/cmd", {longName}), true},
        {"/n_free of a missing node", osc_test::message("/n_free", {5}), true},
        {"/b_allocPtr refused", osc_test::message("/b_allocPtr", {3, int64_t{12345}, 10, 1, 48000.0f}), true},
        {"an unknown command", osc_test::message("/" + longName), true},
        {"a long address without its end", addressWithoutEnd, true},
        {"a long address without its end in a bundle", RawBundle({addressWithoutEnd}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const AL_AnswerBound bound = PacketAnswerBound(c.packet.data(), static_cast<int32_t>(c.packet.size()));
        const Answered answered = Run(c.packet);
        EXPECT_LE(answered.answers, bound.answers);
        EXPECT_LE(answered.bytes, bound.bytes);
        EXPECT_EQ(Kept(bound) <= kMostKept, c.withinMostKept) << Kept(bound) << " bytes";
    }
}

// The commands the count once got wrong, each packet against what it answers: "/g_queryTree"
// replies once for each (group, flag) pair, alone, in a bundle or as a completion message (it was
// counted as one reply: a bundle of them lost answers), and commands that answer only when they
// fail count only their "/fail" (each was counted as three answers, so that a bundle of 1,920
// "/c_set" in sub-bundles was refused).
TEST_F(AnswerBoundTest, EachCommandIsCountedByTheAnswersItGives) {
    // A reply of some 10 KB for each pair on group 0.
    for (int32_t id = 1; id <= 1000; ++id) ASSERT_EQ(Perform("/g_new", {id, 1, 0}), 0);
    std::vector<osc_test::Arg> pairs;
    for (int i = 0; i < 8; ++i) {
        pairs.push_back(0);
        pairs.push_back(0);
    }
    const Bytes eightPairs = osc_test::message("/g_queryTree", pairs);
    const Bytes twoPairs = osc_test::message("/g_queryTree", {0, 0, 0, 0});
    const auto inSubBundles = [](const Bytes& message, int bundles, int each) {
        return osc_test::bundle(1, Repeated(osc_test::bundle(1, Repeated(message, each)), bundles));
    };
    // "/c_set" with an int64 where a bus is read, its bytes cut short: refused for its tags.
    const Bytes cutShort = {'/', 'c', '_', 's', 'e', 't', 0, 0, ',', 'h', 0, 0, 0, 0, 0, 1};

    const struct {
        const char* what;
        Bytes packet;
        bool withinMostKept;
    } cases[] = {
        {"/g_queryTree of eight pairs", eightPairs, true},
        {"/g_queryTree of eight pairs as a completion message",
         osc_test::message("/b_alloc", {3, 16, 1, osc_test::Blob{eightPairs}}), true},
        {"15 /g_queryTree of two pairs", osc_test::bundle(1, Repeated(twoPairs, 15)), false},
        {"8 sub-bundles of 240 /c_set", inSubBundles(osc_test::message("/c_set", {0, 0.5f}), 8, 240), true},
        {"4 sub-bundles of 200 /n_set of a missing node",
         inSubBundles(osc_test::message("/n_set", {5000, "freq", 440.0f}), 4, 200), true},
        {"256 /s_new of a definition never loaded",
         osc_test::bundle(1, Repeated(osc_test::message("/s_new", {std::string(200, 'd'), -1, 0, 0}), 256)), true},
        {"256 /c_set shorter than their tags", RawBundle(Repeated(cutShort, 256)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const AL_AnswerBound bound = PacketAnswerBound(c.packet.data(), static_cast<int32_t>(c.packet.size()));
        const Answered answered = Run(c.packet);
        EXPECT_LE(answered.answers, bound.answers);
        EXPECT_LE(answered.bytes, bound.bytes);
        EXPECT_EQ(Kept(bound) <= kMostKept, c.withinMostKept) << Kept(bound) << " bytes";
    }
}

// Completion messages inside completion messages are followed four levels deep; a packet nested
// deeper is taken to answer more than anything keeps, and the bound says that the depth is why.
TEST_F(AnswerBoundTest, CompletionsNestedTooDeepArePastAnyLimit) {
    Bytes packet = osc_test::message("/sync", {1});
    for (int depth = 0; depth < 6; ++depth) {
        const AL_AnswerBound bound = PacketAnswerBound(packet.data(), static_cast<int32_t>(packet.size()));
        SCOPED_TRACE("depth " + std::to_string(depth));
        EXPECT_EQ(Kept(bound) <= kMostKept, depth <= 4);
        EXPECT_EQ(bound.completionsTooDeep, depth > 4);
        const Bytes inBundle = osc_test::bundle(1, {osc_test::message("/c_set", {0, 1.0f}), packet});
        EXPECT_EQ(PacketAnswerBound(inBundle.data(), static_cast<int32_t>(inBundle.size())).completionsTooDeep,
                  depth > 4);
        packet = osc_test::message("/d_recv", {osc_test::Blob{Bytes(8, 0)}, osc_test::Blob{packet}});
    }
}

}  // namespace
