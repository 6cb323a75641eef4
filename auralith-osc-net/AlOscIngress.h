// The receive threads of the UDP command port.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "auralith-osc-net/al_osc.h"

struct AlOscIngress {
  std::shared_ptr<std::atomic<bool>> stop;
  std::vector<std::thread> threads;  // one per bound socket, joined in order at stop
};
