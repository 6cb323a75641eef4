// The real program's command line: what it prints, where, and its exit status.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "native/CommandLine.h"
#include "tests/e2e/SmallServer.h"
#include "tests/support/ChildEnvironment.h"
#include "tests/support/FreePort.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/ServerProcess.h"

namespace {

struct ProgramRun {
    int exitCode = -1;  // -1: did not exit by itself
    std::string out;
    std::string err;
};

// Starts the program with `args` (and `environment` entries in place of inherited ones),
// collects both output streams and waits for it; a program still running after the timeout is
// killed and reported as not having exited.
ProgramRun runProgram(const std::vector<std::string>& args,
               std::chrono::seconds timeout = std::chrono::seconds(60),
               const std::vector<std::string>& environment = {}) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    std::vector<char*> argv;
    std::string program = AURALITH_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries = al_test::environmentWith(environment);
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    ProgramRun run;
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (poll(fds, 2, killed ? 1000 : static_cast<int>(left.count())) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && !killed) run.exitCode = WEXITSTATUS(status);
    return run;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The lines the program writes about itself, without the start-up diagnostics.
std::string auralithLines(const std::string& err) {
    std::string lines;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(start, end - start);
        if (line.rfind("[auralith]", 0) == 0) lines += line;
        start = end;
    }
    return lines;
}

// Runs the program headless with `args`, which it must refuse: status 1 with `line` on standard
// error, and no banner of a running server. The run, for the caller's own checks.
ProgramRun expectHeadlessRefused(const std::vector<std::string>& args, const std::string& line) {
    std::vector<std::string> all = {"--headless"};
    all.insert(all.end(), args.begin(), args.end());
    SCOPED_TRACE(::testing::PrintToString(all));
    ProgramRun run = runProgram(all, std::chrono::seconds(30));
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(contains(run.err, line)) << run.err;
    EXPECT_FALSE(contains(run.err, "headless (no audio device)")) << "the server started:\n" << run.err;
    return run;
}

TEST(ProgramInfo, VersionGoesToStandardOutputAndExitsZero) {
    for (const char* flag : {"-v", "-V"}) {
        const ProgramRun run = runProgram({flag});
        EXPECT_EQ(run.exitCode, 0) << flag;
        EXPECT_EQ(run.out, "auralith 0.71.0 (alsynth 3.14.1)\n") << flag;
        EXPECT_EQ(run.err, "") << flag;
    }
}

TEST(ProgramInfo, HelpGoesToStandardOutputAndExitsZero) {
    for (const char* flag : {"-h", "--help"}) {
        const ProgramRun run = runProgram({"-u", "0", flag, "--bogus"});
        EXPECT_EQ(run.exitCode, 0) << flag;
        EXPECT_EQ(run.out, auralith::helpText()) << flag;
        EXPECT_TRUE(contains(run.out, "\nUsage: auralith [options]\n")) << flag;
        EXPECT_EQ(run.err, "") << flag << ": nothing else is read or reported";
    }
}

TEST(ProgramErrors, TransportChoicesTheProgramCannotServeExitOne) {
    const std::string pick =
        "[auralith] ERROR: pick at most one of --tcp / --uds / --uds-dgram / --pipe / "
        "--shm-commands\n";
    const std::string needsPort =
        "[auralith] ERROR: --shm-commands needs -u > 0 (the port names the SHM segment)\n";
    const struct {
        std::vector<std::string> args;
        std::string lines;
    } cases[] = {
        {{"--tcp", "9000", "--uds", "/tmp/auralith-e2e.sock"}, pick},
        {{"--pipe", "auralith", "--uds-dgram", "/tmp/auralith-e2e.dgram"}, pick},
        {{"--shm-commands", "-u", "0"}, needsPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProgramRun run = runProgram(c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(auralithLines(run.err), c.lines) << run.err;
    }
}

// A typo must not leave a server running that does something else than was asked (on another
// port, with another block size, on 57110 when -u was mistyped): the program says which argument
// it could not take, points at the help, and ends before it makes or binds anything.
TEST(ProgramErrors, AMistypedCommandLineEndsTheProgramBeforeAnythingStarts) {
    const std::string port = std::to_string(al_test::freeUdpPort());
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--headless", "-u", port, "--bogus"}, "unknown option '--bogus'"},
        {{"--bogus"}, "unknown option '--bogus'"},  // without -u: nothing on 57110 either
        {{"--headless", "-u", port, "-x", "5"}, "unknown option '-x'"},
        {{"--headless", "stray", "-u", port}, "unexpected argument 'stray'"},
        {{"--headless", "-u", "notaport"}, "-u 'notaport' is not a whole number"},
        {{"--headless", "-u", port, "-z", "64abc"}, "-z '64abc' is not a whole number"},
        {{"--headless", "-u", port, "--default-bpm", "fast"}, "--default-bpm 'fast' is not a number"},
        {{"--headless", "-u", port, "-z"}, "-z needs a value"},
        {{"--headless", "-u", "--tcp", port}, "-u needs a value, not the option '--tcp'"},
        {{"--list-devices", "--bogus"}, "unknown option '--bogus'"},
        {{"--headless", "-u", "0", "--tcp", port, "--max-connections", "0"},
         "--max-connections '0' is not a number of connections (1 or more)"},
        {{"--headless", "-u", "0", "--tcp", port, "--max-connections", "-1"},
         "--max-connections '-1' is not a number of connections (1 or more)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProgramRun run = runProgram(c.args, std::chrono::seconds(30));
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        // One line naming the argument and the usage hint, and nothing else: no engine, no
        // device, no banner.
        EXPECT_EQ(run.err, "[auralith] ERROR: " + c.error + "\n" + auralith::usageHint());
        EXPECT_FALSE(std::filesystem::exists("/dev/shm/Auralith_" + port)) << "no segment was made";
    }
}

// A busy machine may leave the thread that writes the log to standard error unscheduled for
// longer than the end of the program waits for a standard error that takes nothing. A user who
// mistypes an option must still see why the program ended: a library loaded into the program
// holds that thread back for two seconds as it starts.
TEST(ProgramErrors, AMistypedCommandLineIsSaidHoweverLateTheLogWriterComes) {
#ifndef AL_LATE_LOG_WRITER
    GTEST_SKIP() << "built without the library that holds the log writer back";
#else
    const std::vector<std::string> environment = {
        std::string("LD_PRELOAD=") + AL_LATE_LOG_WRITER,
        // The library is loaded before the address sanitizer's runtime (in a build with one).
        al_test::appendedToInherited("ASAN_OPTIONS", "verify_asan_link_order=0"),
    };
    const ProgramRun run = runProgram({"--bogus"}, std::chrono::seconds(30), environment);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "[auralith] ERROR: unknown option '--bogus'\n" + auralith::usageHint());
#endif
}

TEST(ProgramErrors, CountsNoMachineCanHoldAreRefusedWithAnErrorNotAnAbort) {
    for (const char* option : {"-m", "-b", "-a", "-w", "-c", "-n", "-S"}) {
        SCOPED_TRACE(option);
        const ProgramRun run = runProgram({"--headless", "-u", "0", option, "-1"});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_TRUE(contains(run.err, "[auralith] ERROR: ")) << run.err;
        EXPECT_FALSE(contains(run.err, "Sanitizer")) << run.err;
        EXPECT_FALSE(contains(run.err, "FATAL")) << run.err;
    }
    // A zero rate would divide the clock by zero.
    const ProgramRun run = runProgram({"--headless", "-u", "0", "-S", "0"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(contains(run.err, "[auralith] ERROR: -S 0 is not a positive number\n")) << run.err;
}

// Values the program cannot run with are refused like the other usage errors, before anything
// starts: a port past 65535 or below 0 (a TCP port of 0 too), a device buffer of 100,000,000
// frames, a block size outside 32..1024, more control buses than a synth can address, a tempo of
// infinity.
TEST(ProgramErrors, ValuesOutOfRangeAreRefusedBeforeAnythingStarts) {
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"-u", "123786"}, "[auralith] ERROR: -u 123786 is not a port number (0 to 65535; 0: no UDP port)\n"},
        {{"-u", "-7285"}, "[auralith] ERROR: -u -7285 is not a port number (0 to 65535; 0: no UDP port)\n"},
        {{"-u", "0", "-Z", "100000000"}, "[auralith] ERROR: -Z 100000000 is more than 8192 frames\n"},
        // A TCP port the server cannot listen on: not a UDP server instead, nor a failure after
        // the engine has started.
        {{"-u", "0", "--tcp", "-1"}, "[auralith] ERROR: --tcp -1 is not a port number (1 to 65535)\n"},
        {{"-u", "0", "--tcp", "0"}, "[auralith] ERROR: --tcp 0 is not a port number (1 to 65535)\n"},
        {{"-u", "0", "--tcp", "70000"}, "[auralith] ERROR: --tcp 70000 is not a port number (1 to 65535)\n"},
        // A block size the engine would not run as given.
        {{"-u", "0", "-z", "8"},
         "[auralith] ERROR: -z 8 is not a block size of 32 to 1024 samples (0: chosen from the device buffer)\n"},
        {{"-u", "0", "-z", "100000000"}, "[auralith] ERROR: -z 100000000 is not a block size of 32 to 1024"},
        {{"-u", "0", "-c", "2147483647"},
         "[auralith] ERROR: -c 2147483647 is more than the 16777216 buses a synth can address\n"},
        {{"-u", "0", "--default-bpm", "inf"},
         "[auralith] ERROR: --default-bpm inf is not a tempo above 0 and at most 999 BPM\n"},
        {{"-u", "0", "--default-bpm", "1e308"},
         "[auralith] ERROR: --default-bpm 1e+308 is not a tempo above 0 and at most 999 BPM\n"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = expectHeadlessRefused(c.args, c.line);
        EXPECT_FALSE(contains(run.err, "[auralith] state:")) << "the engine was made:\n" << run.err;
    }
}

// A bind address that is no address (a typo, a number out of range) leaves no port a client can
// reach: the program ends with status 1 and says why, as for a port another program holds, instead
// of running deaf until a signal ends it with 0. Names are looked up in a namespace of its own, so
// that the test asks no real resolver.
TEST(ProgramErrors, ABindAddressThatIsNoneEndsTheProgramWithTheReason) {
    if (!al_test::runInLoopbackNamespace()) return;
    const std::string port = std::to_string(al_test::freeUdpPort());
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-u", port, "-B", "notanaddr"}, "[auralith] ERROR: UDP port " + port + " cannot be bound on notanaddr: "},
        {{"-u", port, "-B", "256.1.1.1"}, "[auralith] ERROR: UDP port " + port + " cannot be bound on 256.1.1.1: "},
        {{"-u", "0", "--tcp", port, "-B", "notanaddr"},
         "[auralith] ERROR: command transport failed to start (TCP port " + port + " (max 4 connections))\n"},
    };
    for (const auto& c : cases) expectHeadlessRefused(c.args, c.line);
}

// Named pipes do not exist here: the command line is refused before the engine is built.
TEST(ProgramErrors, ANamedPipeIsRefusedBeforeAnythingStarts) {
    const ProgramRun run = runProgram({"--headless", "-u", "0", "--pipe", "auralith-e2e"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "[auralith] ERROR: --pipe 'auralith-e2e': named pipes do not exist on this platform "
              "(--uds serves a local stream socket)\n");
}

// Options hosts pass that do nothing here are taken, and said to do nothing; a block size that
// is no power of two runs as given, and the log names the size in use.
TEST(ProgramStart, IgnoredOptionsAreNamedAndTheBlockSizeInUseIsLogged) {
    al_test::ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions({"-z", "48", "-d", "1024", "-l", "3"})))
        << server.stderrText();
    for (const char* line : {"[auralith] WARNING: -d '1024' is ignored: the SynthDef limit is fixed at 512\n",
                             "[auralith] WARNING: -l '3' is ignored: this server has no such setting\n",
                             "[auralith] synth block size = 48 samples\n"}) {
        EXPECT_TRUE(server.waitForStderr(line, std::chrono::seconds(5))) << server.stderrText();
    }
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderrText();
}

}  // namespace
