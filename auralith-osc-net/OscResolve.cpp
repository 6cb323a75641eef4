/*
 * Wraps getaddrinfo so that the address list frees itself and a failure comes back as log text.
 */
#include "auralith-osc-net/OscResolve.h"

#include <cerrno>

#include "auralith-osc-net/OscNetLog.h"

namespace auralith_osc_net {

AddrInfoList osc_resolve(const std::string& host, uint16_t port, int socktype, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  // The port is passed as digits, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // EAI_SYSTEM means the cause is in errno, not in the resolver's own code.
  if (rc != 0) {
    *error = rc == EAI_SYSTEM ? osc_os_error_text(errno)
                              : std::string("failed to lookup address information: ") + ::gai_strerror(rc);
    return AddrInfoList(nullptr, &::freeaddrinfo);
  }
  if (!found) *error = "could not resolve to any addresses";
  return AddrInfoList(found, &::freeaddrinfo);
}

}  // namespace auralith_osc_net
