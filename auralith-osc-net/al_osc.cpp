// Outbound datagrams and cue-server configuration of the al_osc_create handle.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "auralith-osc-net/AlOscHandle.h"
#include "auralith-osc-net/OscNetLog.h"
#include "auralith-osc-net/SocketAddressText.h"
#include "auralith-osc-net/UdpSocket.h"
#include "osc-codec/utf8.h"

using namespace auralith_osc_net;

namespace {

// Parses a numeric IPv4 or IPv6 address (an IPv6 zone is allowed); never asks a resolver.
addrinfo* parse_numeric(const uint8_t* host, uint32_t len, int port) {
  char text[256];
  if (len >= sizeof text || std::memchr(host, 0, len)) return nullptr;
  std::memcpy(text, host, len);
  text[len] = '\0';
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(text, service.c_str(), &hints, &found) != 0) return nullptr;
  return found;
}

void close_socket(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

extern "C" AlOsc* al_osc_create(void* ctx, AlOscEmitFn emit) {
  auto* osc = new AlOsc;
  osc->ctx = ctx;
  osc->emit = emit;
  osc->udp_v4 = udp::open_outbound(AF_INET);
  osc->udp_v6 = udp::open_outbound(AF_INET6);
  if (osc->udp_v4 < 0 && osc->udp_v6 < 0) osc_log("failed to open any outbound socket");
  return osc;
}

extern "C" void al_osc_send(AlOsc* osc, const uint8_t* host, uint32_t hostLen, int port,
                            const uint8_t* data, uint32_t len) {
  if (!osc || !host || !data || hostLen == 0 || port < 1 || port > 65535) return;
  if (!auralith_osc::utf8::is_valid(host, hostLen)) return;

  addrinfo* found = parse_numeric(host, hostLen, port);
  if (!found) {
    // Names are not looked up here: the sender is the ring-reader thread, which must not
    // wait on a resolver.
    const uint64_t nth = osc->refused_hosts.fetch_add(1, std::memory_order_relaxed) + 1;
    if (osc_worth_logging(nth)) {
      osc_log("send refused: host \"%s\" is not a numeric IPv4 or IPv6 address (%llu refused)",
              osc_printable(host, hostLen).c_str(), static_cast<unsigned long long>(nth));
    }
    return;
  }
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    const int fd = ai->ai_family == AF_INET ? osc->udp_v4 : ai->ai_family == AF_INET6 ? osc->udp_v6 : -1;
    if (fd < 0) continue;
    if (::sendto(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, ai->ai_addr, ai->ai_addrlen) < 0 &&
        (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      const uint64_t nth = osc->dropped_sends.fetch_add(1, std::memory_order_relaxed) + 1;
      if (osc_worth_logging(nth)) {
        osc_log("send buffer full: dropped %u-byte datagram to %s port %d (%llu dropped)", len,
                addr::ip_text(ai->ai_addr).c_str(), port, static_cast<unsigned long long>(nth));
      }
    }
    break;  // only the first address of a family we can send on, whatever the outcome
  }
  ::freeaddrinfo(found);
}

extern "C" void al_osc_configure(AlOsc* osc, int port, bool loopbackOnly, bool cuesOn) {
  if (!osc) return;
  osc->cues_on->store(cuesOn, std::memory_order_release);
  std::lock_guard<std::mutex> lock(osc->cue_mutex);
  cue::CueState& state = osc->cue;

  if (port <= 0) {
    state.server.reset();
    state.port = 0;
    return;
  }
  if (port > 65535) {
    // Its low 16 bits could be 0, which would bind a port of the system's choosing.
    osc_log("cue server port %d is out of range 1..65535; cue server left as it was", port);
    return;
  }
  const uint16_t p = static_cast<uint16_t>(port);
  if (state.server && state.port == p && state.loopback_only == loopbackOnly) return;

  state.server.reset();  // the old threads end before the new sockets are bound
  auto server = cue::CueServer_Start(p, loopbackOnly, cue::CueSink{osc->emit, osc->ctx, osc->cues_on});
  if (!server) return;  // stays stopped; port and loopback flag keep their old values
  state.server = std::move(server);
  state.port = p;
  state.loopback_only = loopbackOnly;
}

extern "C" void al_osc_destroy(AlOsc* osc) {
  if (!osc) return;
  close_socket(osc->udp_v4);
  close_socket(osc->udp_v6);
  {
    std::lock_guard<std::mutex> lock(osc->cue_mutex);
    osc->cue.server.reset();
  }
  delete osc;
}
