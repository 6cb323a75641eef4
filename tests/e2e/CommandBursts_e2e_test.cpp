// The real program sent commands faster than its audio thread takes them (32 a block): one TCP
// write of tens of thousands of commands, a burst of large SynthDefs or loads at start-up, bursts
// whose answers outrun the reply ring, and a UDP client that sends as fast as its socket lets it.
// Nothing that reached the server is lost without a word: a stream connection is read no faster
// than the commands are taken (and answered), and over UDP only what the kernel itself drops (and
// counts) goes missing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/auralith-osc-net/AlOscUdsTestSupport.h"
#include "tests/support/FreePort.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SynthDefWriter.h"

namespace {

using namespace std::chrono_literals;
using al_test::Client;
using al_test::intArg;
using al_test::ServerProcess;
using al_test::stringArg;

constexpr int32_t kBuses = 50000;

ServerProcess::Options program(std::vector<std::string> args) {
    ServerProcess::Options o;
    o.binary = AURALITH_BINARY;
    o.extraArgs = std::move(args);
    o.extraArgs.insert(o.extraArgs.end(), {"-m", "4096", "-n", "256", "-b", "256", "-c", "65536"});
    return o;
}

al_test::Bytes framed(const osc_test::Bytes& packet) {
    return al_test::frame_bytes(al_test::Bytes(packet.begin(), packet.end()));
}

void append(al_test::Bytes& to, const al_test::Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// The messages of the next frame, or nothing when the connection ends or stays silent.
std::optional<std::vector<osc_test::Message>> nextMessages(Client& client) {
    al_test::Bytes payload;
    if (!client.read_frame(&payload)) return std::nullopt;
    const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!read.ok()) return std::vector<osc_test::Message>{};
    return osc_test::flatten(read.packet);
}

// The value bus i is set to: exact in a float for every bus here, and never the 0 a bus starts at.
float busValue(int32_t bus) { return static_cast<float>(bus) + 0.5f; }

osc_test::Bytes setBus(int32_t bus) { return osc_test::message("/c_set", {bus, busValue(bus)}); }

// How many of the first kBuses buses do not hold busValue, read back in slices of 1,000 with
// `ask`, which sends one "/c_getn" and returns its reply.
template <typename Ask>
int busesNotSet(Ask&& ask) {
    int missing = 0;
    for (int32_t first = 0; first < kBuses; first += 1000) {
        const std::optional<osc_test::Message> reply = ask(osc_test::message("/c_getn", {first, 1000}));
        if (!reply || reply->args.size() != 1002) {
            ADD_FAILURE() << "no whole reply for buses from " << first;
            return kBuses;
        }
        for (int32_t i = 0; i < 1000; ++i) {
            const osc_test::Arg& value = reply->args[2 + static_cast<size_t>(i)];
            missing += !value.is<float>() || value.f() != busValue(first + i);
        }
    }
    return missing;
}

class TcpServer {
public:
    explicit TcpServer(std::vector<std::string> extra = {}) {
        ServerProcess::Options o = program(std::move(extra));
        o.overTcp = true;
        started_ = server.start(o);
    }
    bool started() const { return started_; }
    Client connect() const { return Client::tcp("127.0.0.1", server.tcpPort()); }

    ServerProcess server;

private:
    bool started_ = false;
};

// One write of 50,000 "/c_set" and a "/sync": the server reads the connection as fast as the audio
// thread takes the commands, so TCP's own flow control holds the sender back. Every command runs,
// and "/synced" comes after all of them.
TEST(CommandBursts, OneTcpWriteOfFiftyThousandCommandsRunsThemAll) {
    TcpServer tcp;
    ASSERT_TRUE(tcp.started()) << tcp.server.stderrText();
    Client client = tcp.connect();
    ASSERT_TRUE(client.connected());

    al_test::Bytes burst;
    for (int32_t bus = 0; bus < kBuses; ++bus) append(burst, framed(setBus(bus)));
    append(burst, framed(osc_test::message("/sync", {1})));
    std::atomic<bool> written{false};
    std::thread writer([&] { written = client.write_all(burst); });

    std::optional<osc_test::Message> synced;
    while (!synced) {
        const auto messages = nextMessages(client);
        if (!messages) break;
        for (const auto& m : *messages) {
            if (m.address == "/synced") synced = m;
            else ADD_FAILURE() << "unexpected " << m.address << " " << (m.args.empty() ? "" : stringArg(m, 1));
        }
    }
    writer.join();
    ASSERT_TRUE(written);
    ASSERT_TRUE(synced) << tcp.server.stderrText();
    EXPECT_EQ(intArg(*synced, 0), 1);

    EXPECT_EQ(busesNotSet([&](const osc_test::Bytes& ask) -> std::optional<osc_test::Message> {
                  if (!client.write_all(framed(ask))) return std::nullopt;
                  const auto messages = nextMessages(client);
                  if (!messages || messages->size() != 1) return std::nullopt;
                  return messages->front();
              }),
              0);
    EXPECT_EQ(tcp.server.stop(SIGTERM), 0);
}

// A SynthDef of about 20 KB: one control and 5,000 constants nothing reads.
osc_test::Bytes largeDefinition() {
    synthdef_test::SynthDef def("large");
    def.addControls({{"c", {0.f}}});
    for (int i = 0; i < 5000; ++i) def.constants.push_back(static_cast<float>(i));
    const synthdef_test::Bytes file = synthdef_test::writeFile({def});
    return osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}});
}

// A burst of 100 large commands sent at start-up in one write: each is answered, and the "/sync"
// after them answers after all 100.
TEST(CommandBursts, AHundredLargeCommandsInOneTcpBurstAreEachAnswered) {
    const std::string longPath = "/" + std::string(20000, 'p') + ".wav";
    const struct {
        const char* command;
        osc_test::Bytes packet;
        const char* answer;
    } cases[] = {
        {"/d_recv", largeDefinition(), "/done"},
        // A path longer than any the system opens fails as its opening would.
        {"/b_allocRead", osc_test::message("/b_allocRead", {3, longPath}), "/fail"},
    };
    TcpServer tcp;
    ASSERT_TRUE(tcp.started()) << tcp.server.stderrText();
    int32_t syncId = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_GT(c.packet.size(), 20000u);
        Client client = tcp.connect();
        ASSERT_TRUE(client.connected());
        al_test::Bytes burst;
        for (int i = 0; i < 100; ++i) append(burst, framed(c.packet));
        append(burst, framed(osc_test::message("/sync", {++syncId})));
        std::atomic<bool> written{false};
        std::thread writer([&] { written = client.write_all(burst); });

        int answered = 0;
        std::optional<osc_test::Message> synced;
        while (!synced) {
            const auto messages = nextMessages(client);
            if (!messages) break;
            for (const auto& m : *messages) {
                if (m.address == "/synced") {
                    synced = m;
                } else if (m.address == c.answer && stringArg(m, 0) == c.command) {
                    ++answered;
                } else {
                    ADD_FAILURE() << "unexpected " << m.address << " " << stringArg(m, 0) << " " << stringArg(m, 1);
                }
            }
        }
        writer.join();
        EXPECT_TRUE(written);
        ASSERT_TRUE(synced) << tcp.server.stderrText();
        EXPECT_EQ(intArg(*synced, 0), syncId);
        EXPECT_EQ(answered, 100);
    }
    EXPECT_EQ(tcp.server.stop(SIGTERM), 0);
}

// A burst sent over TCP while the test reads the answers, and every answer it is owed: counted by
// kind (the address, the command answered and, for "/fail", the reason). Each "/sync" of it
// carries its own id, from 1 up in the order sent. With `inFlight`, each packet has one answer and
// no more than that many wait for theirs: the server keeps at most 4 MiB of replies for a client
// that does not read them, and a loaded machine may hold the test's reader back for a moment.
struct AnswerBurst {
    std::string name;
    std::vector<osc_test::Bytes> packets;
    std::map<std::string, int> answers;
    size_t inFlight = 0;
};

osc_test::Bytes syncs(int32_t first, int32_t count) {
    std::vector<osc_test::Bytes> elements;
    for (int32_t id = first; id < first + count; ++id) elements.push_back(osc_test::message("/sync", {id}));
    return osc_test::bundle(1, elements);
}

std::string kindOf(const osc_test::Message& m) {
    std::string kind = m.address;
    if (m.address != "/synced" && !m.args.empty() && m.args[0].is<std::string>()) kind += " " + stringArg(m, 0);
    if (m.address == "/fail") kind += ": " + stringArg(m, 1);
    return kind;
}

// The id a "/sync" is answered with: "/synced" id, or "/fail" "/sync" reason id.
std::optional<int32_t> syncIdOf(const osc_test::Message& m) {
    if (m.address == "/synced") return intArg(m, 0);
    if (m.address == "/fail" && stringArg(m, 0) == "/sync") return intArg(m, m.args.size() - 1);
    return std::nullopt;
}

// Bursts whose answers come faster than the reply ring (128 KiB) is emptied: the audio thread
// takes a command only while the ring has room for what it commonly answers, holds what one answers
// beyond that, and walks a long bundle over several blocks, so every answer arrives, in the order
// given, and a "/sync" sent after the burst answers after all of them. Before, thousands of them
// were dropped without a word, and that "/sync" sometimes never answered.
TEST(CommandBursts, EveryAnswerOfABurstThatOutrunsTheReplyRingArrives) {
    std::vector<AnswerBurst> bursts;
    {
        AnswerBurst b{"40 bundles of 256 /sync", {}, {{"/synced", 40 * 256}}};
        for (int32_t i = 0; i < 40; ++i) b.packets.push_back(syncs(1 + 256 * i, 256));
        bursts.push_back(std::move(b));
    }
    {
        // Replies of some 10 KB each, larger than the room a command is given; some 2 MB of them
        // asked for at a time, which outruns the reply ring many times over.
        AnswerBurst b{"2,000 /c_getn 0 2000, each with a /b_alloc", {}, {{"/c_setn", 2000}, {"/done /b_alloc", 2000}}, 400};
        for (int i = 0; i < 2000; ++i) {
            b.packets.push_back(osc_test::message("/c_getn", {0, 2000}));
            b.packets.push_back(osc_test::message("/b_alloc", {7, 16}));
        }
        bursts.push_back(std::move(b));
    }
    bursts.push_back({"a bundle of 3,000 /sync",
                      {syncs(1, 3000)},
                      {{"/synced", 256}, {"/fail /sync: bundle message limit (256): not run", 2744}}});
    const osc_test::Bytes tooLarge = syncs(1, 5000);
    bursts.push_back({"a bundle of 5,000 /sync, refused whole",
                      {tooLarge},
                      {{"/fail /sync: bundle of " + std::to_string(tooLarge.size()) + " bytes: a bundle may have at most 65536",
                        5000}}});

    TcpServer tcp;
    ASSERT_TRUE(tcp.started()) << tcp.server.stderrText();
    constexpr int32_t kLastSync = 1 << 30;
    for (const AnswerBurst& burst : bursts) {
        SCOPED_TRACE(burst.name);
        Client client = tcp.connect();
        ASSERT_TRUE(client.connected());
        std::atomic<size_t> answered{0};
        std::atomic<bool> reading{true};
        std::atomic<bool> written{false};
        std::thread writer([&] {
            for (size_t i = 0; i < burst.packets.size(); ++i) {
                while (burst.inFlight != 0 && i >= answered.load() + burst.inFlight && reading.load()) {
                    std::this_thread::sleep_for(1ms);
                }
                if (!client.write_all(framed(burst.packets[i]))) return;
            }
            written = client.write_all(framed(osc_test::message("/sync", {kLastSync})));
        });

        std::map<std::string, int> answers;
        std::vector<int32_t> syncIds;
        bool lastSynced = false;
        al_test::Bytes payload;
        while (!lastSynced && client.read_frame(&payload)) {
            // A reply of thousands of values is told by its address alone: reading it whole would
            // keep the reader far behind the server in a sanitizer build.
            if (payload.size() > 8 && std::memcmp(payload.data(), "/c_setn\0", 8) == 0) {
                ++answers["/c_setn"];
                ++answered;
                continue;
            }
            const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
            if (!read.ok()) {
                ADD_FAILURE() << read.error;
                break;
            }
            for (const osc_test::Message& m : osc_test::flatten(read.packet)) {
                const std::optional<int32_t> id = syncIdOf(m);
                if (m.address == "/synced" && id == kLastSync) {
                    lastSynced = true;
                    continue;
                }
                ++answers[kindOf(m)];
                ++answered;
                if (id) syncIds.push_back(*id);
            }
        }
        reading = false;
        writer.join();
        EXPECT_TRUE(written);
        EXPECT_TRUE(lastSynced) << "the /sync sent after the burst answers after it\n" << tcp.server.stderrText();
        EXPECT_EQ(answers, burst.answers);
        for (size_t i = 0; i < syncIds.size(); ++i) {
            if (syncIds[i] != static_cast<int32_t>(i) + 1) {
                ADD_FAILURE() << "answer " << i << " is for /sync " << syncIds[i] << ": each once, in order";
                break;
            }
        }
    }
    EXPECT_EQ(tcp.server.stderrText().find("answer(s) to clients dropped"), std::string::npos);
    EXPECT_EQ(tcp.server.stop(SIGTERM), 0);
}

// The UDP datagrams the kernel of this network namespace dropped for want of room in a socket's
// receive buffer, as it counts them.
long kernelReceiveBufferDrops() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (names.rfind("Udp:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "RcvbufErrors") return std::stol(value);
        }
    }
    return -1;
}

// The bytes waiting in the receive buffer of the UDP socket bound to 127.0.0.1:port, or -1.
long receiveQueueBytes(uint16_t port) {
    std::ifstream udp("/proc/net/udp");
    std::string line;
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(udp, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        if (!(fields >> slot >> address >> remote >> state >> queues) || address != local) continue;
        const size_t colon = queues.find(':');
        if (colon != std::string::npos) return std::stol(queues.substr(colon + 1), nullptr, 16);
    }
    return -1;
}

// 50,000 "/c_set" over UDP from one socket as fast as it sends: the receive thread waits for room
// in the IN ring while the datagrams wait in the socket's large receive buffer, so what does not
// run is what the kernel dropped and counted. Run in a network namespace of its own, so that the
// count is this test's alone.
TEST(CommandBursts, FiftyThousandUdpCommandsLoseOnlyWhatTheKernelCounts) {
    if (!al_test::runInLoopbackNamespace()) return;
    ServerProcess server;
    ASSERT_TRUE(server.start(program({}))) << server.stderrText();
    al_test::UdpOscClient client(server.port());
    const long dropsBefore = kernelReceiveBufferDrops();
    ASSERT_GE(dropsBefore, 0);
    ASSERT_GE(receiveQueueBytes(server.port()), 0) << "the server's socket is listed";
    for (int32_t bus = 0; bus < kBuses; ++bus) ASSERT_TRUE(client.send(setBus(bus)));
    // Once the server has read its socket empty, the kernel drops nothing more of the burst, and a
    // "/sync" is not dropped with it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (receiveQueueBytes(server.port()) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const long kernelDropped = kernelReceiveBufferDrops() - dropsBefore;
    client.send(osc_test::message("/sync", {1}));
    ASSERT_TRUE(client.waitFor("/synced", 10000ms)) << server.stderrText();

    const int missing = busesNotSet([&](const osc_test::Bytes& ask) {
        client.send(ask);
        return client.waitFor("/c_setn", 5000ms);
    });
    std::printf("[ udp ] %d of %d \"/c_set\" did not run; the kernel dropped %ld datagrams\n", missing, kBuses,
                kernelDropped);
    EXPECT_EQ(missing, kernelDropped);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
