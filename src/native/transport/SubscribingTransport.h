// The subscription side of a command transport, written once: a caller id is turned into the
// transport's own client key, the key is kept in one SubscriberSet, and a broadcast sends to every
// key of the category. A transport supplies only what is its own: how it names the client behind
// a caller id (`clientOf`) and how it sends to one (`sendToClient`), and the settings of its set.
#pragma once

#include <cstdint>
#include <optional>

#include "IOscTransport.h"
#include "SubscriberSet.h"

template <typename Client>
class SubscribingTransport : public IOscTransport {
 public:
  using Subscribers = SubscriberSet<Client>;

  void broadcast(SubscriptionCategory category, const uint8_t* data, uint32_t len) override {
    subscribers_.forEach(category, [&](const Client& client) { sendToClient(client, data, len); });
  }

  // False for a caller id that names no client.
  bool subscribe(SubscriptionCategory category, uint32_t callerId) override {
    const std::optional<Client> client = clientOf(callerId);
    return client && subscribers_.subscribe(category, *client);
  }

  void unsubscribe(SubscriptionCategory category, uint32_t callerId) override {
    if (const std::optional<Client> client = clientOf(callerId)) {
      subscribers_.unsubscribe(category, *client);
    }
  }

  bool hasNotifySubscribers() const override { return !subscribers_.empty(SubscriptionCategory::Notify); }

  bool reachesByNotify(uint32_t callerId) const override {
    const std::optional<Client> client = clientOf(callerId);
    return client && subscribers_.contains(SubscriptionCategory::Notify, *client);
  }

  // Only the UDP transport can send to a port that is no caller.
  void subscribeNotifyPort(int) override {}

  // The other categories keep their subscribers.
  void clearNotify() override { subscribers_.clear(SubscriptionCategory::Notify); }

  const Subscribers& subscribers() const { return subscribers_; }

 protected:
  explicit SubscribingTransport(const typename Subscribers::Settings& settings = {})
      : subscribers_(settings) {}

  // The client a caller id names, or none when it names nobody this transport can reach.
  virtual std::optional<Client> clientOf(uint32_t callerId) const = 0;
  // One packet to one client; a failure is the transport's to report or ignore.
  virtual void sendToClient(const Client& client, const uint8_t* data, uint32_t len) = 0;

  Subscribers subscribers_;
};
