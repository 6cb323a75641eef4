// The command transport as the egress sees it: deliver one packet to one caller, and broadcast
// to the subscribers of five categories. Every transport (UDP, stream, Unix datagram, shared
// memory, host callback) implements every operation. The egress calls them on the ring-reader
// thread only; hasNotifySubscribers may also be asked from other threads.
#pragma once

#include <cstdint>

class IOscTransport {
 public:
  virtual ~IOscTransport() = default;

  // unsolicited: a send outside a reply (egress route 1); most transports ignore it.
  virtual bool send(uint32_t callerId, const uint8_t* data, uint32_t len, bool unsolicited) = 0;
  virtual void broadcastNotify(const uint8_t* data, uint32_t len) = 0;
  virtual void broadcastLink(const uint8_t* data, uint32_t len) = 0;
  virtual bool hasNotifySubscribers() const = 0;
  // Whether a notify broadcast reaches this caller (it subscribed, or the transport broadcasts to
  // its only caller anyway), so that a message meant for the subscribers and for the caller is
  // sent to it once.
  virtual bool reachesByNotify(uint32_t callerId) const = 0;
  virtual bool subscribeNotify(uint32_t callerId) = 0;
  // A local UDP port that is no caller.
  virtual void subscribeNotifyPort(int port) = 0;
  virtual void unsubscribeNotify(uint32_t callerId) = 0;
  virtual void clearNotify() = 0;
  virtual bool subscribeLink(uint32_t callerId) = 0;
  virtual void unsubscribeLink(uint32_t callerId) = 0;
  virtual void broadcastMidi(const uint8_t* data, uint32_t len) = 0;
  virtual bool subscribeMidi(uint32_t callerId) = 0;
  virtual void unsubscribeMidi(uint32_t callerId) = 0;
  virtual void broadcastGamepad(const uint8_t* data, uint32_t len) = 0;
  virtual bool subscribeGamepad(uint32_t callerId) = 0;
  virtual void unsubscribeGamepad(uint32_t callerId) = 0;
  virtual void broadcastOsc(const uint8_t* data, uint32_t len) = 0;
  virtual bool subscribeOsc(uint32_t callerId) = 0;
  virtual void unsubscribeOsc(uint32_t callerId) = 0;
};
