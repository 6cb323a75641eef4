// The stream command transport: commands over TCP or Unix stream connections through the
// networking component's stream server. A connection's id is its caller id; replies and
// broadcasts go out framed on that connection alone.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "IOscTransport.h"

struct AlOscStream;

class StreamOscTransport : public IOscTransport {
 public:
  using IngestFn = std::function<void(const uint8_t* data, uint32_t len, uint32_t callerId)>;
  using ConnList = std::vector<uint32_t>;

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
  void initialiseTcp(int tcpPort, const std::string& host);
  void initialiseUds(const std::string& socketPath);
  void initialisePipe(const std::string& pipePath);

  // True when the server runs afterwards; a failure is logged.
  bool start();
  void stop();
  uint16_t boundPort() const;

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

  // Run on the stream server's reader threads.
  static void onPacket(void* ctx, uint32_t connId, const uint8_t* data, uint32_t len);
  static void onClosed(void* ctx, uint32_t connId);

 private:
  // False for id 0 or an id already present.
  bool addConn(ConnList& list, uint32_t connId);
  static void removeConn(ConnList& list, uint32_t connId);
  void unsubscribeFrom(ConnList& list, uint32_t connId);
  // Sends outside the list lock.
  void broadcast(const ConnList& list, const uint8_t* data, uint32_t len);

  IngestFn ingest;
  // Guards the server handle: sends (which only queue a frame) on the reply thread against a
  // stop on another thread freeing the handle under them.
  mutable std::mutex serverMutex_;
  AlOscStream* server_ = nullptr;
  mutable std::mutex mutex_;
  ConnList notifyConns, linkConns, midiConns, gamepadConns, oscConns;
};
