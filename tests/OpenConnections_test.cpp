#include "OpenConnections.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

class OpenConnectionsTest : public ::testing::Test {
protected:
  void SetUp() override { forget_connections(); }
  void TearDown() override { forget_connections(); }
};

// One connection stays open while far more come and go than the table has places (and than any
// list of ended ids would keep): the first one to end is still known to have ended, the open one
// is not, and a place emptied is taken again.
TEST_F(OpenConnectionsTest, AnEndedConnectionStaysEndedHoweverManyComeAndGoAfterIt) {
  constexpr uint32_t kLongLived = 1;
  constexpr uint32_t kFirstToEnd = 2;
  connection_opened(kLongLived);
  for (uint32_t id = kFirstToEnd; id < kFirstToEnd + 3 * kOpenConnectionPlaces; ++id) {
    connection_opened(id);
    connection_closed(id);
  }
  EXPECT_TRUE(connection_has_ended(kFirstToEnd));
  EXPECT_TRUE(connection_has_ended(kFirstToEnd + 3 * kOpenConnectionPlaces - 1));
  EXPECT_FALSE(connection_has_ended(kLongLived));
  // The long-lived one's id modulo the table is taken by others again and again meanwhile.
  connection_opened(kLongLived + kOpenConnectionPlaces * 4);
  connection_closed(kLongLived);
  EXPECT_TRUE(connection_has_ended(kLongLived));
  EXPECT_FALSE(connection_has_ended(kLongLived + kOpenConnectionPlaces * 4))
      << "an id sharing a place with one that ended is still open";
}

// As many connections open at once as the table has places, with ids that all want the same
// place: each is found, and each that ends is found ended.
TEST_F(OpenConnectionsTest, IdsThatShareAPlaceAreEachKept) {
  for (uint32_t i = 1; i <= kOpenConnectionPlaces; ++i) connection_opened(i * kOpenConnectionPlaces);
  for (uint32_t i = 1; i <= kOpenConnectionPlaces; i += 2) connection_closed(i * kOpenConnectionPlaces);
  for (uint32_t i = 1; i <= kOpenConnectionPlaces; ++i) {
    EXPECT_EQ(connection_has_ended(i * kOpenConnectionPlaces), i % 2 == 1) << i;
  }
}

// Callers that are no connection, or one not yet open, have not ended: UDP senders' ids, which no
// stream server gave, no caller at all, and an id above every one opened so far. Telling an open
// again changes nothing, nor does ending one that never opened.
TEST_F(OpenConnectionsTest, OnlyConnectionsThatOpenedCanHaveEnded) {
  EXPECT_FALSE(connection_has_ended(5)) << "nothing opened: a UDP sender";
  connection_closed(5);
  EXPECT_FALSE(connection_has_ended(5));
  connection_opened(10);
  connection_opened(10);
  EXPECT_FALSE(connection_has_ended(0));
  EXPECT_FALSE(connection_has_ended(11)) << "not yet opened";
  connection_closed(10);
  EXPECT_TRUE(connection_has_ended(10)) << "one close ends a connection told open twice";
  forget_connections();
  EXPECT_FALSE(connection_has_ended(10));
}

// A caller told ended is ended once: told again (a gone client is found so by every notice on its
// way to it), nothing is to be done. A datagram client, no connection, is then ended too, so that a
// "/notify 1" of it that runs after its end registers nothing; a connection told so is closed. The
// latest kRememberedEnds ends are kept; one whose place a later id took is told as new again.
TEST_F(OpenConnectionsTest, ACallerIsEndedOnce) {
  EXPECT_TRUE(caller_ended(5));
  EXPECT_FALSE(caller_ended(5));
  EXPECT_TRUE(connection_has_ended(5)) << "a datagram client that was found gone";
  connection_opened(10);
  EXPECT_TRUE(caller_ended(10));
  EXPECT_TRUE(connection_has_ended(10));
  connection_opened(11);
  EXPECT_FALSE(connection_has_ended(11));
  EXPECT_FALSE(caller_ended(0));
  for (uint32_t id = 12; id < 12 + kRememberedEnds; ++id) ASSERT_TRUE(caller_ended(id)) << id;
  EXPECT_TRUE(caller_ended(5)) << "its place was taken by a later end";
  forget_connections();
  EXPECT_FALSE(connection_has_ended(5));
  EXPECT_TRUE(caller_ended(5));
}

}  // namespace
