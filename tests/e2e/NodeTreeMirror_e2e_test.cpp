// The node-tree mirror of the real program as a co-located peer reads it from the segment, held
// against the tree the server itself reports ("/g_queryTree"): on a server whose tree outgrows
// the mirror's entries, every node the mirror holds has the tree's links, and its dropped count is
// how many nodes of the tree it lacks, as groups are made, freed, ordered and moved.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ShmPeer.h"

namespace {

using namespace std::chrono_literals;
using al_test::ServerProcess;
using al_test::ShmPeer;
using al_test::UdpOscClient;

// Segment header words that locate the mirror.
enum HeaderWord : unsigned {
    kStorageOffset = 1,
    kNodeTreeOffset = 12,
    kNodeTreeHeaderSize = 13,
    kNodeTreeEntrySize = 14,
    kNodeTreeEntryCount = 15,
};

struct Links {
    int32_t parent = -1, prev = -1, next = -1, head = -1;
    bool operator==(const Links&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Links& l) {
    return os << "{parent " << l.parent << ", prev " << l.prev << ", next " << l.next << ", head " << l.head << "}";
}

struct Mirror {
    uint32_t nodeCount = 0, droppedCount = 0;
    std::map<int32_t, Links> entries;
};

uint32_t load(const uint8_t* at) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(at)))
        .load(std::memory_order_acquire);
}

// A copy taken between two readings of the same even version.
std::optional<Mirror> readMirror(const uint8_t* segment) {
    const uint8_t* region = segment + load(segment + 4 * kStorageOffset) + load(segment + 4 * kNodeTreeOffset);
    const uint32_t headerSize = load(segment + 4 * kNodeTreeHeaderSize);
    const uint32_t entrySize = load(segment + 4 * kNodeTreeEntrySize);
    const uint32_t entryCount = load(segment + 4 * kNodeTreeEntryCount);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const uint32_t version = load(region + 4);
        Mirror m;
        m.nodeCount = load(region);
        m.droppedCount = load(region + 8);
        for (uint32_t i = 0; i < entryCount; ++i) {
            const uint8_t* e = region + headerSize + i * entrySize;
            const auto id = static_cast<int32_t>(load(e));
            if (id == -1) continue;
            m.entries[id] = Links{static_cast<int32_t>(load(e + 4)), static_cast<int32_t>(load(e + 12)),
                                  static_cast<int32_t>(load(e + 16)), static_cast<int32_t>(load(e + 20))};
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (version % 2 == 0 && load(region + 4) == version) return m;
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

// The tree from a "/g_queryTree.reply" without controls: each node's links.
void readGroup(const osc_test::Message& reply, size_t& at, int32_t groupId, std::map<int32_t, Links>& tree) {
    const int32_t children = reply.args.at(at++).i();
    int32_t prev = -1;
    for (int32_t c = 0; c < children; ++c) {
        const int32_t id = reply.args.at(at++).i();
        const int32_t count = reply.args.at(at).i();
        tree[id].parent = groupId;
        tree[id].prev = prev;
        if (prev != -1) tree[prev].next = id;
        if (prev == -1) tree[groupId].head = id;
        prev = id;
        if (count == -1) {
            at += 2;  // the synth's -1 and its definition's name
        } else {
            readGroup(reply, at, id, tree);
        }
    }
}

class NodeTreeMirrorProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ServerProcess::Options o;
        o.binary = AURALITH_BINARY;
        o.extraArgs = {"-m", "8192", "-n", "2048", "-b", "64"};
        ASSERT_TRUE(server_.start(o)) << server_.stderrText();
        ASSERT_TRUE(peer_.open(server_.port(), 10000ms)) << peer_.error();
        client_ = std::make_unique<UdpOscClient>(server_.port());
    }

    void send(const char* address, const std::vector<int32_t>& values) {
        client_->send(osc_test::message(address, std::vector<osc_test::Arg>(values.begin(), values.end())));
    }

    void sync() {
        send("/sync", {++syncs_});
        ASSERT_TRUE(client_->waitFor("/synced", 5000ms)) << server_.stderrText();
    }

    // Groups first..first+count-1, each at the root's tail.
    void newGroups(int32_t first, int32_t count) {
        std::vector<int32_t> args;
        for (int32_t id = first; id < first + count; ++id) args.insert(args.end(), {id, 1, 0});
        send("/g_new", args);
    }

    // Holds the mirror against the server's own tree; what the mirror holds, for further checks.
    Mirror expectMirrorMatchesTree() {
        sync();
        send("/g_queryTree", {0, 0});
        const auto reply = client_->waitFor("/g_queryTree.reply", 5000ms);
        EXPECT_TRUE(reply.has_value());
        const std::optional<Mirror> mirror = readMirror(peer_.segment());
        EXPECT_TRUE(mirror.has_value()) << "the version never settled";
        if (!reply || !mirror) return {};
        std::map<int32_t, Links> tree;
        size_t at = 2;  // past the flag and the root's ID
        tree[0] = Links{};
        readGroup(*reply, at, 0, tree);
        size_t lacking = 0;
        for (const auto& [id, links] : tree) {
            const auto held = mirror->entries.find(id);
            if (held == mirror->entries.end()) {
                ++lacking;
                continue;
            }
            EXPECT_EQ(held->second, links) << "node " << id;
        }
        for (const auto& [id, links] : mirror->entries) EXPECT_TRUE(tree.contains(id)) << "stray entry " << id;
        EXPECT_EQ(mirror->nodeCount, mirror->entries.size());
        EXPECT_EQ(mirror->droppedCount, lacking);
        return *mirror;
    }

    ServerProcess server_;
    ShmPeer peer_;
    std::unique_ptr<UdpOscClient> client_;
    int32_t syncs_ = 0;
};

TEST_F(NodeTreeMirrorProgram, OrderingTheGroupsLeftAfterFreesKeepsTheRootsHeadAndEveryLink) {
    newGroups(2000, 1025);
    EXPECT_EQ(expectMirrorMatchesTree().droppedCount, 2u);

    std::vector<int32_t> freed;
    for (int32_t id = 2000; id < 2010; ++id) freed.push_back(id);
    send("/n_free", freed);
    std::vector<int32_t> order{1, 0};
    for (int32_t id = 2010; id < 3025; ++id) order.push_back(id);
    send("/n_order", order);
    const Mirror m = expectMirrorMatchesTree();
    EXPECT_EQ(m.nodeCount, 1016u);
    EXPECT_EQ(m.droppedCount, 0u) << "the two refused groups came in as they moved";
    EXPECT_EQ(m.entries.at(0).head, 2010);
    EXPECT_EQ(m.entries.at(2010).prev, -1);
}

TEST_F(NodeTreeMirrorProgram, TheDroppedCountSaysHowManyNodesTheMirrorLacksNow) {
    newGroups(1000, 1100);
    EXPECT_EQ(expectMirrorMatchesTree().droppedCount, 77u);
    // The log names the first of the 77, not each: a line per node would crowd replies out.
    EXPECT_TRUE(server_.waitForStderr("[NodeTree] Mirror full! Node 2023 dropped, total dropped: 1", 5s))
        << server_.stderrText();
    const std::string log = server_.stderrText();
    EXPECT_EQ(log.find("Mirror full!"), log.rfind("Mirror full!")) << "one line for the run";

    // Fifty of the refused groups, moved three times: still the same 77 lacking.
    for (const char* address : {"/g_head", "/g_tail", "/g_head"}) {
        std::vector<int32_t> pairs;
        for (int32_t id = 2050; id < 2100; ++id) pairs.insert(pairs.end(), {0, id});
        send(address, pairs);
        EXPECT_EQ(expectMirrorMatchesTree().droppedCount, 77u) << address;
    }

    send("/g_freeAll", {0});
    const Mirror m = expectMirrorMatchesTree();
    EXPECT_EQ(m.nodeCount, 1u);
    EXPECT_EQ(m.droppedCount, 0u);
    EXPECT_EQ(m.entries.at(0).head, -1);
}

}  // namespace
