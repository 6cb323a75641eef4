// The UDP command transport: receives commands on the command port (one thread per bound
// socket), names each sender by its origin, and sends replies and broadcasts as single datagrams
// from the networking component's outbound sockets, which never block the ring reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "IOscTransport.h"
#include "OriginTable.h"

struct AlOsc;
struct AlOscIngress;

class UdpOscTransport : public IOscTransport {
 public:
  using IngestFn = std::function<void(const uint8_t* data, uint32_t len, uint32_t callerId)>;

  struct Target {
    std::string host;
    int port = 0;
  };
  using TargetList = std::vector<Target>;
  static constexpr size_t kMaxTargets = 32;

  UdpOscTransport();
  ~UdpOscTransport() override;
  UdpOscTransport(const UdpOscTransport&) = delete;
  UdpOscTransport& operator=(const UdpOscTransport&) = delete;

  // Set by the owner before start.
  int port = 57110;
  std::string bindHost;  // empty: all interfaces
  IngestFn ingest;

  // Starts receiving unless already receiving; a failed bind is logged and leaves it stopped.
  void start();
  void stop();

  bool send(uint32_t callerId, const uint8_t* data, uint32_t len, bool unsolicited) override;
  void broadcastNotify(const uint8_t* data, uint32_t len) override;
  void broadcastLink(const uint8_t* data, uint32_t len) override;
  bool hasNotifySubscribers() const override;
  // Ring-reader thread only, like the lists.
  bool reachesByNotify(uint32_t callerId) const override;
  bool subscribeNotify(uint32_t callerId) override;
  void subscribeNotifyPort(int port) override;
  void unsubscribeNotify(uint32_t callerId) override;
  void clearNotify() override;
  bool subscribeLink(uint32_t callerId) override;
  void unsubscribeLink(uint32_t callerId) override;
  void broadcastMidi(const uint8_t* data, uint32_t len) override;
  bool subscribeMidi(uint32_t callerId) override;
  void unsubscribeMidi(uint32_t callerId) override;
  void broadcastGamepad(const uint8_t* data, uint32_t len) override;
  bool subscribeGamepad(uint32_t callerId) override;
  void unsubscribeGamepad(uint32_t callerId) override;
  void broadcastOsc(const uint8_t* data, uint32_t len) override;
  bool subscribeOsc(uint32_t callerId) override;
  void unsubscribeOsc(uint32_t callerId) override;

  // Runs on the receive threads.
  static void onDatagram(void* ctx, const uint8_t* host, uint32_t hostLen, int port,
                         const uint8_t* data, uint32_t len);

  OriginTable origins;

  // Subscribers per category, oldest first; changed only through the operations above.
  const TargetList& notifyTargetList() const { return notifyTargets; }
  const TargetList& linkTargetList() const { return linkTargets; }
  const TargetList& midiTargetList() const { return midiTargets; }
  const TargetList& gamepadTargetList() const { return gamepadTargets; }
  const TargetList& oscTargetList() const { return oscTargets; }

 private:
  // Drops the oldest target when the list is full; false for an empty host, a port below 1 or a
  // target already present.
  static bool addTarget(TargetList& list, const std::string& host, int port);
  static void removeTarget(TargetList& list, const std::string& host, int port);
  void sendTo(const std::string& host, int port, const uint8_t* data, uint32_t len);
  void broadcast(const TargetList& list, const uint8_t* data, uint32_t len);
  // Whether the id resolved; `added` is what adding the target gave.
  bool subscribeCallerTo(TargetList& list, uint32_t callerId, bool* added);
  void unsubscribeCallerFrom(TargetList& list, uint32_t callerId);
  void noteNotifyTargets();

  // Used on the ring-reader thread only.
  TargetList notifyTargets, linkTargets, midiTargets, gamepadTargets, oscTargets;
  AlOsc* osc_ = nullptr;
  AlOscIngress* ingress_ = nullptr;
  // Mirrors whether notifyTargets is empty for readers on other threads, which must not look
  // at the list while the ring reader changes it.
  std::atomic<bool> hasNotify_{false};
};
