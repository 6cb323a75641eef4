/*
 * Checks crash and shutdown signal handling by letting a forked child run the code under test and
 * judging it from the parent. The child's standard error goes through a pipe into a ChildResult,
 * next to its exit code or terminating signal. Crash cases then compare the captured report and an
 * exit code of 128 plus the signal number, while shutdown cases expect the child to survive the
 * signal and return 0. Inside a child, small return values such as 2, 3 or 10 and up tell which
 * step went wrong, since gtest assertions there would not reach the parent.
 */
#include "native/SignalHandlers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "native/platform/FakeRunLoop.h"
#include "native/platform/RunLoop.h"

namespace {

// The defaults describe a child that never ran, which is what a failed pipe yields: not exited,
// code -1, no signal.
struct ChildResult {
    bool exited = false;
    int exitCode = -1;
    int termSignal = 0;
    std::string stderrText;
};

// Runs `body` in a forked child whose standard error is captured; the child ends with _exit of
// the body's result unless the body ends it first. Handlers installed there cannot disturb the
// test process.
ChildResult runInChild(const std::function<int()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        // _exit skips atexit handlers and stdio flushing, so the child neither repeats output
        // buffered before the fork nor goes on to run further tests.
        _exit(body());
    }
    // The parent must drop its own write end, or read would never see end of file after the child
    // is gone.
    close(fds[1]);
    ChildResult result;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) result.stderrText.append(chunk, n);
    close(fds[0]);
    int status = 0;
    // Waiting comes after draining the pipe; a child blocked on a full pipe could otherwise never
    // finish.
    waitpid(pid, &status, 0);
    result.exited = WIFEXITED(status);
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    result.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

std::string reportHead(const char* name, int signal, const char* address) {
    return std::string("\n[auralith] FATAL: ") + name + " (signal " + std::to_string(signal) +
           ") fault addr=" + address + "\n[auralith] Backtrace:\n";
}

void expectReport(const ChildResult& child, const char* name, int signal, const char* address) {
    // A fatal assertion leaves only this function, so the caller's loop still goes on to the next
    // signal.
    ASSERT_TRUE(child.exited) << "terminated by signal " << child.termSignal << "\n"
                              << child.stderrText;
    EXPECT_EQ(child.exitCode, 128 + signal);
    const std::string head = reportHead(name, signal, address);
    EXPECT_EQ(child.stderrText.substr(0, head.size()), head) << child.stderrText;
    const std::string tail = "[auralith] Exiting due to crash.\n";
    // Guards the subtraction below: the sizes are unsigned, so a text shorter than the tail would
    // wrap to a huge offset and make substr throw.
    ASSERT_GE(child.stderrText.size(), head.size() + tail.size());
    EXPECT_EQ(child.stderrText.substr(child.stderrText.size() - tail.size()), tail);
    EXPECT_GT(child.stderrText.size(), head.size() + tail.size()) << "backtrace frames expected";
}

TEST(CrashReport, EachHandledSignalIsNamedAndEndsWith128PlusItsNumber) {
    const struct {
        int signal;
        const char* name;
    } cases[] = {
        {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGABRT, "SIGABRT"},
        {SIGFPE, "SIGFPE"},   {SIGILL, "SIGILL"}, {SIGTRAP, "SIGTRAP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult child = runInChild([&] {
            if (!installCrashHandlers()) return 2;
            // The handler is expected to end the child here. Reaching the next line gives 3, which
            // cannot be mistaken for 128 plus a signal number.
            raise(c.signal);
            return 3;
        });
        // A signal sent by a process carries no fault address.
        expectReport(child, c.name, c.signal, "0x0");
    }
    EXPECT_EQ(128 + SIGSEGV, 139);
}

TEST(CrashReport, AnInvalidWriteReportsItsFaultAddress) {
    const ChildResult child = runInChild([] {
        installCrashHandlers();
        // Being volatile, the address is read at run time, so the compiler cannot reason about the
        // constant. 0x10 lies in the normally unmapped lowest page, hence the expected "0x10".
        volatile std::uintptr_t address = 0x10;
        *reinterpret_cast<volatile int*>(address) = 1;
        return 3;
    });
    expectReport(child, "SIGSEGV", SIGSEGV, "0x10");
}

volatile int gRecursionLimit = INT_MAX;  // never reached: the stack runs out first

__attribute__((noinline)) int recurseWithoutEnd(int depth) {
    if (depth >= gRecursionLimit) return 0;
    // The volatile buffer makes each level use at least 512 bytes, so an 8 MiB stack holds fewer
    // than 16384 levels. Reading it after the recursive call keeps the call from being turned into
    // a loop.
    volatile char frame[512];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    return recurseWithoutEnd(depth + 1) + frame[0];
}

TEST(CrashReport, AStackOverflowIsStillReportedFromTheAlternateStack) {
    const ChildResult child = runInChild([] {
        installCrashHandlers();
        return recurseWithoutEnd(0);
    });
    ASSERT_TRUE(child.exited) << child.stderrText;
    EXPECT_EQ(child.exitCode, 139);
    // Where the stack ends varies between runs, so only the "0x" prefix of the address is matched
    // and expectReport cannot be used.
    EXPECT_NE(child.stderrText.find("[auralith] FATAL: SIGSEGV (signal 11) fault addr=0x"),
              std::string::npos)
        << child.stderrText;
    EXPECT_NE(child.stderrText.find("[auralith] Exiting due to crash.\n"), std::string::npos);
}

TEST(CrashReport, ASignalWithoutNameOrInformationIsStillReported) {
    const ChildResult child = runInChild([] {
        // Calls the handler directly with null information, which must print as address 0x0 and
        // still end the process.
        crashHandler(SIGUSR1, nullptr, nullptr);
        return 3;
    });
    expectReport(child, "UNKNOWN", SIGUSR1, "0x0");
}

TEST(CrashWriteUnsigned, WritesDigitsInTheGivenBase) {
    const struct {
        std::uintptr_t value;
        unsigned base;
        const char* expected;
    } cases[] = {
        {0, 10, "0"},
        {139, 10, "139"},
        {0, 16, "0"},
        {0xdeadbeef, 16, "deadbeef"},
        {UINTPTR_MAX, 16, "ffffffffffffffff"},
        {UINTPTR_MAX, 10, "18446744073709551615"},
        {5, 2, "101"},
    };
    for (const auto& c : cases) {
        const ChildResult child = runInChild([&] {
            crashWriteUnsigned(c.value, c.base);
            return 0;
        });
        EXPECT_EQ(child.stderrText, c.expected);
    }
}

TEST(ShutdownSignals, SigintSigtermAndSighupRequestShutdown) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        const ChildResult child = runInChild([signal] {
            installShutdownHandlers();
            // Checking the flag before raising proves that a later true comes from the signal.
            // raise returns only after the handler has run in this thread.
            if (gShutdownRequested.load()) return 2;
            raise(signal);
            return gShutdownRequested.load() ? 0 : 3;
        });
        EXPECT_TRUE(child.exited) << "signal " << signal << " must not end the process";
        EXPECT_EQ(child.exitCode, 0) << "signal " << signal;
    }
}

TEST(ShutdownSignals, TheMainLoopEndsAtTheSliceInWhichTheSignalArrives) {
    const ChildResult child = runInChild([] {
        installShutdownHandlers();
        auralith::platform::FakeRunLoop loop;
        loop.onSlice = [](std::size_t slices) {
            if (slices == 3) raise(SIGTERM);
        };
        auralith::platform::pumpUntil(loop, gShutdownRequested);
        // The signal comes at count 3, so stopping one slice late would leave 4 slices and exit
        // with 14.
        if (loop.slices.size() != 3) return 10 + static_cast<int>(loop.slices.size());
        for (auto slice : loop.slices) {
            if (slice != std::chrono::milliseconds(100)) return 2;
        }
        return 0;
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.exitCode, 0);
}

}  // namespace
