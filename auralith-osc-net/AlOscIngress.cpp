/*
 * Receives OSC commands over UDP and passes each datagram to a C callback. Both start functions
 * check the port, bind one or two sockets, and give them to start_threads, which runs one receiver
 * per socket around a common stop flag. They differ in whether the callback also gets the sender's
 * address and in how the bind address is chosen. The returned handle owns the threads until
 * al_osc_ingress_stop joins them.
 */
#include "auralith-osc-net/AlOscIngress.h"

#include <arpa/inet.h>

#include <string>

#include "auralith-osc-net/OscNetLog.h"
#include "auralith-osc-net/SocketAddressText.h"
#include "auralith-osc-net/UdpSocket.h"
#include "osc-codec/utf8.h"

using namespace auralith_osc_net;

namespace {

constexpr const char* kRole = "ingress";

// Commands arrive in bursts (a client loading a session sends thousands at once) while the
// receive thread may not be scheduled; the IN ring behind it takes such a burst, so the socket
// must hold one too: about 10,000 small datagrams at the kernel's cost per datagram.
constexpr int kIngressReceiveBufferBytes = 8 << 20;

// Port 0 is refused, so the system is never asked to pick a free port here.
bool valid_port(int port) { return port >= 1 && port <= 65535; }

// One IPv4 and one IPv6-only socket, each failure logged by family.
std::vector<int> bind_both_families(in_addr v4, const in6_addr& v6, uint16_t port) {
  // One family failing is not fatal: on a host without IPv6 the result holds just the IPv4 socket.
  // The list is empty only when both binds fail. Being IPv6-only lets the second socket use the
  // same port number as the first.
  std::vector<int> fds;
  std::string error;
  int fd = udp::bind_v4(v4, port, kRole, &error);
  if (fd >= 0) {
    fds.push_back(fd);
  } else {
    osc_log("ingress IPv4 bind on port %u failed: %s", port, error.c_str());
  }
  fd = udp::bind_v6_only(v6, port, kRole, &error);
  if (fd >= 0) {
    fds.push_back(fd);
  } else {
    osc_log("ingress IPv6 bind on port %u failed: %s", port, error.c_str());
  }
  return fds;
}

std::vector<int> bind_host(const std::string& host, uint16_t port) {
  std::string error;
  in6_addr v6;
  // Only a plain IPv6 literal such as ::1 takes the first branch; names and IPv4 literals go to
  // bind_resolved. Either way at most one socket results.
  int fd = ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 ? udp::bind_v6_only(v6, port, kRole, &error)
                                                         : udp::bind_resolved(host, port, kRole, &error);
  if (fd < 0) {
    osc_log("ingress bind %s:%u failed: %s", host.c_str(), port, error.c_str());
    return {};
  }
  return {fd};
}

AlOscIngress* start_threads(const std::vector<int>& fds, const udp::DatagramFn& on_datagram) {
  // No socket means no handle, which callers see as a failed start.
  if (fds.empty()) return nullptr;
  auto* ingress = new AlOscIngress{std::make_shared<std::atomic<bool>>(false), {}};
  for (int fd : fds) {
    udp::size_receive_buffer(fd, kIngressReceiveBufferBytes);
    if (auto thread = udp::start_receiver(fd, "al-osc-ingress", ingress->stop, on_datagram)) {
      ingress->threads.push_back(std::move(*thread));
    }
  }
  return ingress;
}

}  // namespace

extern "C" AlOscIngress* al_osc_ingress_start_with_src(void* ctx, AlOscSourceDatagramFn onDatagram,
                                                       int port, const uint8_t* bindHost,
                                                       uint32_t bindHostLen) {
  if (!valid_port(port)) return nullptr;
  const uint16_t p = static_cast<uint16_t>(port);
  // A null or empty host, or one that is not valid UTF-8, selects all IPv4 and IPv6 interfaces.
  const bool host_given = bindHost && bindHostLen > 0 && auralith_osc::utf8::is_valid(bindHost, bindHostLen);
  const std::vector<int> fds =
      host_given ? bind_host(std::string(reinterpret_cast<const char*>(bindHost), bindHostLen), p)
                 : bind_both_families(in_addr{htonl(INADDR_ANY)}, in6addr_any, p);

  // ctx and onDatagram are captured by value because the receivers outlive this call. The host
  // text sits in a stack buffer, so the callback must copy it to keep it and must go by the
  // length.
  return start_threads(fds, [ctx, onDatagram](const sockaddr* from, const uint8_t* data, size_t len) {
    if (!onDatagram) return;
    char host[addr::kAddressTextMax];
    const size_t host_len = addr::format_ip(from, host);
    onDatagram(ctx, reinterpret_cast<const uint8_t*>(host), static_cast<uint32_t>(host_len),
               addr::port_of(from), data, static_cast<uint32_t>(len));
  });
}

extern "C" AlOscIngress* al_osc_ingress_start(void* ctx, AlOscEmitFn emit, int port, bool loopbackOnly) {
  if (!valid_port(port)) return nullptr;
  const std::vector<int> fds =
      loopbackOnly ? bind_both_families(in_addr{htonl(INADDR_LOOPBACK)}, in6addr_loopback, uint16_t(port))
                   : bind_both_families(in_addr{htonl(INADDR_ANY)}, in6addr_any, uint16_t(port));
  return start_threads(fds, [ctx, emit](const sockaddr*, const uint8_t* data, size_t len) {
    if (emit) emit(ctx, 0, data, static_cast<uint32_t>(len));
  });
}

extern "C" void al_osc_ingress_stop(AlOscIngress* ingress) {
  if (!ingress) return;
  // One store reaches every receiver, since they share the flag. The joins come before the delete
  // because destroying a joinable std::thread ends the process. Calling this from the datagram
  // callback would make a thread join itself.
  ingress->stop->store(true, std::memory_order_release);
  for (std::thread& thread : ingress->threads) thread.join();
  delete ingress;
}
