// The real program with a standard error that does not take its log: closed at start. The log
// must hold nothing up: thousands of loads (each logs a line) are all answered, and a signal
// still stops the server cleanly.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ShmPeer.h"
#include "tests/support/SoundFile.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using al_test::ServerProcess;
using al_test::UdpOscClient;
using al_test::stringArg;

constexpr int kLoads = 2000;
constexpr int kLoadsPerRound = 100;
// The fault is a server that never stops; it should take well under a second, and this leaves a
// sanitized build on a loaded machine room to spare.
constexpr auto kStopBound = 5s;

ServerProcess::Options serverOptions(ServerProcess::Stderr mode) {
    ServerProcess::Options o;
    o.binary = AURALITH_BINARY;
    // A buffer for every load, so that none overtakes another and each answers "/done".
    o.extraArgs = {"-m", "4096", "-n", "256", "-b", std::to_string(kLoads)};
    o.stderrMode = mode;
    return o;
}

// A small WAV file under a long directory path: the log lines of its loads quote the path, so
// 2,000 loads log megabytes, far more than any pipe or log buffer holds. (The path is still one
// the loader thread takes.)
std::string smallWavUnderLongPath(const al_test::TempDir& dir) {
    std::filesystem::path folder = dir.path();
    for (int i = 0; i < 2; ++i) folder /= std::string(180, static_cast<char>('a' + i));
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "click.wav";
    al_test::writeSoundFile(file, al_test::SoundFile{1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                                                     std::vector<float>(64, 0.25f)});
    return file.string();
}

struct LoadAnswers {
    int done = 0;
    int failed = 0;
    int synced = 0;
};

// 2,000 "/b_allocRead" of the file into buffers 0 to 1999, in rounds of 100 each followed by a
// "/sync" (a round fits the command port's receive buffer), with every command also logged
// ("/dumpOSC" 1). Counts the answers until every load has one.
LoadAnswers loadManyTimes(UdpOscClient& client, const std::string& path) {
    client.send(osc_test::message("/dumpOSC", {1}));
    LoadAnswers answers;
    const auto take = [&](const osc_test::Message& m) {
        if (m.address == "/done" && stringArg(m, 0) == "/b_allocRead") ++answers.done;
        if (m.address == "/fail" && stringArg(m, 0) == "/b_allocRead") ++answers.failed;
        if (m.address == "/synced") ++answers.synced;
    };
    for (int round = 0; round < kLoads / kLoadsPerRound; ++round) {
        for (int i = 0; i < kLoadsPerRound; ++i) {
            client.send(osc_test::message("/b_allocRead", {round * kLoadsPerRound + i, path, 0, -1}));
        }
        client.send(osc_test::message("/sync", {round}));
        const int syncedBefore = answers.synced;
        while (answers.synced == syncedBefore) {
            auto m = client.receive(20000ms);
            if (!m) return answers;
            take(*m);
        }
    }
    while (answers.done + answers.failed < kLoads) {
        auto m = client.receive(20000ms);
        if (!m) break;
        take(*m);
    }
    return answers;
}

void expectEveryLoadAnswered(UdpOscClient& client, const std::string& path, const ServerProcess& server) {
    const LoadAnswers answers = loadManyTimes(client, path);
    EXPECT_EQ(answers.done, kLoads) << answers.failed << " failed";
    EXPECT_EQ(answers.synced, kLoads / kLoadsPerRound);
    client.send(osc_test::message("/status"));
    EXPECT_TRUE(client.waitFor("/status.reply", 5000ms)) << server.stderrText();
}

// Stops the server with `signal` and checks the clean stop: exit status 0, in time, and the
// shared-memory segment removed.
void expectCleanStop(ServerProcess& server, int signal) {
    const std::string segment = al_test::ShmPeer::objectName(server.port());
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(signal, 20s), 0) << server.stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kStopBound);
    EXPECT_LT(shm_open(segment.c_str(), O_RDONLY, 0), 0) << "the segment is removed";
}

std::string descriptorTarget(pid_t pid, int fd) {
    std::error_code error;
    const auto target =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
    return error ? "<" + error.message() + ">" : target.string();
}

// A launcher or service wrapper that closes descriptor 2 (`2>&-`), and one that closes 0 and 1
// as well: the closed ones are opened on /dev/null before the server opens anything, so none of
// its sockets or files gets one of their numbers and the log goes nowhere harmful.
TEST(StandardError, ClosedAtStartTheServerAnswersEveryLoadAndStops) {
    al_test::TempDir dir;
    const std::string wav = smallWavUnderLongPath(dir);
    for (const bool allThreeClosed : {false, true}) {
        SCOPED_TRACE(allThreeClosed ? "0, 1 and 2 closed" : "2 closed, 1 on /dev/null");
        ServerProcess::Options options = serverOptions(ServerProcess::Stderr::Closed);
        options.stdinAndStdoutClosed = allThreeClosed;
        ServerProcess server;
        ASSERT_TRUE(server.start(options));
        if (allThreeClosed) {
            EXPECT_EQ(descriptorTarget(server.pid(), 0), "/dev/null");
            EXPECT_EQ(descriptorTarget(server.pid(), 1), "/dev/null");
        }
        for (int fd = 0; fd <= 2; ++fd) {
            EXPECT_EQ(descriptorTarget(server.pid(), fd).find("socket:"), std::string::npos)
                << "descriptor " << fd << " is one of the server's sockets";
        }
        UdpOscClient client(server.port());
        expectEveryLoadAnswered(client, wav, server);
        expectCleanStop(server, SIGTERM);
    }
}

}  // namespace
