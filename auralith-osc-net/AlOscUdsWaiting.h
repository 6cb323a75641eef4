// What the system tells of the datagrams waiting at another process's Unix socket: whether any
// wait unread, and how long the first one is.
//
// A client whose socket is connected to the server's path takes datagrams from the server's
// bound socket alone, so it is sent to from there, and the bound socket's count of what it sent
// unread (SIOCOUTQ) is one sum over every such client: it cannot say which of them read. The
// system's socket diagnostics (NETLINK_SOCK_DIAG, unix_diag) can: asked for one socket by its
// inode, they tell the length of the first datagram waiting at it, 0 when none waits. That is
// not a count: a client that reads one of several datagrams of the same length looks the same
// as one that reads none, which the caller allows for (AlOscUdsSenders.h).
//
// A client is found once, among the sockets connected to the bound socket, by the socket file
// bound at its path (one question that lists every connected Unix socket of the network
// namespace, once for each place a connected client is given); later questions name its inode and
// the cookie the system gave it, so that a socket closed since, whose inode another one took, is
// told apart. The system answers in the asking thread: nothing here waits for another process. Where the system has no
// such diagnostics, or the client's socket lives in another network namespace (the system tells
// only of sockets in its own), nothing is found and the caller goes by the sum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace auralith_osc_net::uds {

class WaitingAtSockets {
 public:
  // A socket the system told of: its inode and the cookie that stays its own.
  struct Socket {
    uint32_t inode = 0;
    uint32_t cookie[2] = {0, 0};
  };

  WaitingAtSockets();
  ~WaitingAtSockets();
  WaitingAtSockets(const WaitingAtSockets&) = delete;
  WaitingAtSockets& operator=(const WaitingAtSockets&) = delete;

  // The socket bound at `path` whose peer is the socket `peerFd`; nothing when the system does
  // not tell or no such socket is connected to it now.
  std::optional<Socket> connectedTo(int peerFd, const std::string& path);
  // The length of the first datagram waiting at the socket, 0 when none waits; nothing when the
  // system does not tell (the socket closed meanwhile, or the question failed).
  std::optional<uint32_t> firstWaiting(const Socket& socket);

 private:
  // Sends a request and hands each message of its answer to `each` until the answer ends;
  // false when it could not be asked or answered whole.
  template <typename Each>
  bool ask(const void* request, uint32_t length, Each each);

  int fd_ = -1;  // the diagnostics socket, opened on first use; -2 once it cannot be
  uint32_t sequence_ = 0;
  std::vector<char> buffer_;  // what an answer is read into
};

}  // namespace auralith_osc_net::uds
