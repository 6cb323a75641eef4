/*
 * Feeds hand-built OSC packets into route tables and checks which callback gets each one. The
 * routes and the default share the callback record, which logs in a Hits the name and caller id it
 * was reached with, so a test reads the outcome from that log and from ingest's return value.
 * EngineTable provides a seven-prefix table with a default route; the remaining tests build small
 * tables of their own for a missing default, repeated prefixes and the size limits.
 */
#include "OscIngress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/OscBuilder.h"

namespace {

// Every route of a table writes its name here, so a test sees which one took a packet.
struct Hits {
  std::vector<std::string> names;
  std::vector<uint32_t> callers;
};

// Passed as a route's user pointer and read back in record at call time, so it must stay at its
// address for as long as the table is used. A test can change answer after registration and the
// next packet sees it.
struct Tagged {
  Hits* hits;
  std::string name;
  bool answer = true;
};

// The hit is logged before the answer is returned, so a route that declines still leaves its name.
// A null ctx is logged as caller 0.
bool record(void* user, const void* ctx, const uint8_t*, size_t) {
  auto* tagged = static_cast<Tagged*>(user);
  tagged->hits->names.push_back(tagged->name);
  tagged->hits->callers.push_back(ctx ? static_cast<const DrainCallCtx*>(ctx)->callerId : 0);
  return tagged->answer;
}

bool ingestBytes(const OscIngress& table, const osc_test::Bytes& packet, const void* ctx = nullptr) {
  return table.ingest(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), ctx);
}

// The real-time table as the engine host builds it, plus a longer prefix under "/auralith/".
class EngineTable : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* prefix : {"/auralith/", "/clock/", "/midi/", "/gamepad/", "/osc/",
                               "/sched/flush", "/auralith/devices/"}) {
      tags_.push_back(Tagged{&hits_, prefix});
    }
    // Registration waits until tags_ is complete: a push_back may move the elements, which would
    // leave earlier routes pointing at freed memory. "/auralith/devices/" comes after
    // "/auralith/", so a table that took the first match would fail the longest-prefix cases.
    for (Tagged& tag : tags_) ASSERT_TRUE(table_.registerRoute(tag.name.c_str(), record, &tag));
    table_.defaultFn = record;
    table_.defaultUser = &default_;
  }

  // The route `routeFor` names for the packet, "default" for none.
  std::string namedRouteOf(const osc_test::Bytes& packet) const {
    const OscIngress::Route* route = table_.routeFor(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
    return route ? std::string(route->prefix, route->length) : "default";
  }

  // Which route took the packet; "" when none did.
  std::string routeOf(const osc_test::Bytes& packet) {
    // The result depends on names alone, so callers is left to grow. A declined packet reads
    // "refused by" and the route's name, and a taken packet with other than one hit gives a text
    // that matches no route.
    hits_.names.clear();
    const bool taken = ingestBytes(table_, packet);
    if (!taken) return hits_.names.empty() ? "" : "refused by " + hits_.names.back();
    return hits_.names.size() == 1 ? hits_.names.front() : "called twice";
  }

  Hits hits_;
  std::vector<Tagged> tags_;
  Tagged default_{&hits_, "default"};
  OscIngress table_;

};

struct RouteCase {
  const char* address;
  const char* route;
};

TEST_F(EngineTable, ControlPrefixesGoToTheirRoutesAndTheLongestPrefixWins) {
  // Matching is by bytes and case, not by address parts: "/sched/flushall" starts with
  // "/sched/flush" and goes there, while "/auralith/devices" is one character short of the
  // 18-character prefix and falls back to "/auralith/".
  const RouteCase cases[] = {
      {"/auralith/notify", "/auralith/"},
      {"/auralith/devices/list", "/auralith/devices/"},
      {"/auralith/devices/", "/auralith/devices/"},
      {"/auralith/devices", "/auralith/"},
      {"/auralith", "default"},
      {"/clock/", "/clock/"},
      {"/clock/tempo", "/clock/"},
      {"/midi/send", "/midi/"},
      {"/gamepad/list", "/gamepad/"},
      {"/osc/send", "/osc/"},
      {"/sched/flush", "/sched/flush"},
      {"/sched/flushall", "/sched/flush"},
      {"/sched/flus", "default"},
      {"/s_new", "default"},
      {"/notify", "default"},
      {"/Clock/tempo", "default"},
  };
  for (const RouteCase& c : cases) {
    EXPECT_EQ(routeOf(osc_test::message(c.address, {1})), c.route) << c.address;
    EXPECT_EQ(namedRouteOf(osc_test::message(c.address, {1})), c.route) << c.address;
  }
}

TEST_F(EngineTable, BundlesGoWholeToTheDefaultRouteWhateverTheyHold) {
  const osc_test::Bytes inner = osc_test::message("/auralith/notify", {1});
  EXPECT_EQ(routeOf(osc_test::bundle(1, {inner})), "default");
  EXPECT_EQ(routeOf(osc_test::bundle(0x1234567800000000ull, {inner, inner})), "default");
  EXPECT_EQ(namedRouteOf(osc_test::bundle(1, {inner})), "default");
}

TEST_F(EngineTable, AddressEndsAtItsFirstZeroByte) {
  // The bytes after the address's terminator spell a control prefix; they must not count.
  osc_test::Bytes packet = osc_test::message("/au", {});
  const std::string tail = "ralith/notify";
  packet.insert(packet.end(), tail.begin(), tail.end());
  // Rounds the size up to a multiple of four, as OSC requires: the 13 bytes of the tail grow to
  // (13 + 3) & ~3 = 16, with zeros filling the gap.
  packet.resize((packet.size() + 3) & ~size_t{3}, '\0');
  EXPECT_EQ(routeOf(packet), "default");
}

TEST_F(EngineTable, ContextReachesTheRouteAndItsAnswerIsReturned) {
  DrainCallCtx ctx{42, 0, 0};
  const osc_test::Bytes packet = osc_test::message("/clock/tempo", {120.0f});
  EXPECT_TRUE(ingestBytes(table_, packet, &ctx));
  ASSERT_EQ(hits_.callers.size(), 1u);
  EXPECT_EQ(hits_.callers[0], 42u);

  tags_[1].answer = false;  // "/clock/" declines
  EXPECT_FALSE(ingestBytes(table_, packet, &ctx));
  // Declining does not hand the packet on to another route.
  EXPECT_EQ(hits_.names.size(), 2u);
}

struct RefusedCase {
  const char* what;
  std::vector<char> bytes;
};

TEST_F(EngineTable, MalformedPacketsAreRefusedWithoutCallingAnyRoute) {
  const RefusedCase cases[] = {
      {"four bytes without a terminator", {'/', 'a', 'b', 'c'}},
      {"three bytes", {'/', 'a', '\0'}},
      {"no leading slash", {'s', '_', 'n', 'e', 'w', '\0', '\0', '\0'}},
      {"eighth byte of #bundle not zero", {'#', 'b', 'u', 'n', 'd', 'l', 'e', 'X', 0, 0, 0, 0}},
      {"address runs to the end", {'/', 'a', 'u', 'r', 'a', 'l', 'i', 't', 'h', '/', 'x', 'y'}},
  };
  for (const RefusedCase& c : cases) {
    // This table has a default route, so an empty log shows that malformed packets are not passed
    // to it as unmatched ones are.
    hits_.names.clear();
    EXPECT_FALSE(ingestBytes(table_, c.bytes)) << c.what;
    EXPECT_TRUE(hits_.names.empty()) << c.what;
  }
  EXPECT_FALSE(table_.ingest(nullptr, 16, nullptr));
}

TEST(OscIngress, WithoutDefaultRouteUnmatchedPacketsAndBundlesAreRefused) {
  OscIngress table;
  Hits hits;
  Tagged midi{&hits, "/midi/"};
  ASSERT_TRUE(table.registerRoute("/midi/", record, &midi));
  EXPECT_FALSE(ingestBytes(table, osc_test::message("/s_new", {})));
  EXPECT_FALSE(ingestBytes(table, osc_test::bundle(1, {osc_test::message("/midi/x", {})})));
  EXPECT_TRUE(ingestBytes(table, osc_test::message("/midi/x", {})));
  EXPECT_EQ(hits.names, std::vector<std::string>{"/midi/"});
}

TEST(OscIngress, RepeatedPrefixGoesToItsFirstRegistration) {
  OscIngress table;
  Hits hits;
  Tagged first{&hits, "first"}, second{&hits, "second"};
  ASSERT_TRUE(table.registerRoute("/osc/", record, &first));
  // A duplicate is accepted, but of two matches with equal length the earlier route keeps the
  // packet.
  ASSERT_TRUE(table.registerRoute("/osc/", record, &second));
  EXPECT_TRUE(ingestBytes(table, osc_test::message("/osc/send", {})));
  EXPECT_EQ(hits.names, std::vector<std::string>{"first"});
}

TEST(OscIngress, RegistrationLimits) {
  OscIngress table;
  Hits hits;
  Tagged tag{&hits, "t"};
  const std::string longest(63, 'a');
  const std::string tooLong(64, 'a');
  EXPECT_FALSE(table.registerRoute(nullptr, record, &tag));
  EXPECT_FALSE(table.registerRoute("", record, &tag));
  EXPECT_FALSE(table.registerRoute(tooLong.c_str(), record, &tag));
  EXPECT_TRUE(table.registerRoute(longest.c_str(), record, &tag));
  // The longest prefix holds one place and this loop adds 15, which makes 16; the three refusals
  // above used none.
  for (int i = 1; i < 16; ++i) {
    EXPECT_TRUE(table.registerRoute(("/r" + std::to_string(i)).c_str(), record, &tag)) << i;
  }
  EXPECT_FALSE(table.registerRoute("/seventeenth", record, &tag));
  EXPECT_EQ(table.count, 16u);
  // The refused registration left nothing behind: its prefix routes nowhere.
  EXPECT_FALSE(ingestBytes(table, osc_test::message("/seventeenth", {})));
}

TEST(OscIngress, PrefixOfSixtyThreeCharactersMatchesLongAddresses) {
  OscIngress table;
  Hits hits;
  Tagged tag{&hits, "long"};
  const std::string prefix = "/" + std::string(62, 'p');
  ASSERT_TRUE(table.registerRoute(prefix.c_str(), record, &tag));
  EXPECT_TRUE(ingestBytes(table, osc_test::message(prefix + "/tail", {})));
  // All 62 characters agree with the prefix, yet the address ends before the 63rd, so it must not
  // match.
  EXPECT_FALSE(ingestBytes(table, osc_test::message(prefix.substr(0, 62), {})));
}

}  // namespace
