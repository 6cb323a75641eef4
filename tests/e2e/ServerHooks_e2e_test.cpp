// A service the engine lends the server commands, seen from a client of the real program:
// "/auralithclock_get" reads the engine's own clock.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"
#include "tests/e2e/SmallServer.h"

namespace {

using namespace std::chrono_literals;
using al_test::ServerProcess;
using al_test::UdpOscClient;

ServerProcess::Options serverOptions(std::vector<std::string> extra = {}) {
    return e2e_test::smallServerOptions(std::move(extra));
}

// Each case gets its own server because the tempo is set by a start-up option; the case without
// arguments pins the default of 120.
TEST(ServerHooks, ClockGetAnswersFromTheEnginesClock) {
    const struct {
        std::vector<std::string> args;
        double bpm;
    } cases[] = {
        {{}, 120.0},
        {{"--default-bpm", "93.5"}, 93.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bpm);
        ServerProcess server;
        ASSERT_TRUE(server.start(serverOptions(c.args))) << server.stderrText();
        UdpOscClient client(server.port());
        client.send(osc_test::message("/auralithclock_get"));
        auto reply = client.waitFor("/auralithclock_get.reply", 3000ms);
        ASSERT_TRUE(reply) << server.stderrText();
        // Asserted before any argument is read: the tags promise six arguments, double, int,
        // double, double, int, int, so indexes 1 and 5 below exist and are ints.
        ASSERT_EQ(reply->typeTags(), "diddii");
        // Exact equality works because 120 and 93.5 have exact binary forms; a tempo such as 93.3
        // could differ after a pass through float.
        EXPECT_EQ(reply->args[0].as<double>(), c.bpm);
        EXPECT_EQ(reply->args[1].i(), 0) << "the transport is stopped";
        EXPECT_EQ(reply->args[5].i(), 0);
        EXPECT_TRUE(client.skipped.empty()) << "no failure before the reply";
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
}

}  // namespace
