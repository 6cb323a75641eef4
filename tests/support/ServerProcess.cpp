#include "tests/support/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "tests/support/ChildEnvironment.h"
#include "tests/support/FreePort.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/ShmPeer.h"

namespace al_test {

using Clock = std::chrono::steady_clock;

std::string stringArg(const osc_test::Message& m, std::size_t i) {
    return i < m.args.size() && std::holds_alternative<std::string>(m.args[i].value)
               ? std::get<std::string>(m.args[i].value)
               : std::string("<not a string>");
}

std::int32_t intArg(const osc_test::Message& m, std::size_t i) {
    return i < m.args.size() && std::holds_alternative<std::int32_t>(m.args[i].value)
               ? std::get<std::int32_t>(m.args[i].value)
               : INT32_MIN;
}

UdpOscClient::UdpOscClient(std::uint16_t serverPort, int receiveBuffer) : serverPort_(serverPort) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool forced = fd_ >= 0 && receiveBuffer > kReceiveBuffer &&
                        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) == 0;
    if (fd_ >= 0 && !forced) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = 0;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
        socklen_t len = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
        localPort_ = ntohs(local.sin_port);
    }
}

UdpOscClient::~UdpOscClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool UdpOscClient::send(const osc_test::Bytes& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(serverPort_);
    return ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(packet.size());
}

std::optional<osc_test::Message> UdpOscClient::receive(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (pending_.empty()) {
        // Rounded up: a wait shorter than a millisecond must still look at the socket.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        const osc_test::ReadResult r = osc_test::read(buffer, static_cast<std::size_t>(n));
        if (!r.ok()) continue;
        for (osc_test::Message& m : osc_test::flatten(r.packet)) pending_.push_back(std::move(m));
    }
    osc_test::Message first = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return first;
}

std::optional<osc_test::Message> UdpOscClient::waitFor(const std::string& address,
                                                       std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = receive(left);
        if (!m) return std::nullopt;
        if (m->address == address) return m;
        skipped.push_back(std::move(*m));
    }
}

namespace {

// A server that died by a signal could not remove its shared-memory segment; a later server on
// the same port would, but tests rarely reuse a port, and each leftover holds megabytes of
// /dev/shm until the machine restarts. The owner's lock tells a dead owner's segment apart.
void removeSegmentOfDeadServer(std::uint16_t port) {
    const std::string object = ShmPeer::objectName(port);
    const int fd = ::shm_open(object.c_str(), O_RDONLY, 0);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::shm_unlink(object.c_str());
    ::close(fd);
}

// A pseudo-terminal as `ends`: [0] its master side, which reads what the program writes, [1] the
// terminal itself, with its output stopped as Ctrl-S stops it, and with line feeds passed as they
// are (no carriage returns added).
bool openStoppedTerminal(int ends[2]) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    char name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return false;
    }
    const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (terminal < 0 || ::tcgetattr(terminal, &settings) != 0) {
        if (terminal >= 0) ::close(terminal);
        ::close(master);
        return false;
    }
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(terminal, TCSANOW, &settings);
    ::tcflow(terminal, TCOOFF);
    ends[0] = master;
    ends[1] = terminal;
    return true;
}

}  // namespace

ServerProcess::~ServerProcess() {
    if (pid_ > 0 && !exited_) stop(SIGKILL, std::chrono::milliseconds(5000));
    if (stderrReader_.joinable()) stderrReader_.join();
    if (unreadStderr_ >= 0) ::close(unreadStderr_);
    if (stoppedTerminal_ >= 0) ::close(stoppedTerminal_);
    if (pid_ > 0 && exited_ && exitCode_ >= 128) removeSegmentOfDeadServer(port_);
}

bool ServerProcess::start(Options options) {
    const std::function<std::uint16_t(int)> pick =
        options.pickPort ? options.pickPort
                         : [](int type) { return type == SOCK_STREAM ? freeTcpPort() : freeUdpPort(); };
    for (int attempt = 1;; ++attempt) {
        port_ = options.port != 0 ? options.port : pick(SOCK_DGRAM);
        tcpPort_ = options.overTcp ? pick(SOCK_STREAM) : 0;
        const Attempt result = startOnce(options);
        if (result == Attempt::Ready) return true;
        if (result == Attempt::Failed || attempt == kStartAttempts) return false;
        // Said in the test's own output, so that a log shows how often it happens.
        std::fprintf(stderr, "[test harness] a port picked for the program (udp %u, tcp %u) was taken before it "
                     "bound it: starting it again on others\n", unsigned{port_}, unsigned{tcpPort_});
        forgetRun();
    }
}

ServerProcess::Attempt ServerProcess::startOnce(const Options& options) {
    int errPipe[2];
    if (options.stderrMode == Stderr::StoppedTerminal) {
        if (!openStoppedTerminal(errPipe)) return Attempt::Failed;
    } else if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        return Attempt::Failed;
    }
    // One page: a log nobody reads fills it after a few dozen lines, not after hundreds.
    if (options.stderrMode == Stderr::Unread) ::fcntl(errPipe[1], F_SETPIPE_SZ, 4096);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stderrMode == Stderr::Closed) {
        posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    }
    if (options.stdinAndStdoutClosed) {
        posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }

    std::vector<std::string> args = {options.binary};
    if (options.headless) args.push_back("--headless");
    args.push_back("-u");
    args.push_back(std::to_string(port_));
    if (options.overTcp) args.insert(args.end(), {"--tcp", std::to_string(tcpPort_), "-B", "127.0.0.1"});
    for (const std::string& a : options.extraArgs) args.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = environmentWith(options.environment);
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int spawned =
        posix_spawn(&pid_, options.binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (options.stderrMode == Stderr::StoppedTerminal) {
        stoppedTerminal_ = errPipe[1];
    } else {
        ::close(errPipe[1]);
    }
    if (spawned != 0) {
        ::close(errPipe[0]);
        pid_ = -1;
        return Attempt::Failed;
    }
    switch (options.stderrMode) {
        case Stderr::Read:
        case Stderr::ReadSlowly:
            stderrReader_ = std::thread(
                [this, fd = errPipe[0], slowly = options.stderrMode == Stderr::ReadSlowly] { readStderr(fd, slowly); });
            break;
        case Stderr::Unread:
        case Stderr::StoppedTerminal:
            unreadStderr_ = errPipe[0];
            break;
        case Stderr::ReaderGone:
        case Stderr::Closed:
            ::close(errPipe[0]);
            break;
    }
    if (!options.waitUntilReady) return Attempt::Ready;
    if (options.overTcp ? waitForBanner(options.readyTimeout) : pingStatus(options.readyTimeout)) {
        return Attempt::Ready;
    }
    if (portTakenAtStart(options.port == 0)) return Attempt::PortTaken;
    stop(SIGKILL, std::chrono::milliseconds(5000));
    return Attempt::Failed;
}

// The program ended with status 1, saying that a port picked for it was in use: the UDP command
// port ("[auralith] ERROR: UDP port N cannot be bound on ...: Address already in use", or the
// transport's "[osc] ingress bind 127.0.0.1:N failed: Address already in use ..." when it was
// taken between the program's check and its bind), or the TCP one ("[osc] TCP bind
// 127.0.0.1:N failed: Address already in use ..."). Only what it said tells: a program that ends
// for any other reason, on a port the test chose, or whose standard error cannot be read, is not
// started again.
bool ServerProcess::portTakenAtStart(bool udpPortPicked) {
    if (running() || exitCode_ != 1) return false;
    std::string text;
    if (stderrReader_.joinable()) {
        stderrReader_.join();  // the program has ended: the pipe is at its end
        text = stderrText();
    } else if (unreadStderr_ >= 0 && stoppedTerminal_ < 0) {
        // What a pipe nobody read holds (its writer has ended: nothing more comes).
        ::fcntl(unreadStderr_, F_SETFL, O_NONBLOCK);
        char chunk[4096];
        for (ssize_t n; (n = ::read(unreadStderr_, chunk, sizeof chunk)) > 0;) {
            text.append(chunk, static_cast<std::size_t>(n));
        }
    } else {
        return false;
    }
    std::vector<std::uint16_t> picked;
    if (udpPortPicked) picked.push_back(port_);
    if (tcpPort_ != 0) picked.push_back(tcpPort_);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.find("Address already in use") == std::string::npos) continue;
        for (const std::uint16_t port : picked) {
            const std::string number = std::to_string(port);
            if (line.find("UDP port " + number + " ") != std::string::npos ||
                line.find(":" + number + " failed") != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// Leaves the object as before a start, for the next attempt.
void ServerProcess::forgetRun() {
    if (stderrReader_.joinable()) stderrReader_.join();
    if (unreadStderr_ >= 0) ::close(unreadStderr_);
    if (stoppedTerminal_ >= 0) ::close(stoppedTerminal_);
    unreadStderr_ = -1;
    stoppedTerminal_ = -1;
    pid_ = -1;
    exited_ = false;
    exitCode_ = -1;
    const std::lock_guard<std::mutex> lock(stderrMutex_);
    stderr_.clear();
}

void ServerProcess::startReadingStderr() {
    if (unreadStderr_ < 0 || stderrReader_.joinable()) return;
    if (stoppedTerminal_ >= 0) {
        ::tcflow(stoppedTerminal_, TCOON);
        // The master side reads as ended once no one else holds the terminal: the reader then
        // ends with the program.
        ::close(stoppedTerminal_);
        stoppedTerminal_ = -1;
    }
    stderrReader_ = std::thread([this, fd = unreadStderr_] { readStderr(fd); });
    unreadStderr_ = -1;
}

void ServerProcess::readStderr(int fd, bool slowly) {
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n <= 0) break;
        {
            const std::lock_guard<std::mutex> lock(stderrMutex_);
            stderr_.append(chunk.data(), static_cast<std::size_t>(n));
        }
        if (slowly) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(fd);
}

bool ServerProcess::pingStatus(std::chrono::milliseconds timeout) {
    UdpOscClient client(port_);
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (!running()) return false;
        client.send(osc_test::message("/status"));
        if (client.waitFor("/status.reply", std::chrono::milliseconds(200))) return true;
        // A build whose World has no "/status" yet still shows it is up through the engine's
        // own namespace; the probe unsubscribes again at once.
        client.send(osc_test::message("/auralith/notify"));
        if (client.waitFor("/auralith/notify.reply", std::chrono::milliseconds(200))) {
            client.send(osc_test::message("/auralith/notify/unregister"));
            return true;
        }
    }
    return false;
}

bool ServerProcess::waitForBanner(std::chrono::milliseconds timeout) {
    const std::string line = "  TCP port " + std::to_string(tcpPort_) + " (max ";
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && running()) {
        if (stderrText().find(line) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return stderrText().find(line) != std::string::npos && running();
}

int ServerProcess::exitStatus(int status) const {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool ServerProcess::running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exited_ = true;
        exitCode_ = exitStatus(status);
        return false;
    }
    return true;
}

int ServerProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (stderrReader_.joinable()) stderrReader_.join();
    return exitCode_;
}

int ServerProcess::stop(int signal, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    if (!exited_) ::kill(pid_, signal);
    const int code = waitForExit(timeout);
    // A program that crashed says why in its log, which the test may not print.
    if (const int by = code - 128; code > 128 && by != signal && by != SIGKILL) {
        std::fprintf(stderr, "[test harness] the program ended by signal %d (%s); its log:\n%s\n", by, strsignal(by),
                     stderrText().c_str());
    }
    if (code != -1 || exited_) return code;
    ::kill(pid_, SIGKILL);
    waitForExit(std::chrono::milliseconds(5000));
    return -1;
}

std::string ServerProcess::stderrText() const {
    const std::lock_guard<std::mutex> lock(stderrMutex_);
    return stderr_;
}

bool ServerProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (stderrText().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return stderrText().find(text) != std::string::npos;
}

}  // namespace al_test
