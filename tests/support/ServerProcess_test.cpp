#include "tests/support/ServerProcess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/FreePort.h"
#include "tests/support/OscBuilder.h"

namespace al_test {
namespace {

using namespace std::chrono_literals;

// A socket on 127.0.0.1 that holds `port`, as a process running beside the tests may.
class Squatter {
public:
    Squatter(int type, std::uint16_t port) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                (type != SOCK_STREAM || ::listen(fd_, 1) == 0);
    }
    ~Squatter() {
        if (fd_ >= 0) ::close(fd_);
    }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

ServerProcess::Options smallProgram() {
    ServerProcess::Options o;
    o.binary = AURALITH_BINARY;
    o.extraArgs = {"-m", "4096", "-n", "256", "-b", "64"};
    return o;
}

// The ports handed to a start, in order; the first of the kind `takenType` is the one a
// squatter took before the program could bind it.
struct Picks {
    int takenType = SOCK_DGRAM;
    std::uint16_t taken = 0;
    std::vector<std::uint16_t> handed;
    std::uint16_t operator()(int type) {
        const bool first = type == takenType && taken != 0 && !takenHanded;
        takenHanded = takenHanded || first;
        const std::uint16_t port = first ? taken : (type == SOCK_STREAM ? freeTcpPort() : freeUdpPort());
        handed.push_back(port);
        return port;
    }
    bool takenHanded = false;
};

// Something took the port picked for the program before it bound it: the program says so and
// ends, and the harness starts it again on another port, where it answers. Over UDP whether its
// standard error is read all along or only looked at after it ended (the log of the failed
// start is not the test's), and over TCP.
TEST(ServerProcess, AProgramWhosePickedPortWasTakenIsStartedAgainOnAnother) {
    const struct {
        const char* name;
        int type;
        ServerProcess::Stderr stderrMode;
    } cases[] = {
        {"udp, read", SOCK_DGRAM, ServerProcess::Stderr::Read},
        {"udp, unread", SOCK_DGRAM, ServerProcess::Stderr::Unread},
        {"tcp", SOCK_STREAM, ServerProcess::Stderr::Read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t taken = c.type == SOCK_STREAM ? freeTcpPort() : freeUdpPort();
        const Squatter squatter(c.type, taken);
        ASSERT_TRUE(squatter.held());
        auto picks = std::make_shared<Picks>();
        picks->takenType = c.type;
        picks->taken = taken;
        ServerProcess::Options options = smallProgram();
        options.stderrMode = c.stderrMode;
        options.overTcp = c.type == SOCK_STREAM;
        options.pickPort = [picks](int type) { return (*picks)(type); };
        ServerProcess server;
        ASSERT_TRUE(server.start(options)) << server.stderrText();
        const std::uint16_t servedOn = c.type == SOCK_STREAM ? server.tcpPort() : server.port();
        EXPECT_NE(servedOn, taken);
        // One pick for each port of each start: the failed one and the one that came up.
        EXPECT_EQ(picks->handed.size(), options.overTcp ? 4u : 2u);
        if (c.type == SOCK_DGRAM) {
            UdpOscClient client(server.port());
            client.send(osc_test::message("/status"));
            EXPECT_TRUE(client.waitFor("/status.reply", 10s));
        } else {
            EXPECT_NE(server.stderrText().find("  TCP port " + std::to_string(servedOn) + " (max "), std::string::npos)
                << server.stderrText();
        }
        server.startReadingStderr();
        EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
        EXPECT_EQ(server.stderrText().find("Address already in use"), std::string::npos)
            << "only the run that came up is the test's: " << server.stderrText();
    }
}

// A start that fails for another reason fails: a command line the program refuses, or a port
// the test itself chose, held by someone else (the test asked for that port, not for any).
TEST(ServerProcess, AStartThatFailsForAnotherReasonIsNotRepeated) {
    const std::uint16_t chosen = freeUdpPort();
    const Squatter squatter(SOCK_DGRAM, chosen);
    ASSERT_TRUE(squatter.held());
    const struct {
        const char* name;
        std::uint16_t port;
        std::vector<std::string> extra;
        std::size_t picks;
    } cases[] = {
        {"refused option", 0, {"--bogus"}, 1},
        {"chosen port held", chosen, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto picks = std::make_shared<Picks>();
        ServerProcess::Options options = smallProgram();
        options.port = c.port;
        options.extraArgs.insert(options.extraArgs.end(), c.extra.begin(), c.extra.end());
        options.pickPort = [picks](int type) { return (*picks)(type); };
        ServerProcess server;
        EXPECT_FALSE(server.start(options));
        EXPECT_EQ(picks->handed.size(), c.picks);
        EXPECT_EQ(server.waitForExit(10s), 1) << server.stderrText();
    }
}

}  // namespace
}  // namespace al_test
