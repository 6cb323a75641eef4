// The stream command transport: commands over TCP or Unix stream connections through the
// networking component's stream server. A connection's id is its caller id; replies and
// broadcasts go out framed on that connection alone.
//
// A client may end its stream (shut its writing side) and wait for the answers of what it sent.
// Its connection then stays open until those answers are out: the transport sends, on the
// client's behalf and after its last packet, a "/sync" of an id of its own, whose "/synced" comes
// only after every earlier command of the client has answered (its loads included). That
// "/synced" (or the "/fail" of that "/sync", when the server could not take it) is kept from the
// client. Packets of the client that wait for their time (timed bundles) are waited for too; once
// none waits, the answer of one more such "/sync" is the last thing owed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "SubscribingTransport.h"

struct AlOscStream;

// Subscribers are connection ids, in order of subscription, without limit: the stream server
// limits the connections.
class StreamOscTransport : public SubscribingTransport<uint32_t> {
 public:
  using IngestFn = std::function<void(const uint8_t* data, uint32_t len, uint32_t callerId)>;
  using ClosedFn = std::function<void(uint32_t callerId)>;
  using OpenedFn = std::function<void(uint32_t callerId)>;
  using HasTimedPacketsFn = std::function<bool(uint32_t callerId)>;

  enum Type : int { kNone = 0, kTcp = 1, kUnixStream = 2, kPipe = 3 };

  StreamOscTransport();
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
  // Asked on a connection's reader thread once its client has ended its stream and its commands
  // have answered: whether packets of the caller still wait for their time. None when unset.
  void setHasTimedPackets(HasTimedPacketsFn fn) { hasTimedPackets = std::move(fn); }
  void initialiseTcp(int tcpPort, const std::string& host);
  void initialiseUds(const std::string& socketPath);
  void initialisePipe(const std::string& pipePath);

  // True when the server runs afterwards; a failure is logged.
  bool start();
  void stop();
  uint16_t boundPort() const;

  bool send(uint32_t callerId, const uint8_t* data, uint32_t len, bool unsolicited) override;
  // Dropped for a connection whose send queue holds all that notices may take (half of what
  // closes it): the connection and its answers stay.
  NoticeOffer sendNotice(uint32_t callerId, const uint8_t* data, uint32_t len) override;

  // Run on the stream server's reader threads.
  static void onPacket(void* ctx, uint32_t connId, const uint8_t* data, uint32_t len);
  static void onClosed(void* ctx, uint32_t connId);
  // Once the client has ended its stream: true until the last of this transport's own "/sync"s
  // behind its packets is answered (false at once for a connection that sent nothing).
  static bool answersOwed(void* ctx, uint32_t connId);

 private:
  // A connection id names its connection; 0 names none.
  std::optional<uint32_t> clientOf(uint32_t callerId) const override;
  void sendToClient(const uint32_t& connId, const uint8_t* data, uint32_t len) override;

  // Whether a reply to `callerId` answers the "/sync" sent for it when it ended its stream; it is
  // then marked answered.
  bool answersTheEndOfStream(uint32_t callerId, const uint8_t* data, uint32_t len);

  IngestFn ingest;
  OpenedFn opened;
  ClosedFn closed;
  HasTimedPacketsFn hasTimedPackets;
  // The "/sync" sent for each connection whose client ended its stream, by connection id, until
  // its connection closes. Ids count on from a random start, so that a client's own "/sync" is
  // all but never taken for one.
  struct EndOfStream {
    int32_t syncId = 0;
    bool answered = false;
    // Sent once an earlier one was answered and no timed packet of the client waited: its
    // answer is the last thing owed.
    bool settled = false;
  };
  // Sends a new "/sync" for the connection, on its reader thread, behind all it sent.
  void syncForEndOfStream(uint32_t connId, bool settled);
  std::mutex endsMutex_;
  std::unordered_map<uint32_t, EndOfStream> ends_;
  uint32_t nextEndSyncId_;
  // Guards the server handle: sends (which only queue a frame) on the reply thread against a
  // stop on another thread freeing the handle under them.
  mutable std::mutex serverMutex_;
  AlOscStream* server_ = nullptr;
};
