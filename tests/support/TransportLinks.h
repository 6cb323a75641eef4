#pragma once

// A client's end of each command transport, behind one interface: UDP to the command port, a
// Unix datagram socket bound to a path of its own, a TCP or Unix stream connection (every packet
// framed by its big-endian 32-bit length), and the shared-memory peer. Tools and tests that drive
// the real program over every transport the same way take whichever the run asks for.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/OscValue.h"

namespace al_test {

class ShmPeer;

class Link {
public:
    virtual ~Link() = default;
    // False when the packet could not be handed over now (full plane, closed connection).
    virtual bool send(const osc_test::Bytes& packet) = 0;
    // Appends the payloads received within `waitMs` (none when nothing came).
    virtual void receive(std::vector<osc_test::Bytes>* out, int waitMs) = 0;
    virtual bool alive() const { return true; }
};

// Datagram sockets: UDP to the command port on 127.0.0.1, or a Unix datagram socket bound to a
// path of its own (so that the server can answer it). Each asks for a large receive buffer, so
// that a burst of replies waits in the kernel while the test does something else.
class DatagramLink : public Link {
public:
    static std::unique_ptr<DatagramLink> udp(std::uint16_t port);
    static std::unique_ptr<DatagramLink> unixDgram(const std::string& serverPath, const std::string& ownPath);
    DatagramLink() = default;
    ~DatagramLink() override;
    DatagramLink(const DatagramLink&) = delete;
    DatagramLink& operator=(const DatagramLink&) = delete;

    bool send(const osc_test::Bytes& packet) override;
    void receive(std::vector<osc_test::Bytes>* out, int waitMs) override;

private:
    int fd_ = -1;
    sockaddr_storage to_{};
    socklen_t toLen_ = 0;
};

// A TCP connection to 127.0.0.1 or a Unix stream connection. Commands go out as they are made
// (no Nagle delay), as a real-time client sends them.
class StreamLink : public Link {
public:
    static std::unique_ptr<StreamLink> tcp(std::uint16_t port);
    static std::unique_ptr<StreamLink> unixStream(const std::string& path);
    StreamLink() = default;
    ~StreamLink() override;
    StreamLink(const StreamLink&) = delete;
    StreamLink& operator=(const StreamLink&) = delete;

    bool alive() const override { return open_; }
    bool send(const osc_test::Bytes& packet) override;
    void receive(std::vector<osc_test::Bytes>* out, int waitMs) override;

private:
    int fd_ = -1;
    std::atomic<bool> open_{false};
    osc_test::Bytes pending_;  // the start of a frame not yet received whole
};

// The shared-memory command plane and reply ring, through a peer that has opened the segment.
class ShmLink : public Link {
public:
    explicit ShmLink(ShmPeer* peer) : peer_(peer) {}
    bool send(const osc_test::Bytes& packet) override;
    // The reply ring has no doorbell for the peer: it is looked at every millisecond.
    void receive(std::vector<osc_test::Bytes>* out, int waitMs) override;

private:
    ShmPeer* peer_;
};

}  // namespace al_test
