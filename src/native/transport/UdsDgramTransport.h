// The Unix datagram command transport: one bound datagram socket; each sender's socket is its own
// caller (origin: its path with port 0 and the socket bound there, so that a socket bound later at
// the same path is another caller), answered from a socket of its own so that a client that does
// not read loses its own replies and holds up nobody else's (AlOscUdsSenders.h). Senders without a
// bound path share one caller id and cannot be answered. A client found gone as it is sent to
// (its socket closed) leaves every subscription, as a stream connection that ends does.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "OriginTable.h"
#include "SubscribingTransport.h"

struct AlOscUds;

// A client: its socket path and which socket is bound there (AlOscUds.h).
struct UdsClient {
  std::string path;
  uint64_t owner = 0;
  bool operator==(const UdsClient&) const = default;
};

// Subscribers are clients, at most 32 a category, oldest first.
class UdsDgramOscTransport : public SubscribingTransport<UdsClient> {
 public:
  using IngestFn = std::function<void(const uint8_t* data, uint32_t len, uint32_t callerId)>;
  using ClosedFn = std::function<void(uint32_t callerId)>;
  // A datagram too large to be read whole: its first headLen bytes and its own size.
  using TooLargeFn = std::function<void(const uint8_t* head, uint32_t headLen, uint64_t size, uint32_t callerId)>;
  static constexpr size_t kMaxTargets = 32;

  UdsDgramOscTransport();
  ~UdsDgramOscTransport() override;
  UdsDgramOscTransport(const UdsDgramOscTransport&) = delete;
  UdsDgramOscTransport& operator=(const UdsDgramOscTransport&) = delete;

  // Set by the owner before start.
  std::string path;
  void setIngest(IngestFn fn) { ingest = std::move(fn); }
  // Told when a client is found gone, after it left this transport's lists: what the owner keeps
  // per caller can be let go. On the thread of the send that found it, or the sending thread.
  void setOnClosed(ClosedFn fn) { closed = std::move(fn); }
  // Told, on the receive thread, of each datagram too large to be read whole, which runs nothing:
  // its sender is owed the answers of a packet refused for its size.
  void setOnTooLarge(TooLargeFn fn) { tooLarge = std::move(fn); }
  void initialise(const std::string& socketPath) { path = socketPath; }

  // True when the socket is bound afterwards; a failure is logged.
  bool start();
  void stop();

  // False for an empty path or without a socket, or when the client is gone.
  bool sendTo(const UdsClient& target, const uint8_t* data, uint32_t len);

  bool send(uint32_t callerId, const uint8_t* data, uint32_t len, bool unsolicited) override;
  // Gives way to the subscriber's answers (AlOscUdsSenders.h).
  NoticeOffer sendNotice(uint32_t callerId, const uint8_t* data, uint32_t len) override;

  // Runs on the receive thread.
  static void onDatagram(void* ctx, const uint8_t* srcPath, uint32_t srcPathLen, uint64_t srcOwner,
                         const uint8_t* data, uint32_t len);
  static void onTooLarge(void* ctx, const uint8_t* srcPath, uint32_t srcPathLen, uint64_t srcOwner,
                         const uint8_t* head, uint32_t headLen, uint64_t size);
  // Runs on the thread that found the client gone.
  static void onGone(void* ctx, const uint8_t* path, uint32_t pathLen, uint64_t owner);

  OriginTable origins;

 private:
  // The client a caller id names; none for an unknown id and for the shared id of senders
  // without a path, which cannot be answered.
  std::optional<UdsClient> clientOf(uint32_t callerId) const override;
  // Broadcasts are notices: one the subscriber cannot take yet is dropped for it, counted with
  // the other notices dropped.
  void sendToClient(const UdsClient& target, const uint8_t* data, uint32_t len) override;
  // A notice to one client: dropped for it when it cannot take it yet (al_osc_uds_dgram_send_notice).
  NoticeOffer offerNotice(const UdsClient& target, const uint8_t* data, uint32_t len);
  // Puts what the socket dropped since the last call in the metrics: notices with the other
  // notices dropped, the rest with the dropped messages. Holds socketMutex_.
  void countDropped();

  IngestFn ingest;
  ClosedFn closed;
  TooLargeFn tooLarge;
  // Guards the socket handle: sends on the reply thread against a stop on another thread freeing
  // the handle under them. A send never waits for a client, so a stop is never held up.
  std::mutex socketMutex_;
  AlOscUds* uds_ = nullptr;
  uint64_t droppedCounted_ = 0;  // the socket's dropped datagrams already in the metrics
  uint64_t noticesCounted_ = 0;  // and its notices dropped after they waited
};
