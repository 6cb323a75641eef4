// The command transport as the egress sees it: deliver one packet to one caller, and broadcast
// to the subscribers of one of five categories. Every transport (UDP, stream, Unix datagram,
// shared memory, host callback) implements every operation. The egress calls them on the
// ring-reader thread only; hasNotifySubscribers may also be asked from other threads.
#pragma once

#include <cstddef>
#include <cstdint>

// What a caller subscribes to: notify (node and engine notifications), link (the Link and clock
// notifications), midi, gamepad and osc (messages of the control bridges).
enum class SubscriptionCategory : uint8_t { Notify, Link, Midi, Gamepad, Osc };
inline constexpr size_t kSubscriptionCategoryCount = 5;

class IOscTransport {
 public:
  virtual ~IOscTransport() = default;

  // unsolicited: a send outside a reply (egress route 1); most transports ignore it.
  virtual bool send(uint32_t callerId, const uint8_t* data, uint32_t len, bool unsolicited) = 0;

  // What became of a notice offered to one subscriber: handed on as any send is (which a client
  // that has gone may still lose), or dropped for that subscriber because it gave way.
  enum class NoticeOffer : uint8_t { HandedOn, GaveWay };
  // A notice of the World (node notifications, triggers, node replies) to one subscriber. Notices
  // give way to answers: a transport that queues what a client has not read yet drops a notice
  // for a subscriber whose queue holds all that notices may take, so that the room left, and the
  // client's place, stay its answers'; the egress counts what gave way. Others send it as a reply.
  virtual NoticeOffer sendNotice(uint32_t callerId, const uint8_t* data, uint32_t len) {
    send(callerId, data, len, false);
    return NoticeOffer::HandedOn;
  }
  virtual void broadcast(SubscriptionCategory category, const uint8_t* data, uint32_t len) = 0;
  // Whether the caller now counts as subscribed; what a caller already subscribed answers is the
  // transport's (see SubscribeAnswer).
  virtual bool subscribe(SubscriptionCategory category, uint32_t callerId) = 0;
  virtual void unsubscribe(SubscriptionCategory category, uint32_t callerId) = 0;

  // Notify alone has these.
  virtual bool hasNotifySubscribers() const = 0;
  // Whether a notify broadcast reaches this caller (it subscribed, or the transport broadcasts to
  // its only caller anyway), so that a message meant for the subscribers and for the caller is
  // sent to it once.
  virtual bool reachesByNotify(uint32_t callerId) const = 0;
  // A local UDP port that is no caller.
  virtual void subscribeNotifyPort(int port) = 0;
  virtual void clearNotify() = 0;
};
