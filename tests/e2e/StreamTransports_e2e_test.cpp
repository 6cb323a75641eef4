// The real program serving commands over a TCP or Unix stream socket: frames at the length
// limits, frames cut and joined across writes, notifications per connection, the connection cap,
// the socket file's life, what is done with a file already lying at the socket path, a client
// that stops reading its replies, and, over UDP too, clients that read in every way beside one
// that never reads.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/auralith-osc-net/AlOscUdsTestSupport.h"
#include "tests/e2e/PacedReaders.h"
#include "tests/support/FreePort.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SoundFile.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using al_test::Client;
using al_test::intArg;
using al_test::ServerProcess;
using al_test::stringArg;
using e2e_test::paced;
using e2e_test::PacedReader;
using e2e_test::readAtTheirPace;
using e2e_test::Reading;
using FrameBytes = al_test::Bytes;

constexpr uint32_t kLargestFrame = 262144;

FrameBytes bytesOf(const osc_test::Bytes& packet) { return FrameBytes(packet.begin(), packet.end()); }

FrameBytes framed(const osc_test::Bytes& packet) { return al_test::frame_bytes(bytesOf(packet)); }

// Reads frames until a message with `address` arrives; nothing when the connection ends or
// stays silent first.
std::optional<osc_test::Message> waitFor(Client& client, const std::string& address) {
    FrameBytes payload;
    while (client.read_frame(&payload)) {
        const osc_test::ReadResult read =
            osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (!read.ok()) continue;
        for (const osc_test::Message& m : osc_test::flatten(read.packet)) {
            if (m.address == address) return m;
        }
    }
    return std::nullopt;
}

// A "/sync" of exactly `size` bytes: the id, then a blob that fills the rest.
osc_test::Bytes syncOfSize(int32_t id, size_t size) {
    constexpr size_t kWithoutBlobBytes = 20;  // address, type tags, id, blob size
    return osc_test::message(
        "/sync", {id, osc_test::Blob{osc_test::Bytes(size - kWithoutBlobBytes, 'x')}});
}

ServerProcess::Options programWith(std::vector<std::string> transportArgs) {
    ServerProcess::Options o;
    o.binary = AURALITH_BINARY;
    // The transport's arguments come last, so that a test's own options there hold.
    o.extraArgs = {"-m", "4096", "-n", "256", "-b", "64"};
    o.extraArgs.insert(o.extraArgs.end(), transportArgs.begin(), transportArgs.end());
    o.waitUntilReady = false;  // the UDP command port is not served
    return o;
}

enum class Kind { Tcp, Unix };

class StreamTransportsTest : public testing::TestWithParam<Kind> {
protected:
    // Starts the program on this test's endpoint and waits for its banner line.
    void startServer(std::vector<std::string> extra = {}) {
        if (GetParam() == Kind::Tcp) {
            ServerProcess::Options options = programWith(extra);
            options.overTcp = true;
            options.waitUntilReady = true;  // until the banner names the port
            ASSERT_TRUE(server_.start(options)) << server_.stderrText();
            tcpPort_ = server_.tcpPort();
            return;
        }
        std::vector<std::string> args = {"--uds", socketPath_};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server_.start(programWith(args))) << server_.stderrText();
        ASSERT_TRUE(server_.waitForStderr("  UDS stream socket " + socketPath_ + " (max ", 30000ms))
            << server_.stderrText();
    }

    Client connect() {
        return GetParam() == Kind::Tcp ? Client::tcp("127.0.0.1", tcpPort_)
                                       : Client::unix_stream(socketPath_);
    }

    // True when a framed "/status" on `client` is answered framed.
    bool answersStatus(Client& client) {
        return client.write_all(framed(osc_test::message("/status"))) &&
               waitFor(client, "/status.reply").has_value();
    }

    al_test::SocketDir dir_;
    const std::string socketPath_ = dir_.file("auralith.sock");
    uint16_t tcpPort_ = 0;
    ServerProcess server_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, StreamTransportsTest, testing::Values(Kind::Tcp, Kind::Unix),
                         [](const testing::TestParamInfo<Kind>& info) {
                             return info.param == Kind::Tcp ? std::string("Tcp")
                                                            : std::string("Unix");
                         });

TEST_P(StreamTransportsTest, AFramedStatusIsAnsweredFramedOnTheSameConnection) {
    startServer();
    Client asking = connect();
    Client other = connect();
    ASSERT_TRUE(asking.connected());
    ASSERT_TRUE(asking.write_all(framed(osc_test::message("/status"))));
    const auto reply = waitFor(asking, "/status.reply");
    ASSERT_TRUE(reply) << server_.stderrText();
    EXPECT_EQ(reply->typeTags(), "iiiiiffdd");
    ASSERT_TRUE(answersStatus(other)) << "the quiet connection still works";
    EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
}

TEST_P(StreamTransportsTest, FramesOfOneAndOfTheLargestLengthAreDelivered) {
    startServer();
    Client client = connect();
    // One byte is no OSC packet: it reaches the engine, which drops it; the connection stays.
    ASSERT_TRUE(client.write_all(al_test::frame_bytes(FrameBytes{'x'})));
    EXPECT_TRUE(server_.waitForStderr("no backend for OSC x \u2014 dropped\n", 10000ms))
        << server_.stderrText();
    ASSERT_TRUE(answersStatus(client)) << server_.stderrText();

    // The largest frame arrives whole: the engine sees all of its bytes (and refuses a message
    // that long itself, telling its sender), and the connection serves on.
    const osc_test::Bytes largest = syncOfSize(41, kLargestFrame);
    ASSERT_EQ(largest.size(), kLargestFrame);
    ASSERT_TRUE(client.write_all(framed(largest)));
    EXPECT_TRUE(server_.waitForStderr("PerformOSCMessage invalid size: 262144\n", 10000ms))
        << server_.stderrText();
    const auto refused = waitFor(client, "/fail");
    ASSERT_TRUE(refused) << server_.stderrText();
    EXPECT_EQ(stringArg(*refused, 1), "message of 262144 bytes: a command may have at most 65536");
    ASSERT_TRUE(answersStatus(client)) << server_.stderrText();
    EXPECT_EQ(server_.stderrText().find("dropped \u2014"), std::string::npos)
        << server_.stderrText();
}

TEST_P(StreamTransportsTest, LengthsOfZeroAndBeyondTheLargestCloseTheConnection) {
    startServer();
    // Connection ids are handed out from 1 in the order connections arrive.
    const struct {
        uint32_t length;
        uint32_t connectionId;
    } cases[] = {{0, 1}, {kLargestFrame + 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Client client = connect();
        ASSERT_TRUE(answersStatus(client));
        ASSERT_TRUE(client.write_all(al_test::frame_bytes(c.length, {})));
        EXPECT_TRUE(client.sees_closed());
        EXPECT_TRUE(server_.waitForStderr("[osc] stream conn " + std::to_string(c.connectionId) +
                                              " dropped \u2014 protocol violation (bad frame "
                                              "length)\n",
                                          5000ms))
            << server_.stderrText();
    }
    Client after = connect();
    EXPECT_TRUE(answersStatus(after)) << "the server serves on";
}

TEST_P(StreamTransportsTest, FramesCutAcrossWritesOrJoinedInOneArriveWholeAndInOrder) {
    startServer();
    Client client = connect();
    const FrameBytes cut = framed(osc_test::message("/sync", {1}));
    // The length field itself is cut too.
    for (const auto& [from, to] : {std::pair<size_t, size_t>{0, 2}, {2, 7}, {7, cut.size()}}) {
        ASSERT_TRUE(client.write_all(FrameBytes(cut.begin() + from, cut.begin() + to)));
        std::this_thread::sleep_for(50ms);
    }
    FrameBytes joined;
    for (int32_t id : {2, 3, 4}) {
        const FrameBytes one = framed(osc_test::message("/sync", {id}));
        joined.insert(joined.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(client.write_all(joined));
    for (int32_t id : {1, 2, 3, 4}) {
        const auto synced = waitFor(client, "/synced");
        ASSERT_TRUE(synced) << id << "\n" << server_.stderrText();
        EXPECT_EQ(intArg(*synced, 0), id);
    }
}

TEST_P(StreamTransportsTest, NotificationsReachEverySubscribedConnectionUntilItCloses) {
    startServer();
    Client first = connect();
    Client second = connect();
    for (Client* subscriber : {&first, &second}) {
        ASSERT_TRUE(subscriber->write_all(framed(osc_test::message("/notify", {1}))));
        const auto done = waitFor(*subscriber, "/done");
        ASSERT_TRUE(done) << server_.stderrText();
        EXPECT_EQ(stringArg(*done, 0), "/notify");
    }
    Client commander = connect();
    ASSERT_TRUE(commander.write_all(framed(osc_test::message("/g_new", {1000, 0, 0}))));
    for (Client* subscriber : {&first, &second}) {
        const auto go = waitFor(*subscriber, "/n_go");
        ASSERT_TRUE(go) << server_.stderrText();
        EXPECT_EQ(intArg(*go, 0), 1000);
    }

    second.close();
    std::this_thread::sleep_for(200ms);  // the server sees the end of the connection
    ASSERT_TRUE(commander.write_all(framed(osc_test::message("/g_new", {1001, 0, 0}))));
    const auto go = waitFor(first, "/n_go");
    ASSERT_TRUE(go) << server_.stderrText();
    EXPECT_EQ(intArg(*go, 0), 1001);
    EXPECT_TRUE(answersStatus(commander)) << "the unsubscribed caller is not notified, but served";
    EXPECT_EQ(server_.stderrText().find("reply write failed"), std::string::npos)
        << "nothing was sent to the closed connection\n" << server_.stderrText();
    EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
}

// A client that writes its commands and then shuts its writing side, as `nc -N`, socat and many
// scripts do, gets every answer, the last one after all the others, and then the end of the
// stream; the server's own "/sync" behind them never reaches it. A bundle it timed for a moment
// after it stopped writing is waited for.
TEST_P(StreamTransportsTest, AClientThatShutsItsWritingSideGetsEveryAnswerAndThenTheEnd) {
    constexpr int kQueries = 100;
    startServer();
    Client client = connect();
    FrameBytes commands;
    const auto append = [&](const osc_test::Bytes& packet) {
        const FrameBytes frame = framed(packet);
        commands.insert(commands.end(), frame.begin(), frame.end());
    };
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto soon = static_cast<uint64_t>((now + 2208988800.0 + 0.3) * 4294967296.0);
    append(osc_test::bundle(soon, {osc_test::message("/c_getn", {0, 10}), osc_test::message("/sync", {2})}));
    for (int i = 0; i < kQueries; ++i) append(osc_test::message("/c_getn", {0, 10}));
    append(osc_test::message("/sync", {1}));
    ASSERT_TRUE(client.write_all(commands));
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);

    std::vector<std::string> addresses;
    std::vector<int32_t> syncIds;
    FrameBytes payload;
    while (client.read_frame(&payload)) {
        const osc_test::ReadResult read =
            osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
        ASSERT_TRUE(read.ok());
        for (const osc_test::Message& m : osc_test::flatten(read.packet)) {
            addresses.push_back(m.address);
            if (m.address == "/synced") syncIds.push_back(intArg(m, 0));
        }
    }
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), "/c_setn"), kQueries + 1) << server_.stderrText();
    EXPECT_EQ(syncIds, (std::vector<int32_t>{1, 2})) << server_.stderrText();
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(addresses.back(), "/synced");
    EXPECT_TRUE(client.sees_closed()) << "the server closed the connection once it had answered";
    EXPECT_EQ(server_.stderrText().find("dropped \u2014"), std::string::npos) << server_.stderrText();
    EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
}

// A subscriber that stops reading for 3 s (a GUI behind a dialog, a runtime that pauses) while
// 1,000 "/n_go" come for it keeps its connection and then reads every one of them, in order: what
// waits for it is far from the 4 MiB that close a connection, on a Unix socket, whose buffer holds
// only a few hundred of them, as on TCP.
TEST_P(StreamTransportsTest, ASubscriberThatPausesReadingKeepsItsConnectionAndEveryNotice) {
    constexpr int32_t kGroups = 1000;
    constexpr int32_t kFirst = 2000;
    startServer({"-n", "4096"});
    Client subscriber = connect();
    ASSERT_TRUE(subscriber.write_all(framed(osc_test::message("/notify", {1}))));
    ASSERT_TRUE(waitFor(subscriber, "/done")) << server_.stderrText();

    std::vector<osc_test::Arg> groups;
    for (int32_t i = 0; i < kGroups; ++i) {
        for (int32_t arg : {kFirst + i, 1, 0}) groups.emplace_back(arg);
    }
    Client commander = connect();
    ASSERT_TRUE(commander.write_all(framed(osc_test::message("/g_new", groups))));
    ASSERT_TRUE(commander.write_all(framed(osc_test::message("/sync", {1}))));
    ASSERT_TRUE(waitFor(commander, "/synced")) << server_.stderrText();
    std::this_thread::sleep_for(3s);  // the subscriber's pause: it reads nothing meanwhile

    std::vector<int32_t> started;
    FrameBytes payload;
    while (started.size() < static_cast<size_t>(kGroups) && subscriber.read_frame(&payload)) {
        const osc_test::ReadResult read =
            osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (!read.ok()) continue;
        for (const osc_test::Message& m : osc_test::flatten(read.packet)) {
            if (m.address == "/n_go") started.push_back(intArg(m, 0));
        }
    }
    ASSERT_EQ(started.size(), static_cast<size_t>(kGroups)) << server_.stderrText();
    for (int32_t i = 0; i < kGroups; ++i) ASSERT_EQ(started[i], kFirst + i) << i;
    EXPECT_TRUE(answersStatus(subscriber)) << "the connection serves on\n" << server_.stderrText();
    EXPECT_EQ(server_.stderrText().find("dropped \u2014"), std::string::npos) << server_.stderrText();
    EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
}

// The synthesis core's notification list holds 64 clients. Connections that subscribe and then
// end, however they end, give their places back: after 120 of them a steady client still
// subscribes and is notified.
TEST_P(StreamTransportsTest, EndedConnectionsGiveTheirNotificationPlacesBack) {
    startServer({"--max-connections", "16"});
    enum class Ending { Clean, MidFrame, Reset };
    const FrameBytes notifyOn = framed(osc_test::message("/notify", {1}));
    for (int i = 0; i < 120; ++i) {
        const auto ending = static_cast<Ending>(i % 3);
        SCOPED_TRACE("connection " + std::to_string(i) + ", ending " + std::to_string(i % 3));
        Client client = connect();
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.write_all(notifyOn));
        FrameBytes payload;
        ASSERT_TRUE(client.read_frame(&payload)) << server_.stderrText();
        const osc_test::ReadResult reply =
            osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
        ASSERT_TRUE(reply.ok());
        const std::vector<osc_test::Message> messages = osc_test::flatten(reply.packet);
        ASSERT_EQ(messages.size(), 1u);
        ASSERT_EQ(messages[0].address, "/done") << stringArg(messages[0], 1);
        if (ending == Ending::MidFrame) {
            ASSERT_TRUE(client.write_all(FrameBytes(notifyOn.begin(), notifyOn.begin() + 6)));
        } else if (ending == Ending::Reset) {
            const linger abort{1, 0};  // TCP: the close sends a reset
            setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        client.close();
    }

    Client steady = connect();
    ASSERT_TRUE(steady.write_all(notifyOn));
    const auto done = waitFor(steady, "/done");
    ASSERT_TRUE(done) << server_.stderrText();
    EXPECT_EQ(stringArg(*done, 0), "/notify");
    ASSERT_TRUE(steady.write_all(framed(osc_test::message("/g_new", {1000, 0, 0}))));
    const auto go = waitFor(steady, "/n_go");
    ASSERT_TRUE(go) << server_.stderrText();
    EXPECT_EQ(intArg(*go, 0), 1000);
    EXPECT_EQ(server_.stderrText().find("too many users"), std::string::npos) << server_.stderrText();
    EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
}

// A "/notify 1" can run after its connection ended: from a timed bundle due later, or from the
// completion message of a load that ends later. It registers nothing: every place it took would
// stay taken for good, and 64 connections that leave one behind would take every place.
class LateNotifyTest : public StreamTransportsTest {
protected:
    static constexpr int32_t kDeparting = 64;  // the synthesis core's places

    // Each of kDeparting connections sends what `leftBehind` makes of its number and ends; once
    // `waitUntilRun` has seen all of it run, as many new connections each find a place.
    void expectNoPlaceLeftBehind(const std::function<osc_test::Bytes(int32_t)>& leftBehind,
                                 const std::function<void(Client&)>& waitUntilRun) {
        startServer({"--max-connections", "80"});
        leaveBehind(leftBehind);
        Client steady = connect();
        waitUntilRun(steady);
        expectEveryArrivalFindsAPlace();
    }

    // Over TCP each ends with a reset: a plain close looks to the server like a client that only
    // stopped writing, whose connection stays open until what it sent has answered. A Unix
    // socket closed both ways is seen ended at once.
    void leaveBehind(const std::function<osc_test::Bytes(int32_t)>& leftBehind) {
        for (int32_t i = 0; i < kDeparting; ++i) {
            Client departing = connect();
            ASSERT_TRUE(departing.connected());
            ASSERT_TRUE(departing.write_all(framed(leftBehind(i))));
            if (GetParam() == Kind::Tcp) {
                const linger abort{1, 0};
                ASSERT_EQ(setsockopt(departing.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
            }
            departing.close();
        }
    }

    // `count` connections open and close, in rounds a Unix socket's queue holds. The last
    // of each round asks "/sync" before it closes: the answer says that the server has accepted
    // the whole round, so it keeps up however slow the build.
    void comeAndGo(int count) {
        constexpr int kRound = 500;
        for (int opened = 0; opened < count; opened += kRound) {
            std::vector<Client> round;
            for (int i = 0; i < kRound && opened + i < count; ++i) {
                round.push_back(connect());
                ASSERT_TRUE(round.back().connected()) << "connection " << opened + i;
            }
            ASSERT_TRUE(round.back().write_all(framed(osc_test::message("/sync", {opened}))));
            ASSERT_TRUE(waitFor(round.back(), "/synced")) << "connection " << opened + round.size() - 1;
        }
    }

    // As many new connections as departed each ask "/notify 1" and find a place; then the server stops.
    void expectEveryArrivalFindsAPlace() {
        std::vector<Client> arriving;
        int registered = 0;
        for (int32_t i = 0; i < kDeparting; ++i) {
            arriving.push_back(connect());
            ASSERT_TRUE(arriving.back().write_all(framed(notifyOn_)));
            std::optional<osc_test::Message> answer;
            FrameBytes payload;
            while (!answer && arriving.back().read_frame(&payload)) {
                const osc_test::ReadResult read =
                    osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
                if (!read.ok()) continue;
                for (const osc_test::Message& m : osc_test::flatten(read.packet)) {
                    if ((m.address == "/done" || m.address == "/fail") && stringArg(m, 0) == "/notify") answer = m;
                }
            }
            ASSERT_TRUE(answer) << server_.stderrText();
            registered += answer->address == "/done";
        }
        EXPECT_EQ(registered, kDeparting) << server_.stderrText();
        EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
    }

    const osc_test::Bytes notifyOn_ = osc_test::message("/notify", {1});
};

INSTANTIATE_TEST_SUITE_P(BothKinds, LateNotifyTest, testing::Values(Kind::Tcp, Kind::Unix),
                         [](const testing::TestParamInfo<Kind>& info) {
                             return info.param == Kind::Tcp ? std::string("Tcp") : std::string("Unix");
                         });

TEST_P(LateNotifyTest, FromATimedBundleDueAfterTheConnectionEnded) {
    // Far enough ahead that every connection has ended first.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto due = static_cast<uint64_t>((now + 2208988800.0 + 3.0) * 4294967296.0);
    expectNoPlaceLeftBehind([&](int32_t) { return osc_test::bundle(due, {notifyOn_}); },
                            [&](Client& steady) {
                                // Due at the same time but sent later, it runs after them all.
                                ASSERT_TRUE(steady.write_all(
                                    framed(osc_test::bundle(due, {osc_test::message("/sync", {1})}))));
                                ASSERT_TRUE(waitFor(steady, "/synced")) << server_.stderrText();
                            });
}

// Connection ids only grow, so however many connections come and go after one has ended, its
// "/notify 1" that runs later still registers nothing. The ids are the stream server's for both
// kinds of socket, so one kind shows it; a Unix socket's queue takes thousands of connections
// while the server accepts them.
class LateNotifyAfterManyTest : public LateNotifyTest {};

INSTANTIATE_TEST_SUITE_P(Unix, LateNotifyAfterManyTest, testing::Values(Kind::Unix),
                         [](const testing::TestParamInfo<Kind>&) { return std::string("Unix"); });

TEST_P(LateNotifyAfterManyTest, FromATimedBundleDueAfterThousandsMoreConnectionsCameAndWent) {
    constexpr int kConnectionsBetween = 4200;
    startServer({"--max-connections", "1024"});
    // The bundles are due once the connections in between have all come and gone, with time to
    // spare: four times what a tenth of them takes on this build, ten times over.
    const auto tenthStarted = std::chrono::steady_clock::now();
    comeAndGo(kConnectionsBetween / 10);
    const auto ahead = std::max<std::chrono::steady_clock::duration>(
        3s, 4 * 10 * (std::chrono::steady_clock::now() - tenthStarted));
    const auto dueHere = std::chrono::steady_clock::now() + ahead;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto due = static_cast<uint64_t>(
        (now + 2208988800.0 + std::chrono::duration<double>(ahead).count()) * 4294967296.0);

    leaveBehind([&](int32_t) { return osc_test::bundle(due, {notifyOn_}); });
    comeAndGo(kConnectionsBetween);
    // A machine that grew much busier meanwhile can still outrun that: then the bundles may have
    // run before the connections, and the run shows nothing either way. Said as a skip, which
    // the test run names, not as a fault of the server.
    if (std::chrono::steady_clock::now() >= dueHere) {
        EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
        GTEST_SKIP() << "the connections in between took longer than their bundles waited";
    }
    // Due at the same time but sent later, it runs after them all.
    std::this_thread::sleep_until(dueHere - 1s);
    Client steady = connect();
    ASSERT_TRUE(steady.write_all(framed(osc_test::bundle(due, {osc_test::message("/sync", {1})}))));
    ASSERT_TRUE(waitFor(steady, "/synced")) << server_.stderrText();
    expectEveryArrivalFindsAPlace();
}

TEST_P(LateNotifyTest, FromTheCompletionMessageOfALoadThatEndsAfterTheConnection) {
    const al_test::TempDir dir;
    const std::string sound = dir.file("second.wav").string();
    al_test::SoundFile second;
    second.samples.assign(48000, 0.25f);
    al_test::writeSoundFile(sound, second);
    expectNoPlaceLeftBehind(
        [&](int32_t bufnum) {
            return osc_test::message("/b_allocRead", {bufnum, sound, 0, -1, osc_test::Blob{notifyOn_}});
        },
        [&](Client& steady) {
            // A load runs its completion message as it puts the file into the buffer.
            for (int32_t bufnum = 0; bufnum < kDeparting; ++bufnum) {
                int32_t frames = 0;
                const auto deadline = std::chrono::steady_clock::now() + 30s;
                while (frames == 0 && std::chrono::steady_clock::now() < deadline) {
                    ASSERT_TRUE(steady.write_all(framed(osc_test::message("/b_query", {bufnum}))));
                    const auto info = waitFor(steady, "/b_info");
                    ASSERT_TRUE(info) << server_.stderrText();
                    frames = intArg(*info, 1);
                }
                ASSERT_EQ(frames, 48000) << "buffer " << bufnum << "\n" << server_.stderrText();
            }
        });
}

// True when nothing arrives on `client` for a while.
bool staysSilent(const Client& client) {
    pollfd p{client.fd(), POLLIN, 0};
    return ::poll(&p, 1, 300) == 0;
}

// A connection that finds every place taken waits, its commands unread, until a place comes free,
// and is then answered; the log says that connections wait.
TEST_P(StreamTransportsTest, AConnectionPastTheCapWaitsForAPlaceAndIsThenAnswered) {
    startServer({"--max-connections", "2"});
    EXPECT_TRUE(server_.waitForStderr("(max 2 connections)", 5000ms)) << server_.stderrText();
    Client first = connect();
    Client second = connect();
    ASSERT_TRUE(answersStatus(first));
    ASSERT_TRUE(answersStatus(second));
    Client third = connect();
    ASSERT_TRUE(third.connected());
    ASSERT_TRUE(third.write_all(framed(osc_test::message("/status"))));
    EXPECT_TRUE(server_.waitForStderr(
        "[osc] all 2 stream connection places are taken: new connections wait for one\n", 5000ms))
        << server_.stderrText();
    EXPECT_TRUE(staysSilent(third)) << "unread while both places are taken";
    EXPECT_TRUE(answersStatus(first)) << "those admitted are served on";
    second.close();
    EXPECT_TRUE(waitFor(third, "/status.reply")) << "the freed place is the waiting connection's\n"
                                                 << server_.stderrText();
    EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
}

// Bursts of clients beyond the default 4 places: 40 that each ask "/sync" and read, then 100 that
// each send one "/c_set" and close. Each waits for a place in turn: every one is answered, every
// command runs (the buses read back), and the log counts those that waited.
TEST_P(StreamTransportsTest, BurstsOfClientsBeyondTheCapAreEachServed) {
    startServer();
    constexpr int32_t kAsking = 40;
    std::vector<Client> asking;
    for (int32_t i = 0; i < kAsking; ++i) {
        asking.push_back(connect());
        ASSERT_TRUE(asking.back().connected()) << i;
        ASSERT_TRUE(asking.back().write_all(framed(osc_test::message("/sync", {i})))) << i;
    }
    for (int32_t i = 0; i < kAsking; ++i) {
        const auto synced = waitFor(asking[i], "/synced");
        ASSERT_TRUE(synced) << "client " << i << "\n" << server_.stderrText();
        EXPECT_EQ(intArg(*synced, 0), i);
        asking[i].close();  // its place goes to the next
    }

    constexpr int32_t kSetting = 100;
    std::vector<Client> setting;
    for (int32_t i = 0; i < kSetting; ++i) {
        setting.push_back(connect());
        ASSERT_TRUE(setting.back().connected()) << i;
        ASSERT_TRUE(setting.back().write_all(framed(osc_test::message("/c_set", {i, i + 1.0f})))) << i;
    }
    setting.clear();
    // The last of them may still be served while the buses are first read.
    Client reading = connect();
    int32_t set = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (set < kSetting && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(reading.write_all(framed(osc_test::message("/c_getn", {0, kSetting}))));
        const auto buses = waitFor(reading, "/c_setn");
        ASSERT_TRUE(buses) << server_.stderrText();
        ASSERT_EQ(buses->args.size(), static_cast<size_t>(kSetting + 2));
        set = 0;
        for (int32_t i = 0; i < kSetting; ++i) set += std::get<float>(buses->args[2 + i].value) == i + 1.0f;
        if (set < kSetting) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(set, kSetting) << server_.stderrText();
    EXPECT_TRUE(server_.waitForStderr(" stream connection(s) waited for one of the 4 places\n", 5000ms))
        << server_.stderrText();
    EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
}

// Clients that stopped writing and only wait for their answers (the bundles they timed 20 s
// ahead) take no place: with every place once theirs, a new client is answered at once.
TEST_P(StreamTransportsTest, ClientsWaitingOnlyForTheirAnswersKeepNoNewClientOut) {
    startServer({"--max-connections", "3"});
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto later = static_cast<uint64_t>((now + 2208988800.0 + 20.0) * 4294967296.0);
    std::vector<Client> waiting;
    for (int32_t i = 0; i < 3; ++i) {
        waiting.push_back(connect());
        ASSERT_TRUE(waiting.back().write_all(framed(osc_test::bundle(later, {osc_test::message("/c_set", {i, 1.0f})}))));
        ASSERT_EQ(::shutdown(waiting.back().fd(), SHUT_WR), 0);
    }
    const auto asked = std::chrono::steady_clock::now();
    Client fresh = connect();
    ASSERT_TRUE(fresh.write_all(framed(osc_test::message("/sync", {1}))));
    ASSERT_TRUE(waitFor(fresh, "/synced")) << server_.stderrText();
    // Far sooner than the bundles are due, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << server_.stderrText();
    EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
}

// Clients that send part of a frame and then nothing take every place; after 10 s of an
// incomplete frame each is closed with a line, and the client that waited meanwhile is served.
TEST_P(StreamTransportsTest, ClientsStuckInTheMiddleOfAFrameAreClosedAfterTenSeconds) {
    startServer({"--max-connections", "2"});
    const FrameBytes frame = framed(osc_test::message("/status"));
    Client first = connect();
    Client second = connect();
    ASSERT_TRUE(answersStatus(first));
    ASSERT_TRUE(answersStatus(second));
    ASSERT_TRUE(first.write_all(FrameBytes(frame.begin(), frame.begin() + 3)));
    ASSERT_TRUE(second.write_all(FrameBytes(frame.begin(), frame.end() - 1)));
    Client waiting = connect();
    ASSERT_TRUE(waiting.write_all(frame));
    EXPECT_TRUE(staysSilent(waiting)) << "every place is taken";

    for (int id : {1, 2}) {
        const std::string line = "[osc] stream conn " + std::to_string(id) + " dropped \u2014 frame incomplete for 10 s";
        EXPECT_TRUE(server_.waitForStderr(line, 15000ms)) << server_.stderrText();
    }
    EXPECT_TRUE(first.sees_closed());
    EXPECT_TRUE(second.sees_closed());
    EXPECT_TRUE(waitFor(waiting, "/status.reply")) << server_.stderrText();
    EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
}

// A client that asks for replies far faster than it reads them fills its own send queue and is
// cut off there; until then and afterwards every other client is answered as usual. It reads a
// trickle, through a kernel buffer kept small: the replies pile up in the server, yet its writes
// keep moving, so that the limit on waiting bytes, not the patience with a stuck write, ends it.
class SlowReaderTest : public StreamTransportsTest {};

INSTANTIATE_TEST_SUITE_P(Tcp, SlowReaderTest, testing::Values(Kind::Tcp));

TEST_P(SlowReaderTest, AClientThatFallsBehindIsDroppedWithoutStallingTheOthers) {
    constexpr int32_t kFrames = 1024;  // each reply about 5 KB
    // Few requests per round: every reply passes one lane shared by all clients, and a larger
    // batch could fill it and crowd out the other client's answer.
    constexpr int kRequestsPerRound = 6;
    startServer();
    Client other = connect();
    ASSERT_TRUE(other.write_all(framed(osc_test::message("/b_alloc", {0, kFrames, 1}))));
    ASSERT_TRUE(waitFor(other, "/done")) << server_.stderrText();

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    Client slow(fd);
    const int smallBuffer = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(tcpPort_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    std::atomic<bool> trickling{true};
    std::thread trickle([fd, &trickling] {
        uint8_t sink[2048];
        while (trickling.load()) {
            if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) == 0) return;
            std::this_thread::sleep_for(50ms);
        }
    });
    struct Joiner {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Joiner() {
            flag.store(false);
            if (thread.joinable()) thread.join();
        }
    } joiner{trickling, trickle};

    FrameBytes requests;
    const FrameBytes one = framed(osc_test::message("/b_getn", {0, 0, kFrames}));
    for (int i = 0; i < kRequestsPerRound; ++i)
        requests.insert(requests.end(), one.begin(), one.end());

    // Each round the slow client asks for about 30 KB more and the other one is answered, each
    // round trip well within the patience a live connection deserves, until the slow one has
    // been dropped and for a few rounds after.
    const std::string dropLine = "[osc] stream conn 2 dropped \u2014 send queue full (";
    const auto giveUp = std::chrono::steady_clock::now() + 12s;
    int32_t syncId = 0;
    int roundsAfterDrop = 0;
    while (roundsAfterDrop < 3 && std::chrono::steady_clock::now() < giveUp) {
        if (server_.stderrText().find(dropLine) != std::string::npos) {
            ++roundsAfterDrop;
        } else {
            slow.write_all(requests);  // fails once the server has cut it off
        }
        ++syncId;
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(other.write_all(framed(osc_test::message("/sync", {syncId}))));
        const auto synced = waitFor(other, "/synced");
        ASSERT_TRUE(synced) << syncId << "\n" << server_.stderrText();
        EXPECT_EQ(intArg(*synced, 0), syncId);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << syncId;
    }
    ASSERT_TRUE(server_.waitForStderr(dropLine, 1000ms)) << server_.stderrText();
    trickling.store(false);
    trickle.join();
    EXPECT_TRUE(slow.sees_closed()) << "what was already on its way arrives, then the end";
    EXPECT_EQ(server_.stderrText().find("reply write failed"), std::string::npos)
        << server_.stderrText();
    EXPECT_TRUE(answersStatus(other)) << server_.stderrText();
    EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
}

// Reads frames for up to `patience` until a message with `address` and first argument `id`
// arrives; the other messages read on the way are passed over.
bool awaitReply(Client& client, const std::string& address, int32_t id, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    FrameBytes head, payload;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{client.fd(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
        if (!client.read_frame(&payload)) return false;
        const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (!read.ok()) continue;
        for (const osc_test::Message& m : osc_test::flatten(read.packet)) {
            if (m.address == address && intArg(m, 0) == id) return true;
        }
    }
    return false;
}

// One client asks, without waiting, for far more large replies than the server can serve (each
// "/b_getn" of 13,000 samples answers with about 52 KB), and reads what comes. Its replies go out
// no faster than the reply ring lets them, so its commands wait; another client's commands and
// replies must all get through promptly (behind no more than the flood's light share of the
// command ring, so not at once).
class FloodTest : public StreamTransportsTest {};

INSTANTIATE_TEST_SUITE_P(Tcp, FloodTest, testing::Values(Kind::Tcp));

TEST_P(FloodTest, AClientFloodingLargeRepliesCostsOtherClientsNothing) {
    constexpr int32_t kFrames = 13000;
    startServer();
    Client flooder = connect();
    Client other = connect();
    ASSERT_TRUE(flooder.write_all(framed(osc_test::message("/b_alloc", {3, kFrames, 1}))));
    ASSERT_TRUE(waitFor(flooder, "/done")) << server_.stderrText();

    std::atomic<bool> flooding{true};
    std::atomic<int> floodReplies{0};
    std::thread reader([&] {
        FrameBytes payload;
        while (flooding.load() && flooder.read_frame(&payload)) ++floodReplies;
    });
    std::thread writer([&] {
        FrameBytes batch;
        const FrameBytes one = framed(osc_test::message("/b_getn", {3, 0, kFrames}));
        for (int i = 0; i < 64; ++i) batch.insert(batch.end(), one.begin(), one.end());
        while (flooding.load() && flooder.write_all(batch)) {
        }
    });
    int lost = 0;
    for (int32_t round = 1; round <= 20; ++round) {
        ASSERT_TRUE(other.write_all(framed(osc_test::message("/c_set", {0, static_cast<float>(round)}))));
        ASSERT_TRUE(other.write_all(framed(osc_test::message("/sync", {round}))));
        if (!awaitReply(other, "/synced", round, 5000ms)) ++lost;
    }
    flooding.store(false);
    ::shutdown(flooder.fd(), SHUT_RDWR);
    writer.join();
    reader.join();
    EXPECT_EQ(lost, 0) << server_.stderrText();
    EXPECT_GT(floodReplies.load(), 0);
    EXPECT_TRUE(answersStatus(other)) << server_.stderrText();
    EXPECT_EQ(server_.stop(SIGTERM), 0) << server_.stderrText();
}

// The socket file of a Unix-stream server is private from the moment it exists and gone after
// the program stops.
TEST(StreamTransportsUnix, TheSocketFileIsOwnerOnlyAndRemovedAtStop) {
    al_test::SocketDir dir;
    const std::string path = dir.file("auralith.sock");
    // A permissive umask must not widen the file.
    const al_test::ScopedUmask permissive(0);
    ServerProcess server;
    ASSERT_TRUE(server.start(programWith({"--uds", path})));
    ASSERT_TRUE(server.waitForStderr("  UDS stream socket " + path, 30000ms))
        << server.stderrText();
    EXPECT_EQ(al_test::file_mode(path), 0600u);
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
    EXPECT_FALSE(al_test::path_exists(path));
}

// What lies at the socket path before start-up, for both Unix transports: a socket nobody
// answers on any more is replaced; a regular file, or a socket a live server answers on, is left
// alone and the program exits 1 with the reason.
TEST(UnixSocketPath, OnlyASocketNobodyAnswersOnIsReplaced) {
    enum class Before { StaleSocket, RegularFile, LiveSocket };
    const struct {
        const char* flag;
        int type;
        const char* description;
    } transports[] = {
        {"--uds", SOCK_STREAM, "UDS stream socket "},
        {"--uds-dgram", SOCK_DGRAM, "UDS dgram socket "},
    };
    const struct {
        Before before;
        const char* reason;  // empty: the program starts
    } cases[] = {
        {Before::StaleSocket, ""},
        {Before::RegularFile, "the path is taken by a file that is not a socket"},
        {Before::LiveSocket, "a live socket is already bound to the path"},
    };
    for (const auto& transport : transports) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(transport.flag) + " " + (c.reason[0] ? c.reason : "stale"));
            al_test::SocketDir dir;
            const std::string path = dir.file("taken.sock");
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            path.copy(address.sun_path, sizeof address.sun_path - 1);
            int holder = -1;
            if (c.before == Before::RegularFile) {
                std::ofstream(path) << "keep me";
            } else {
                holder = ::socket(AF_UNIX, transport.type | SOCK_CLOEXEC, 0);
                ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                if (transport.type == SOCK_STREAM) {
                    ASSERT_EQ(::listen(holder, 4), 0);
                }
                if (c.before == Before::StaleSocket) {
                    ::close(holder);  // the file stays behind
                    holder = -1;
                }
            }

            ServerProcess server;
            ASSERT_TRUE(server.start(programWith({transport.flag, path})));
            if (c.reason[0] == '\0') {
                EXPECT_TRUE(server.waitForStderr(transport.description + path, 30000ms))
                    << server.stderrText();
                EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
                EXPECT_FALSE(al_test::path_exists(path));
            } else {
                EXPECT_EQ(server.waitForExit(30000ms), 1) << server.stderrText();
                EXPECT_NE(server.stderrText().find(path + " failed: " + c.reason),
                          std::string::npos)
                    << server.stderrText();
                EXPECT_NE(server.stderrText().find(
                              std::string("[auralith] ERROR: command transport failed to start (") +
                              transport.description + path),
                          std::string::npos)
                    << server.stderrText();
                EXPECT_TRUE(al_test::path_exists(path)) << "left where it was";
                if (c.before == Before::RegularFile) {  // and untouched
                    std::ifstream kept(path);
                    std::string content;
                    std::getline(kept, content);
                    EXPECT_EQ(content, "keep me");
                }
            }
            if (holder >= 0) ::close(holder);
        }
    }
}


// A client of any transport but the Unix datagram socket, as its readers see it: one datagram, or
// one frame, at a time.
class AnswerClient {
public:
    // `receiveBuffer`: what the client asks its system to keep of what it has not read yet (0:
    // as much as the system gives unasked).
    static AnswerClient udp(uint16_t serverPort, int receiveBuffer) {
        AnswerClient c;
        c.datagrams_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(c.datagrams_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        c.server_.sin_family = AF_INET;
        c.server_.sin_port = htons(serverPort);
        c.server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return c;
    }
    static AnswerClient stream(Client connection) {
        AnswerClient c;
        c.stream_ = std::move(connection);
        return c;
    }
    AnswerClient() = default;
    AnswerClient(AnswerClient&& o) noexcept
        : stream_(std::move(o.stream_)), datagrams_(std::exchange(o.datagrams_, -1)), server_(o.server_) {}
    AnswerClient& operator=(AnswerClient&&) = delete;
    ~AnswerClient() {
        if (datagrams_ >= 0) ::close(datagrams_);
    }

    bool send(const osc_test::Bytes& packet) {
        if (datagrams_ < 0) return stream_.write_all(framed(packet));
        return ::sendto(datagrams_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
                        sizeof server_) == static_cast<ssize_t>(packet.size());
    }
    // The OSC address of the next answer, if one has come; nothing once the connection ended.
    std::optional<std::string> nextAddress() {
        pollfd p{datagrams_ >= 0 ? datagrams_ : stream_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return std::nullopt;
        FrameBytes payload(65536);
        if (datagrams_ >= 0) {
            const ssize_t n = ::recv(datagrams_, payload.data(), payload.size(), MSG_DONTWAIT);
            if (n <= 0) return std::nullopt;
            payload.resize(static_cast<size_t>(n));
        } else if (!stream_.read_frame(&payload)) {
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(payload.data()), strnlen(reinterpret_cast<const char*>(payload.data()), payload.size()));
    }

private:
    Client stream_;
    int datagrams_ = -1;
    sockaddr_in server_{};
};

// Over UDP, TCP and a Unix stream, as over the Unix datagram socket (UdsDgram_e2e_test.cpp): every
// client that reads gets every answer, whether it reads everything as it comes or four answers
// every 0.25 s, beside a client that never reads and asks for 4.5 MB. Each reader asks 20
// "/c_getn" of 3,000 values (15 KB answers, 300 KB) and a "/sync", all at once, and gets its 20
// and its "/synced": the one that never reads holds up none of them (over a stream its commands
// are read no faster than its answers leave, and its connection is closed should 4 MiB wait for
// it; over UDP its own kernel drops what its receive buffer cannot hold). Over UDP what a client
// has not read yet waits in its own receive buffer, which the server cannot see: a UDP client that
// reads asks its system for room for what may come at once (1 MiB here; with the 208 KiB a socket
// gets unasked it loses what passes that, also reading steadily on a loaded machine), as the
// reference says. A try in which the reading thread
// itself let a second pass between two visits is not judged.
TEST(EveryTransport, EveryClientThatReadsGetsEveryAnswerBesideOneThatNeverReads) {
    enum class Over { Udp, Tcp, UnixStream };
    const struct {
        const char* name;
        Over over;
    } transports[] = {{"UDP", Over::Udp}, {"TCP", Over::Tcp}, {"Unix stream", Over::UnixStream}};
    al_test::SocketDir dir;
    for (const auto& transport : transports) {
        SCOPED_TRACE(transport.name);
        bool judged = false;
        for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
            ServerProcess server;
            const std::string path = dir.file("answers" + std::to_string(attempt) + ".sock");
            ServerProcess::Options options = programWith(transport.over == Over::UnixStream
                                                             ? std::vector<std::string>{"--uds", path}
                                                             : std::vector<std::string>{});
            options.overTcp = transport.over == Over::Tcp;
            options.waitUntilReady = transport.over != Over::UnixStream;
            ASSERT_TRUE(server.start(options)) << server.stderrText();
            if (transport.over == Over::UnixStream) {
                ASSERT_TRUE(server.waitForStderr("  UDS stream socket " + path + " (max ", 30000ms)) << server.stderrText();
            }
            const auto connect = [&](Reading reading) {
                if (transport.over == Over::Udp) {
                    // Twenty answers come at once, whatever the pace of the reading: a reader
                    // the loaded machine does not run for a moment needs room for them too.
                    return AnswerClient::udp(server.port(), reading == Reading::Never ? 0 : 1 << 20);
                }
                return AnswerClient::stream(transport.over == Over::Tcp ? Client::tcp("127.0.0.1", server.tcpPort())
                                                                        : Client::unix_stream(path));
            };
            const Reading readings[] = {Reading::Steadily, Reading::InBursts, Reading::InBursts, Reading::Never};
            std::vector<AnswerClient> clients;
            std::vector<PacedReader> seen(std::size(readings));
            std::vector<PacedReader*> visited;
            for (size_t c = 0; c < std::size(readings); ++c) clients.push_back(connect(readings[c]));
            for (size_t c = 0; c < std::size(readings); ++c) {
                seen[c].next = [&client = clients[c]] { return client.nextAddress(); };
                seen[c].reading = readings[c];
                seen[c].every = 250ms;
                seen[c].perVisit = 4;
                visited.push_back(&seen[c]);
            }
            std::thread reading([&] { readAtTheirPace(visited, 10s); });
            const osc_test::Bytes getn = osc_test::message("/c_getn", {0, 3000});
            for (int i = 0; i < 300; ++i) {
                for (size_t c = 0; c < clients.size(); ++c) {
                    if (i < (readings[c] == Reading::Never ? 300 : 20)) EXPECT_TRUE(clients[c].send(getn));
                }
            }
            for (size_t c = 0; c < clients.size(); ++c) {
                if (readings[c] != Reading::Never) EXPECT_TRUE(clients[c].send(osc_test::message("/sync", {1})));
            }
            reading.join();
            if (!paced(visited)) {
                std::printf("[ not judged ] %s try %d: the reading thread let a second pass between two visits\n",
                            transport.name, attempt);
                continue;
            }
            judged = true;
            for (size_t c = 0; c < clients.size(); ++c) {
                if (readings[c] == Reading::Never) continue;
                EXPECT_EQ(seen[c].replies, 20) << c;
                EXPECT_TRUE(seen[c].synced) << c;
            }
            EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
        }
        EXPECT_TRUE(judged) << "the reading thread never kept its pace";
    }
}

}  // namespace
