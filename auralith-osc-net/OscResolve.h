// Host-name resolution for the sockets that bind to a configured host, with the error texts
// the component writes in its log lines.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <memory>
#include <string>

namespace auralith_osc_net {

using AddrInfoList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// The addresses of `host` with `port` for sockets of `socktype`, in the resolver's order.
// When there are none, the list is null and *error says why: the resolver's text after
// "failed to lookup address information: ", or "could not resolve to any addresses".
AddrInfoList osc_resolve(const std::string& host, uint16_t port, int socktype, std::string* error);

}  // namespace auralith_osc_net
