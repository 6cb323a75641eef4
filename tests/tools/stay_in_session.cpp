// Loaded into the JACK servers the tests start (LD_PRELOAD, tests/support/JackServer.cpp). jackd
// makes itself a session of its own; a kernel that shares the processor among sessions first
// (autogroups) may then leave that session unscheduled for many seconds while the test's own is
// busy: on two cores beside two busy loops the dummy server stood still for up to 30 s at a time,
// and every client waited on it. Here the server stays in the test's session, and shares its
// processor time as any of the test's processes does.

#include <unistd.h>

#include <cerrno>

// What setsid answers a process that leads its group already: the session is left as it is.
extern "C" pid_t setsid() noexcept {
    errno = EPERM;
    return -1;
}
