// A bundle is one event: all of its messages run in one block, together, whatever room the reply
// ring has for their answers. The answers that find no room wait in order, and a bundle whose
// answers could never all wait is refused whole before any of it runs. Two witnesses: a synth that
// compares two control buses after every block, and another client whose timed "/c_get" of both
// buses runs every millisecond. Each bundle sets bus 0 first and bus 1 last, to the same value.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/SmallServer.h"
#include "tests/e2e/TcpProgram.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/SynthDefWriter.h"

namespace {

using namespace std::chrono_literals;
using al_test::Client;
using al_test::intArg;
using al_test::stringArg;
using synthdef_test::kControl;
using synthdef_test::output;
using synthdef_test::SynthDef;

constexpr int16_t kSubtract = 1;
constexpr int32_t kWatchBus = 2;

// Out.kr(2, RunningMax.kr(In.kr(0) - In.kr(1))): after each block, the most bus 0 has been above
// bus 1 at the end of a block since the synth started.
SynthDef splitWatch() {
    SynthDef def("split-watch");
    const int in = def.addUnit("In", kControl, {def.constant(0.0f)}, 2);
    const int ahead = def.addUnit("BinaryOpUGen", kControl, {output(in, 0), output(in, 1)}, 1, kSubtract);
    const int most = def.addUnit("RunningMax", kControl, {output(ahead), def.constant(0.0f)});
    def.addUnit("Out", kControl, {def.constant(static_cast<float>(kWatchBus)), output(most)}, 0);
    return def;
}

// Both buses set to `value`, the first by the first message and the second by the last, with
// `queries` "/c_getn 0 `count`" between them.
osc_test::Bytes setAround(uint64_t timeTag, float value, int queries, int32_t count) {
    std::vector<osc_test::Bytes> elements = {osc_test::message("/c_set", {0, value})};
    for (int i = 0; i < queries; ++i) elements.push_back(osc_test::message("/c_getn", {0, count}));
    elements.push_back(osc_test::message("/c_set", {1, value}));
    return osc_test::bundle(timeTag, elements);
}

// "/c_get 0 1" due at `timeTag`.
osc_test::Bytes readBoth(uint64_t timeTag) { return osc_test::bundle(timeTag, {osc_test::message("/c_get", {0, 1})}); }

// The messages of the next frame; a "/c_setn" of thousands of values is told by its address alone
// (read whole, it would keep the reader far behind the server in a sanitizer build).
std::optional<std::vector<osc_test::Message>> nextMessages(Client& client) {
    al_test::Bytes payload;
    if (!client.read_frame(&payload)) return std::nullopt;
    if (payload.size() > 8 && std::memcmp(payload.data(), "/c_setn\0", 8) == 0) {
        return std::vector<osc_test::Message>{{"/c_setn", {}}};
    }
    const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!read.ok()) return std::vector<osc_test::Message>{};
    return osc_test::flatten(read.packet);
}

// What a client heard up to the "/synced" of `syncId`.
struct Heard {
    int valueReplies = 0;           // "/c_setn"
    std::vector<osc_test::Message> failures;
    std::vector<osc_test::Message> other;
    bool synced = false;
};

Heard sendAndSync(Client& client, const osc_test::Bytes& packet, int32_t syncId) {
    Heard heard;
    if (!client.write_all(e2e_test::framed(packet)) ||
        !client.write_all(e2e_test::framed(osc_test::message("/sync", {syncId})))) {
        return heard;
    }
    while (!heard.synced) {
        const auto messages = nextMessages(client);
        if (!messages) break;
        for (const osc_test::Message& m : *messages) {
            if (m.address == "/synced" && intArg(m, 0) == syncId) heard.synced = true;
            else if (m.address == "/c_setn") ++heard.valueReplies;
            else if (m.address == "/fail") heard.failures.push_back(m);
            else heard.other.push_back(m);
        }
    }
    return heard;
}

// The values of `buses` as one "/c_get" reads them.
std::vector<float> busValues(Client& client, const std::vector<int32_t>& buses) {
    std::vector<osc_test::Arg> args(buses.begin(), buses.end());
    if (!client.write_all(e2e_test::framed(osc_test::message("/c_get", args)))) return {};
    for (;;) {
        const auto messages = nextMessages(client);
        if (!messages) return {};
        for (const osc_test::Message& m : *messages) {
            if (m.address != "/c_set" || m.args.size() != 2 * buses.size()) continue;
            std::vector<float> values;
            for (size_t i = 0; i < buses.size(); ++i) values.push_back(m.args[2 * i + 1].f());
            return values;
        }
    }
}

// Another client: a bundle due 2 ms ahead with "/c_get 0 1" every millisecond, each reading of
// the two buses compared.
class Observer {
public:
    explicit Observer(Client client) : client_(std::move(client)) {
        reader_ = std::thread([this] {
            while (!stop_) {
                const auto messages = nextMessages(client_);
                if (!messages) {
                    if (stop_) return;
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                for (const osc_test::Message& m : *messages) {
                    if (m.address != "/c_set" || m.args.size() != 4) continue;
                    ++readings_;
                    if (m.args[1].f() != m.args[3].f()) ++apart_;
                }
            }
        });
        writer_ = std::thread([this] {
            while (!stop_) {
                const osc_test::Bytes ask = readBoth(e2e_test::ntpIn(0.002));
                if (!client_.write_all(e2e_test::framed(ask))) return;
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~Observer() { stop(); }
    void stop() {
        stop_ = true;
        if (writer_.joinable()) writer_.join();
        ::shutdown(client_.fd(), SHUT_RDWR);  // the reader's wait ends
        if (reader_.joinable()) reader_.join();
    }
    int readings() const { return readings_; }
    // Readings of bus 0 set and bus 1 not yet.
    int apart() const { return apart_; }

private:
    Client client_;
    std::atomic<bool> stop_{false};
    std::atomic<int> readings_{0};
    std::atomic<int> apart_{0};
    std::thread writer_;
    std::thread reader_;
};

class WholeBundles : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tcp.started()) << tcp.server.stderrText();
        client = tcp.connect();
        ASSERT_TRUE(client.connected());
        const synthdef_test::Bytes file = synthdef_test::writeFile({splitWatch()});
        const Heard defined = sendAndSync(
            client, osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}}), 1);
        ASSERT_TRUE(defined.synced && defined.failures.empty()) << tcp.server.stderrText();
        ASSERT_TRUE(sendAndSync(client, osc_test::message("/s_new", {"split-watch", 1000, 0, 0}), 2).synced);
    }

    // Bus 0 was above bus 1 at the end of some block since the watch started.
    float splitSeen() {
        const std::vector<float> watch = busValues(client, {kWatchBus});
        return watch.empty() ? -1.0f : watch[0];
    }

    e2e_test::TcpProgram tcp{e2e_test::smallServerOptions({"-c", "16384"})};
    Client client;
};

// An untimed bundle whose twenty replies of some 10 KB each (200 KB) outrun the reply ring (128 KiB)
// still runs in one block: no block ends, and no other client's command runs, between its first
// message and its last, and every reply arrives. Before, the audio thread stopped in the middle
// for want of room and went on in a later block.
TEST_F(WholeBundles, AnUntimedBundleWhoseAnswersOutrunTheRingRunsInOneBlock) {
    Client other = tcp.connect();
    ASSERT_TRUE(other.connected());
    Observer observer(std::move(other));
    for (int32_t run = 1; run <= 8; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const Heard heard = sendAndSync(client, setAround(1, static_cast<float>(run), 20, 2000), 100 + run);
        ASSERT_TRUE(heard.synced) << tcp.server.stderrText();
        EXPECT_EQ(heard.valueReplies, 20);
        EXPECT_TRUE(heard.failures.empty()) << stringArg(heard.failures.front(), 1);
    }
    // The observer's readings went on throughout.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (observer.readings() < 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    observer.stop();
    EXPECT_GE(observer.readings(), 50);
    EXPECT_EQ(observer.apart(), 0) << "readings of bus 0 set and bus 1 not";
    EXPECT_EQ(splitSeen(), 0.0f) << "a block ended between the two /c_set";
    EXPECT_EQ(busValues(client, {0, 1}), (std::vector<float>{8.0f, 8.0f}));
    EXPECT_EQ(tcp.server.stderrText().find("answer(s) to clients dropped"), std::string::npos);
}

// Timed bundles of "/c_getn 0 13000" (replies of some 65 KB) between the two "/c_set": fifteen
// run whole at their time, every reply arriving; forty could answer more than the 1 MiB the
// server keeps for answers waiting to be sent, so the bundle is refused whole before any of it
// runs, each of its messages answered "/fail" with the reason, and the buses keep their values.
// Before, both ran in parts over several blocks.
TEST_F(WholeBundles, ATimedBundleRunsWholeOrIsRefusedWholeWhenItsAnswersCouldNotAllWait) {
    Client other = tcp.connect();
    ASSERT_TRUE(other.connected());
    Observer observer(std::move(other));

    const Heard fits = sendAndSync(client, setAround(e2e_test::ntpIn(0.05), 1.0f, 15, 13000), 10);
    ASSERT_TRUE(fits.synced) << tcp.server.stderrText();
    EXPECT_TRUE(fits.failures.empty()) << stringArg(fits.failures.front(), 1);
    // Its replies come once it runs, after the "/synced" of the "/sync" sent with it.
    int replies = fits.valueReplies;
    while (replies < 15) {
        const auto messages = nextMessages(client);
        if (!messages) break;
        for (const osc_test::Message& m : *messages) replies += m.address == "/c_setn";
    }
    EXPECT_EQ(replies, 15);

    const Heard refused = sendAndSync(client, setAround(e2e_test::ntpIn(0.05), 2.0f, 40, 13000), 11);
    ASSERT_TRUE(refused.synced) << tcp.server.stderrText();
    EXPECT_EQ(refused.valueReplies, 0);
    ASSERT_EQ(refused.failures.size(), 42u);
    for (size_t i = 0; i < refused.failures.size(); ++i) {
        const osc_test::Message& failure = refused.failures[i];
        EXPECT_EQ(stringArg(failure, 0), i == 0 || i == 41 ? "/c_set" : "/c_getn");
        EXPECT_EQ(stringArg(failure, 1).rfind("bundle answering up to ", 0), 0u) << stringArg(failure, 1);
        EXPECT_NE(stringArg(failure, 1).find(": a bundle may answer at most 1048572"), std::string::npos)
            << stringArg(failure, 1);
    }
    // Nothing of it runs, at its time or later: a reading due after it finds the buses as they were.
    ASSERT_TRUE(client.write_all(e2e_test::framed(readBoth(e2e_test::ntpIn(0.1)))));
    std::optional<osc_test::Message> later;
    while (!later) {
        const auto messages = nextMessages(client);
        if (!messages) break;
        for (const osc_test::Message& m : *messages) {
            if (m.address == "/c_set") later = m;
        }
    }
    ASSERT_TRUE(later) << tcp.server.stderrText();
    ASSERT_EQ(later->args.size(), 4u);
    EXPECT_EQ(later->args[1].f(), 1.0f);
    EXPECT_EQ(later->args[3].f(), 1.0f);

    observer.stop();
    EXPECT_EQ(observer.apart(), 0) << "readings of bus 0 set and bus 1 not";
    EXPECT_EQ(splitSeen(), 0.0f) << "a block ended between the two /c_set";
    EXPECT_NE(tcp.server.stderrText().find("WARNING: bundle answering up to"), std::string::npos);
    EXPECT_EQ(tcp.server.stderrText().find("answer(s) to clients dropped"), std::string::npos);
}

}  // namespace

namespace {

// A synth with two controls and nothing to play: with its name and controls some 48 bytes of a
// "/g_queryTree.reply" of controls, some 48 KB for a group of 1,000.
SynthDef twoControls() {
    SynthDef def("bound-q1");
    def.addControls({{"a", {0.0f}}, {"b", {0.0f}}});
    return def;
}

class AnswerBounds : public testing::Test {
protected:
    static al_test::ServerProcess::Options options() {
        al_test::ServerProcess::Options o = e2e_test::smallServerOptions({"-c", "16384"});
        const auto nodes = std::find(o.extraArgs.begin(), o.extraArgs.end(), "-n");
        if (nodes != o.extraArgs.end() && nodes + 1 != o.extraArgs.end()) nodes[1] = "2048";
        return o;
    }

    void SetUp() override {
        ASSERT_TRUE(tcp.started()) << tcp.server.stderrText();
        client = tcp.connect();
        ASSERT_TRUE(client.connected());
    }

    e2e_test::TcpProgram tcp{options()};
    Client client;
};

// What the server takes, it answers in full: the count of what a packet may answer, made before it
// runs, is counted reply by reply. Fifteen "/g_queryTree" of two (group, flag) pairs on a group of
// 1,000 synths give thirty replies of some 48 KB: all of them arrive, or the bundle is refused
// whole (before, it ran and 7 of the 30 were dropped). A bundle of 8 bundles of 240 "/c_set", which
// answer nothing unless they fail, runs (before, it was refused, counted as answering 2.4 MB). A
// "/b_alloc" alone whose completion message may answer more than can wait is refused as such a
// bundle is, and neither it nor its completion message runs (before, it ran, and answers were lost).
TEST_F(AnswerBounds, WhatTheServerTakesItAnswersInFull) {
    const synthdef_test::Bytes file = synthdef_test::writeFile({twoControls()});
    ASSERT_TRUE(sendAndSync(client, osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}}), 1)
                    .failures.empty());
    const auto synth = [](int32_t id) { return osc_test::message("/s_new", {"bound-q1", id, 1, 1000}); };
    auto synths = e2e_test::framed(osc_test::message("/g_new", {1000, 0, 0}));
    for (int32_t id = 1001; id < 2000; ++id) {
        const auto frame = e2e_test::framed(synth(id));
        synths.insert(synths.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(client.write_all(synths));
    ASSERT_TRUE(sendAndSync(client, synth(2000), 2).failures.empty());

    const Heard queried = sendAndSync(
        client, osc_test::bundle(1, std::vector<osc_test::Bytes>(15, osc_test::message("/g_queryTree", {1000, 1, 1000, 1}))),
        3);
    ASSERT_TRUE(queried.synced) << tcp.server.stderrText();
    size_t trees = 0;
    for (const osc_test::Message& m : queried.other) trees += m.address == "/g_queryTree.reply";
    if (queried.failures.empty()) {
        EXPECT_EQ(trees, 30u) << "answers lost";
    } else {
        EXPECT_EQ(trees, 0u) << "ran in part";
        ASSERT_EQ(queried.failures.size(), 15u);
        for (const osc_test::Message& failure : queried.failures) {
            EXPECT_EQ(stringArg(failure, 0), "/g_queryTree");
            EXPECT_EQ(stringArg(failure, 1).rfind("bundle answering up to ", 0), 0u) << stringArg(failure, 1);
        }
    }

    std::vector<osc_test::Bytes> sets;
    for (int32_t part = 0; part < 8; ++part) {
        std::vector<osc_test::Bytes> partSets;
        for (int32_t bus = 240 * part; bus < 240 * (part + 1); ++bus) {
            partSets.push_back(osc_test::message("/c_set", {bus, static_cast<float>(bus + 1)}));
        }
        sets.push_back(osc_test::bundle(1, partSets));
    }
    const Heard set = sendAndSync(client, osc_test::bundle(1, sets), 4);
    ASSERT_TRUE(set.synced) << tcp.server.stderrText();
    EXPECT_TRUE(set.failures.empty()) << stringArg(set.failures.front(), 1);
    EXPECT_EQ(busValues(client, {0, 1000, 1919}), (std::vector<float>{1.0f, 1001.0f, 1920.0f}));

    const osc_test::Bytes manyQueries =
        osc_test::bundle(1, std::vector<osc_test::Bytes>(20, osc_test::message("/c_getn", {0, 13000})));
    const Heard completed = sendAndSync(client, osc_test::message("/b_alloc", {9, 16, 1, osc_test::Blob{manyQueries}}), 5);
    ASSERT_TRUE(completed.synced) << tcp.server.stderrText();
    EXPECT_EQ(completed.valueReplies, 0);
    ASSERT_EQ(completed.failures.size(), 1u);
    EXPECT_EQ(stringArg(completed.failures[0], 0), "/b_alloc");
    EXPECT_EQ(stringArg(completed.failures[0], 1).rfind("command answering up to ", 0), 0u)
        << stringArg(completed.failures[0], 1);
    EXPECT_EQ(intArg(completed.failures[0], 2), 9);
    for (const osc_test::Message& m : completed.other) EXPECT_NE(m.address, "/done") << "the /b_alloc ran";

    EXPECT_EQ(tcp.server.stderrText().find("answer(s) to clients dropped"), std::string::npos);
}

}  // namespace
