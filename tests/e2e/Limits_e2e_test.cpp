// The real program at the edges of what it holds: a SynthDef library that is full, messages and
// bundles larger than a command may be, replies larger than a UDP datagram or than their packet on
// any transport, a scheduler with every place taken, and control commands as large as one may be.
// Each refusal reaches its sender as "/fail" naming the command and the limit; none of them is
// silent.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tests/auralith-osc-net/AlOscUdsTestSupport.h"
#include "tests/e2e/SmallServer.h"
#include "tests/support/FreePort.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ShmPeer.h"
#include "tests/support/SoundFile.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TransportLinks.h"

namespace {

using namespace std::chrono_literals;
using al_test::intArg;
using al_test::ServerProcess;
using al_test::stringArg;
using al_test::UdpOscClient;

constexpr auto kReplyTimeout = 5000ms;

osc_test::Blob defBlob(const std::vector<synthdef_test::SynthDef>& defs) {
    const synthdef_test::Bytes file = synthdef_test::writeFile(defs);
    return osc_test::Blob{osc_test::Bytes(file.begin(), file.end())};
}

// A definition with one control, "c", and nothing else.
synthdef_test::SynthDef oneControl(const std::string& name) {
    synthdef_test::SynthDef def(name);
    def.addControls({{"c", {0.f}}});
    return def;
}

// Sends "/sync" and skips what comes before "/synced": everything sent earlier has been answered.
void sync(UdpOscClient& client, int32_t id = 99) {
    client.send(osc_test::message("/sync", {id}));
    const auto synced = client.waitFor("/synced", kReplyTimeout);
    ASSERT_TRUE(synced);
    EXPECT_EQ(intArg(*synced, 0), id);
}

// The next reply, which must be "/fail" for `command`; its reason, or nothing.
std::optional<std::string> failureOf(UdpOscClient& client, const std::string& command) {
    const auto reply = client.receive(kReplyTimeout);
    if (!reply) return std::nullopt;
    EXPECT_EQ(reply->address, "/fail");
    EXPECT_EQ(stringArg(*reply, 0), command);
    return stringArg(*reply, 1);
}

// A full SynthDef library (512 names) refuses what does not fit, and says so: a file of 1,000
// definitions, and a 513th definition, answer "/fail" naming every definition that is missing, and
// the log says the limit is fixed.
// A name of 255 bytes is a name like any other.
TEST(Limits, SynthDefsTheFullLibraryRefusesAreNamedInTheFail) {
    ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions())) << server.stderrText();
    UdpOscClient client(server.port());

    const std::string longName(255, 'l');
    client.send(osc_test::message("/d_recv", {defBlob({oneControl(longName)})}));
    const auto done = client.receive(kReplyTimeout);
    ASSERT_TRUE(done) << server.stderrText();
    EXPECT_EQ(done->address, "/done");
    client.send(osc_test::message("/s_new", {longName, 1000, 0, 0}));
    sync(client, 1);
    EXPECT_TRUE(client.skipped.empty()) << "the synth of the long name started without a word";

    // The file is defined from its end: its first 489 definitions find the library full.
    std::vector<synthdef_test::SynthDef> defs;
    std::string missing;
    for (int i = 0; i < 1000; ++i) {
        defs.push_back(oneControl("d" + std::to_string(i)));
        if (i < 489) missing += (i ? ", d" : "d") + std::to_string(i);
    }
    client.send(osc_test::message("/d_recv", {defBlob(defs)}));
    const auto reason = failureOf(client, "/d_recv");
    ASSERT_TRUE(reason) << server.stderrText();
    EXPECT_EQ(*reason,
              "489 names not defined, the SynthDef library is full (512 names, variants included): " + missing);

    client.send(osc_test::message("/status"));
    const auto status = client.waitFor("/status.reply", kReplyTimeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(intArg(*status, 4), 512);

    client.send(osc_test::message("/d_recv", {defBlob({oneControl("extra")})}));
    EXPECT_EQ(failureOf(client, "/d_recv"),
              "1 name not defined, the SynthDef library is full (512 names, variants included): extra");
    // The log says the same, and that the limit cannot be raised.
    EXPECT_TRUE(server.waitForStderr("[synth] ERROR: Could not add SynthDef extra.\n[synth] The SynthDef library is "
                                     "full (512 names, variants included); its limit is fixed, so free SynthDefs "
                                     "(/d_free) to make room.\n",
                                     kReplyTimeout))
        << server.stderrText();
    EXPECT_EQ(server.stderrText().find("raising"), std::string::npos);

    client.send(osc_test::message("/s_new", {"d488", 1001, 0, 0}));
    EXPECT_EQ(failureOf(client, "/s_new"), "SynthDef not found");
    client.send(osc_test::message("/s_new", {"d489", 1001, 0, 0}));
    sync(client, 2);
    EXPECT_TRUE(client.skipped.empty()) << "a definition that fitted plays";
}

// The queries whose replies the request sizes: the values of buses, buffers and controls, one run
// of `count` values or `count` single values (all of index 0) after the `head` arguments.
struct ValuesQuery {
    std::string command;
    std::vector<osc_test::Arg> head;
    bool run;
    std::string reply;
};

osc_test::Bytes request(const ValuesQuery& query, int32_t count) {
    std::vector<osc_test::Arg> args = query.head;
    if (query.run) {
        args.insert(args.end(), {0, count});
    } else {
        args.insert(args.end(), static_cast<size_t>(count), osc_test::Arg(0));
    }
    return osc_test::message(query.command, args);
}

// The arguments of the reply that answers `count` values: the head, then (first, count, values)
// or (index, value) per value.
size_t replyArguments(const ValuesQuery& query, int32_t count) {
    return query.head.size() + static_cast<size_t>(query.run ? 2 + count : 2 * count);
}

const ValuesQuery kCGetn{"/c_getn", {}, true, "/c_setn"};
const ValuesQuery kCGet{"/c_get", {}, false, "/c_set"};
const ValuesQuery kBGetn{"/b_getn", {5}, true, "/b_setn"};
const ValuesQuery kBGet{"/b_get", {5}, false, "/b_set"};
const ValuesQuery kSGetn{"/s_getn", {2000}, true, "/n_setn"};
const ValuesQuery kSGet{"/s_get", {2000}, false, "/n_set"};

// A reply that would be larger than a UDP datagram can be (65,507 bytes) fails like one too large
// for its packet (65,516 bytes), instead of vanishing: every query whose reply the request sizes,
// at the most values whose reply a datagram holds, and at each count above it whose reply the
// packet would still hold (65,508 to 65,516 bytes); and "/g_queryTree" of 6,547 groups (65,508
// bytes). One group less still arrives.
TEST(Limits, RepliesLargerThanADatagramAnswerFailInsteadOfVanishing) {
    ServerProcess::Options options;
    options.binary = AURALITH_BINARY;
    options.extraArgs = {"-m", "8192", "-n", "8192", "-b", "64"};
    ServerProcess server;
    ASSERT_TRUE(server.start(options)) << server.stderrText();
    UdpOscClient client(server.port());

    client.send(osc_test::message("/d_recv", {defBlob({oneControl("one")})}));
    ASSERT_TRUE(client.waitFor("/done", kReplyTimeout)) << server.stderrText();
    client.send(osc_test::message("/s_new", {"one", 2000, 0, 0}));
    client.send(osc_test::message("/b_alloc", {5, 20000}));
    ASSERT_TRUE(client.waitFor("/done", kReplyTimeout)) << server.stderrText();

    const struct {
        const ValuesQuery* query;
        int32_t fitting;                // values of the largest reply a datagram holds
        std::vector<int32_t> tooLarge;  // values of the replies of 65,508 to 65,516 bytes
    } cases[] = {
        {&kCGetn, 13096, {13097, 13098, 13099}},
        {&kCGet, 6549, {6550}},
        {&kBGetn, 13095, {13096, 13097, 13098}},
        {&kBGet, 6548, {6549, 6550}},
        {&kSGetn, 13095, {13096, 13097, 13098}},
        {&kSGet, 6548, {6549, 6550}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query->command);
        client.send(request(*c.query, c.fitting));
        const auto values = client.waitFor(c.query->reply, kReplyTimeout);
        ASSERT_TRUE(values) << server.stderrText();
        EXPECT_EQ(values->args.size(), replyArguments(*c.query, c.fitting));
        for (int32_t count : c.tooLarge) {
            SCOPED_TRACE(count);
            client.send(request(*c.query, count));
            EXPECT_EQ(failureOf(client, c.query->command), "buffer overflow") << server.stderrText();
        }
    }
    client.send(osc_test::message("/n_free", {2000}));

    constexpr int32_t kFitting = 6546;
    constexpr int32_t kPerMessage = 1000;
    for (int32_t first = 0; first <= kFitting; first += kPerMessage) {
        std::vector<osc_test::Arg> triples;
        for (int32_t id = first; id < std::min(first + kPerMessage, kFitting + 1); ++id) {
            triples.insert(triples.end(), {10000 + id, 0, 0});
        }
        client.send(osc_test::message("/g_new", triples));
    }
    client.send(osc_test::message("/g_queryTree", {0, 0}));
    EXPECT_EQ(failureOf(client, "/g_queryTree"), "buffer overflow") << server.stderrText();
    client.send(osc_test::message("/n_free", {10000}));
    client.send(osc_test::message("/g_queryTree", {0, 0}));
    const auto tree = client.waitFor("/g_queryTree.reply", kReplyTimeout);
    ASSERT_TRUE(tree) << server.stderrText();
    EXPECT_EQ(intArg(*tree, 2), kFitting) << "the root's child count";
}

// The scheduler holds 512 timed events. Every message of a bundle beyond them is answered "/fail",
// and a "/schedule" packet beyond them for what it carries: a "/sync" behind a "/c_set" hears its
// id. The 512 it took still run.
TEST(Limits, TimedBundlesBeyondTheSchedulersPlacesAreAnsweredFail) {
    ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions())) << server.stderrText();
    UdpOscClient client(server.port());

    constexpr int32_t kSent = 600;
    // Far enough ahead that none of them has run before the last is sent.
    const uint64_t due = e2e_test::ntpIn(1.0);
    for (int32_t bus = 0; bus < kSent; ++bus) {
        client.send(osc_test::bundle(due, {osc_test::message("/c_set", {bus, 1.0f})}));
    }
    client.send(osc_test::bundle(due, {osc_test::message("/c_set", {0, 2.0f}), osc_test::message("/sync", {8})}));
    client.send(
        osc_test::message("/schedule", {static_cast<long long>(due), osc_test::Blob{osc_test::message("/sync", {9})}}));
    int failures = 0;
    for (int i = 0; i < kSent - 512; ++i) {
        const auto reason = failureOf(client, "/c_set");
        if (!reason) break;
        ++failures;
        EXPECT_EQ(*reason, "scheduler full: 512 timed events wait, at most 512");
    }
    EXPECT_EQ(failures, kSent - 512) << server.stderrText();
    const std::string full = "scheduler full: 512 timed events wait, at most 512";
    for (const osc_test::Message& expected : {osc_test::Message{"/fail", {"/c_set", full}},
                                              osc_test::Message{"/fail", {"/sync", full, 8}},
                                              osc_test::Message{"/fail", {"/sync", full, 9}}}) {
        EXPECT_EQ(client.receive(kReplyTimeout), std::optional<osc_test::Message>(expected)) << server.stderrText();
    }

    // The buses of the bundles taken are set once their time has come, the others never.
    std::optional<osc_test::Message> buses;
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < giveUp) {
        client.send(osc_test::message("/c_getn", {0, kSent}));
        buses = client.waitFor("/c_setn", kReplyTimeout);
        ASSERT_TRUE(buses);
        if (std::get<float>(buses->args[2 + 511].value) == 1.0f) break;
        std::this_thread::sleep_for(50ms);
    }
    for (int32_t bus = 0; bus < kSent; ++bus) {
        EXPECT_EQ(std::get<float>(buses->args[2 + bus].value), bus < 512 ? 1.0f : 0.0f) << "bus " << bus;
    }
}

// A bundle runs at most 256 messages. Of a bundle of 300 (299 "/c_set", then "/sync" 7), the first
// 256 set their buses and each of the other 44 is answered "/fail" with its name and the reason,
// the "/sync" with its id. The log names the limit when it cut something, not for a bundle of
// exactly 256, which runs whole.
TEST(Limits, EachMessageOfABundlePastItsLimitOf256IsAnsweredFail) {
    ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    const auto setting = [](int32_t count, float value) {
        std::vector<osc_test::Bytes> sets;
        for (int32_t bus = 0; bus < count; ++bus) sets.push_back(osc_test::message("/c_set", {bus, value}));
        return sets;
    };
    client.send(osc_test::bundle(1, setting(256, 0.5f)));
    client.send(osc_test::message("/sync", {1}));
    EXPECT_EQ(client.receive(kReplyTimeout), std::optional<osc_test::Message>(osc_test::Message{"/synced", {1}}))
        << "a bundle of 256 runs whole, unanswered";

    std::vector<osc_test::Bytes> elements = setting(299, 1.0f);
    elements.push_back(osc_test::message("/sync", {7}));
    client.send(osc_test::bundle(1, elements));
    const std::string notRun = "bundle message limit (256): not run";
    for (int32_t bus = 256; bus < 299; ++bus) {
        const auto failure = client.receive(kReplyTimeout);
        ASSERT_TRUE(failure) << "bus " << bus << "\n" << server.stderrText();
        EXPECT_EQ(*failure, (osc_test::Message{"/fail", {"/c_set", notRun}}));
    }
    EXPECT_EQ(client.receive(kReplyTimeout), std::optional<osc_test::Message>(osc_test::Message{"/fail", {"/sync", notRun, 7}}));

    client.send(osc_test::message("/c_getn", {0, 299}));
    const auto buses = client.waitFor("/c_setn", kReplyTimeout);
    ASSERT_TRUE(buses);
    for (int32_t bus = 0; bus < 299; ++bus) {
        EXPECT_EQ(std::get<float>(buses->args[2 + bus].value), bus < 256 ? 1.0f : 0.0f) << "bus " << bus;
    }
    const std::string warning = "WARNING: Bundle hit message limit (256)";
    ASSERT_TRUE(server.waitForStderr(warning, kReplyTimeout)) << server.stderrText();
    // Log lines keep their order: one for the 256 would have come first.
    const std::string log = server.stderrText();
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
}

// 1,000 "/b_allocRead" in one bundle over TCP (some 60 KB): the first 256 load and answer "/done",
// each of the others "/fail" with the reason and its buffer number, and a "/sync" sent behind them
// answers after all of them. No load goes unanswered.
TEST(Limits, LoadsPastABundlesLimitAnswerFailWithTheirBufferNumbers) {
    const al_test::TempDir dir;
    const std::string path = al_test::writeLongStereo(dir.file("a.wav"), 480);
    ServerProcess server;
    ServerProcess::Options options = e2e_test::withBuffers(e2e_test::smallServerOptions(), 1024);
    options.overTcp = true;
    ASSERT_TRUE(server.start(options)) << server.stderrText();
    al_test::Client client = al_test::Client::tcp("127.0.0.1", server.tcpPort());
    ASSERT_TRUE(client.connected());

    const osc_test::Bytes oneLoad = osc_test::message("/b_allocRead", {0, path});
    const auto loads = static_cast<int32_t>(std::min<size_t>(1000, (65536 - 16) / (oneLoad.size() + 4)));
    ASSERT_GT(loads, 600) << "a temporary directory with a path this long leaves room for too few loads";
    std::vector<osc_test::Bytes> elements;
    for (int32_t b = 0; b < loads; ++b) elements.push_back(osc_test::message("/b_allocRead", {b, path}));
    const osc_test::Bytes bundle = osc_test::bundle(1, elements);
    ASSERT_TRUE(client.write_all(al_test::frame_bytes(al_test::Bytes(bundle.begin(), bundle.end()))));
    const osc_test::Bytes sync = osc_test::message("/sync", {1});
    ASSERT_TRUE(client.write_all(al_test::frame_bytes(al_test::Bytes(sync.begin(), sync.end()))));

    std::map<int32_t, std::vector<osc_test::Message>> answers;
    bool synced = false;
    al_test::Bytes payload;
    while (!synced && client.read_frame(&payload)) {
        const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
        ASSERT_TRUE(read.ok());
        for (const osc_test::Message& m : osc_test::flatten(read.packet)) {
            if (m == osc_test::Message{"/synced", {1}}) {
                synced = true;
            } else if (!m.args.empty() && stringArg(m, 0) == "/b_allocRead") {
                answers[intArg(m, m.args.size() - 1)].push_back(m);
            } else {
                ADD_FAILURE() << "unexpected " << m.address;
            }
        }
    }
    ASSERT_TRUE(synced) << server.stderrText();
    ASSERT_EQ(answers.size(), static_cast<size_t>(loads)) << "every buffer answered, before the \"/synced\"";
    for (const auto& [bufnum, heard] : answers) {
        ASSERT_EQ(heard.size(), 1u) << "buffer " << bufnum << " answered once";
        const osc_test::Message expected =
            bufnum < 256 ? osc_test::Message{"/done", {"/b_allocRead", bufnum}}
                         : osc_test::Message{"/fail", {"/b_allocRead", "bundle message limit (256): not run", bufnum}};
        EXPECT_EQ(heard[0], expected);
    }
}

// Over TCP a frame may carry 262,144 bytes, but one message or bundle may have at most 65,536
// and a control command 65,516: what is larger is refused, and its sender hears it, before the
// "/synced" of a "/sync" sent after it.
TEST(Limits, OverTcpAMessageLargerThanACommandMayBeIsAnsweredFail) {
    ServerProcess server;
    ServerProcess::Options options = e2e_test::smallServerOptions();
    options.overTcp = true;
    ASSERT_TRUE(server.start(options)) << server.stderrText();
    al_test::Client client = al_test::Client::tcp("127.0.0.1", server.tcpPort());
    ASSERT_TRUE(client.connected());

    const auto blobOf = [](size_t bytes) { return osc_test::Blob{osc_test::Bytes(bytes, 'x')}; };
    const auto framed = [](const osc_test::Bytes& packet) {
        return al_test::frame_bytes(al_test::Bytes(packet.begin(), packet.end()));
    };
    const osc_test::Bytes big = osc_test::message("/d_recv", {blobOf(70000)});
    const osc_test::Bytes bigger = osc_test::message("/d_recv", {blobOf(150000)});
    const osc_test::Bytes bundle = osc_test::bundle(1, {osc_test::message("/status"), osc_test::message("/sync", {blobOf(70000)})});
    const osc_test::Bytes timed = osc_test::bundle(2, {osc_test::message("/status"), osc_test::message("/sync", {blobOf(70000)})});
    const osc_test::Bytes control = osc_test::message("/auralith/notify", {blobOf(70000)});
    // A bundle is answered for each of its messages.
    const struct {
        const osc_test::Bytes* packet;
        std::vector<std::string> commands;
        std::string reason;
    } cases[] = {
        {&big, {"/d_recv"}, "message of " + std::to_string(big.size()) + " bytes: a command may have at most 65536"},
        {&bigger, {"/d_recv"}, "message of " + std::to_string(bigger.size()) + " bytes: a command may have at most 65536"},
        {&bundle, {"/status", "/sync"}, "bundle of " + std::to_string(bundle.size()) + " bytes: a bundle may have at most 65536"},
        {&control, {"/auralith/notify"}, "control command of " + std::to_string(control.size()) + " bytes: at most 65516"},
        // A timed bundle waits in the scheduler and is refused when its time comes, in the block
        // it was taken in or the next: before or after the "/sync" sent behind it is answered.
        {&timed, {"/status", "/sync"}, "bundle of " + std::to_string(timed.size()) + " bytes: a bundle may have at most 65536"},
    };
    int32_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commands[0] + ": " + c.reason);
        ASSERT_TRUE(client.write_all(framed(*c.packet)));
        ASSERT_TRUE(client.write_all(framed(osc_test::message("/sync", {++id}))));
        std::vector<osc_test::Message> replies;
        al_test::Bytes payload;
        while (replies.size() < c.commands.size() + 1 && client.read_frame(&payload)) {
            const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
            ASSERT_TRUE(read.ok());
            for (const osc_test::Message& m : osc_test::flatten(read.packet)) replies.push_back(m);
        }
        ASSERT_EQ(replies.size(), c.commands.size() + 1) << server.stderrText();
        std::vector<osc_test::Message> failures;
        for (const osc_test::Message& m : replies) {
            if (m.address == "/synced") {
                EXPECT_EQ(intArg(m, 0), id);
            } else {
                failures.push_back(m);
            }
        }
        // Only a timed bundle's answers may come after the "/synced".
        if (c.packet != &timed) EXPECT_EQ(replies.back().address, "/synced");
        ASSERT_EQ(failures.size(), c.commands.size());
        for (size_t i = 0; i < failures.size(); ++i) {
            EXPECT_EQ(failures[i], (osc_test::Message{"/fail", {c.commands[i], c.reason}}));
        }
    }
}

// The messages a link receives, one at a time, bundles flattened.
class LinkReader {
public:
    explicit LinkReader(al_test::Link& link) : link_(link) {}

    std::optional<osc_test::Message> receive(std::chrono::milliseconds timeout) {
        const auto giveUp = std::chrono::steady_clock::now() + timeout;
        while (pending_.empty() && std::chrono::steady_clock::now() < giveUp) {
            std::vector<osc_test::Bytes> payloads;
            link_.receive(&payloads, 50);
            for (const osc_test::Bytes& payload : payloads) {
                const osc_test::ReadResult read = osc_test::read(payload);
                EXPECT_TRUE(read.ok()) << read.error;
                if (!read.ok()) continue;
                for (const osc_test::Message& m : osc_test::flatten(read.packet)) pending_.push_back(m);
            }
        }
        if (pending_.empty()) return std::nullopt;
        osc_test::Message next = pending_.front();
        pending_.pop_front();
        return next;
    }

    // Every message up to the "/synced" of a "/sync" sent now, that one left out.
    std::vector<osc_test::Message> untilSynced(int32_t id) {
        std::vector<osc_test::Message> before;
        EXPECT_TRUE(link_.send(osc_test::message("/sync", {id})));
        while (const auto m = receive(kReplyTimeout)) {
            if (m->address == "/synced" && intArg(*m, 0) == id) return before;
            before.push_back(*m);
        }
        ADD_FAILURE() << "no /synced " << id;
        return before;
    }

private:
    al_test::Link& link_;
    std::deque<osc_test::Message> pending_;
};

// The real program serving one of the transports other than UDP, and a link to it.
class OtherTransport {
public:
    // "tcp", "uds-dgram" or "shm"; false (with the reason in `why`) when it did not come up.
    bool start(const std::string& kind, std::string* why) {
        ServerProcess::Options options;
        std::string banner;
        const std::string dgramPath = dir_.file("auralith.dgram");
        uint16_t port = 0;
        if (kind == "tcp") {
            options = e2e_test::smallServerOptions();
            options.overTcp = true;
        } else if (kind == "uds-dgram") {
            options = e2e_test::smallServerOptions({"--uds-dgram", dgramPath});
            banner = "  UDS dgram socket " + dgramPath + "\n";
        } else {
            // The segment is named after a UDP port the test holds, so that no test alongside
            // is given the same name.
            port = al_test::freeUdpPort();
            held_ = std::make_unique<al_udp_test::HeldPort>(al_udp_test::HeldPort::On::Ipv4Loopback, port);
            shm_unlink(al_test::ShmPeer::objectName(port).c_str());
            options = e2e_test::smallServerOptions({"--shm-commands"});
            options.port = port;
            banner = "SHM command plane (segment Auralith_" + std::to_string(port) + ")";
        }
        // There is no UDP command port to ask; over TCP the harness waits for the banner.
        options.waitUntilReady = options.overTcp;
        if (!server.start(options) || (!banner.empty() && !server.waitForStderr(banner, std::chrono::seconds(30)))) {
            *why = server.stderrText();
            return false;
        }
        if (kind == "tcp") {
            link = al_test::StreamLink::tcp(server.tcpPort());
        } else if (kind == "uds-dgram") {
            link = al_test::DatagramLink::unixDgram(dgramPath, dir_.file("client.sock"));
        } else if (peer_.open(port, std::chrono::seconds(30))) {
            link = std::make_unique<al_test::ShmLink>(&peer_);
        }
        *why = link ? "" : peer_.error();
        return link != nullptr;
    }

private:
    // Before the server, so that they go after it.
    al_test::SocketDir dir_;
    std::unique_ptr<al_udp_test::HeldPort> held_;
    al_test::ShmPeer peer_;

public:
    ServerProcess server;
    std::unique_ptr<al_test::Link> link;
};

// TCP frames (262,144 bytes), Unix datagrams (as large as the send buffer allows) and the
// shared-memory reply ring (128 KiB) each carry a reply as large as its packet, 65,516 bytes: it
// arrives whole, and one a word larger answers "/fail" "buffer overflow". None of them vanishes.
TEST(Limits, RepliesAsLargeAsTheirPacketArriveWholeOverTheOtherTransports) {
    for (const std::string kind : {"tcp", "uds-dgram", "shm"}) {
        SCOPED_TRACE(kind);
        OtherTransport transport;
        std::string why;
        ASSERT_TRUE(transport.start(kind, &why)) << why;
        LinkReader replies(*transport.link);
        ASSERT_TRUE(transport.link->send(osc_test::message("/b_alloc", {5, 20000})));
        const auto done = replies.receive(kReplyTimeout);
        ASSERT_TRUE(done) << transport.server.stderrText();
        EXPECT_EQ(done->address, "/done");

        const struct {
            const ValuesQuery* query;
            int32_t fullPacket;  // values of a reply of 65,516 bytes; one more no longer fits
        } cases[] = {{&kCGetn, 13099}, {&kCGet, 6550}, {&kBGetn, 13098}, {&kBGet, 6550}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.query->command);
            ASSERT_TRUE(transport.link->send(request(*c.query, c.fullPacket)));
            const auto values = replies.receive(kReplyTimeout);
            ASSERT_TRUE(values) << transport.server.stderrText();
            EXPECT_EQ(values->address, c.query->reply);
            EXPECT_EQ(values->args.size(), replyArguments(*c.query, c.fullPacket));

            ASSERT_TRUE(transport.link->send(request(*c.query, c.fullPacket + 1)));
            const auto failure = replies.receive(kReplyTimeout);
            ASSERT_TRUE(failure) << transport.server.stderrText();
            EXPECT_EQ(failure->address, "/fail");
            EXPECT_EQ(stringArg(*failure, 0), c.query->command);
            EXPECT_EQ(stringArg(*failure, 1), "buffer overflow");
        }
        EXPECT_TRUE(replies.untilSynced(1).empty());
    }
}

// A control command waits for the gateway in a queue that an idle server has emptied, wherever
// the last command left it: every command up to the largest (65,516 bytes) finds room. Five
// "/osc/send" of a 59,000-byte packet over TCP, half a second apart, each reach the test's UDP
// socket, and none is refused.
TEST(Limits, AnIdleServerTakesEveryLargeControlCommand) {
    OtherTransport transport;
    std::string why;
    ASSERT_TRUE(transport.start("tcp", &why)) << why;
    LinkReader replies(*transport.link);
    UdpOscClient target(0);  // sends nothing: its own port receives what the server sends
    const osc_test::Bytes packet = osc_test::message("/big", {osc_test::Blob{osc_test::Bytes(59000, 'x')}});
    const osc_test::Bytes command =
        osc_test::message("/osc/send", {"127.0.0.1", int32_t{target.localPort()}, osc_test::Blob{packet}});
    ASSERT_LE(command.size(), 65516u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(transport.link->send(command));
        const auto sent = target.receive(kReplyTimeout);
        ASSERT_TRUE(sent) << transport.server.stderrText();
        EXPECT_EQ(sent->address, "/big");
        std::this_thread::sleep_for(500ms);
    }
    for (const osc_test::Message& m : replies.untilSynced(1)) {
        ADD_FAILURE() << m.address << " " << stringArg(m, 0) << " " << stringArg(m, 1);
    }
}

}  // namespace
