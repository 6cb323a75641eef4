// The real program serving commands over a Unix datagram socket: every sender bound to a path is
// a caller of its own and alone gets its replies; a sender without a path is served unanswered;
// a sender that does not read its replies loses them alone; a datagram too large to run is
// answered "/fail" and runs nothing; the number of clients costs none of them an answer.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/auralith-osc-net/AlOscUdsTestSupport.h"
#include "tests/e2e/PacedReaders.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ShmPeer.h"
#include "tests/support/SynthDefWriter.h"

namespace {

using namespace std::chrono_literals;
using al_test::intArg;
using al_test::ServerProcess;
using al_test::stringArg;
using e2e_test::paced;
using e2e_test::PacedReader;
using e2e_test::readAtTheirPace;
using e2e_test::Reading;
using synthdef_test::SynthDef;

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    return a;
}

// A datagram socket that talks OSC to the server, bound to a path of its own or to none.
class DgramSender {
public:
    DgramSender(std::string serverPath, std::string ownPath)
        : serverPath_(std::move(serverPath)), ownPath_(std::move(ownPath)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (!ownPath_.empty()) {
            const sockaddr_un own = addressOf(ownPath_);
            EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
        }
    }
    ~DgramSender() { close(); }
    // Closes the socket and removes its path, as a client that ends does.
    void close() {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
        if (!ownPath_.empty()) ::unlink(ownPath_.c_str());
    }
    // Closes the socket and leaves its file behind, as a client that is killed does.
    void closeLeavingPath() {
        ownPath_.clear();
        close();
    }
    int fd() const { return fd_; }
    const std::string& path() const { return ownPath_; }
    // Connects the socket to the server's path, as many clients do: it then hears the server alone.
    bool connectToServer() const {
        const sockaddr_un server = addressOf(serverPath_);
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
    }
    DgramSender(const DgramSender&) = delete;
    DgramSender& operator=(const DgramSender&) = delete;

    bool send(const osc_test::Bytes& packet) const {
        const sockaddr_un server = addressOf(serverPath_);
        return ::sendto(fd_, packet.data(), packet.size(), 0,
                        reinterpret_cast<const sockaddr*>(&server),
                        sizeof server) == static_cast<ssize_t>(packet.size());
    }

    // The messages that arrive within `timeout`, stopping early at one with `address`.
    std::vector<osc_test::Message> receiveUntil(const std::string& address,
                                                std::chrono::milliseconds timeout) const {
        std::vector<osc_test::Message> got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            if (!receiveOne(&got)) break;
            if (!got.empty() && got.back().address == address) break;
        }
        return got;
    }

    // Appends the messages of the next datagram, which must have arrived; false on an error.
    bool receiveOne(std::vector<osc_test::Message>* got) const {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return false;
        const osc_test::ReadResult read = osc_test::read(buffer, static_cast<size_t>(n));
        if (read.ok()) {
            for (const osc_test::Message& m : osc_test::flatten(read.packet)) got->push_back(m);
        }
        return true;
    }

    // The OSC address of the next datagram, if one has arrived; its arguments are not read.
    std::optional<std::string> receiveAddress() const {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return std::nullopt;
        return std::string(buffer, strnlen(buffer, static_cast<size_t>(n)));
    }

    std::optional<osc_test::Message> waitFor(const std::string& address) const {
        const auto got = receiveUntil(address, 10000ms);
        if (got.empty() || got.back().address != address) return std::nullopt;
        return got.back();
    }

private:
    std::string serverPath_;
    std::string ownPath_;
    int fd_ = -1;
};

// Sends the definition `name`, whose synth sends a "/tr" to the notified clients `perSecond` times a
// second, computed at `rate`; true once it is answered "/done".
bool sendTriggerDefinition(const DgramSender& commander, const std::string& name, synthdef_test::Rate rate,
                           float perSecond) {
    SynthDef def(name);
    const int impulse = def.addUnit("Impulse", rate, {def.constant(perSecond), def.constant(0.0f)});
    def.addUnit("SendTrig", rate, {synthdef_test::output(impulse, 0), def.constant(0.0f), def.constant(1.0f)}, 0);
    const synthdef_test::Bytes file = synthdef_test::writeFile({def});
    return commander.send(osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}})) &&
           commander.waitFor("/done").has_value();
}

class UdsDgramProgramTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(startServer(&server_, serverPath_)) << server_.stderrText(); }

    // True once the program serves commands at `path`.
    static bool startServer(ServerProcess* server, const std::string& path) {
        ServerProcess::Options o;
        o.binary = AURALITH_BINARY;
        o.extraArgs = {"--uds-dgram", path, "-m", "4096", "-n", "256", "-b", "64"};
        o.waitUntilReady = false;  // the UDP command port is not served
        return server->start(o) && server->waitForStderr("  UDS dgram socket " + path + "\n", 30000ms);
    }

    // The server a try runs against: the test's own at first, then one of its own for each later
    // try, whose log names no client yet (null when it did not start); where it serves; and a tag
    // that sets the try's socket files apart.
    struct Try {
        ServerProcess* server;
        std::string path;
        std::string tag;
    };
    Try serverForTry(int attempt) {
        const std::string tag = std::to_string(attempt) + "-";
        if (attempt == 0) return Try{&server_, serverPath_, tag};
        server_.stop(SIGTERM);
        const std::string path = dir_.file("auralith" + tag + "dgram");
        again_ = std::make_unique<ServerProcess>();
        return Try{startServer(again_.get(), path) ? again_.get() : nullptr, path, tag};
    }

    al_test::SocketDir dir_;
    const std::string serverPath_ = dir_.file("auralith.dgram");
    ServerProcess server_;
    std::unique_ptr<ServerProcess> again_;
};

TEST_F(UdsDgramProgramTest, EachBoundSenderGetsOnlyItsOwnReplies) {
    EXPECT_EQ(al_test::file_mode(serverPath_), 0600u);
    DgramSender first(serverPath_, dir_.file("first.sock"));
    DgramSender second(serverPath_, dir_.file("second.sock"));
    ASSERT_TRUE(first.send(osc_test::message("/sync", {1})));
    ASSERT_TRUE(second.send(osc_test::message("/sync", {2})));
    for (const auto& [sender, id] : {std::pair<const DgramSender*, int>{&first, 1}, {&second, 2}}) {
        const auto synced = sender->waitFor("/synced");
        ASSERT_TRUE(synced) << id << "\n" << server_.stderrText();
        EXPECT_EQ(intArg(*synced, 0), id);
    }
    // Neither sees the other's reply afterwards.
    EXPECT_TRUE(first.receiveUntil("", 300ms).empty());
    EXPECT_TRUE(second.receiveUntil("", 300ms).empty());

    ASSERT_TRUE(first.send(osc_test::message("/status")));
    EXPECT_TRUE(first.waitFor("/status.reply"));
    EXPECT_TRUE(second.receiveUntil("", 300ms).empty());
    EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
    EXPECT_FALSE(al_test::path_exists(serverPath_)) << "the socket file is removed at stop";
}

TEST_F(UdsDgramProgramTest, AnUnboundSenderIsServedButNotAnswered) {
    DgramSender unbound(serverPath_, "");
    DgramSender observer(serverPath_, dir_.file("observer.sock"));
    ASSERT_TRUE(unbound.send(osc_test::message("/g_new", {1000, 0, 0})));
    ASSERT_TRUE(unbound.send(osc_test::message("/sync", {5})));

    // The group exists for everybody else.
    ASSERT_TRUE(observer.send(osc_test::message("/sync", {6})));
    ASSERT_TRUE(observer.waitFor("/synced")) << server_.stderrText();
    ASSERT_TRUE(observer.send(osc_test::message("/g_queryTree", {0})));
    const auto tree = observer.waitFor("/g_queryTree.reply");
    ASSERT_TRUE(tree) << server_.stderrText();
    bool listed = false;
    for (size_t i = 0; i < tree->args.size(); ++i) listed = listed || intArg(*tree, i) == 1000;
    EXPECT_TRUE(listed) << "group 1000 in the tree";

    EXPECT_TRUE(unbound.receiveUntil("", 500ms).empty()) << "there is no path to answer to";
}

TEST_F(UdsDgramProgramTest, NotificationsReachTheSubscribedPathOnly) {
    DgramSender subscriber(serverPath_, dir_.file("subscriber.sock"));
    DgramSender commander(serverPath_, dir_.file("commander.sock"));
    ASSERT_TRUE(subscriber.send(osc_test::message("/notify", {1})));
    const auto done = subscriber.waitFor("/done");
    ASSERT_TRUE(done) << server_.stderrText();
    EXPECT_EQ(stringArg(*done, 0), "/notify");

    ASSERT_TRUE(commander.send(osc_test::message("/g_new", {1001, 0, 0})));
    const auto go = subscriber.waitFor("/n_go");
    ASSERT_TRUE(go) << server_.stderrText();
    EXPECT_EQ(intArg(*go, 0), 1001);
    EXPECT_TRUE(commander.receiveUntil("", 300ms).empty()) << "not subscribed";
}

// A client that asks for large replies and never reads them (a hung process that keeps its
// socket) holds up nobody: another client's every "/status" is answered while they wait unread,
// and what is more than a client that does not read may keep is dropped for it alone, and logged.
TEST_F(UdsDgramProgramTest, AClientThatLeavesLargeRepliesUnreadHoldsUpNoOtherClient) {
    const std::string stuckPath = dir_.file("stuck.sock");
    DgramSender stuck(serverPath_, stuckPath);
    DgramSender other(serverPath_, dir_.file("other.sock"));
    ASSERT_TRUE(other.send(osc_test::message("/status")));
    ASSERT_TRUE(other.waitFor("/status.reply")) << server_.stderrText();

    // Each reply holds 13,000 values, some 65 KB. Four are what a socket shared by all clients
    // could not hold besides anyone else's replies; sixteen are more than is kept for a client
    // that does not read.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "four unread" : "sixteen unread");
        for (int i = 0; i < (round == 0 ? 4 : 12); ++i) {
            ASSERT_TRUE(stuck.send(osc_test::message("/c_getn", {0, 13000})));
        }
        ASSERT_TRUE(stuck.send(osc_test::message("/sync", {round})));
        for (int i = 0; i < 25; ++i) {
            const auto asked = std::chrono::steady_clock::now();
            ASSERT_TRUE(other.send(osc_test::message("/status")));
            ASSERT_TRUE(other.waitFor("/status.reply")) << i << "\n" << server_.stderrText();
            // Held up, they waited tens of seconds; answered, well under a second. The bound leaves
            // room for a loaded machine under the sanitizers.
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << i;
        }
    }
    EXPECT_TRUE(server_.waitForStderr("[osc] UDS dgram client " + stuckPath + " is not reading: dropped ", 10000ms))
        << server_.stderrText();
    EXPECT_EQ(server_.stderrText().find("drain blocked"), std::string::npos) << server_.stderrText();
    EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
}

// A client that reads steadily but slower than its answers come, one a millisecond, gets every
// answer of a burst of 2,000, in order: what its socket queue cannot take waits for it.
TEST_F(UdsDgramProgramTest, AClientThatReadsSlowerThanItsAnswersComeGetsEveryOne) {
    constexpr int32_t kSyncs = 2000;
    DgramSender slow(serverPath_, dir_.file("slow.sock"));
    for (int32_t id = 0; id < kSyncs; ++id) ASSERT_TRUE(slow.send(osc_test::message("/sync", {id})));
    for (int32_t id = 0; id < kSyncs; ++id) {
        const auto synced = slow.waitFor("/synced");
        ASSERT_TRUE(synced) << id << "\n" << server_.stderrText();
        ASSERT_EQ(intArg(*synced, 0), id);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(server_.stderrText().find("is not reading"), std::string::npos) << server_.stderrText();
}

// A client that reads all the time, on a thread of its own, and asks for replies as fast as the
// server takes its commands: 2,000 "/c_getn" of 100 values (520-byte replies) at a time, each time
// followed by a "/sync" it waits for, as the reference's "Pace" advises. It does a little with
// each reply, as a client in a scripting language does, and so reads somewhat more slowly than
// the server answers. It gets every reply: the server sends as soon as the client's socket queue,
// a few datagrams deep, takes more, keeps what waits meanwhile, and nobody is said not to read.
TEST_F(UdsDgramProgramTest, AClientThatReadsAllTheTimeGetsEveryReply) {
    constexpr int32_t kRounds = 5;
    constexpr int kPerRound = 2000;
    DgramSender client(serverPath_, dir_.file("reader.sock"));
    std::atomic<int> replies{0};
    std::atomic<int32_t> synced{-1};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            pollfd p{client.fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            std::vector<osc_test::Message> got;
            while (client.receiveOne(&got)) std::this_thread::sleep_for(50us);
            for (const osc_test::Message& m : got) {
                if (m.address == "/c_setn") replies.fetch_add(1);
                if (m.address == "/synced") synced.store(intArg(m, 0));
            }
        }
    });
    const osc_test::Bytes getn = osc_test::message("/c_getn", {0, 100});
    for (int32_t round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPerRound; ++i) ASSERT_TRUE(client.send(getn));
        ASSERT_TRUE(client.send(osc_test::message("/sync", {round})));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (synced.load() != round && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        if (synced.load() != round) break;
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(synced.load(), kRounds - 1) << server_.stderrText();
    EXPECT_EQ(replies.load(), kRounds * kPerRound) << server_.stderrText();
    EXPECT_EQ(server_.stderrText().find("is not reading"), std::string::npos) << server_.stderrText();
}

// A reader of `socket` at the pace `reading` gives, four answers at a visit in bursts.
PacedReader pacedReader(const DgramSender& socket, Reading reading, std::chrono::milliseconds every = 250ms) {
    PacedReader r;
    // Reads the addresses alone, so that a visit costs little whatever the build; what another
    // peer sends it ("/tr") is passed over.
    r.next = [&socket] {
        for (;;) {
            std::optional<std::string> address = socket.receiveAddress();
            if (!address || *address != "/tr") return address;
        }
    };
    r.reading = reading;
    r.every = every;
    r.perVisit = 4;
    return r;
}

// Every line of `log` that names a client names one of `paths`.
void expectOnlyNamed(const std::string& log, const std::vector<std::string>& paths) {
    for (size_t at = log.find("[osc] UDS dgram client "); at != std::string::npos;
         at = log.find("[osc] UDS dgram client ", at + 1)) {
        const bool named = std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
            return log.compare(at, 23 + path.size() + 1, "[osc] UDS dgram client " + path + " ") == 0;
        });
        EXPECT_TRUE(named) << log.substr(at, log.find('\n', at) - at);
    }
}

// Twenty clients ask for 80 replies of 5 KB each together; nineteen read them four at a time, each
// socket visited every 0.6 s, and one never reads. Four datagrams are fewer than the system wants
// read before it tells the server's socket for that client that it takes more, so the server can
// send to a reader only every other visit, more than a second apart; yet each reader's socket took
// something every 0.6 s. The readers get every reply and their "/synced", and only the one that
// does not read is said not to read. The reading ends when every reader has its "/synced" or once
// nothing has come for ten seconds, which only a fault lets happen; a try in which the reading
// thread itself let a second pass between two visits of one socket is not judged, and the next
// try has a server of its own, whose log names no client yet.
TEST_F(UdsDgramProgramTest, AmongClientsThatReadOnlyTheOneThatDoesNotIsNamed) {
    constexpr int kReaders = 19;
    constexpr int kAsks = 80;  // 390 KB of replies, more than is kept for a client that does not read
    bool judged = false;
    for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto [server, serverPath, tag] = serverForTry(attempt);
        ASSERT_NE(server, nullptr);
        std::vector<std::unique_ptr<DgramSender>> readers;
        std::vector<PacedReader> seen;
        for (int c = 0; c < kReaders; ++c) {
            readers.push_back(std::make_unique<DgramSender>(serverPath, dir_.file("reader" + tag + std::to_string(c))));
            seen.push_back(pacedReader(*readers.back(), Reading::InBursts, 600ms));
        }
        std::vector<PacedReader*> visited;
        for (PacedReader& r : seen) visited.push_back(&r);
        const std::string deafPath = dir_.file("deaf" + tag);
        DgramSender deaf(serverPath, deafPath);
        std::thread reading([&] { readAtTheirPace(visited, 10s); });
        const osc_test::Bytes getn = osc_test::message("/c_getn", {0, 1000});
        for (int i = 0; i < kAsks; ++i) {
            EXPECT_TRUE(deaf.send(getn));
            for (const auto& r : readers) EXPECT_TRUE(r->send(getn));
        }
        for (const auto& r : readers) EXPECT_TRUE(r->send(osc_test::message("/sync", {1})));
        reading.join();
        if (!paced(visited)) {
            std::printf("[ not judged ] try %d: the reading thread let a second pass between two visits\n", attempt);
            continue;
        }
        judged = true;
        EXPECT_TRUE(server->waitForStderr("[osc] UDS dgram client " + deafPath + " is not reading: dropped ", 10000ms))
            << server->stderrText();
        for (int c = 0; c < kReaders; ++c) {
            EXPECT_TRUE(seen[c].synced) << c;
            EXPECT_EQ(seen[c].replies, kAsks) << c;
        }
        expectOnlyNamed(server->stderrText(), {deafPath});
    }
    EXPECT_TRUE(judged) << "the reading thread never kept its pace";
}

// How a client's socket is set up.
enum class SocketSetup {
    Unconnected,
    ConnectedToTheServer,  // hears the server alone, which sends to it from its own socket
    HearingAnotherPeer,    // unconnected, and another peer's datagrams fill its queue too
};

// A client's socket, what it asks and how it reads.
struct TableClient {
    std::unique_ptr<DgramSender> socket;
    SocketSetup setup;
    int asks;
    PacedReader seen;
};

// Every client that reads gets every answer, however its socket is set up and however it reads:
// connected to the server's path (so that the server's own socket, whose room they share, sends
// to it), or hearing another peer besides (a second server's triggers fill its queue again every
// millisecond), or neither; reading everything as it comes, or four datagrams every 0.25 s (a
// socket another peer fills: everything every 0.6 s). Each asks 20 "/c_getn" of 3,000 values
// (15 KB answers, 300 KB, more than is kept for a client that does not read) and a "/sync", all at
// once; one of each setup never reads and asks more. Every reader gets its 20 and its "/synced",
// and is named on no line; each that never reads is named not reading, having held up nobody. A
// try in which the reading thread itself let a second pass between two visits of a reader is not
// judged, and the next try has a server of its own.
TEST_F(UdsDgramProgramTest, EveryClientThatReadsGetsEveryAnswerHoweverItsSocketIsSetUp) {
    const struct {
        const char* name;
        SocketSetup setup;
        Reading reading;
        int clients;
        int asks;
    } rows[] = {
        {"unconnected, reads steadily", SocketSetup::Unconnected, Reading::Steadily, 1, 20},
        {"unconnected, reads in bursts", SocketSetup::Unconnected, Reading::InBursts, 2, 20},
        {"unconnected, never reads", SocketSetup::Unconnected, Reading::Never, 1, 30},
        {"connected, reads steadily", SocketSetup::ConnectedToTheServer, Reading::Steadily, 1, 20},
        {"connected, reads in bursts", SocketSetup::ConnectedToTheServer, Reading::InBursts, 4, 20},
        {"connected, never reads", SocketSetup::ConnectedToTheServer, Reading::Never, 1, 30},
        {"hearing another peer, reads steadily", SocketSetup::HearingAnotherPeer, Reading::Steadily, 1, 20},
        {"hearing another peer, reads in bursts", SocketSetup::HearingAnotherPeer, Reading::InBursts, 2, 20},
        // Holding none of its answers while others' datagrams fill its queue, it cannot be seen to
        // take nothing: it keeps what a client that reads keeps, and is named once that is full.
        {"hearing another peer, never reads", SocketSetup::HearingAnotherPeer, Reading::Never, 1, 300},
    };
    bool judged = false;
    for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto [server, serverPath, tag] = serverForTry(attempt);
        ASSERT_NE(server, nullptr);
        std::vector<TableClient> clients;
        std::vector<std::string> names;
        for (const auto& row : rows) {
            for (int c = 0; c < row.clients; ++c) {
                auto socket = std::make_unique<DgramSender>(serverPath, dir_.file("t" + tag + std::to_string(clients.size())));
                if (row.setup == SocketSetup::ConnectedToTheServer) ASSERT_TRUE(socket->connectToServer()) << row.name;
                // A socket another peer fills is read whole at each visit.
                PacedReader seen = pacedReader(*socket, row.reading,
                                               row.setup == SocketSetup::HearingAnotherPeer ? 600ms : 250ms);
                if (row.setup == SocketSetup::HearingAnotherPeer) seen.perVisit = 0;
                clients.push_back(TableClient{std::move(socket), row.setup, row.asks, std::move(seen)});
                names.push_back(row.name);
            }
        }
        std::vector<PacedReader*> visited;
        std::vector<std::string> neverRead;
        for (TableClient& c : clients) {
            visited.push_back(&c.seen);
            if (c.seen.reading == Reading::Never) neverRead.push_back(c.socket->path());
        }
        // The other peer: every millisecond, as many small datagrams to each socket that hears it
        // as its queue takes.
        std::atomic<bool> done{false};
        std::thread otherPeer([&] {
            DgramSender peer(serverPath, "");
            const osc_test::Bytes trigger = osc_test::message("/tr", {1, 0, 1.0f});
            while (!done.load()) {
                for (const TableClient& c : clients) {
                    if (c.setup != SocketSetup::HearingAnotherPeer) continue;
                    const sockaddr_un to = addressOf(c.socket->path());
                    while (::sendto(peer.fd(), trigger.data(), trigger.size(), MSG_DONTWAIT,
                                    reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
                    }
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        std::this_thread::sleep_for(100ms);  // the queues of those that hear it are full
        std::thread reading([&] { readAtTheirPace(visited, 10s); });
        const osc_test::Bytes getn = osc_test::message("/c_getn", {0, 3000});
        for (int i = 0; i < 300; ++i) {
            for (const TableClient& c : clients) {
                if (i < c.asks) EXPECT_TRUE(c.socket->send(getn));
            }
        }
        for (const TableClient& c : clients) EXPECT_TRUE(c.socket->send(osc_test::message("/sync", {1})));
        reading.join();
        done.store(true);
        otherPeer.join();
        if (!paced(visited)) {
            std::printf("[ not judged ] try %d: the reading thread let a second pass between two visits\n", attempt);
            continue;
        }
        judged = true;
        for (size_t c = 0; c < clients.size(); ++c) {
            SCOPED_TRACE(names[c]);
            if (clients[c].seen.reading == Reading::Never) {
                EXPECT_TRUE(server->waitForStderr(
                    "[osc] UDS dgram client " + clients[c].socket->path() + " is not reading: dropped ", 10000ms))
                    << server->stderrText();
                continue;
            }
            EXPECT_EQ(clients[c].seen.replies, clients[c].asks) << c;
            EXPECT_TRUE(clients[c].seen.synced) << c;
        }
        expectOnlyNamed(server->stderrText(), neverRead);
    }
    EXPECT_TRUE(judged) << "the reading thread never kept its pace";
}

// A subscriber that reads all the time (64 datagrams, then a millisecond's pause) through a flood
// of triggers (20 synths of SendTrig.ar(Impulse.ar(24000)), far more than it reads) gets every
// "/synced" it asks for, each within a second: its answers go ahead of the notices that wait for
// it, and the notices it cannot take yet are dropped. They are logged with the other notices
// dropped, at most once a second, not once for each, and it is not said not to read.
TEST_F(UdsDgramProgramTest, ASubscribersAnswersGetThroughAFloodOfItsNotices) {
    DgramSender commander(serverPath_, dir_.file("commander.sock"));
    ASSERT_TRUE(sendTriggerDefinition(commander, "flood", synthdef_test::kAudio, 24000.0f)) << server_.stderrText();

    DgramSender subscriber(serverPath_, dir_.file("subscriber.sock"));
    ASSERT_TRUE(subscriber.send(osc_test::message("/notify", {1})));
    ASSERT_TRUE(subscriber.waitFor("/done")) << server_.stderrText();
    std::atomic<long> triggers{0};
    std::atomic<int32_t> synced{-1};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<osc_test::Message> got;
        while (!done.load()) {
            pollfd p{subscriber.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            got.clear();
            for (int i = 0; i < 64 && subscriber.receiveOne(&got); ++i) {
            }
            std::this_thread::sleep_for(1ms);
            for (const osc_test::Message& m : got) {
                if (m.address == "/tr") triggers.fetch_add(1);
                if (m.address == "/synced") synced.store(intArg(m, 0));
            }
        }
    });
    std::vector<osc_test::Bytes> synths;
    for (int32_t i = 0; i < 20; ++i) synths.push_back(osc_test::message("/s_new", {"flood", 1000 + i, 1, 0}));
    ASSERT_TRUE(commander.send(osc_test::bundle(1, synths)));
    const auto flooding = std::chrono::steady_clock::now();
    while (triggers.load() < 2000 && std::chrono::steady_clock::now() - flooding < 5s) std::this_thread::sleep_for(10ms);
    EXPECT_GE(triggers.load(), 2000) << "the triggers reach the subscriber\n" << server_.stderrText();

    constexpr int32_t kSyncs = 15;
    int answered = 0;
    for (int32_t id = 0; id < kSyncs; ++id) {
        ASSERT_TRUE(subscriber.send(osc_test::message("/sync", {id})));
        const auto asked = std::chrono::steady_clock::now();
        while (synced.load() < id && std::chrono::steady_clock::now() - asked < 1s) std::this_thread::sleep_for(1ms);
        answered += synced.load() == id;
        std::this_thread::sleep_for(20ms);
    }
    const auto flooded = std::chrono::steady_clock::now() - flooding;
    ASSERT_TRUE(commander.send(osc_test::message("/g_freeAll", {0})));
    ASSERT_TRUE(commander.send(osc_test::message("/sync", {99})));
    ASSERT_TRUE(commander.waitFor("/synced")) << server_.stderrText();
    done.store(true);
    reader.join();
    EXPECT_EQ(answered, kSyncs) << server_.stderrText().substr(0, 20000);

    // What went is counted with the other notices dropped and said with them, at most once a
    // second; nobody is said not to read.
    EXPECT_TRUE(server_.waitForStderr("notice(s) to subscribers dropped", 3000ms)) << server_.stderrText().substr(0, 20000);
    const std::string log = server_.stderrText();
    EXPECT_LE(al_udp_test::count_of(log, "notice(s) to subscribers dropped"),
              std::chrono::duration_cast<std::chrono::seconds>(flooded).count() + 2)
        << log.substr(0, 20000);
    EXPECT_EQ(log.find("[osc] UDS dgram client "), std::string::npos) << log.substr(0, 20000);
}

// A datagram larger than a packet may be runs nothing, whatever fits of it: its sender gets
// "/fail" naming its size and the limit, for each message of a bundle, as over the other
// transports; no bus is set. So too for one larger than the server reads whole: each message
// whole in what was read is named, the one cut at its end is not.
TEST_F(UdsDgramProgramTest, ADatagramLargerThanAPacketMayBeRunsNothingAndIsAnsweredFail) {
    DgramSender client(serverPath_, dir_.file("client.sock"));
    ASSERT_TRUE(al_test::make_room_to_send(client.fd(), 360020));
    const auto setn = [](int32_t first, int32_t count) {
        std::vector<osc_test::Arg> args{first, count};
        for (int32_t i = 0; i < count; ++i) args.emplace_back(1.0f);
        return osc_test::message("/c_setn", args);
    };
    std::vector<osc_test::Bytes> setns;
    for (int32_t i = 0; i < 130; ++i) setns.push_back(setn(i * 100, 100));
    // 572 elements of 524 bytes: 500 lie whole in the 262,144 bytes read, the 501st is cut.
    std::vector<osc_test::Bytes> manySetns;
    for (int32_t i = 0; i < 572; ++i) manySetns.push_back(setn(i % 10, 100));
    const struct {
        const char* name;
        osc_test::Bytes packet;
        size_t fails;
        std::string command;
        std::string reason;
    } cases[] = {
        {"130 /c_setn of 100 values in a bundle", osc_test::bundle(1, setns), 130, "/c_setn",
         "bundle of 68136 bytes: a bundle may have at most 65536"},
        {"one /c_setn of 14000 values", setn(0, 14000), 1, "/c_setn",
         "message of 70020 bytes: a command may have at most 65536"},
        {"572 /c_setn of 100 values in a bundle, more than is read", osc_test::bundle(1, manySetns), 500, "/c_setn",
         "bundle of 299744 bytes: a bundle may have at most 65536"},
        {"one /c_setn of 72000 values, more than is read", setn(0, 72000), 1, "/c_setn",
         "message of 360020 bytes: a command may have at most 65536"},
        {"a control command, more than is read",
         osc_test::message("/auralith/notify", {osc_test::Blob{osc_test::Bytes(300000, 'x')}}), 1, "/auralith/notify",
         "control command of 300028 bytes: at most 65516"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.send(c.packet)) << c.packet.size() << " bytes not sent whole: " << std::strerror(errno);
        ASSERT_TRUE(client.send(osc_test::message("/c_getn", {0, 3})));
        std::vector<osc_test::Message> got = client.receiveUntil("/c_setn", 10000ms);
        // What the server could not read whole is answered from its receiving thread: the next
        // command's answer may overtake the last of those "/fail"s.
        std::vector<osc_test::Message> fails;
        std::optional<osc_test::Message> buses;
        for (;;) {
            for (osc_test::Message& m : got) {
                if (m.address == "/fail") fails.push_back(std::move(m));
                if (m.address == "/c_setn") buses = std::move(m);
            }
            if (fails.size() >= c.fails) break;
            got = client.receiveUntil("/fail", 1000ms);
            if (got.empty()) break;
        }
        ASSERT_EQ(fails.size(), c.fails) << server_.stderrText();
        for (size_t i = 0; i < c.fails; ++i) {
            EXPECT_EQ(stringArg(fails[i], 0), c.command) << i;
            EXPECT_EQ(stringArg(fails[i], 1), c.reason) << i;
        }
        ASSERT_TRUE(buses) << server_.stderrText();
        ASSERT_EQ(buses->args.size(), 5u);
        for (size_t i = 2; i < 5; ++i) EXPECT_EQ(std::get<float>(buses->args[i].value), 0.0f) << "bus " << i - 2;
    }
}

// Sixty-five clients, more than the server keeps a socket of its own for, each ask forty answers
// and read none until all are answered: every one gets all of its own.
TEST_F(UdsDgramProgramTest, SixtyFiveClientsEachGetAllTheirAnswers) {
    constexpr int kClients = 65;
    constexpr int32_t kAnswers = 40;
    std::vector<std::unique_ptr<DgramSender>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<DgramSender>(serverPath_, dir_.file("c" + std::to_string(c))));
        for (int32_t id = 0; id < kAnswers; ++id) ASSERT_TRUE(clients.back()->send(osc_test::message("/sync", {id})));
    }
    // Every answer has left or waits for its client once a later command is answered; then all
    // of them read at once, each as its answers come.
    DgramSender witness(serverPath_, dir_.file("witness"));
    ASSERT_TRUE(witness.send(osc_test::message("/sync", {kAnswers})));
    ASSERT_TRUE(witness.waitFor("/synced")) << server_.stderrText();
    std::vector<std::vector<osc_test::Message>> got(kClients);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (size_t done = 0; done < kClients && std::chrono::steady_clock::now() < deadline;) {
        std::vector<pollfd> fds;
        for (const auto& client : clients) fds.push_back({client->fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
        done = 0;
        for (int c = 0; c < kClients; ++c) {
            if (fds[c].revents & POLLIN) clients[c]->receiveOne(&got[c]);
            done += got[c].size() >= static_cast<size_t>(kAnswers);
        }
    }
    for (int c = 0; c < kClients; ++c) {
        ASSERT_EQ(got[c].size(), static_cast<size_t>(kAnswers)) << "client " << c << "\n" << server_.stderrText();
        for (int32_t id = 0; id < kAnswers; ++id) EXPECT_EQ(intArg(got[c][id], 0), id) << c;
    }
    EXPECT_EQ(server_.stderrText().find("lost its place"), std::string::npos) << server_.stderrText();
}

// When a socket file was made, by the file system's clock: it moves in ticks of a few
// milliseconds and a new file takes the tick's start, so a socket bound in the tick of a send can
// carry a time before it.
timespec boundAt(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mtim : timespec{};
}

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

timespec now(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return t;
}

// A socket bound at a path whose last socket has just closed is a client of its own: none of the
// answers the closed one left unread reach it. The server knows a datagram's sender by when it
// was sent against when the socket at its path was made; the new socket is bound once the file
// system's clock has passed the closed one's last send (a tick at most), and a round whose file
// time still does not say so is not judged.
TEST_F(UdsDgramProgramTest, ASocketBoundWhereAClientClosedGetsNoneOfItsAnswers) {
    const std::string path = dir_.file("reused.sock");
    int judged = 0;
    for (int round = 0; round < 20 && judged < 3; ++round) {
        auto before = std::make_unique<DgramSender>(serverPath_, path);
        for (int32_t id = 0; id < 40; ++id) ASSERT_TRUE(before->send(osc_test::message("/sync", {id})));
        const timespec lastSent = now(CLOCK_REALTIME);
        ASSERT_TRUE(before->waitFor("/synced")) << server_.stderrText();
        before->close();
        while (!later(now(CLOCK_REALTIME_COARSE), lastSent)) std::this_thread::sleep_for(200us);
        DgramSender after(serverPath_, path);
        const bool toldApart = later(boundAt(path), lastSent);
        ASSERT_TRUE(after.send(osc_test::message("/sync", {1000 + round})));
        const std::vector<osc_test::Message> got = after.receiveUntil("/synced", 10000ms);
        const std::vector<osc_test::Message> more = after.receiveUntil("", 300ms);
        if (!toldApart) continue;
        ++judged;
        ASSERT_FALSE(got.empty()) << server_.stderrText();
        EXPECT_EQ(got.size(), 1u) << "round " << round;
        EXPECT_EQ(intArg(got.front(), 0), 1000 + round) << "the first answer is its own";
        EXPECT_TRUE(more.empty()) << "round " << round;
    }
    EXPECT_GE(judged, 3) << "no new socket's file time came after the closed one's last send";
}

// A client whose socket file is touched, or has its time set an hour ahead (as a clock set back
// an hour leaves the file of a socket bound before), is the same client: it keeps its answers and
// its place among those notified.
TEST_F(UdsDgramProgramTest, AClientWhoseSocketFileTimeMovesKeepsItsAnswersAndItsPlace) {
    DgramSender commander(serverPath_, dir_.file("commander.sock"));
    int32_t node = 1100;
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "an hour ahead" : "touched");
        const std::string path = dir_.file(ahead ? "ahead.sock" : "touched.sock");
        DgramSender client(serverPath_, path);
        ASSERT_TRUE(client.send(osc_test::message("/notify", {1})));
        ASSERT_TRUE(client.waitFor("/done")) << server_.stderrText();
        const timespec at = now(CLOCK_REALTIME);
        const timespec times[2] = {at, timespec{at.tv_sec + (ahead ? 3600 : 0), at.tv_nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

        ASSERT_TRUE(client.send(osc_test::message("/sync", {node})));
        const auto synced = client.waitFor("/synced");
        ASSERT_TRUE(synced) << server_.stderrText();
        EXPECT_EQ(intArg(*synced, 0), node);
        ASSERT_TRUE(commander.send(osc_test::message("/g_new", {++node, 0, 0})));
        const auto go = client.waitFor("/n_go");
        ASSERT_TRUE(go) << server_.stderrText();
        EXPECT_EQ(intArg(*go, 0), node);
        ASSERT_TRUE(client.send(osc_test::message("/notify", {0})));
        ASSERT_TRUE(client.waitFor("/done")) << server_.stderrText();
    }
}

// Clients that subscribe and go away without "/notify 0" (socket closed, path removed or left)
// leave the notification list once a notice finds them gone, so their places are free again.
TEST_F(UdsDgramProgramTest, SubscribersThatWentAwayLeaveTheNotificationList) {
    constexpr int kPlaces = 64;
    for (int c = 0; c < kPlaces; ++c) {
        DgramSender subscriber(serverPath_, dir_.file("s" + std::to_string(c)));
        ASSERT_TRUE(subscriber.send(osc_test::message("/notify", {1})));
        ASSERT_TRUE(subscriber.waitFor("/done")) << c << "\n" << server_.stderrText();
        // Its socket closes; every other one leaves its path behind.
        if (c % 2 == 1) subscriber.closeLeavingPath();
    }
    DgramSender commander(serverPath_, dir_.file("commander.sock"));
    ASSERT_TRUE(commander.send(osc_test::message("/g_new", {1002, 0, 0})));
    ASSERT_TRUE(commander.send(osc_test::message("/sync", {1})));
    ASSERT_TRUE(commander.waitFor("/synced")) << server_.stderrText();
    // The notices that find them gone may leave after "/synced": asked again until then.
    bool registered = false;
    std::string refused;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!registered && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(commander.send(osc_test::message("/notify", {1})));
        for (const osc_test::Message& m : commander.receiveUntil("/done", 200ms)) {
            registered = registered || m.address == "/done";
            if (m.address == "/fail") refused = stringArg(m, 1);
        }
    }
    EXPECT_TRUE(registered) << refused << "\n" << server_.stderrText();
}

// Clients that come and go within milliseconds (bind, "/notify 1", ask, read a little, close)
// while synths send triggers: each one gone is told to the synthesis core once, on a way of its own,
// so that the command ring carries the clients' commands alone (the records it drains are the
// packets the clients sent) and a client that stays is answered all along. Before, every notice
// that found a gone client queued one more record of its end in the command ring (some 85,000 for
// these 600 clients), ahead of the clients' commands: "/status" went unanswered for seconds, during
// the churn and after it.
TEST_F(UdsDgramProgramTest, ClientsThatComeAndGoWhileSynthsTriggerTakeNoRoomFromCommands) {
    al_test::ShmPeer counters;
    ASSERT_TRUE(counters.open(server_.port(), 10000ms)) << counters.error();
    DgramSender commander(serverPath_, dir_.file("commander.sock"));
    ASSERT_TRUE(sendTriggerDefinition(commander, "trig", synthdef_test::kControl, 200.0f)) << server_.stderrText();
    for (int32_t i = 0; i < 10; ++i) ASSERT_TRUE(commander.send(osc_test::message("/s_new", {"trig", 1000 + i, 1, 0})));

    constexpr int kThreads = 4;
    constexpr int kClientsEach = 150;
    std::atomic<int> churning{kThreads};
    std::vector<std::thread> churn;
    for (int t = 0; t < kThreads; ++t) {
        churn.emplace_back([&, t] {
            for (int c = 0; c < kClientsEach; ++c) {
                DgramSender client(serverPath_, dir_.file("churn" + std::to_string(t) + "-" + std::to_string(c)));
                client.send(osc_test::message("/notify", {1}));
                client.send(osc_test::message("/status"));
                client.receiveUntil("/done", 5ms);
            }
            --churning;
        });
    }
    // The client that stays asks all along, and after the others are gone.
    int asked = 0;
    int answered = 0;
    const auto ask = [&] {
        ++asked;
        answered += commander.send(osc_test::message("/status")) && commander.waitFor("/status.reply");
    };
    while (churning.load() > 0) ask();
    for (std::thread& t : churn) t.join();
    for (int i = 0; i < 20; ++i) ask();
    EXPECT_EQ(answered, asked) << server_.stderrText().substr(0, 20000);

    // A record counts as drained once it has run, just after its answer is on its way.
    const uint32_t packets = counters.metric(al_test::ShmPeer::PacketsIn);
    counters.waitForMetric(al_test::ShmPeer::MessagesProcessed, packets, 1000ms);
    EXPECT_EQ(counters.metric(al_test::ShmPeer::MessagesProcessed), packets) << "records drained, packets sent";
}

}  // namespace
