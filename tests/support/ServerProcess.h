#pragma once

// The real program, started for a test: `auralith --headless -u <free port>` with extra
// arguments, ready once it answers "/status", stopped with a signal, with its standard error
// collected the whole time. And a UDP client that talks OSC to it from its own port.
//
// The ports the harness picks come from FreePort.h, where no other test is handed them; should
// something take one all the same before the program binds it, the program ends saying so and
// the harness starts it again on other ports. Any other failure to start stays a failure.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/OscValue.h"

namespace al_test {

// Argument i of a reply as the type a test expects, or a value no reply carries when it is not.
std::string stringArg(const osc_test::Message& m, std::size_t i);
std::int32_t intArg(const osc_test::Message& m, std::size_t i);

// One UDP socket on 127.0.0.1 with a port of its own, sending to one server port.
class UdpOscClient {
public:
    // Room for a burst of a few hundred replies that arrive while the test is busy elsewhere;
    // `receiveBuffer` asks for more, beyond the system's limit (net.core.rmem_max) where the test
    // may (as root), for a client that a flood of replies must not overrun.
    static constexpr int kReceiveBuffer = 1 << 20;
    explicit UdpOscClient(std::uint16_t serverPort, int receiveBuffer = kReceiveBuffer);
    ~UdpOscClient();
    UdpOscClient(const UdpOscClient&) = delete;
    UdpOscClient& operator=(const UdpOscClient&) = delete;

    bool send(const osc_test::Bytes& packet);
    // The next datagram read as a message (bundles are flattened and queued), or nothing when
    // none arrives in time.
    std::optional<osc_test::Message> receive(std::chrono::milliseconds timeout);
    // Skips messages until one with `address` arrives; the skipped ones are kept in `skipped`.
    std::optional<osc_test::Message> waitFor(const std::string& address,
                                             std::chrono::milliseconds timeout);
    std::uint16_t localPort() const { return localPort_; }

    std::vector<osc_test::Message> skipped;

private:
    int fd_ = -1;
    std::uint16_t serverPort_;
    std::uint16_t localPort_ = 0;
    std::vector<osc_test::Message> pending_;
};

class ServerProcess {
public:
    // What the program's standard error is.
    enum class Stderr {
        Read,        // a pipe the test reads all the time
        ReaderGone,  // a pipe whose reading end is closed at once: writes to it fail
        Unread,      // a pipe (of one page) nobody reads until startReadingStderr()
        ReadSlowly,  // a pipe read every 100 ms, what it holds then
        StoppedTerminal,  // a terminal whose output is stopped, as Ctrl-S stops it, until
                          // startReadingStderr() starts it again
        Closed,      // no descriptor 2 at all, as `2>&-` leaves it
    };

    struct Options {
        std::string binary;
        std::vector<std::string> extraArgs;
        std::uint16_t port = 0;      // 0: a free UDP port
        // Commands over TCP on a free port (tcpPort()), bound to 127.0.0.1, instead of UDP; the
        // program is ready once its banner names the port (which needs Stderr::Read).
        bool overTcp = false;
        bool headless = true;
        bool waitUntilReady = true;  // poll "/status" (over TCP: the banner) until it answers
        Stderr stderrMode = Stderr::Read;
        bool stdinAndStdoutClosed = false;  // descriptors 0 and 1 closed too (else 1 is /dev/null)
        std::chrono::milliseconds readyTimeout{30000};
        std::vector<std::string> environment;  // NAME=value entries, in place of inherited ones
        // Where the ports the harness picks come from (SOCK_DGRAM or SOCK_STREAM asked):
        // freeUdpPort and freeTcpPort unless a test has to know the pick beforehand.
        std::function<std::uint16_t(int socketType)> pickPort;
    };

    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // False when the program could not be started or did not answer in time (it is then killed).
    // A program that ends because a port the harness picked for it was taken in the meantime is
    // started again on other ports, when its standard error can be read (Stderr::Read or Unread)
    // and it is waited for; up to kStartAttempts times in all.
    static constexpr int kStartAttempts = 5;
    bool start(Options options);
    // Sends `signal` and waits for the exit; the exit status, 128 + signal for a death by
    // signal, or -1 when it had to be killed after the timeout.
    int stop(int signal, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    // Waits for an exit that something else causes; -1 on timeout (the process keeps running).
    int waitForExit(std::chrono::milliseconds timeout);
    bool running();

    std::uint16_t port() const { return port_; }
    std::uint16_t tcpPort() const { return tcpPort_; }  // with Options::overTcp
    pid_t pid() const { return pid_; }
    // With Stderr::Unread or StoppedTerminal: from now on standard error is read, as with
    // Stderr::Read.
    void startReadingStderr();
    std::string stderrText() const;
    // Waits until standard error contains `text`.
    bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

private:
    enum class Attempt { Ready, PortTaken, Failed };
    Attempt startOnce(const Options& options);
    bool portTakenAtStart(bool udpPortPicked);
    void forgetRun();
    void readStderr(int fd, bool slowly = false);
    bool pingStatus(std::chrono::milliseconds timeout);
    bool waitForBanner(std::chrono::milliseconds timeout);
    int exitStatus(int status) const;

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t tcpPort_ = 0;
    int exitCode_ = -1;
    bool exited_ = false;
    mutable std::mutex stderrMutex_;
    std::string stderr_;
    std::thread stderrReader_;
    int unreadStderr_ = -1;     // the pipe's reading end, or the terminal's master side
    int stoppedTerminal_ = -1;  // the terminal the program writes to, kept to start it again
};

}  // namespace al_test
