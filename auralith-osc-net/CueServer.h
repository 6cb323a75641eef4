// The cue server: a UDP listener whose every OSC message is re-emitted, wrapped as
// "/external-osc-cue" with its sender, through the owning bridge's emit callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "auralith-osc-net/al_osc.h"
#include "osc-codec/osc_value.h"

namespace auralith_osc_net::cue {

// Malformed packets seen by any cue server in this process; only the first five are logged.
extern std::atomic<uint32_t> MALFORMED_LOGGED;

// Where re-emitted cues go. `cues_on` is read with every datagram: while false, datagrams are
// received and dropped.
struct CueSink {
  AlOscEmitFn emit = nullptr;
  void* ctx = nullptr;
  std::shared_ptr<const std::atomic<bool>> cues_on;
};

struct CueServer {
  std::vector<std::thread> threads;
  std::shared_ptr<std::atomic<bool>> stop;

  CueServer() = default;
  CueServer(const CueServer&) = delete;
  CueServer& operator=(const CueServer&) = delete;
  ~CueServer();  // sets stop, joins the threads in order (each within about 100 ms)
};

struct CueState {
  std::unique_ptr<CueServer> server;
  uint16_t port = 0;
  bool loopback_only = true;
};

// Binds IPv4 and IPv6 (loopback or all interfaces) and starts one "al-osc-cue" thread per
// bound socket; null when neither family could be bound.
std::unique_ptr<CueServer> CueServer_Start(uint16_t port, bool loopback_only, const CueSink& sink);

// Emits one "/external-osc-cue" per message of `packet`, bundles opened in order (their time
// tags are not used): source host, source port, the message's address, then its arguments.
void forward(const CueSink& sink, std::string_view host, int port,
             const auralith_osc::osc::OscPacket& packet);

}  // namespace auralith_osc_net::cue
