#pragma once
// Ports on 127.0.0.1 for tests that run side by side (CTest runs several test programs at once,
// each starting servers). A port is picked where the kernel never picks one for a socket bound to
// port 0 or for an outgoing connection (below the system's ephemeral range), is free to bind at
// the moment of asking, and is claimed for the calling process, until it ends, in a lock file
// that every test process on the machine consults: between the pick and the bind that follows
// it, no other test is handed the same port and no client socket is given it by the kernel.
// A machine whose ephemeral range leaves no room below it gets the kernel's pick instead.

#include <cstdint>

namespace al_test {

std::uint16_t freeUdpPort();
std::uint16_t freeTcpPort();

// Claims `port` for this process: true when no other process holds it (this one may already).
// The pickers above use it; a test uses it to see that a port handed out is held.
bool claimPort(std::uint16_t port);

// Whether a socket of `type` (SOCK_DGRAM, SOCK_STREAM) can bind `port` on 127.0.0.1 now; the
// pickers hand out only such ports.
bool bindable(int type, std::uint16_t port);

}  // namespace al_test
