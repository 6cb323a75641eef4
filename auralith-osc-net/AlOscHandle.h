// The outbound-send and cue-server handle behind al_osc_create.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "auralith-osc-net/CueServer.h"
#include "auralith-osc-net/al_osc.h"

struct AlOsc {
  AlOscEmitFn emit = nullptr;
  void* ctx = nullptr;
  std::shared_ptr<std::atomic<bool>> cues_on = std::make_shared<std::atomic<bool>>(false);
  std::mutex cue_mutex;  // guards `cue`; held while an old cue server's threads are joined
  auralith_osc_net::cue::CueState cue;
  int udp_v4 = -1;  // outbound sockets, non-blocking; -1 when they could not be opened
  int udp_v6 = -1;
  std::atomic<uint64_t> refused_hosts{0};    // sends refused because the host was no address
  std::atomic<uint64_t> dropped_sends{0};    // datagrams the socket could not take at once
};
