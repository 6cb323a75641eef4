#include "native/SignalHandlers.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "native/log/LogRelay.h"

namespace {

// How long the crash report lets the log lines written before the fault go out first, and then
// waits for a write of the log relay's under way.
constexpr int kCrashLogWaitMs = 500;
// How long the report waits for an output that takes nothing; once it has waited so long in vain
// it waits no more.
constexpr int kCrashOutputPatienceMs = 1000;
constexpr int kCrashOutputRetryMs = 10;

// Where the report goes: the real standard error, not the log relay's pipe, whose threads may be
// the ones that crashed.
int gCrashOutput = STDERR_FILENO;
bool gCrashOutputGaveUp = false;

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

void crashWriteBytes(const char* bytes, std::size_t length) {
    int waitedMs = 0;
    while (length > 0) {
        const ssize_t written = ::write(gCrashOutput, bytes, length);
        if (written > 0) {
            bytes += written;
            length -= static_cast<std::size_t>(written);
            waitedMs = 0;
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN && !gCrashOutputGaveUp) {
            // An output read slowly gets the whole report; one that takes nothing for a while ends
            // the wait. Tried again every few milliseconds: a socket tells that it takes more only
            // once it has much room.
            if (waitedMs >= kCrashOutputPatienceMs) {
                gCrashOutputGaveUp = true;
                return;
            }
            pollfd output{gCrashOutput, POLLOUT, 0};
            ::poll(&output, 1, kCrashOutputRetryMs);
            waitedMs += kCrashOutputRetryMs;
        } else {
            return;  // nothing more can be done from inside a crash
        }
    }
}

void crashWrite(const char* text) { crashWriteBytes(text, std::strlen(text)); }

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

namespace {

// The backtrace of the thread that crashed, one line a frame. backtrace_symbols_fd writes each line
// with one write() and drops the line that a full output refuses: the lines go to a pipe of their
// own first (they are a few kilobytes, well within what it holds) and are copied from there whole.
void writeBacktrace() {
    void* frames[64];
    const int count = backtrace(frames, 64);
    int lines[2];
    if (::pipe2(lines, O_CLOEXEC | O_NONBLOCK) != 0) {
        backtrace_symbols_fd(frames, count, gCrashOutput);
        return;
    }
    backtrace_symbols_fd(frames, count, lines[1]);
    ::close(lines[1]);
    char chunk[4096];
    for (ssize_t n; (n = ::read(lines[0], chunk, sizeof chunk)) != 0;) {
        if (n > 0) {
            crashWriteBytes(chunk, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(lines[0]);
}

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
    endStandardErrorRelayFromSignal(kCrashLogWaitMs);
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
    writeBacktrace();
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
