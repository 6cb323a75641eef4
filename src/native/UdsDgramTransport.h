// The Unix datagram command transport: one bound datagram socket; each sender's socket path is
// its own caller (origin with port 0), answered from the same socket. Senders without a bound
// path share one caller id and cannot be answered.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "IOscTransport.h"
#include "OriginTable.h"

struct AlOscUds;

class UdsDgramOscTransport : public IOscTransport {
 public:
  using IngestFn = std::function<void(const uint8_t* data, uint32_t len, uint32_t callerId)>;
  using TargetList = std::vector<std::string>;
  static constexpr size_t kMaxTargets = 32;

  UdsDgramOscTransport() = default;
  ~UdsDgramOscTransport() override;
  UdsDgramOscTransport(const UdsDgramOscTransport&) = delete;
  UdsDgramOscTransport& operator=(const UdsDgramOscTransport&) = delete;

  // Set by the owner before start.
  std::string path;
  void setIngest(IngestFn fn) { ingest = std::move(fn); }
  void initialise(const std::string& socketPath) { path = socketPath; }

  // True when the socket is bound afterwards; a failure is logged.
  bool start();
  void stop();

  // False for an empty path or without a socket.
  bool sendTo(const std::string& target, const uint8_t* data, uint32_t len);

  bool send(uint32_t callerId, const uint8_t* data, uint32_t len, bool unsolicited) override;
  void broadcastNotify(const uint8_t* data, uint32_t len) override;
  void broadcastLink(const uint8_t* data, uint32_t len) override;
  bool hasNotifySubscribers() const override;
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

  // Runs on the receive thread.
  static void onDatagram(void* ctx, const uint8_t* srcPath, uint32_t srcPathLen,
                         const uint8_t* data, uint32_t len);

  OriginTable origins;

  // Subscribers per category, oldest first; used on the ring-reader thread only.
  const TargetList& notifyTargetList() const { return notifyTargets; }

 private:
  // Drops the oldest path when the list is full; false for an empty path or one already present.
  static bool addTarget(TargetList& list, const std::string& target);
  static void removeTarget(TargetList& list, const std::string& target);
  std::string pathOf(uint32_t callerId) const;
  bool subscribeCallerTo(TargetList& list, uint32_t callerId);
  void unsubscribeCallerFrom(TargetList& list, uint32_t callerId);
  void broadcast(const TargetList& list, const uint8_t* data, uint32_t len);

  IngestFn ingest;
  // Guards the socket handle: sends (which never block) on the reply thread against a stop on
  // another thread freeing the handle under them.
  std::mutex socketMutex_;
  AlOscUds* uds_ = nullptr;
  TargetList notifyTargets, linkTargets, midiTargets, gamepadTargets, oscTargets;
};
