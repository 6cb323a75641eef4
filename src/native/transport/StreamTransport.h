// The stream command transport: commands over TCP or Unix stream connections through the
// networking component's stream server. A connection's id is its caller id; replies and
// broadcasts go out framed on that connection alone.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "SubscribingTransport.h"

struct AlOscStream;

// Subscribers are connection ids, in order of subscription, without limit: the stream server
// limits the connections.
class StreamOscTransport : public SubscribingTransport<uint32_t> {
 public:
  using IngestFn = std::function<void(const uint8_t* data, uint32_t len, uint32_t callerId)>;
  using ClosedFn = std::function<void(uint32_t callerId)>;
  using OpenedFn = std::function<void(uint32_t callerId)>;

  enum Type : int { kNone = 0, kTcp = 1, kUnixStream = 2, kPipe = 3 };

  StreamOscTransport() = default;
  ~StreamOscTransport() override;
  StreamOscTransport(const StreamOscTransport&) = delete;
  StreamOscTransport& operator=(const StreamOscTransport&) = delete;

  // Set by the owner before start.
  int type = kNone;
  int port = 0;
  std::string bindHost;  // empty: all interfaces
  std::string path;
  uint32_t maxConnections = 4;

  // Called concurrently from every connection's reader thread.
  void setIngest(IngestFn fn) { ingest = std::move(fn); }
  // Told on a connection's reader thread before its first packet goes to ingest.
  void setOnOpened(OpenedFn fn) { opened = std::move(fn); }
  // Told on a connection's reader thread when the connection has ended (not when the server
  // stops), after its last packet went to ingest and after it left this transport's lists:
  // what the owner keeps per caller can be let go.
  void setOnClosed(ClosedFn fn) { closed = std::move(fn); }
  void initialiseTcp(int tcpPort, const std::string& host);
  void initialiseUds(const std::string& socketPath);
  void initialisePipe(const std::string& pipePath);

  // True when the server runs afterwards; a failure is logged.
  bool start();
  void stop();
  uint16_t boundPort() const;

  bool send(uint32_t callerId, const uint8_t* data, uint32_t len, bool unsolicited) override;

  // Run on the stream server's reader threads.
  static void onPacket(void* ctx, uint32_t connId, const uint8_t* data, uint32_t len);
  static void onClosed(void* ctx, uint32_t connId);

 private:
  // A connection id names its connection; 0 names none.
  std::optional<uint32_t> clientOf(uint32_t callerId) const override;
  void sendToClient(const uint32_t& connId, const uint8_t* data, uint32_t len) override;

  IngestFn ingest;
  OpenedFn opened;
  ClosedFn closed;
  // Guards the server handle: sends (which only queue a frame) on the reply thread against a
  // stop on another thread freeing the handle under them.
  mutable std::mutex serverMutex_;
  AlOscStream* server_ = nullptr;
};
