// Opening the listening socket of a stream server.
#pragma once

#include <cstdint>
#include <string>

namespace auralith_osc_net::stream {

// A listening TCP socket on the first address of host:port that binds, or -1 with the error
// text of the last attempt. *boundPort is the port actually bound.
int open_tcp_listener(const std::string& host, uint16_t port, uint16_t* boundPort,
                      std::string* error);

// A listening Unix stream socket at path whose file is owner-only, or -1. A failure that the
// caller must report gives an error text; a silent failure leaves *error empty.
int open_unix_stream_listener(const std::string& path, std::string* error);

}  // namespace auralith_osc_net::stream
