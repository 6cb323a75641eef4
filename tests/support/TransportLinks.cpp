/*
 * Implements the client ends of the command transports over sockets and shared memory. The
 * factories open and address a socket; after that, send and receive work the same way for the
 * caller whatever lies beneath. Datagrams keep packet boundaries by themselves, so only the stream
 * link adds a length prefix and reassembles frames, holding an incomplete one between calls. Both
 * socket receives wait once in poll and then drain without blocking, while the shared-memory link
 * polls its peer.
 */
#include "tests/support/TransportLinks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/support/ShmPeer.h"

namespace al_test {

namespace {

void setBigReceiveBuffer(int fd)
{
    const int bytes = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace

std::unique_ptr<DatagramLink> DatagramLink::udp(std::uint16_t port)
{
    auto l = std::make_unique<DatagramLink>();
    l->fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one; replies come back to it.
    bind(l->fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The generic storage holds either address family, and toLen_ tells sendto how much of it
    // counts.
    std::memcpy(&l->to_, &to, sizeof to);
    l->toLen_ = sizeof to;
    setBigReceiveBuffer(l->fd_);
    return l;
}

std::unique_ptr<DatagramLink> DatagramLink::unixDgram(const std::string& serverPath, const std::string& ownPath)
{
    auto l = std::make_unique<DatagramLink>();
    l->fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::snprintf(local.sun_path, sizeof local.sun_path, "%s", ownPath.c_str());
    // A socket file left from an earlier run would make bind fail with EADDRINUSE, so it goes
    // first.
    unlink(ownPath.c_str());
    bind(l->fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", serverPath.c_str());
    std::memcpy(&l->to_, &to, sizeof to);
    l->toLen_ = sizeof to;
    setBigReceiveBuffer(l->fd_);
    return l;
}

DatagramLink::~DatagramLink()
{
    if (fd_ >= 0)
        close(fd_);
}

bool DatagramLink::send(const osc_test::Bytes& packet)
{
    return sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to_), toLen_) ==
           static_cast<ssize_t>(packet.size());
}

void DatagramLink::receive(std::vector<osc_test::Bytes>* out, int waitMs)
{
    pollfd p{fd_, POLLIN, 0};
    // Zero is a timeout and a negative value an error; either way nothing is appended.
    if (poll(&p, 1, waitMs) <= 0)
        return;
    // Larger than the biggest IPv4 UDP payload (65507 bytes), so no UDP reply is cut short.
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0)
            return;
        out->emplace_back(buffer.begin(), buffer.begin() + n);
    }
}

std::unique_ptr<StreamLink> StreamLink::tcp(std::uint16_t port)
{
    auto l = std::make_unique<StreamLink>();
    l->fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // With Nagle's rule a small frame can wait for the previous one's acknowledgement and a
    // bundle arrive late.
    const int one = 1;
    setsockopt(l->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection still returns a link; the caller sees it through alive().
    l->open_ = connect(l->fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    return l;
}

std::unique_ptr<StreamLink> StreamLink::unixStream(const std::string& path)
{
    auto l = std::make_unique<StreamLink>();
    l->fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path.c_str());
    l->open_ = connect(l->fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    return l;
}

StreamLink::~StreamLink()
{
    if (fd_ >= 0)
        close(fd_);
}

bool StreamLink::send(const osc_test::Bytes& packet)
{
    if (!open_)
        return false;
    const uint32_t n = static_cast<uint32_t>(packet.size());
    // Each cast keeps the low eight bits: a packet of 300 bytes gets the prefix 00 00 01 2c.
    osc_test::Bytes frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
    frame.insert(frame.end(), packet.begin(), packet.end());
    size_t done = 0;
    while (done < frame.size()) {
        // The kernel may take only part of the frame, so the loop goes on from done. MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE that would end the process.
        const ssize_t w = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // Part of a frame may already be out, and anything sent after it would be misread as
            // its rest, so the link stays closed.
            open_ = false;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

void StreamLink::receive(std::vector<osc_test::Bytes>* out, int waitMs)
{
    if (!open_)
        return;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0)
        return;
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        // Zero means the peer has closed. The loop is left with break, not return, so frames that
        // arrived before the close are still delivered.
        if (n == 0)
            open_ = false;
        if (n <= 0)
            break;
        pending_.insert(pending_.end(), buffer, buffer + n);
    }
    size_t at = 0;
    while (pending_.size() - at >= 4) {
        // The uint8_t casts keep bytes of 0x80 and above from being sign-extended where char is
        // signed.
        const uint32_t len = (uint32_t(uint8_t(pending_[at])) << 24) | (uint32_t(uint8_t(pending_[at + 1])) << 16) |
                             (uint32_t(uint8_t(pending_[at + 2])) << 8) | uint32_t(uint8_t(pending_[at + 3]));
        // With 10 bytes pending and a first length of 3, one frame is delivered and at becomes 7;
        // the last 3 bytes are too few for a length and wait for the next call.
        if (pending_.size() - at - 4 < len)
            break;
        out->emplace_back(pending_.begin() + at + 4, pending_.begin() + at + 4 + len);
        at += 4 + len;
    }
    pending_.erase(pending_.begin(), pending_.begin() + at);
}

bool ShmLink::send(const osc_test::Bytes& packet) { return peer_->writeCommand(packet); }

void ShmLink::receive(std::vector<osc_test::Bytes>* out, int waitMs)
{
    // Counts sleeps, not clock time. With waitMs 0 the ring is read once without sleeping, and
    // entries already in out also end the wait after one read.
    for (int waited = 0;; ++waited) {
        for (ShmPeer::Reply& r : peer_->readReplies())
            out->push_back(std::move(r.payload));
        if (!out->empty() || waited >= waitMs)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace al_test
