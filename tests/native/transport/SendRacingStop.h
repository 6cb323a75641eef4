// A reply thread that keeps sending to one caller, and broadcasting notifications, while the
// program stops the transport on another thread: the way the program ends while replies flow.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "native/transport/IOscTransport.h"

namespace transport_test {

inline void SendWhileStopping(IOscTransport& transport, uint32_t callerId,
                              const std::function<void()>& stop) {
  const std::string reply = "/r";
  const auto* bytes = reinterpret_cast<const uint8_t*>(reply.data());
  const auto length = static_cast<uint32_t>(reply.size());
  std::atomic<bool> stopped{false};
  std::thread replies([&] {
    while (!stopped.load()) {
      transport.send(callerId, bytes, length, false);
      transport.broadcast(SubscriptionCategory::Notify, bytes, length);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop();
  stopped.store(true);
  replies.join();
}

}  // namespace transport_test
