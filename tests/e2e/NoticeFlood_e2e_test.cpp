// Notices to subscribers through the real program when they come faster than they can be sent:
// synths that send triggers at audio rate to a subscriber never stop the server taking another
// client's commands, the one that frees them included; the notices that found no room are dropped
// and said on the log. A TCP subscriber that reads keeps its connection and its answers: the
// notices it cannot take yet give way. And notices wait once for all subscribers, apart from the
// answers, so many subscribers each hear every node of a command that touches a thousand, and
// every SynthDef a bundle removes.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/TcpProgram.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SynthDefWriter.h"

namespace {

using namespace std::chrono_literals;
using al_test::intArg;
using al_test::ServerProcess;
using al_test::UdpOscClient;
using synthdef_test::SynthDef;

bool start(ServerProcess& server) {
    ServerProcess::Options options;
    options.binary = AURALITH_BINARY;
    return server.start(options);
}

osc_test::Bytes defined(const std::vector<SynthDef>& defs) {
    const synthdef_test::Bytes file = synthdef_test::writeFile(defs);
    return osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}});
}

// SendTrig.xx(Impulse.xx(rate), 0, 1) at audio or control rate: `rate` "/tr" a second.
SynthDef flood(synthdef_test::Rate rate, float triggersPerSecond) {
    SynthDef def("flood");
    const int impulse = def.addUnit("Impulse", rate, {def.constant(triggersPerSecond), def.constant(0.0f)});
    def.addUnit("SendTrig", rate, {synthdef_test::output(impulse, 0), def.constant(0.0f), def.constant(1.0f)}, 0);
    return def;
}

bool subscribe(UdpOscClient& client) {
    return client.send(osc_test::message("/notify", {1})) && client.waitFor("/done", 5000ms).has_value();
}

bool synced(UdpOscClient& client, int32_t id, std::chrono::milliseconds within) {
    if (!client.send(osc_test::message("/sync", {id}))) return false;
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        const auto answer = client.waitFor("/synced", left);
        if (!answer) return false;
        if (intArg(*answer, 0) == id) return true;
    }
}

// `count` clients registered with "/notify", each with room for what it reads after the others;
// fewer when one is refused.
std::vector<std::unique_ptr<UdpOscClient>> subscribed(uint16_t port, int count) {
    std::vector<std::unique_ptr<UdpOscClient>> subscribers;
    for (int i = 0; i < count; ++i) {
        subscribers.push_back(std::make_unique<UdpOscClient>(port, 4 << 20));
        if (!subscribe(*subscribers.back())) {
            subscribers.pop_back();
            break;
        }
    }
    return subscribers;
}

// A subscriber that reads all the time on a thread of its own, counting the "/tr" it hears.
class Listener {
public:
    explicit Listener(uint16_t port) : client_(port, 8 << 20) {}
    ~Listener() { stop(); }

    bool subscribed() { return subscribe(client_); }
    void startReading() {
        reader_ = std::thread([this] {
            while (!stop_.load()) {
                const auto message = client_.receive(20ms);
                if (message && message->address == "/tr") triggers_.fetch_add(1);
            }
        });
    }
    void stop() {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
    }
    long triggers() const { return triggers_.load(); }

private:
    UdpOscClient client_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<long> triggers_{0};
};

// Whether `reader` (one that counts the "/tr" it hears) has heard 20,000, the sign that the flood
// is on: how soon depends on how much of the machine the server and the reader get, so only a
// flood that never reaches it exhausts the bound.
template <typename Reader>
bool heardTheFlood(const Reader& reader) {
    constexpr long kFloodHeard = 20000;
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (reader.triggers() < kFloodHeard && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(10ms);
    }
    return reader.triggers() >= kFloodHeard;
}

// The examples of the fault: 60 synths of SendTrig.ar(Impulse.ar(24000)) (1.44 million "/tr" a
// second) and one UDP subscriber reading; 256 of SendTrig.kr(Impulse.kr(187.5)) and four. Another
// client's "/sync" is answered within a second each time, "/g_freeAll 0" frees the synths within
// 2 s, and the program stops at SIGTERM. What could not be sent is said on the log.
TEST(NoticeFlood, TriggersFasterThanTheyCanBeSentLeaveOtherClientsCommandsAnswered) {
    struct Case {
        const char* what;
        synthdef_test::Rate rate;
        float triggersPerSecond;
        int32_t synths;
        int subscribers;
        bool dropsSome;
    };
    const Case cases[] = {
        {"audio rate", synthdef_test::kAudio, 24000.0f, 60, 1, true},
        {"control rate", synthdef_test::kControl, 187.5f, 256, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerProcess server;
        ASSERT_TRUE(start(server)) << server.stderrText();
        UdpOscClient commander(server.port());
        ASSERT_TRUE(commander.send(defined({flood(c.rate, c.triggersPerSecond)})));
        ASSERT_TRUE(commander.waitFor("/done", 5000ms)) << server.stderrText();

        std::vector<std::unique_ptr<Listener>> listeners;
        for (int i = 0; i < c.subscribers; ++i) {
            listeners.push_back(std::make_unique<Listener>(server.port()));
            ASSERT_TRUE(listeners.back()->subscribed()) << server.stderrText();
            listeners.back()->startReading();
        }
        std::vector<osc_test::Bytes> news;
        for (int32_t i = 0; i < c.synths; ++i) news.push_back(osc_test::message("/s_new", {"flood", 1000 + i, 1, 0}));
        ASSERT_TRUE(commander.send(osc_test::bundle(1, news)));
        ASSERT_TRUE(synced(commander, 1, 1000ms)) << server.stderrText();
        ASSERT_TRUE(heardTheFlood(*listeners[0])) << "the triggers reach the subscribers\n" << server.stderrText();

        UdpOscClient other(server.port());
        for (int32_t id = 10; id < 20; ++id) {
            ASSERT_TRUE(synced(other, id, 1000ms)) << "/sync " << id << "\n" << server.stderrText();
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(other.send(osc_test::message("/g_freeAll", {0})));
        ASSERT_TRUE(synced(other, 99, 2000ms)) << server.stderrText();
        ASSERT_TRUE(other.send(osc_test::message("/status", {})));
        const auto status = other.waitFor("/status.reply", 1000ms);
        ASSERT_TRUE(status) << server.stderrText();
        EXPECT_EQ(intArg(*status, 2), 0) << "synths left playing";

        listeners.clear();
        if (c.dropsSome) {
            EXPECT_TRUE(server.waitForStderr("notice(s) to subscribers dropped", 3000ms)) << server.stderrText();
        }
        EXPECT_EQ(server.stop(SIGTERM, 5000ms), 0) << server.stderrText();
    }
}

// A stream client that reads whatever comes as fast as it comes, as `cat` does, on a thread of
// its own: it counts the "/tr" it hears, keeps the ids of the "/synced" and notices the end of
// its connection.
class StreamReader {
public:
    explicit StreamReader(al_test::Client& client) : client_(client) {
        thread_ = std::thread([this] { read(); });
    }
    ~StreamReader() {
        stop_.store(true);
        thread_.join();
    }

    // Whether "/synced" `id` arrives within `within`.
    bool synced(int32_t id, std::chrono::milliseconds within) {
        std::unique_lock<std::mutex> lock(mutex_);
        return heard_.wait_for(lock, within, [&] { return synced_.count(id) > 0; });
    }
    bool ended() const { return ended_.load(); }
    long triggers() const { return triggers_.load(); }

private:
    void read() {
        std::vector<uint8_t> buffer;
        std::vector<uint8_t> block(1 << 16);
        while (!stop_.load()) {
            pollfd p{client_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) == 0) continue;
            const ssize_t n = ::recv(client_.fd(), block.data(), block.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ended_.store(true);
                heard_.notify_all();
                return;
            }
            if (n < 0) continue;
            buffer.insert(buffer.end(), block.begin(), block.begin() + n);
            size_t at = 0;
            while (buffer.size() - at >= 4) {
                const uint32_t len = (uint32_t{buffer[at]} << 24) | (uint32_t{buffer[at + 1]} << 16) |
                                     (uint32_t{buffer[at + 2]} << 8) | uint32_t{buffer[at + 3]};
                if (buffer.size() - at - 4 < len) break;
                take(buffer.data() + at + 4, len);
                at += 4 + len;
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    void take(const uint8_t* payload, uint32_t len) {
        if (len >= 4 && std::memcmp(payload, "/tr\0", 4) == 0) {
            triggers_.fetch_add(1);
            return;
        }
        if (len < 8 || std::memcmp(payload, "/synced\0", 8) != 0) return;
        const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(payload), len);
        if (!read.ok() || read.message() == nullptr) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            synced_.insert(intArg(*read.message(), 0));
        }
        heard_.notify_all();
    }

    al_test::Client& client_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<long> triggers_{0};
    std::mutex mutex_;
    std::condition_variable heard_;
    std::set<int32_t> synced_;
};

// The example of the fault: 20 synths of SendTrig.ar(Impulse.ar(24000)) and a TCP subscriber
// that reads all the time and sends a "/sync" now and then. Notices that cannot be sent are
// dropped, and said on the log, never the subscriber's answers or its connection: every "/sync" is
// answered within a second, and the connection stays open through the flood and after.
TEST(NoticeFlood, AStreamSubscriberThatReadsKeepsItsConnectionAndItsAnswers) {
    ServerProcess::Options options;
    options.binary = AURALITH_BINARY;
    e2e_test::TcpProgram program(options);
    ServerProcess& server = program.server;
    ASSERT_TRUE(program.started()) << server.stderrText();
    al_test::Client commander = program.connect();
    al_test::Client subscriber = program.connect();
    ASSERT_TRUE(commander.connected() && subscriber.connected());
    ASSERT_TRUE(commander.write_all(e2e_test::framed(defined({flood(synthdef_test::kAudio, 24000.0f)}))));
    ASSERT_TRUE(subscriber.write_all(e2e_test::framed(osc_test::message("/notify", {1}))));
    StreamReader reader(subscriber);
    ASSERT_TRUE(subscriber.write_all(e2e_test::framed(osc_test::message("/sync", {1}))));
    ASSERT_TRUE(reader.synced(1, 5000ms)) << server.stderrText();

    std::vector<osc_test::Bytes> news;
    for (int32_t i = 0; i < 20; ++i) news.push_back(osc_test::message("/s_new", {"flood", 1000 + i, 1, 0}));
    ASSERT_TRUE(commander.write_all(e2e_test::framed(osc_test::bundle(1, news))));
    ASSERT_TRUE(heardTheFlood(reader)) << "the triggers reach the subscriber\n" << server.stderrText();

    const auto until = std::chrono::steady_clock::now() + 3s;
    int32_t id = 10;
    for (; std::chrono::steady_clock::now() < until; ++id) {
        ASSERT_TRUE(subscriber.write_all(e2e_test::framed(osc_test::message("/sync", {id}))))
            << "/sync " << id << "\n" << server.stderrText();
        ASSERT_TRUE(reader.synced(id, 1000ms))
            << "/sync " << id << (reader.ended() ? ": the connection ended\n" : "\n") << server.stderrText();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(server.waitForStderr("notice(s) to subscribers dropped", 3000ms)) << server.stderrText();
    ASSERT_TRUE(commander.write_all(e2e_test::framed(osc_test::message("/g_freeAll", {0}))));
    ASSERT_TRUE(subscriber.write_all(e2e_test::framed(osc_test::message("/sync", {id}))));
    EXPECT_TRUE(reader.synced(id, 2000ms)) << server.stderrText();
    EXPECT_FALSE(reader.ended());
    EXPECT_EQ(server.stderrText().find("dropped \u2014"), std::string::npos) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM, 5000ms), 0) << server.stderrText();
}

// Twenty subscribers each hear all 1,000 "/n_go" of one "/g_new" of 1,000 groups: the notices
// wait once for all of them, not once for each.
TEST(NoticeFlood, EverySubscriberOfTwentyHearsEveryNodeOfOneCommand) {
    ServerProcess server;
    ASSERT_TRUE(start(server)) << server.stderrText();
    constexpr int kSubscribers = 20;
    constexpr int32_t kGroups = 1000;
    const std::vector<std::unique_ptr<UdpOscClient>> subscribers = subscribed(server.port(), kSubscribers);
    ASSERT_EQ(subscribers.size(), static_cast<size_t>(kSubscribers)) << server.stderrText();
    std::vector<osc_test::Arg> groups;
    for (int32_t id = 2000; id < 2000 + kGroups; ++id) {
        groups.emplace_back(id);
        groups.emplace_back(1);
        groups.emplace_back(0);
    }
    ASSERT_TRUE(subscribers[0]->send(osc_test::message("/g_new", groups)));
    for (int i = 0; i < kSubscribers; ++i) {
        int32_t next = 2000;
        while (next < 2000 + kGroups) {
            const auto notice = subscribers[static_cast<size_t>(i)]->waitFor("/n_go", 2000ms);
            if (!notice) break;
            if (intArg(*notice, 0) == next) ++next;
        }
        EXPECT_EQ(next - 2000, kGroups) << "subscriber " << i << "\n" << server.stderrText();
    }
    const std::string log = server.stderrText();
    EXPECT_EQ(log.find("to subscribers dropped"), std::string::npos) << log;
    EXPECT_EQ(log.find("to clients dropped"), std::string::npos) << log;
}

// Twelve subscribers each hear all 500 "/d_removed" of a bundle's "/d_free", while the answers
// of the bundle's large queries wait for room: the notices wait apart from them.
TEST(NoticeFlood, EverySubscriberOfTwelveHearsEverySynthDefABundleRemoves) {
    ServerProcess server;
    ASSERT_TRUE(start(server)) << server.stderrText();
    constexpr int kDefs = 500;
    std::vector<SynthDef> defs;
    std::vector<osc_test::Arg> names;
    for (int i = 0; i < kDefs; ++i) {
        defs.emplace_back("d" + std::to_string(i));
        defs.back().addUnit("Impulse", synthdef_test::kAudio, {defs.back().constant(1.0f), defs.back().constant(0.0f)});
        names.emplace_back(defs.back().name);
    }
    UdpOscClient commander(server.port(), 4 << 20);
    ASSERT_TRUE(commander.send(defined(defs)));
    ASSERT_TRUE(commander.waitFor("/done", 5000ms)) << server.stderrText();
    constexpr int kSubscribers = 12;
    const std::vector<std::unique_ptr<UdpOscClient>> subscribers = subscribed(server.port(), kSubscribers);
    ASSERT_EQ(subscribers.size(), static_cast<size_t>(kSubscribers)) << server.stderrText();

    std::vector<osc_test::Bytes> bundle;
    for (int i = 0; i < 15; ++i) bundle.push_back(osc_test::message("/c_getn", {0, 13000}));
    bundle.push_back(osc_test::message("/d_free", names));
    bundle.push_back(osc_test::message("/sync", {5}));
    ASSERT_TRUE(commander.send(osc_test::bundle(1, bundle)));
    const auto answer = commander.waitFor("/synced", 5000ms);
    ASSERT_TRUE(answer) << server.stderrText();
    EXPECT_EQ(intArg(*answer, 0), 5);
    for (int i = 0; i < kSubscribers; ++i) {
        int heard = 0;
        while (heard < kDefs && subscribers[static_cast<size_t>(i)]->waitFor("/d_removed", 2000ms)) ++heard;
        EXPECT_EQ(heard, kDefs) << "subscriber " << i << "\n" << server.stderrText();
    }
    EXPECT_EQ(server.stderrText().find("dropped"), std::string::npos) << server.stderrText();
}

}  // namespace
