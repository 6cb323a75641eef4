#include "native/SignalHandlers.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "native/log/LogRelay.h"

namespace {

// How long the crash report lets the log lines written before the fault go out first.
constexpr int kCrashLogWaitMs = 500;
// Waits of 100 ms for an output that takes the report slowly, over the whole report.
constexpr int kCrashOutputWaits = 10;

// Where the report goes: the real standard error, not the log relay's pipe, whose threads may be
// the ones that crashed.
int gCrashOutput = STDERR_FILENO;
int gCrashOutputWaitsLeft = kCrashOutputWaits;

}  // namespace

std::atomic<bool> gShutdownRequested{false};

void signalHandler(int /*signal*/) { gShutdownRequested.exchange(true); }

namespace {

constexpr int kShutdownSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void installShutdownHandlers() {
    // SIGHUP is what a closed terminal sends: it gets the same clean stop, so the segment and
    // socket files are removed as after Ctrl-C.
    for (int signal : kShutdownSignals) std::signal(signal, signalHandler);
}

void leaveShutdownSignalsToTheSystem() {
    for (int signal : kShutdownSignals) std::signal(signal, SIG_DFL);
}

void ignoreWriteSignals() {
    for (int signal : {SIGPIPE, SIGXFSZ}) std::signal(signal, SIG_IGN);
}

void crashWrite(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(gCrashOutput, text, left);
        if (written > 0) {
            text += written;
            left -= static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN && gCrashOutputWaitsLeft > 0) {
            --gCrashOutputWaitsLeft;
            pollfd output{gCrashOutput, POLLOUT, 0};
            ::poll(&output, 1, 100);
        } else {
            return;  // nothing more can be done from inside a crash
        }
    }
}

namespace {

// A line put together on the stack and written with one write(): the report's first lines cannot
// be split by another thread writing to standard error at the same moment.
struct CrashText {
    char text[256];
    std::size_t length = 0;

    void append(const char* piece) {
        while (*piece != '\0' && length + 1 < sizeof text) text[length++] = *piece++;
        text[length] = '\0';
    }

    void appendUnsigned(std::uintptr_t value, unsigned base) {
        if (base < 2 || base > 16) base = 10;
        char digits[sizeof(value) * 8 + 1];
        char* p = digits + sizeof digits - 1;
        *p = '\0';
        do {
            *--p = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        append(p);
    }
};

}  // namespace

void crashWriteUnsigned(std::uintptr_t value, unsigned base) {
    CrashText line;
    line.appendUnsigned(value, base);
    crashWrite(line.text);
}

const char* crashSignalName(int signal) {
    switch (signal) {
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGFPE: return "SIGFPE";
        case SIGBUS: return "SIGBUS";
        case SIGSEGV: return "SIGSEGV";
        default: return "UNKNOWN";
    }
}

void crashHandler(int signal, siginfo_t* info, void* /*context*/) {
    // Only a fault the kernel raised carries an address; for a signal sent with kill() the same
    // bytes hold the sender's pid and uid.
    const std::uintptr_t address =
        info != nullptr && info->si_code > 0 ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    awaitStandardErrorFromSignal(kCrashLogWaitMs);
    gCrashOutput = realStandardError();
    // Non-blocking for the report's time only (the descriptor is shared with whoever started the
    // program): a standard error that nobody reads must not keep a crashed server from ending.
    const int outputFlags = ::fcntl(gCrashOutput, F_GETFL);
    if (outputFlags != -1) ::fcntl(gCrashOutput, F_SETFL, outputFlags | O_NONBLOCK);
    CrashText report;
    report.append("\n[auralith] FATAL: ");
    report.append(crashSignalName(signal));
    report.append(" (signal ");
    report.appendUnsigned(static_cast<std::uintptr_t>(signal), 10);
    report.append(") fault addr=0x");
    report.appendUnsigned(address, 16);
    report.append("\n[auralith] Backtrace:\n");
    crashWrite(report.text);
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, gCrashOutput);
    crashWrite("[auralith] Exiting due to crash.\n");
    if (outputFlags != -1) ::fcntl(gCrashOutput, F_SETFL, outputFlags);
    _exit(128 + signal);
}

bool installCrashHandlers() {
    static char alternateStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    stack.ss_flags = 0;
    bool ok = sigaltstack(&stack, nullptr) == 0;

    // backtrace() loads its unwinder on first use, which is not safe inside a handler; do it now.
    void* warmUp[1];
    backtrace(warmUp, 1);

    struct sigaction action {};
    action.sa_sigaction = crashHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP}) {
        ok = sigaction(signal, &action, nullptr) == 0 && ok;
    }
    return ok;
}
