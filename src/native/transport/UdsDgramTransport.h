// The Unix datagram command transport: one bound datagram socket; each sender's socket path is
// its own caller (origin with port 0), answered from a socket of its own so that a client that
// does not read loses its own replies and holds up nobody else's (AlOscUdsSenders.h). Senders
// without a bound path share one caller id and cannot be answered.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "OriginTable.h"
#include "SubscribingTransport.h"

struct AlOscUds;

// Subscribers are socket paths, at most 32 a category, oldest first.
class UdsDgramOscTransport : public SubscribingTransport<std::string> {
 public:
  using IngestFn = std::function<void(const uint8_t* data, uint32_t len, uint32_t callerId)>;
  static constexpr size_t kMaxTargets = 32;

  UdsDgramOscTransport();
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

  // Runs on the receive thread.
  static void onDatagram(void* ctx, const uint8_t* srcPath, uint32_t srcPathLen,
                         const uint8_t* data, uint32_t len);

  OriginTable origins;

 private:
  // The socket path a caller id names; none for an unknown id and for the shared id of senders
  // without a path, which cannot be answered.
  std::optional<std::string> clientOf(uint32_t callerId) const override;
  void sendToClient(const std::string& target, const uint8_t* data, uint32_t len) override;

  IngestFn ingest;
  // Guards the socket handle: sends on the reply thread against a stop on another thread freeing
  // the handle under them. A send never waits for a client, so a stop is never held up.
  std::mutex socketMutex_;
  AlOscUds* uds_ = nullptr;
  uint64_t droppedCounted_ = 0;  // the socket's dropped datagrams already in the metrics
};
