// "/b_gen" through the real program with numbers no table is made of. Whatever the numbers, the
// command is answered, the server goes on answering, and SIGTERM still ends it cleanly: a fill
// that wrote outside its buffer would corrupt the heap, which the World's clean-up then trips on.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tests/e2e/SmallServer.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using al_test::ServerProcess;
using al_test::UdpOscClient;
using al_test::stringArg;
using osc_test::Arg;

constexpr auto kReplyTimeout = 5000ms;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Sends a buffer command and waits for its "/done".
void expectDone(UdpOscClient& client, const ServerProcess& server, const std::string& command,
                const std::vector<Arg>& args) {
    client.send(osc_test::message(command, args));
    const auto done = client.waitFor("/done", kReplyTimeout);
    ASSERT_TRUE(done) << command << " unanswered\n" << server.stderrText();
    EXPECT_EQ(stringArg(*done, 0), command);
}

std::vector<float> samples(UdpOscClient& client, int bufnum, int count) {
    client.send(osc_test::message("/b_getn", {bufnum, 0, count}));
    const auto values = client.waitFor("/b_setn", kReplyTimeout);
    std::vector<float> out;
    if (!values) return out;
    for (size_t i = 3; i < values->args.size(); ++i) out.push_back(values->args[i].f());
    return out;
}

// An envelope of two stages whose durations put their ends beyond any sample count, the first
// far behind and the second far ahead or the other way round: the buffer holds the envelope's
// level, whatever the stages covered, and nothing outside it changed.
TEST(BufferGenerators, EnvelopeDurationsBeyondAnyCountFillTheBufferAndTheServerStopsCleanly) {
    const struct {
        const char* what;
        float first;
        float second;
    } cases[] = {
        {"-1e30 then 2e30", -1e30f, 2e30f},
        {"-inf then +inf", -kInf, kInf},
        {"+1e30 then -2e30", 1e30f, -2e30f},
    };
    ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectDone(client, server, "/b_alloc", {0, 100, 1});
        expectDone(client, server, "/b_gen",
                   {0, "env", 0.0f, 2, -1, -1, 0.75f, c.first, 1, 0.0f, 0.75f, c.second, 1, 0.0f});
        const std::vector<float> got = samples(client, 0, 100);
        ASSERT_EQ(got.size(), 100u);
        // A line from 0 to 0.75 over the whole buffer, or 0.75 throughout.
        EXPECT_NEAR(got.back(), 0.75f, 0.01f);
        for (const float v : got) EXPECT_TRUE(v >= 0.0f && v <= 0.75f) << v;
    }
    client.send(osc_test::message("/sync", {1}));
    EXPECT_TRUE(client.waitFor("/synced", kReplyTimeout)) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
}

// Every generator with pairs of extreme numbers where durations, counts, frequencies and buffer
// numbers are read, on buffers of one and two channels.
TEST(BufferGenerators, EveryGeneratorTakesExtremeNumbersAndTheServerStopsCleanly) {
    const char* const generators[] = {"env",        "cheby", "sine1",      "sine2",          "sine3",
                                      "normalize", "wnormalize", "copy", "cantorFill", "PreparePartConv"};
    const struct {
        Arg a;
        Arg b;
    } pairs[] = {{-1e30f, 2e30f},
                 {kInf, -kInf},
                 {std::numeric_limits<float>::quiet_NaN(), 1.0f},
                 {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()},
                 {1e300, -1e300}};
    ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    expectDone(client, server, "/b_alloc", {0, 100, 1});
    expectDone(client, server, "/b_alloc", {1, 50, 2});
    int sent = 0;
    for (const char* generator : generators) {
        for (const auto& [a, b] : pairs) {
            for (const int bufnum : {0, 1}) {
                client.send(osc_test::message(
                    "/b_gen", {bufnum, generator, 0.0f, 2, -1, -1, 0.75f, a, 1, 0.0f, 0.75f, b, 1, 0.0f}));
                client.send(osc_test::message("/b_gen", {bufnum, generator, a, b, a, b, a, b, a, b}));
                sent += 2;
            }
        }
        // Each command answers "/done", or "/fail" where a generator refuses its arguments.
        client.send(osc_test::message("/sync", {sent}));
        ASSERT_TRUE(client.waitFor("/synced", kReplyTimeout)) << generator << "\n" << server.stderrText();
        int answered = 0;
        for (const osc_test::Message& m : client.skipped) {
            if ((m.address == "/done" || m.address == "/fail") && stringArg(m, 0) == "/b_gen") ++answered;
        }
        client.skipped.clear();
        EXPECT_EQ(answered, 4 * static_cast<int>(std::size(pairs))) << generator;
    }
    client.send(osc_test::message("/status"));
    EXPECT_TRUE(client.waitFor("/status.reply", kReplyTimeout)) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
}

}  // namespace
