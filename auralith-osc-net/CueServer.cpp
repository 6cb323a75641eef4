/*
 * Runs receive threads that turn inbound OSC datagrams into wrapped cue messages for a callback.
 * Each datagram passes through on_datagram, which checks the on/off flag and decodes, then through
 * forward, which flattens bundles and encodes one outgoing message per inbound one. The threads of
 * a server share one stop flag, which its destructor sets before joining them. The callback runs
 * on those threads, so with both families bound it can be entered concurrently.
 */
#include "auralith-osc-net/CueServer.h"

#include <arpa/inet.h>

#include <string>

#include "auralith-osc-net/OscNetLog.h"
#include "auralith-osc-net/SocketAddressText.h"
#include "auralith-osc-net/UdpSocket.h"
#include "osc-codec/osc_codec.h"

namespace auralith_osc_net::cue {

namespace osc = auralith_osc::osc;

std::atomic<uint32_t> MALFORMED_LOGGED{0};

namespace {

constexpr uint32_t kMalformedLogLimit = 5;

void on_datagram(const CueSink& sink, const sockaddr* from, const uint8_t* data, size_t len) {
  // Tested before any decoding; the acquire load pairs with the release store in al_osc_configure.
  if (!sink.cues_on->load(std::memory_order_acquire)) return;
  char host[addr::kAddressTextMax];
  const size_t host_len = addr::format_ip(from, host);
  auto packet = osc::decode_packet_depth(data, len, 0);
  if (!packet) {
    // fetch_add returns the count before this packet, so values 0 to 4 log and the sixth packet
    // onward is only counted.
    if (MALFORMED_LOGGED.fetch_add(1, std::memory_order_relaxed) < kMalformedLogLimit) {
      osc_log("dropped malformed inbound OSC from %s (%zu bytes)", host, len);
    }
    return;
  }
  forward(sink, std::string_view(host, host_len), addr::port_of(from), *packet);
}

}  // namespace

CueServer::~CueServer() {
  // Set once before the first join, so all threads wind down together rather than one after
  // another.
  if (stop) stop->store(true, std::memory_order_release);
  for (std::thread& thread : threads) thread.join();
}

std::unique_ptr<CueServer> CueServer_Start(uint16_t port, bool loopback_only, const CueSink& sink) {
  const in_addr v4{htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY)};
  const in6_addr v6 = loopback_only ? in6addr_loopback : in6addr_any;
  const char* mode = loopback_only ? "loopback only" : "all interfaces";

  struct Bound {
    int fd;
    const char* family;
  };
  std::vector<Bound> bound;
  std::string error;
  if (int fd = udp::bind_v4(v4, port, "cue server", &error); fd >= 0) {
    bound.push_back({fd, "IPv4"});
  } else {
    osc_log("cue server IPv4 bind on port %u failed: %s", port, error.c_str());
  }
  if (int fd = udp::bind_v6_only(v6, port, "cue server", &error); fd >= 0) {
    bound.push_back({fd, "IPv6"});
  } else {
    osc_log("cue server IPv6 bind on port %u failed: %s", port, error.c_str());
  }
  if (bound.empty()) return nullptr;

  auto server = std::make_unique<CueServer>();
  server->stop = std::make_shared<std::atomic<bool>>(false);
  for (const Bound& b : bound) {
    auto thread = udp::start_receiver(b.fd, "al-osc-cue", server->stop,
                                      [sink](const sockaddr* from, const uint8_t* data, size_t len) {
                                        on_datagram(sink, from, data, len);
                                      });
    // start_receiver has already closed the descriptor here, so there is nothing to release.
    if (!thread) continue;
    server->threads.push_back(std::move(*thread));
    osc_log("cue server listening on port %u %s (%s)", port, b.family, mode);
  }
  return server;
}

void forward(const CueSink& sink, std::string_view host, int port, const osc::OscPacket& packet) {
  if (const osc::OscBundle* bundle = packet.bundle()) {
    // Nested bundles recurse with the same source; an empty bundle emits nothing.
    for (const osc::OscPacket& element : bundle->packets) forward(sink, host, port, element);
    return;
  }
  const osc::OscMessage& message = *packet.message();
  std::vector<osc::OscArg> args;
  // Three leading arguments precede the originals: a message with two arguments goes out with
  // five.
  args.reserve(3 + message.args.size());
  args.emplace_back(osc::String{std::string(host)});
  args.emplace_back(osc::Int{port});
  args.emplace_back(osc::String{message.address});
  args.insert(args.end(), message.args.begin(), message.args.end());
  const std::vector<uint8_t> bytes = osc::encode("/external-osc-cue", args);
  if (sink.emit) sink.emit(sink.ctx, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace auralith_osc_net::cue
