// The subscriber set shared by the transports, where its threads meet: a broadcast sends without
// holding the set's lock, so a send that waits for a slow client holds up no subscription on
// another thread, and subscriptions may change on one thread while others ask who subscribed.
#include "native/transport/SubscriberSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr SubscriptionCategory kNotify = SubscriptionCategory::Notify;

TEST(SubscriberSet, ABroadcastSendsToTheListAsItStoodAndHoldsUpNoSubscription) {
  SubscriberSet<int> set;
  for (int key : {1, 2, 3}) ASSERT_TRUE(set.subscribe(kNotify, key));

  std::vector<int> reached;
  set.forEach(kNotify, [&](int key) {
    if (key == 1) {
      // A send that is still waiting for its client while another thread changes the list.
      auto other = std::async(std::launch::async, [&] {
        set.subscribe(kNotify, 4);
        set.unsubscribe(kNotify, 3);
        return set.contains(kNotify, 4);
      });
      ASSERT_EQ(other.wait_for(5s), std::future_status::ready) << "the broadcast held the lock";
      EXPECT_TRUE(other.get());
    }
    reached.push_back(key);
  });
  EXPECT_EQ(reached, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(set.list(kNotify), (std::vector<int>{1, 2, 4})) << "the next broadcast sees the change";
}

TEST(SubscriberSet, SubscriptionsChangeWhileOtherThreadsAskAndBroadcast) {
  SubscriberSet<int> set(SubscriberSet<int>::Settings{.capacity = 8});
  std::atomic<bool> done{false};
  std::atomic<long> seen{0};
  std::thread asking([&] {
    while (!done.load()) {
      if (!set.empty(kNotify) && set.contains(kNotify, 0)) seen.fetch_add(1);
      set.forEach(kNotify, [&](int key) { seen.fetch_add(key >= 0 ? 0 : 1); });
    }
  });
  for (int round = 0; round < 2000; ++round) {
    set.subscribe(kNotify, round % 12);
    if (round % 3 == 0) set.unsubscribe(kNotify, round % 12);
    if (round % 500 == 0) set.unsubscribeEverywhere(0);
  }
  done.store(true);
  asking.join();
  EXPECT_LE(set.list(kNotify).size(), 8u);
  EXPECT_FALSE(set.empty(kNotify));
}

}  // namespace
