// The UDP command transport: receives commands on the command port (one thread per bound
// socket), names each sender by its origin, and sends replies and broadcasts as single datagrams
// from the networking component's outbound sockets, which never block the ring reader.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "OriginTable.h"
#include "SubscribingTransport.h"

struct AlOsc;
struct AlOscIngress;

// A subscriber: the address text and port replies go to.
struct UdpTarget {
  std::string host;
  int port = 0;
  bool operator==(const UdpTarget&) const = default;
};

class UdpOscTransport : public SubscribingTransport<UdpTarget> {
 public:
  using IngestFn = std::function<void(const uint8_t* data, uint32_t len, uint32_t callerId)>;
  using Target = UdpTarget;
  static constexpr size_t kMaxTargets = 32;
  // The largest datagram that leaves whole: 65,535 bytes less the IPv4 and UDP headers. A larger
  // send fails in the socket and nobody hears of it.
  static constexpr size_t kLargestDatagram = 65507;

  UdpOscTransport();
  ~UdpOscTransport() override;
  UdpOscTransport(const UdpOscTransport&) = delete;
  UdpOscTransport& operator=(const UdpOscTransport&) = delete;

  // Set by the owner before start.
  int port = 57110;
  std::string bindHost;  // empty: all interfaces
  IngestFn ingest;

  // Starts receiving unless already receiving; a failed bind is logged and leaves it stopped.
  // True when it receives afterwards.
  bool start();
  void stop();

  // True whenever the id names an origin, whether or not a datagram left.
  bool send(uint32_t callerId, const uint8_t* data, uint32_t len, bool unsolicited) override;
  // "127.0.0.1" at that port; nothing for a port below 1.
  void subscribeNotifyPort(int port) override;

  // Runs on the receive threads.
  static void onDatagram(void* ctx, const uint8_t* host, uint32_t hostLen, int port,
                         const uint8_t* data, uint32_t len);

  OriginTable origins;

 private:
  std::optional<Target> clientOf(uint32_t callerId) const override;
  void sendToClient(const Target& target, const uint8_t* data, uint32_t len) override;

  AlOsc* osc_ = nullptr;
  AlOscIngress* ingress_ = nullptr;
};
