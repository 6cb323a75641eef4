#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>

// Set by SIGINT, SIGTERM and SIGHUP; the main thread's run loop tests it between slices and then shuts
// the engine down in order.
extern std::atomic<bool> gShutdownRequested;

void signalHandler(int signal);
// SIGINT, SIGTERM and SIGHUP -> signalHandler. Uses system calls only: it may run before any
// static initialiser.
void installShutdownHandlers();
// SIGINT, SIGTERM and SIGHUP -> their default action again (a program that only lists and ends).
void leaveShutdownSignalsToTheSystem();
// SIGPIPE and SIGXFSZ ignored: a log reader that went away, or a file-size limit reached, makes
// the write in question fail with EPIPE or EFBIG, reported where that write is, instead of ending
// the server in the middle of a performance.
void ignoreWriteSignals();

// The crash report: runs on its own stack (a stack overflow must still be reported), writes with
// async-signal-safe calls only, and ends the process with 128 + the signal number. It goes to the
// real standard error, past the log relay, once the lines logged before it have gone out or half
// a second has passed, and the relay's writer has stopped (after a write under way, waited for
// half a second at most): no log line lands inside it. It is written whole, every frame of the
// backtrace too, as long as standard error takes bytes; one that takes nothing for a second ends
// the wait for it.
void crashHandler(int signal, siginfo_t* info, void* context);
void crashWrite(const char* text);
void crashWriteBytes(const char* bytes, std::size_t length);
void crashWriteUnsigned(std::uintptr_t value, unsigned base);
const char* crashSignalName(int signal);
// SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL and SIGTRAP -> crashHandler on a 64 KiB alternate
// stack; each handler is reset to the default on entry so a fault inside the report ends it.
bool installCrashHandlers();
