// Load tool for the UDP command port: sends "/sync" commands, each with its own id, at a chosen
// rate, matches the "/synced" answers, and prints how many were sent, answered and lost, with the
// round-trip time (median and 99th percentile). Needs nothing but the server's host and port.
//
//   udp_load [--host 127.0.0.1] [--port 57110] [--rate 1000] [--seconds 5] [--wait-ms 1000]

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
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "udp_load: %s\nusage: udp_load [--host H] [--port P] [--rate commands/s] "
               "[--seconds S] [--wait-ms W]\n",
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
    } else {
      usage(("unknown option " + flag).c_str());
    }
  }
  if (!(options.rate > 0) || !(options.seconds > 0) || options.waitMs < 0) {
    usage("rate and seconds must be above 0, wait-ms not below 0");
  }
  return options;
}

// A socket on an ephemeral port, connected to the server so that only its datagrams arrive.
int connectTo(const Options& options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found);
  if (rc != 0) usage(gai_strerror(rc));
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) usage("cannot reach the server's address");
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
  const int fd = connectTo(options);
  const size_t total = static_cast<size_t>(std::llround(options.rate * options.seconds));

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

  const auto period = std::chrono::duration<double>(1.0 / options.rate);
  const Clock::time_point start = Clock::now();
  size_t sent = 0;
  for (size_t i = 1; i <= total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * (i - 1)));
    const std::vector<uint8_t> packet =
        osc::encode("/sync", std::vector<osc::OscArg>{osc::Int{static_cast<int32_t>(i)}});
    sentAt[i].store(nowNs());
    if (send(fd, packet.data(), packet.size(), 0) == static_cast<ssize_t>(packet.size())) ++sent;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(options.waitMs));
  stop.store(true);
  receiver.join();
  close(fd);

  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(roundTrips.begin(), roundTrips.end());
  const size_t replies = roundTrips.size();
  std::printf("sent %zu  answered %zu  lost %zu  (%.1f s, %zu unmatched datagrams)\n", sent, replies,
              sent - std::min(sent, replies), elapsed, unexpected);
  std::printf("/sync round trip: median %.3f ms  p99 %.3f ms\n", percentileMs(roundTrips, 0.5),
              percentileMs(roundTrips, 0.99));
  return 0;
}
