/*
 * Checks the table that gives every sender, a host and port pair, a numeric id and turns the id
 * back into an address for replies. The tests intern origins and resolve the ids, first with room
 * to spare, then past capacity, across the wrap of the id counter and from several threads. An id
 * stays with its origin until eviction, and a returning origin gets a fresh one.
 */
#include "native/transport/OriginTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string hostOf(uint32_t i) {
  return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

TEST(OriginTable, DistinctOriginsGetConsecutiveIdsAndKeepThem) {
  OriginTable table;
  EXPECT_EQ(table.intern("127.0.0.1", 5000), 1u);
  EXPECT_EQ(table.intern("::1", 5000), 2u);  // same port, other family: another origin
  EXPECT_EQ(table.intern("127.0.0.1", 5001), 3u);
  EXPECT_EQ(table.intern("127.0.0.1", 5000), 1u);
  EXPECT_EQ(table.intern("/tmp/client.sock", 0), 4u);

  struct Case {
    uint32_t id;
    bool known;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {1, true, "127.0.0.1", 5000}, {2, true, "::1", 5000},         {3, true, "127.0.0.1", 5001},
      {4, true, "/tmp/client.sock", 0}, {0, false, "", 0},            {5, false, "", 0},
  };
  for (const Case& c : cases) {
    // Starting from "stale" and -1 proves that an unknown id clears both outputs.
    std::string host = "stale";
    int port = -1;
    EXPECT_EQ(table.resolve(c.id, host, port), c.known) << c.id;
    EXPECT_EQ(host, c.host) << c.id;
    EXPECT_EQ(port, c.port) << c.id;
  }
}

TEST(OriginTable, FullTableEvictsTheOriginSeenLeastRecently) {
  OriginTable table;
  for (uint32_t i = 0; i < OriginTable::kCapacity; ++i) ASSERT_EQ(table.intern(hostOf(i), 9), i + 1);
  // Origin 0 is seen again, so origin 1 (id 2) is now the least recent one.
  ASSERT_EQ(table.intern(hostOf(0), 9), 1u);
  // Resolving is no use: it must not save id 2 from eviction.
  std::string host;
  int port;
  ASSERT_TRUE(table.resolve(2, host, port));

  // The loop used ids 1 to kCapacity, so 1025 is simply the next; the evicted id 2 is not reused.
  EXPECT_EQ(table.intern("192.168.1.1", 9), 1025u);
  EXPECT_FALSE(table.resolve(2, host, port)) << "replies to the evicted id are dropped";
  EXPECT_TRUE(table.resolve(1, host, port));
  EXPECT_EQ(table.count, OriginTable::kCapacity);

  // The evicted sender comes back with a new id, which evicts origin 2 (id 3).
  EXPECT_EQ(table.intern(hostOf(1), 9), 1026u);
  EXPECT_FALSE(table.resolve(3, host, port));
  EXPECT_TRUE(table.resolve(1026, host, port));
  EXPECT_EQ(host, hostOf(1));
}

TEST(OriginTable, IdCounterSkipsZeroWhenItWraps) {
  OriginTable table;
  // Two steps before the wrap: the next id is 0xFFFFFFFF, then 0 is passed over because it stands
  // for no origin, which gives 1.
  table.lastId = 0xFFFFFFFEu;
  EXPECT_EQ(table.intern("a", 1), 0xFFFFFFFFu);
  EXPECT_EQ(table.intern("b", 1), 1u);
  std::string host;
  int port;
  EXPECT_TRUE(table.resolve(1, host, port));
  EXPECT_EQ(host, "b");
}

TEST(OriginTable, ConcurrentInternsGiveEachOriginOneId) {
  OriginTable table;
  constexpr int kThreads = 4;
  // Below the capacity of 1024, so no eviction can give an origin a second id.
  constexpr uint32_t kOrigins = 300;
  std::vector<std::vector<uint32_t>> ids(kThreads, std::vector<uint32_t>(kOrigins));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kOrigins; ++i) ids[t][i] = table.intern(hostOf(i), 7);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<uint32_t> distinct;
  for (uint32_t i = 0; i < kOrigins; ++i) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(ids[t][i], ids[0][i]) << i;
    distinct.insert(ids[0][i]);
  }
  EXPECT_EQ(distinct.size(), kOrigins);
  // A thread that loses the race for an origin must not use up an id either.
  EXPECT_EQ(table.lastId, kOrigins);
}

}  // namespace
