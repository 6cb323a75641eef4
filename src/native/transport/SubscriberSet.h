// Who subscribed to which category, kept once for every command transport. A transport names its
// clients by a key of its own (an address and port, a socket path, a connection id) and sends to
// them itself; the set keeps, per category, the keys in order of subscription.
//
// Subscriptions change on the ring-reader thread, and on the stream server's reader threads when
// a connection closes; hasNotifySubscribers is asked from any thread. The set's own lock is held
// only while a list is read or replaced: a list is never changed in place, so a broadcast takes
// the list as it stands and sends outside the lock, and a send that waits for a slow client holds
// up no subscription and no other thread. `empty` reads no lock at all.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "IOscTransport.h"

// What subscribing a caller answers.
enum class SubscribeAnswer : uint8_t {
  // True only when the caller was not subscribed yet.
  Added,
  // True for every caller the transport could name, also one already subscribed (or one whose
  // key cannot be sent to and so was not added).
  Known,
};

template <typename Key>
class SubscriberSet {
 public:
  using List = std::vector<Key>;
  static constexpr size_t kUnbounded = SIZE_MAX;

  struct Settings {
    // A full list gives up its oldest subscriber for a new one.
    size_t capacity = kUnbounded;
    // Keys that can never be sent to are not added; null takes every key.
    bool (*addressable)(const Key&) = nullptr;
    std::array<SubscribeAnswer, kSubscriptionCategoryCount> answers{
        SubscribeAnswer::Added, SubscribeAnswer::Added, SubscribeAnswer::Added,
        SubscribeAnswer::Added, SubscribeAnswer::Added};
  };

  SubscriberSet() : SubscriberSet(Settings{}) {}
  explicit SubscriberSet(const Settings& settings) : settings_(settings) {
    for (Shared& list : lists_) list = std::make_shared<const List>();
  }
  SubscriberSet(const SubscriberSet&) = delete;
  SubscriberSet& operator=(const SubscriberSet&) = delete;

  // Appends the key unless it is there already or cannot be sent to; the answer follows the
  // category's setting.
  bool subscribe(SubscriptionCategory category, const Key& key) {
    bool added = false;
    if (settings_.addressable == nullptr || settings_.addressable(key)) {
      change(category, [&](List& list) {
        if (std::find(list.begin(), list.end(), key) != list.end()) return false;
        if (list.size() >= settings_.capacity) list.erase(list.begin());
        list.push_back(key);
        added = true;
        return true;
      });
    }
    return added || settings_.answers[index(category)] == SubscribeAnswer::Known;
  }

  void unsubscribe(SubscriptionCategory category, const Key& key) {
    change(category, [&](List& list) { return std::erase(list, key) > 0; });
  }

  // A client that is gone leaves every category.
  void unsubscribeEverywhere(const Key& key) {
    for (size_t i = 0; i < kSubscriptionCategoryCount; ++i) {
      unsubscribe(static_cast<SubscriptionCategory>(i), key);
    }
  }

  void clear(SubscriptionCategory category) {
    change(category, [](List& list) {
      const bool had = !list.empty();
      list.clear();
      return had;
    });
  }

  bool empty(SubscriptionCategory category) const {
    return !nonEmpty_[index(category)].load(std::memory_order_acquire);
  }

  bool contains(SubscriptionCategory category, const Key& key) const {
    const Shared list = snapshot(category);
    return std::find(list->begin(), list->end(), key) != list->end();
  }

  // A copy of one category's subscribers, oldest first.
  List list(SubscriptionCategory category) const { return *snapshot(category); }

  // Calls `send` with every subscriber of the category in order, outside the lock: a subscription
  // made meanwhile counts from the next broadcast on.
  template <typename Send>
  void forEach(SubscriptionCategory category, Send&& send) const {
    const Shared list = snapshot(category);
    for (const Key& key : *list) send(key);
  }

 private:
  using Shared = std::shared_ptr<const List>;

  static size_t index(SubscriptionCategory category) { return static_cast<size_t>(category); }

  Shared snapshot(SubscriptionCategory category) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lists_[index(category)];
  }

  // Applies `edit` (true when it changed anything) to a copy of the category's list and puts the
  // copy in its place; broadcasts under way keep the list they took.
  template <typename Edit>
  void change(SubscriptionCategory category, Edit&& edit) {
    const size_t i = index(category);
    std::lock_guard<std::mutex> lock(mutex_);
    List next = *lists_[i];
    if (!edit(next)) return;
    nonEmpty_[i].store(!next.empty(), std::memory_order_release);
    lists_[i] = std::make_shared<const List>(std::move(next));
  }

  const Settings settings_;
  mutable std::mutex mutex_;
  std::array<Shared, kSubscriptionCategoryCount> lists_;
  std::array<std::atomic<bool>, kSubscriptionCategoryCount> nonEmpty_{};
};
