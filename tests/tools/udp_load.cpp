// Load tool for the UDP command port: sends "/sync" commands, each with its own id, matches the
// "/synced" answers, and prints how many were sent, answered and lost, with the round-trip time
// (median and 99th percentile). Needs nothing but the server's host and port.
//
// Steady load: a command every 1/rate seconds for the given time.
//   udp_load [--host 127.0.0.1] [--port 57110] [--rate 1000] [--seconds 5] [--wait-ms 1000]
// Bursts: `--bursts` times, `--burst` commands sent back to back as fast as the socket takes
// them, then `--pause-ms` of quiet.
//   udp_load --burst 10000 [--bursts 1] [--pause-ms 1000] [--wait-ms 1000]
//
// The server answers from another port than its command port, so the socket is not connected:
// every datagram that reaches it is looked at.

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "osc-codec/osc_codec.h"

namespace {

namespace osc = auralith_osc::osc;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "57110";
  double rate = 1000;
  double seconds = 5;
  int waitMs = 1000;
  long burst = 0;  // commands per burst; 0: steady load at `rate`
  long bursts = 1;
  int pauseMs = 1000;
};

// Large enough for a whole burst of answers while the receiving thread is not scheduled; the
// kernel caps it at its configured maximum.
constexpr int kReceiveBufferBytes = 8 << 20;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "udp_load: %s\nusage: udp_load [--host H] [--port P] [--rate commands/s] "
               "[--seconds S] [--burst N [--bursts K] [--pause-ms P]] [--wait-ms W]\n",
               why);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage(("missing value after " + flag).c_str());
    const char* value = argv[++i];
    if (flag == "--host") {
      options.host = value;
    } else if (flag == "--port") {
      options.port = value;
    } else if (flag == "--rate") {
      options.rate = std::atof(value);
    } else if (flag == "--seconds") {
      options.seconds = std::atof(value);
    } else if (flag == "--wait-ms") {
      options.waitMs = std::atoi(value);
    } else if (flag == "--burst") {
      options.burst = std::atol(value);
    } else if (flag == "--bursts") {
      options.bursts = std::atol(value);
    } else if (flag == "--pause-ms") {
      options.pauseMs = std::atoi(value);
    } else {
      usage(("unknown option " + flag).c_str());
    }
  }
  if (!(options.rate > 0) || !(options.seconds > 0) || options.waitMs < 0) {
    usage("rate and seconds must be above 0, wait-ms not below 0");
  }
  if (options.burst < 0 || options.bursts < 1 || options.pauseMs < 0) {
    usage("burst not below 0, bursts at least 1, pause-ms not below 0");
  }
  return options;
}

// How many commands a run sends; ids run from 1 to this.
size_t commandCount(const Options& options) {
  if (options.burst > 0) return static_cast<size_t>(options.burst) * static_cast<size_t>(options.bursts);
  return static_cast<size_t>(std::llround(options.rate * options.seconds));
}

struct Server {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The server's address and a socket of its family on an ephemeral port.
int openSocket(const Options& options, Server* server) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found);
  if (rc != 0) usage(gai_strerror(rc));
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    std::memcpy(&server->address, a->ai_addr, a->ai_addrlen);
    server->length = a->ai_addrlen;
  }
  freeaddrinfo(found);
  if (fd < 0) usage("cannot open a socket for the server's address");
  const int size = kReceiveBufferBytes;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

double percentileMs(std::vector<int64_t>& sortedNs, double fraction) {
  if (sortedNs.empty()) return 0;
  // Nearest rank: the smallest value with at least `fraction` of all values at or below it.
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sortedNs.size())));
  rank = std::clamp<size_t>(rank, 1, sortedNs.size());
  return static_cast<double>(sortedNs[rank - 1]) / 1e6;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  Server server;
  const int fd = openSocket(options, &server);
  const size_t total = commandCount(options);

  // Send times by id (ids start at 1); a reply is counted once, however often it comes.
  std::vector<std::atomic<int64_t>> sentAt(total + 1);
  std::vector<std::atomic<bool>> answered(total + 1);
  std::vector<int64_t> roundTrips;
  roundTrips.reserve(total);
  size_t unexpected = 0;
  std::atomic<bool> stop{false};

  std::thread receiver([&] {
    std::vector<uint8_t> buffer(65536);
    while (!stop.load()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) continue;
      const int64_t arrived = nowNs();
      const auto message = osc::decode(buffer.data(), static_cast<size_t>(n));
      const osc::Int* id = message && message->address == "/synced" && !message->args.empty()
                               ? message->args[0].get<osc::Int>()
                               : nullptr;
      if (id == nullptr || id->value < 1 || static_cast<size_t>(id->value) > total ||
          answered[static_cast<size_t>(id->value)].exchange(true)) {
        ++unexpected;
        continue;
      }
      roundTrips.push_back(arrived - sentAt[static_cast<size_t>(id->value)].load());
    }
  });

  size_t sent = 0;
  auto sendOne = [&](size_t id) {
    const std::vector<uint8_t> packet =
        osc::encode("/sync", std::vector<osc::OscArg>{osc::Int{static_cast<int32_t>(id)}});
    sentAt[id].store(nowNs());
    const ssize_t n = sendto(fd, packet.data(), packet.size(), 0,
                             reinterpret_cast<const sockaddr*>(&server.address), server.length);
    if (n == static_cast<ssize_t>(packet.size())) ++sent;
  };

  const Clock::time_point start = Clock::now();
  if (options.burst > 0) {
    size_t id = 0;
    for (long b = 0; b < options.bursts; ++b) {
      if (b > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.pauseMs));
      for (long i = 0; i < options.burst; ++i) sendOne(++id);
    }
  } else {
    const auto period = std::chrono::duration<double>(1.0 / options.rate);
    for (size_t i = 1; i <= total; ++i) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * (i - 1)));
      sendOne(i);
    }
  }
  const double sending = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(options.waitMs));
  stop.store(true);
  receiver.join();
  close(fd);

  std::sort(roundTrips.begin(), roundTrips.end());
  const size_t replies = roundTrips.size();
  std::printf("sent %zu  answered %zu  lost %zu  (sent in %.3f s, %zu unmatched datagrams)\n", sent, replies,
              sent - std::min(sent, replies), sending, unexpected);
  std::printf("/sync round trip: median %.3f ms  p99 %.3f ms\n", percentileMs(roundTrips, 0.5),
              percentileMs(roundTrips, 0.99));
  return replies == sent ? 0 : 1;
}
