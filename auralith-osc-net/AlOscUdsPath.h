// Unix-domain socket paths shared by the stream server and the datagram socket: how path
// bytes from the flat interface become a socket address, how a file left by a dead server is
// told apart from one that must be kept, and how a socket file is created owner-only.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ctime>
#include <string>

namespace auralith_osc_net::uds {

// The text of a pointer-plus-length string from the flat interface, or nothing when the
// pointer is null, the length is 0 or the bytes are not strict UTF-8.
std::optional<std::string> nonempty_utf8(const uint8_t* p, uint32_t n);

// Places a filesystem path in a Unix socket address. Fails with an error text when the path
// is empty, contains a NUL byte (the kernel would silently address a shorter path) or does not
// fit with its terminator.
bool make_unix_address(const std::string& path, sockaddr_un* addr, socklen_t* addrLen,
                       std::string* error);

// Makes the path free for a new socket of `type` (SOCK_STREAM or SOCK_DGRAM). Nothing there:
// true. A socket file that refuses connections (its server is gone): removed, true. Anything
// else stays where it is and the result is false with an error text: a file that is not a
// socket (a symbolic link included), or a socket some live server still answers on.
bool clear_stale_socket(const std::string& path, int type, std::string* error);

// Binds fd to a filesystem address so that the socket file has mode 0600 from the moment it
// exists, whatever the process umask: the kernel takes a new socket file's mode from the
// socket's own inode, which fchmod can set before bind. Returns 0 or the errno of the failure.
int bind_owner_only(int fd, const sockaddr_un& addr, socklen_t addrLen);

// The path a datagram's sender is bound to, as reported by recvfrom: empty for an unbound or
// abstract sender and for a path that is not UTF-8, otherwise the path cut at its first NUL.
std::string sender_path(const sockaddr_un& addr, socklen_t addrLen);

// Which socket is bound at `path` now: a number that changes when the socket file is replaced
// (its device, inode and the time it was made: its birth time where the file system keeps one,
// else its modification time), so that a client whose socket closed is not taken for the next one
// bound at the same path, while a touch of a live client's file leaves it the same client. 0 when
// no socket file is there.
uint64_t socket_owner(const std::string& path);

// The owner of a datagram sent from `path` at `sentAt` (the system's time of the send): that of
// the socket bound there now, or kEarlierSocket when that socket file was made after the send or
// none is there (its sender has gone), so that a datagram which waited unread while its sender
// closed and another socket took the path is not taken for the newer socket's. A send within the
// file system's time granularity of the new bind (a few milliseconds) cannot be told apart and
// counts as the newer socket's, as does any send while the file's time is still to come by the
// clock (a clock set back since the bind): such a time orders nothing.
inline constexpr uint64_t kEarlierSocket = 1;
uint64_t datagram_owner(const std::string& path, const timespec& sentAt);

// Whether a socket file made at `madeAt` came after a send at `sentAt`, as the clock reads `now`.
bool made_after_send(const timespec& madeAt, const timespec& sentAt, const timespec& now);

}  // namespace auralith_osc_net::uds
