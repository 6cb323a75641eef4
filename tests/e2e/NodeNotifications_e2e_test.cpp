// The real program telling its "/notify" subscribers about more nodes in one block than a block's
// notification queue holds in its ring (1,023 records): one command that creates, queries or
// frees thousands of nodes, as a client's "stop all" does. Every subscriber hears of every node,
// once, in the order the nodes were touched, and an "/n_go" never comes after the "/n_end" of
// the same node.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/auralith-osc-net/AlOscUdsTestSupport.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using al_test::Client;
using al_test::intArg;
using al_test::ServerProcess;
using al_test::stringArg;

constexpr int32_t kParent = 1;
constexpr int32_t kFirstChild = 1000;
constexpr int32_t kChildren = 2000;

al_test::Bytes framed(const osc_test::Bytes& packet) {
    return al_test::frame_bytes(al_test::Bytes(packet.begin(), packet.end()));
}

bool isNodeNotice(const std::string& address) { return address.rfind("/n_", 0) == 0; }

// Node notices as they arrive on one connection; the other answers (the "/done" of "/notify",
// "/synced") are kept apart.
class Subscriber {
public:
    explicit Subscriber(uint16_t port) : client_(Client::tcp("127.0.0.1", port)) {}

    bool connected() const { return client_.connected(); }
    bool send(const osc_test::Bytes& packet) { return client_.write_all(framed(packet)); }
    // The packets framed one after the other, in one write.
    bool sendAll(const std::vector<osc_test::Bytes>& packets) {
        al_test::Bytes frames;
        for (const osc_test::Bytes& packet : packets) {
            const al_test::Bytes frame = framed(packet);
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        return client_.write_all(frames);
    }

    // The next `count` node notices, fewer when the connection stays silent for the client's
    // patience (10 s) first.
    std::vector<osc_test::Message> notices(size_t count) {
        std::vector<osc_test::Message> taken;
        while (taken.size() < count) {
            if (pending_.empty()) {
                if (!readFrame()) break;
                continue;
            }
            taken.push_back(std::move(pending_.front()));
            pending_.pop_front();
        }
        return taken;
    }

    // Waits for the answer `address` whose first argument is `first`; the node notices met on the
    // way are kept for notices().
    std::optional<osc_test::Message> answer(const std::string& address, const osc_test::Arg& first) {
        for (;;) {
            for (size_t i = 0; i < others_.size(); ++i) {
                if (others_[i].address == address && !others_[i].args.empty() && others_[i].args[0] == first) {
                    osc_test::Message found = others_[i];
                    others_.erase(others_.begin() + static_cast<std::ptrdiff_t>(i));
                    return found;
                }
            }
            if (!readFrame()) return std::nullopt;
        }
    }

    size_t noticesWaiting() const { return pending_.size(); }

private:
    bool readFrame() {
        al_test::Bytes payload;
        if (!client_.read_frame(&payload)) return false;
        const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (!read.ok()) return true;
        for (const osc_test::Message& m : osc_test::flatten(read.packet)) {
            if (isNodeNotice(m.address)) {
                pending_.push_back(m);
            } else {
                others_.push_back(m);
            }
        }
        return true;
    }

    Client client_;
    std::deque<osc_test::Message> pending_;
    std::vector<osc_test::Message> others_;
};

// One message of `command` for the children from `first` on, `count` of them, each child's ID
// followed by `extra` (a "/g_new" places each at the tail of the parent).
osc_test::Bytes forChildren(const char* command, int32_t first, int32_t count, std::vector<osc_test::Arg> extra = {}) {
    std::vector<osc_test::Arg> args;
    for (int32_t id = first; id < first + count; ++id) {
        args.emplace_back(id);
        args.insert(args.end(), extra.begin(), extra.end());
    }
    return osc_test::message(command, args);
}

osc_test::Bytes newChildren(int32_t first = kFirstChild, int32_t count = kChildren) {
    return forChildren("/g_new", first, count, {1, kParent});
}

// The same command for every child, streamed as one message for each 50 of them.
std::vector<osc_test::Bytes> inMessagesOf50(const std::function<osc_test::Bytes(int32_t first, int32_t count)>& make) {
    std::vector<osc_test::Bytes> messages;
    for (int32_t first = kFirstChild; first < kFirstChild + kChildren; first += 50) messages.push_back(make(first, 50));
    return messages;
}

// What one step sends (in one write) and what its notices are to be: each of `addresses` for
// every child, in the order the children were made, one address after the other.
struct Step {
    const char* what;
    std::vector<osc_test::Bytes> packets;
    std::vector<std::string> addresses;
};

// Node notices beyond the expected ones would come in the same flush as those, so before the
// "/synced" of a later "/sync".
void expectNothingMore(Subscriber& subscriber, int32_t syncId) {
    ASSERT_TRUE(subscriber.send(osc_test::message("/sync", {syncId})));
    ASSERT_TRUE(subscriber.answer("/synced", syncId));
    EXPECT_EQ(subscriber.noticesWaiting(), 0u);
}

// The program serving TCP (on server.tcpPort()) with room for 8,192 nodes.
bool startServer(ServerProcess& server) {
    ServerProcess::Options options;
    options.binary = AURALITH_BINARY;
    options.extraArgs = {"-m", "16384", "-n", "8192"};
    options.overTcp = true;
    return server.start(options);
}

void subscribe(Subscriber& subscriber, const ServerProcess& server) {
    ASSERT_TRUE(subscriber.connected());
    ASSERT_TRUE(subscriber.send(osc_test::message("/notify", {1})));
    ASSERT_TRUE(subscriber.answer("/done", std::string("/notify"))) << server.stderrText();
}

// With room for 8,192 nodes, one command that touches 2,000 of them tells two subscribers of
// each, in order; so does one bundle that makes them and frees them again (4,000 notices in one
// block, every "/n_go" before the "/n_end" of its node), and a stream of messages of 50 nodes
// each, of which a block takes up to 32.
TEST(NodeNotifications, EverySubscriberHearsOfEveryNodeACommandTouchesInOneBlock) {
    ServerProcess server;
    ASSERT_TRUE(startServer(server)) << server.stderrText();
    const uint16_t port = server.tcpPort();

    Subscriber commander(port);
    Subscriber listener(port);
    for (Subscriber* subscriber : {&commander, &listener}) subscribe(*subscriber, server);
    ASSERT_TRUE(commander.send(osc_test::message("/g_new", {kParent, 0, 0})));
    for (Subscriber* subscriber : {&commander, &listener}) {
        const std::vector<osc_test::Message> parent = subscriber->notices(1);
        ASSERT_EQ(parent.size(), 1u) << server.stderrText();
        EXPECT_EQ(parent[0].address, "/n_go");
        EXPECT_EQ(intArg(parent[0], 0), kParent);
    }

    const Step steps[] = {
        {"/g_new", {newChildren()}, {"/n_go"}},
        {"/n_query", {forChildren("/n_query", kFirstChild, kChildren)}, {"/n_info"}},
        {"/g_freeAll", {osc_test::message("/g_freeAll", {kParent})}, {"/n_end"}},
        {"a bundle of /g_new and /g_freeAll",
         {osc_test::bundle(1, {newChildren(), osc_test::message("/g_freeAll", {kParent})})},
         {"/n_go", "/n_end"}},
        {"/g_new in messages of 50", inMessagesOf50([](int32_t first, int32_t count) { return newChildren(first, count); }),
         {"/n_go"}},
        {"/n_free in messages of 50",
         inMessagesOf50([](int32_t first, int32_t count) { return forChildren("/n_free", first, count); }),
         {"/n_end"}},
    };
    int32_t syncId = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(commander.sendAll(step.packets));
        for (Subscriber* subscriber : {&commander, &listener}) {
            const size_t expected = step.addresses.size() * static_cast<size_t>(kChildren);
            const std::vector<osc_test::Message> notices = subscriber->notices(expected);
            ASSERT_EQ(notices.size(), expected) << server.stderrText();
            for (size_t i = 0; i < expected; ++i) {
                const std::string& address = step.addresses[i / kChildren];
                const int32_t id = kFirstChild + static_cast<int32_t>(i % kChildren);
                if (notices[i].address != address || intArg(notices[i], 0) != id) {
                    FAIL() << "notice " << i << ": " << notices[i].address << " " << intArg(notices[i], 0)
                           << " where " << address << " " << id << " belongs";
                }
            }
            expectNothingMore(*subscriber, ++syncId);
        }
    }
    // (The shared node-tree mirror, which holds 1,024 nodes, says on the log that it is full.)
    const std::string log = server.stderrText();
    EXPECT_EQ(log.find("to clients dropped"), std::string::npos) << log;
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
}

}  // namespace
