// The real program serving commands over a Unix datagram socket: every sender bound to a path is
// a caller of its own and alone gets its replies; a sender without a path is served unanswered;
// a sender that does not read its replies loses them alone.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/auralith-osc-net/AlOscUdsTestSupport.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using al_test::intArg;
using al_test::ServerProcess;
using al_test::stringArg;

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
    ~DgramSender() {
        ::close(fd_);
        if (!ownPath_.empty()) ::unlink(ownPath_.c_str());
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
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            const osc_test::ReadResult read = osc_test::read(buffer, static_cast<size_t>(n));
            if (!read.ok()) continue;
            for (const osc_test::Message& m : osc_test::flatten(read.packet)) got.push_back(m);
            if (!got.empty() && got.back().address == address) break;
        }
        return got;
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

class UdsDgramProgramTest : public testing::Test {
protected:
    void SetUp() override {
        ServerProcess::Options o;
        o.binary = AURALITH_BINARY;
        o.extraArgs = {"--uds-dgram", serverPath_, "-m", "4096", "-n", "256", "-b", "64"};
        o.waitUntilReady = false;  // the UDP command port is not served
        ASSERT_TRUE(server_.start(o));
        ASSERT_TRUE(server_.waitForStderr("  UDS dgram socket " + serverPath_ + "\n", 30000ms))
            << server_.stderrText();
    }

    al_test::SocketDir dir_;
    const std::string serverPath_ = dir_.file("auralith.dgram");
    ServerProcess server_;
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
// and what the stuck client's own queue cannot take is dropped for it alone, and logged.
TEST_F(UdsDgramProgramTest, AClientThatLeavesLargeRepliesUnreadHoldsUpNoOtherClient) {
    const std::string stuckPath = dir_.file("stuck.sock");
    DgramSender stuck(serverPath_, stuckPath);
    DgramSender other(serverPath_, dir_.file("other.sock"));
    ASSERT_TRUE(other.send(osc_test::message("/status")));
    ASSERT_TRUE(other.waitFor("/status.reply")) << server_.stderrText();

    // Each reply holds 13,000 values, some 65 KB. Four are what a socket shared by all clients
    // could not hold besides anyone else's replies; sixteen are more than the stuck client's own
    // queue takes.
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
    EXPECT_TRUE(server_.waitForStderr("[osc] UDS dgram client " + stuckPath + " is not reading: dropped 1 datagram(s)",
                                      10000ms))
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

}  // namespace
