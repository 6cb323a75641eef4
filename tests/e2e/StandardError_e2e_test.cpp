// The real program with a standard error that does not take its log: closed at start, a pipe
// nobody reads, a terminal stopped with Ctrl-S. The log must hold nothing up: thousands of loads
// (each logs a line) are all answered, and a signal still stops the server cleanly.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildEnvironment.h"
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
// The fault is a server that never stops, or that waits on its log for as long as the log is not
// taken; it should take well under a second. A sanitized build (whose leak check runs at the end)
// on a loaded two-core machine has taken 11 s; the stop itself gives up at 20 s.
constexpr auto kStopBound = 15s;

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

// A host that pipes the server's output and reads it only on failure, and a terminal stopped
// with Ctrl-S: writing the log would block, yet every command is answered and each stop signal
// still ends the server at once.
TEST(StandardError, NotTakingTheLogHoldsUpNeitherTheAnswersNorTheStop) {
    al_test::TempDir dir;
    const std::string wav = smallWavUnderLongPath(dir);
    const struct {
        const char* what;
        ServerProcess::Stderr mode;
        int signal;
    } cases[] = {
        {"a pipe nobody reads, SIGTERM", ServerProcess::Stderr::Unread, SIGTERM},
        {"a pipe nobody reads, SIGINT", ServerProcess::Stderr::Unread, SIGINT},
        {"a pipe nobody reads, SIGHUP", ServerProcess::Stderr::Unread, SIGHUP},
        {"a terminal stopped with Ctrl-S, SIGTERM", ServerProcess::Stderr::StoppedTerminal, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerProcess server;
        ASSERT_TRUE(server.start(serverOptions(c.mode)));
        UdpOscClient client(server.port());
        expectEveryLoadAnswered(client, wav, server);
        expectCleanStop(server, c.signal);
    }
}

// A crash with the log not taken: the report cannot be written, and the server still ends with
// the crash's status instead of waiting for ever to write it.
TEST(StandardError, ACrashWithTheLogNotTakenStillEndsTheServer) {
    al_test::TempDir dir;
    const std::string wav = smallWavUnderLongPath(dir);
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions(ServerProcess::Stderr::Unread)));
    UdpOscClient client(server.port());
    expectEveryLoadAnswered(client, wav, server);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(SIGSEGV, 20s), 128 + SIGSEGV);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kStopBound);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The host reads the pipe again after the burst: the lines kept meanwhile come out whole, one line
// says how many could not be kept, and the log goes on as before up to the stop.
TEST(StandardError, APipeReadAgainLaterGetsTheKeptLinesAndHowManyWereDropped) {
    al_test::TempDir dir;
    const std::string wav = smallWavUnderLongPath(dir);
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions(ServerProcess::Stderr::Unread)));
    UdpOscClient client(server.port());
    expectEveryLoadAnswered(client, wav, server);

    server.startReadingStderr();
    ASSERT_TRUE(server.waitForStderr(" dropped: standard error was not taking them\n", 10s))
        << server.stderrText().substr(0, 2000);
    expectCleanStop(server, SIGTERM);

    const std::string log = server.stderrText();
    EXPECT_NE(log.find("[auralith] state: running -> stopped (shutdown)"), std::string::npos)
        << "the log reached the stop";
    int notices = 0;
    for (const std::string& line : linesOf(log)) {
        // Two halves of different lines joined would put a tag inside a line.
        const std::size_t tag = line.find("[synth] ");
        if (tag != std::string::npos) {
            EXPECT_EQ(tag, 0u) << line.substr(0, 300);
            EXPECT_EQ(line.find("[synth] ", 1), std::string::npos) << line.substr(0, 300);
        }
        if (line.find(" dropped: standard error was not taking them") != std::string::npos) {
            ++notices;
            EXPECT_EQ(line.rfind("[auralith] ", 0), 0u) << line;
            EXPECT_GT(std::stoll(line.substr(std::strlen("[auralith] "))), 0) << line;
        }
    }
    EXPECT_EQ(notices, 1) << "one line for the one time the log was not read";
}

std::string lastBytes(const std::string& text, std::size_t count) {
    return text.size() > count ? text.substr(text.size() - count) : text;
}

// Sums the counts of the lines that report dropped log lines, wherever they went.
long long droppedCountIn(const std::vector<std::string>& lines) {
    long long dropped = 0;
    for (const std::string& line : lines) {
        const std::size_t count = line.rfind("[auralith] ", 0) == 0 ? std::strlen("[auralith] ") : std::string::npos;
        if (count != std::string::npos && line.find(" dropped: ") != std::string::npos) {
            dropped += std::stoll(line.substr(count));
        }
    }
    return dropped;
}

// Bursts of log lines while standard error is not read: "/dumpOSC" logs each "/c_set" of bundles
// of 200, and a block runs up to 32 bundles, far more lines than the lanes to the log take at once.
// The lanes drop lines and say how many in a line of their own, which the log's relay, its buffer
// full, may drop too: the count it carries is not lost with it. Once standard error is read again,
// every "/c_set" logged arrives or is counted.
TEST(StandardError, LinesDroppedWhileTheLogIsNotReadAreAllCountedEvenWhenTheCountIsDropped) {
    constexpr int kSetsPerBundle = 200;
    constexpr int kBundlesPerRound = 20;
    constexpr int kRounds = 25;
    constexpr long long kSets = 1LL * kSetsPerBundle * kBundlesPerRound * kRounds;
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions(ServerProcess::Stderr::Unread)));
    UdpOscClient client(server.port());
    client.send(osc_test::message("/dumpOSC", {1}));
    for (int round = 0; round < kRounds; ++round) {
        for (int b = 0; b < kBundlesPerRound; ++b) {
            std::vector<osc_test::Bytes> sets;
            for (int i = 0; i < kSetsPerBundle; ++i) sets.push_back(osc_test::message("/c_set", {i, static_cast<float>(b)}));
            client.send(osc_test::bundle(1, sets));  // at once
        }
        // A round fits the command port's receive buffer: no "/c_set" is lost before it is logged.
        client.send(osc_test::message("/sync", {round}));
        ASSERT_TRUE(client.waitFor("/synced", 20000ms)) << "round " << round;
    }

    server.startReadingStderr();
    // A line logged after the others may itself be dropped (and counted): probe until one arrives.
    // Every line logged before it has then reached standard error or a drop line's count, or will
    // by the stop.
    bool probeArrived = false;
    for (int probe = 0; probe < 100 && !probeArrived; ++probe) {
        client.send(osc_test::message("/status"));
        probeArrived = server.waitForStderr("dumpOSC: [ \"/status\" ]", 200ms);
    }
    ASSERT_TRUE(probeArrived) << lastBytes(server.stderrText(), 3000);
    expectCleanStop(server, SIGTERM);

    const std::vector<std::string> lines = linesOf(server.stderrText());
    long long arrived = 0;
    for (const std::string& line : lines) arrived += line.find("dumpOSC: [ \"/c_set\"") != std::string::npos;
    const long long dropped = droppedCountIn(lines);
    EXPECT_LE(arrived, kSets);
    // The drop lines also count the "/sync" and "/status" lines, logged as well.
    EXPECT_GE(arrived + dropped, kSets) << arrived << " arrived, " << dropped << " counted as dropped";
}

// Log lines travel between threads before they reach standard error: the loader's and the
// synthesis core's on the lanes to the gateway, where a burst may find no room. Read all the time,
// standard error gets every line the 2,000 loads log ("/dumpOSC" logs each command, the loader
// each file), or a line that counts the ones that went.
TEST(StandardError, EveryLineTheLoadsLogArrivesOrIsCountedAsDropped) {
    al_test::TempDir dir;
    const std::string wav = smallWavUnderLongPath(dir);
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions(ServerProcess::Stderr::Read)));
    UdpOscClient client(server.port());
    expectEveryLoadAnswered(client, wav, server);
    expectCleanStop(server, SIGTERM);

    // Each load logs its command and its file; each "/sync" and the closing "/status" their command.
    constexpr long long kLogged = 2LL * kLoads + kLoads / kLoadsPerRound + 1;
    const std::vector<std::string> lines = linesOf(server.stderrText());
    long long arrived = 0;
    for (const std::string& line : lines) {
        if (line.find("[SampleLoader] loaded ") != std::string::npos || line.find("dumpOSC: ") != std::string::npos) {
            ++arrived;
        }
    }
    const long long dropped = droppedCountIn(lines);
    EXPECT_LE(arrived, kLogged);
    EXPECT_GE(arrived + dropped, kLogged) << arrived << " arrived, " << dropped << " counted as dropped";
}

// A crash while standard error is read slowly and the log is busy ("/dumpOSC" logs each of a stream
// of commands): the crash report reaches standard error whole and last, each frame of its backtrace
// a line of its own, and its last line a line too. Before, the log relay's writer went on filling
// standard error beside the report: frames that met it full were dropped, and the report's last
// line landed inside a log line.
TEST(StandardError, ACrashReportReachesASlowlyReadStandardErrorWhole) {
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions(ServerProcess::Stderr::ReadSlowly)));
    UdpOscClient client(server.port());
    ASSERT_TRUE(client.send(osc_test::message("/dumpOSC", {1})));
    std::atomic<bool> logging{true};
    // Each "/c_setn" of 100 values logs a line of some 1,000 bytes.
    std::vector<osc_test::Arg> setn = {0, 100};
    for (int i = 0; i < 100; ++i) setn.push_back(0.25f * static_cast<float>(i));
    const osc_test::Bytes values = osc_test::message("/c_setn", setn);
    std::thread busy([&] {
        UdpOscClient sender(server.port());
        while (logging.load()) {
            for (int i = 0; i < 20; ++i) sender.send(values);
            std::this_thread::sleep_for(1ms);
        }
    });
    // The log runs far ahead of what standard error takes: the relay has dropped lines.
    EXPECT_TRUE(server.waitForStderr("log lines dropped", 10000ms)) << lastBytes(server.stderrText(), 3000);
    EXPECT_EQ(server.stop(SIGSEGV, 20s), 128 + SIGSEGV);
    logging.store(false);
    busy.join();

    const std::string log = server.stderrText();
    const std::string head = "\n[auralith] FATAL: SIGSEGV (signal 11) fault addr=0x0\n[auralith] Backtrace:\n";
    const std::string last = "\n[auralith] Exiting due to crash.\n";
    const std::size_t report = log.find(head);
    ASSERT_NE(report, std::string::npos) << lastBytes(log, 3000);
    const std::size_t end = log.find(last, report);
    ASSERT_NE(end, std::string::npos) << log.substr(report);
    EXPECT_EQ(end + last.size(), log.size()) << "nothing after the report:\n" << log.substr(report);
    const std::vector<std::string> frames = linesOf(log.substr(report + head.size(), end - report - head.size()));
    // The handler's own frames, the signal's return and the frames it interrupted.
    EXPECT_GE(frames.size(), 3u) << log.substr(report);
    for (const std::string& frame : frames) {
        EXPECT_TRUE(frame.find("[0x") != std::string::npos && frame.back() == ']')
            << frame << "\n" << log.substr(report);
    }
}

// A fault the undefined-behaviour sanitizer finds ends the program with its report. Descriptor 2
// is then the log relay's pipe, whose threads end with the program: the report must go to the real
// standard error instead, whole, from its first line to its summary. A library loaded into the
// program makes such a fault as the program exits; only a build with that sanitizer has one.
TEST(StandardError, ASanitizerReportReachesStandardErrorWhole) {
#ifndef AL_UBSAN_AT_EXIT
    GTEST_SKIP() << "a build without the undefined-behaviour sanitizer reports nothing";
#else
    ServerProcess::Options options = serverOptions(ServerProcess::Stderr::Read);
    options.environment = {
        std::string("LD_PRELOAD=") + AL_UBSAN_AT_EXIT,
        // The library is loaded before the address sanitizer's runtime, which it does not serve.
        al_test::appendedToInherited("ASAN_OPTIONS", "verify_asan_link_order=0"),
        al_test::appendedToInherited("UBSAN_OPTIONS", "print_stacktrace=1:print_summary=1"),
    };
    ServerProcess server;
    ASSERT_TRUE(server.start(options)) << server.stderrText();
    EXPECT_NE(server.stop(SIGTERM, 20s), 0) << "the report ends the program";

    const std::string log = server.stderrText();
    const std::size_t error =
        log.find(": runtime error: signed integer overflow: 2147483647 + 1 cannot be represented in type 'int'\n");
    ASSERT_NE(error, std::string::npos) << lastBytes(log, 3000);
    // The report's first line begins with where the fault is.
    const std::size_t report = log.rfind('\n', error) + 1;
    EXPECT_NE(log.substr(report, error - report).find("tests/tools/ubsan_at_exit.cpp:"), std::string::npos)
        << log.substr(report);
    const std::size_t frame = log.find("\n    #0 ", report);
    EXPECT_NE(frame, std::string::npos) << log.substr(report);
    EXPECT_NE(log.find("\nSUMMARY: UndefinedBehaviorSanitizer: undefined-behavior ", frame), std::string::npos)
        << log.substr(report);
#endif
}

}  // namespace
