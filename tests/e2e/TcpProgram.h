// The real program serving OSC over TCP alone (length-prefixed frames), for the tests that need a
// transport that loses nothing and keeps order whatever the load.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/auralith-osc-net/AlOscUdsTestSupport.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"

namespace e2e_test {

inline al_test::Bytes framed(const osc_test::Bytes& packet) {
    return al_test::frame_bytes(al_test::Bytes(packet.begin(), packet.end()));
}

// The program started with `options` and a TCP port on the loopback address instead of UDP.
class TcpProgram {
public:
    explicit TcpProgram(al_test::ServerProcess::Options options) {
        options.overTcp = true;
        started_ = server.start(options);
    }
    bool started() const { return started_; }
    al_test::Client connect() const { return al_test::Client::tcp("127.0.0.1", server.tcpPort()); }

    al_test::ServerProcess server;

private:
    bool started_ = false;
};

}  // namespace e2e_test
