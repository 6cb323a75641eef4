/*
 * Checks the way OSC messages take out of the engine. Framing calls on the egress put records in a
 * lane, the audio side writes its records to the OUT ring, and a drain hands both kinds to
 * dispatchEgress, which picks a transport operation, the debug sink or the buffer-freed hook.
 * Nothing framed reaches the transport before a drain. The first fixture drains by hand on the
 * test's thread, the second adds a reader thread to test a full lane, and the last runs the whole
 * path over UDP sockets.
 */
#include "native/transport/OscEgress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lanes/NrtEgressLane.h"
#include "lanes/OutNotices.h"
#include "lanes/OutRing.h"
#include "native/transport/UdpTransport.h"
#include "tests/auralith-osc-net/AlOscUdpTestSupport.h"
#include "tests/lanes/BoundStorage.h"
#include "tests/support/FreePort.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "workers/Doorbell.h"
#include "workers/RingReader.h"

namespace {

// The pointer borrows from b, so the Bytes must live until the call that uses it returns.
const uint8_t* u8(const osc_test::Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }
uint32_t len32(const osc_test::Bytes& b) { return static_cast<uint32_t>(b.size()); }

// What the ring reader's drain tasks do with each record.
void dispatchToEgress(void* user, uint32_t callerId, uint32_t route, const uint8_t* data, uint32_t len,
                      uint32_t) {
  // The drains pass user through untyped, so it must be the OscEgress given to them. The last
  // argument is not used.
  static_cast<OscEgress*>(user)->dispatchEgress(callerId, route, data, len);
}

// Every transport operation the egress calls, written down as "operation:caller".
class RecordingTransport : public IOscTransport {
 public:
  std::vector<std::string> calls;
  // Filled by note alone, so subscription calls and notices that gave way add to calls but not
  // here. An index into calls is therefore not always an index into packets.
  std::vector<osc_test::Bytes> packets;
  // The answer of hasNotifySubscribers. It starts false, so a test that wants state changes or
  // setups broadcast has to set it first.
  bool subscribers = false;
  // Caller ids that a notify broadcast already reaches, so that NotifyAndCaller must not send to
  // them a second time.
  std::set<uint32_t> notifyReaches;
  // Subscribers that cannot take a notice now (a stream connection whose queue is full of them).
  std::set<uint32_t> givesWay;

  bool send(uint32_t id, const uint8_t* d, uint32_t n, bool unsolicited) override {
    note(std::string(unsolicited ? "sendUnsolicited:" : "send:") + std::to_string(id), d, n);
    return true;
  }
  NoticeOffer sendNotice(uint32_t id, const uint8_t* d, uint32_t n) override {
    // Ids that can take the notice go to the base class, whose delivery comes back through send
    // and is recorded as "send:id".
    if (givesWay.count(id) == 0) return IOscTransport::sendNotice(id, d, n);
    calls.push_back("gaveWay:" + std::to_string(id));
    return NoticeOffer::GaveWay;
  }
  void broadcast(SubscriptionCategory c, const uint8_t* d, uint32_t n) override {
    // Indexed by the enum's value, so the order must follow SubscriptionCategory. These lower-case
    // names mark broadcasts; the capitalised ones in nameOf are joined to "subscribe" and
    // "unsubscribe".
    static const char* const kNames[] = {"notify", "link", "midi", "gamepad", "osc"};
    note(kNames[static_cast<size_t>(c)], d, n);
  }
  bool hasNotifySubscribers() const override { return subscribers; }
  bool reachesByNotify(uint32_t id) const override { return notifyReaches.count(id) > 0; }
  bool subscribe(SubscriptionCategory c, uint32_t id) override { return op("subscribe" + nameOf(c), id); }
  void subscribeNotifyPort(int port) override { calls.push_back("subscribeNotifyPort:" + std::to_string(port)); }
  void unsubscribe(SubscriptionCategory c, uint32_t id) override { op("unsubscribe" + nameOf(c), id); }
  void clearNotify() override { calls.push_back("clearNotify"); }

 private:
  void note(const std::string& what, const uint8_t* d, uint32_t n) {
    calls.push_back(what);
    // The bytes are copied so that a test can still compare them after the drain that delivered
    // them has ended.
    packets.emplace_back(reinterpret_cast<const char*>(d), reinterpret_cast<const char*>(d) + n);
  }
  static std::string nameOf(SubscriptionCategory c) {
    static const char* const kNames[] = {"Notify", "Link", "Midi", "Gamepad", "Osc"};
    return kNames[static_cast<size_t>(c)];
  }
  bool op(const std::string& what, uint32_t id) {
    calls.push_back(what + ":" + std::to_string(id));
    return true;
  }
};

class OscEgressTest : public BoundStorage {
 protected:
  void SetUp() override {
    // The base comes first: it binds the storage that the lane, the OUT ring and the metrics used
    // by these tests need.
    BoundStorage::SetUp();
    sink_ = [this](const std::string& line) { lines_.push_back(line); };
    egress_.init(&transport_, &sink_);
    // Returning true tells the egress that the record was taken. One test swaps in a hook that
    // returns false.
    egress_.hook = [this](const uint8_t* data, uint32_t len) {
      hooked_.emplace_back(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + len);
      return true;
    };
  }

  // Empties what the egress framed itself: replies, broadcasts, state changes, setups and log
  // lines.
  void drainLane() { al_egress_nrt_drain(dispatchToEgress, &egress_); }
  // Empties the other source, the ring that tests fill through al_egress_rt_write and
  // al_egress_rt_notice in place of the audio thread. As the two drains are separate, a test
  // decides which source goes out first.
  void drainOut() { al_egress_rt_drain(dispatchToEgress, &egress_); }
  // Skips lane and ring and hands over one record directly, so a test can pair any route with any
  // caller, even pairs the framing calls would not produce.
  void dispatch(uint32_t callerId, uint32_t route, const osc_test::Bytes& packet) {
    egress_.dispatchEgress(callerId, route, u8(packet), len32(packet));
  }
  osc_test::Message lastMessage() {
    // A method that returns a value cannot use ASSERT, so a failure is recorded with EXPECT and an
    // empty message is returned. The caller's comparison then fails too, without reading past the
    // end.
    EXPECT_FALSE(transport_.packets.empty());
    if (transport_.packets.empty()) return {};
    const osc_test::ReadResult read = osc_test::read(transport_.packets.back());
    EXPECT_TRUE(read.ok()) << read.error;
    return read.message() ? *read.message() : osc_test::Message{};
  }

  RecordingTransport transport_;
  OscEgress::DebugSink sink_;
  std::vector<std::string> lines_;
  std::vector<osc_test::Bytes> hooked_;
  // Declared after the transport and the sink, whose addresses it was given, so it is destroyed
  // before them.
  OscEgress egress_;
};

TEST_F(OscEgressTest, EachRouteReachesItsTransportOperation) {
  struct Case {
    uint32_t route;
    uint32_t caller;
    const char* call;
  };
  // Routes 0 and 1 use the caller id, while 2 to 6 name one broadcast category each. A number as
  // far out as 0xFFFFFFFF still goes out as a notify broadcast, and its caller 3 is left unused.
  const Case cases[] = {
      {0, 5, "send:5"}, {1, 6, "sendUnsolicited:6"}, {2, 0, "notify"}, {3, 0, "link"},
      {4, 0, "midi"},   {5, 0, "gamepad"},           {6, 0, "osc"},    {11, 0, "notify"},
      {0xFFFFFFFF, 3, "notify"},
  };
  const osc_test::Bytes packet = osc_test::message("/n_go", {1000, 1, -1, -1, 0});
  for (const Case& c : cases) {
    transport_.calls.clear();
    dispatch(c.caller, c.route, packet);
    // Comparing the whole list, not just its last entry, also proves that no second operation was
    // called.
    EXPECT_EQ(transport_.calls, std::vector<std::string>{c.call}) << "route " << c.route;
    EXPECT_EQ(transport_.packets.back(), packet);
  }
  EXPECT_TRUE(hooked_.empty()) << "ordinary records never reach the hook";
}

// An answer for the subscribers and for the client that asked: a client that subscribed hears it
// through the broadcast alone.
TEST_F(OscEgressTest, NotifyAndCallerReachesTheCallerOnce) {
  const osc_test::Bytes packet = osc_test::message("/done", {"/b_allocRead", 3});
  // Only caller 7 hears broadcasts, which is what separates the first two cases below.
  transport_.notifyReaches = {7};
  struct Case {
    uint32_t caller;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {7, {"notify"}},             // subscribed: the broadcast reaches it
      {8, {"notify", "send:8"}},   // not subscribed: sent to it as well
      {0, {"notify"}},             // no caller: the subscribers only
  };
  for (const Case& c : cases) {
    transport_.calls.clear();
    dispatch(c.caller, OscEgress::NotifyAndCaller, packet);
    EXPECT_EQ(transport_.calls, c.calls) << "caller " << c.caller;
  }
}

// The World's notices are written once for all its subscribers; the gateway sends each its copy,
// to the subscribers the stream last named (caller 0: the server's own notify subscribers).
TEST_F(OscEgressTest, AWorldNoticeReachesEachSubscriberTheStreamNamedBeforeIt) {
  const osc_test::Bytes go = osc_test::message("/n_go", {1000, 1, -1, -1, 0});
  const osc_test::Bytes tr = osc_test::message("/tr", {1000, 3, 0.5f});
  const uint32_t both[] = {5, 6};
  const uint32_t one[] = {6};
  const uint32_t server[] = {0};
  ASSERT_TRUE(al_egress_rt_notice(both, 2, go.data(), go.size()));
  ASSERT_TRUE(al_egress_rt_notice(both, 2, tr.data(), tr.size()));
  ASSERT_TRUE(al_egress_rt_notice(one, 1, go.data(), go.size()));
  // The count decides, not the array: with 0 the 6 in it is ignored, and the call still succeeds.
  ASSERT_TRUE(al_egress_rt_notice(one, 0, tr.data(), tr.size())) << "no subscriber: nothing to send";
  ASSERT_TRUE(al_egress_rt_notice(server, 1, tr.data(), tr.size()));
  drainOut();
  // In order: go to 5 and 6, tr to 5 and 6, go to 6 alone, then tr for caller 0, which becomes a
  // notify broadcast. The empty notice leaves no trace, so packets 3, 4 and 5 are tr, go and tr.
  EXPECT_EQ(transport_.calls, (std::vector<std::string>{"send:5", "send:6", "send:5", "send:6", "send:6", "notify"}));
  ASSERT_EQ(transport_.packets.size(), 6u);
  EXPECT_EQ(transport_.packets[0], go);
  EXPECT_EQ(transport_.packets[3], tr);
  EXPECT_EQ(transport_.packets[4], go);
  EXPECT_EQ(transport_.packets[5], tr);
}

// A subscriber that cannot take a notice yet loses it alone: it is counted with the dropped
// messages and with the dropped notices the gateway says on the log, the other subscribers get
// it, and an answer to that subscriber goes out as ever.
TEST_F(OscEgressTest, ANoticeThatGivesWayIsCountedAndCostsNothingElse) {
  const osc_test::Bytes tr = osc_test::message("/tr", {1000, 3, 0.5f});
  const osc_test::Bytes synced = osc_test::message("/synced", {7});
  const uint32_t both[] = {5, 6};
  transport_.givesWay = {5};
  // Takes away losses counted earlier, so that the take at the end sees this test's two alone.
  al_egress_rt_notices_lost_take();
  ASSERT_TRUE(al_egress_rt_notice(both, 2, tr.data(), tr.size()));
  ASSERT_TRUE(al_egress_rt_notice(both, 2, tr.data(), tr.size()));
  ASSERT_TRUE(egress_.reply(5, u8(synced), len32(synced)));
  // The notices wait in the OUT ring and the reply in the lane. Draining the ring first is what
  // puts "send:5" last in the expected list.
  drainOut();
  drainLane();
  EXPECT_EQ(transport_.calls, (std::vector<std::string>{"gaveWay:5", "send:6", "gaveWay:5", "send:6", "send:5"}));
  EXPECT_EQ(transport_.packets.back(), synced);
  // Two notices, each lost by one of its two subscribers, make 2: the count goes by lost copies,
  // and the copies that reached 6 add nothing.
  EXPECT_EQ(metrics->messagesDropped, 2u);
  EXPECT_EQ(al_egress_rt_notices_lost_take(), 2u) << "told to the gateway, which says it at most once a second";
}

TEST_F(OscEgressTest, FramingCallsTravelTheLaneToTheirRoutes) {
  const osc_test::Bytes packet = osc_test::message("/clock/notify/peers", {2});
  const uint8_t* d = u8(packet);
  const uint32_t n = len32(packet);
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; the egress, the data
    // and the length come in as arguments.
    bool (*frame)(OscEgress&, const uint8_t*, uint32_t);
    const char* call;
  };
  const Case cases[] = {
      {"reply", [](OscEgress& e, const uint8_t* d, uint32_t n) { return e.reply(41, d, n); }, "send:41"},
      {"sendToCaller", [](OscEgress& e, const uint8_t* d, uint32_t n) { return e.sendToCaller(42, d, n); },
       "sendUnsolicited:42"},
      {"targets",
       [](OscEgress& e, const uint8_t* d, uint32_t n) { return e.broadcast(SubscriptionCategory::Notify, d, n); },
       "notify"},
      {"link", [](OscEgress& e, const uint8_t* d, uint32_t n) { return e.broadcast(SubscriptionCategory::Link, d, n); },
       "link"},
      {"midi", [](OscEgress& e, const uint8_t* d, uint32_t n) { return e.broadcast(SubscriptionCategory::Midi, d, n); },
       "midi"},
      {"gamepad",
       [](OscEgress& e, const uint8_t* d, uint32_t n) { return e.broadcast(SubscriptionCategory::Gamepad, d, n); },
       "gamepad"},
      {"osc", [](OscEgress& e, const uint8_t* d, uint32_t n) { return e.broadcast(SubscriptionCategory::Osc, d, n); },
       "osc"},
  };
  for (const Case& c : cases) {
    transport_.calls.clear();
    // True means only that the lane accepted the message. The transport hears of it at the drain,
    // which is why calls must still be empty in between.
    ASSERT_TRUE(c.frame(egress_, d, n)) << c.what;
    EXPECT_TRUE(transport_.calls.empty()) << c.what << " must wait for the ring reader";
    drainLane();
    EXPECT_EQ(transport_.calls, std::vector<std::string>{c.call}) << c.what;
    EXPECT_EQ(transport_.packets.back(), packet) << c.what;
  }
  std::vector<uint8_t> tooLong(8189, 0);
  // A message too long for the lane is refused when it is framed, not cut short, since half an OSC
  // packet could not be read. Log lines differ: they are cut.
  EXPECT_FALSE(egress_.reply(1, tooLong.data(), 8189));
}

TEST_F(OscEgressTest, LogLinesGoToTheDebugSinkAndNeverOut) {
  const std::string longLine(2000, 'x');
  ASSERT_TRUE(egress_.debug(longLine.data(), longLine.size()));
  // The length is given without a terminator: the text has exactly 21 characters.
  ASSERT_TRUE(egress_.debug("[loader] read 3 files", 21));
  // A null text gives an empty line whatever its length says; the 5 must not lead to a read.
  ASSERT_TRUE(egress_.debug(nullptr, 5));
  drainLane();
  ASSERT_EQ(lines_.size(), 3u);
  // Of the 2000 characters the first 960 are kept, and the rest is cut off rather than carried on
  // in another line.
  EXPECT_EQ(lines_[0], std::string(960, 'x'));
  EXPECT_EQ(lines_[1], "[loader] read 3 files");
  EXPECT_EQ(lines_[2], "");

  // The same from the OUT ring, as the audio thread's log path writes it, and with no sink.
  const osc_test::Bytes line = osc_test::message("/auralith/debug", {"LATE: 12.0ms (count=1)"});
  // Route 2 would normally broadcast to the notify subscribers. The address /auralith/debug takes
  // the record to the sink instead.
  ASSERT_TRUE(al_egress_rt_write(2, 0, line.data(), line.size()));
  drainOut();
  EXPECT_EQ(lines_.back(), "LATE: 12.0ms (count=1)");
  // Two ways to have no sink: a pointer to an empty function, and a null pointer. In both the line
  // is dropped, and it must not fall through to the transport as an ordinary notification or
  // reply.
  OscEgress::DebugSink empty;
  egress_.init(&transport_, &empty);
  dispatch(0, 2, line);
  egress_.init(&transport_, nullptr);
  dispatch(7, 0, line);
  // Calls is not cleared in this test, so this covers all the log lines above, from the lane, the
  // ring and the direct dispatches.
  EXPECT_TRUE(transport_.calls.empty());
}

TEST_F(OscEgressTest, BufferFreedIsBelievedOnlyOnTheCoreRoute) {
  const osc_test::Bytes freed =
      osc_test::message("/auralith/buffer/freed", {3, static_cast<long long>(0x7f0012345678)});
  struct Case {
    uint32_t route;
    uint32_t caller;
    bool hooked;
    const char* origin;
  };
  // The hook needs both the BufferFreed route and caller 0. With caller 9 the same route is
  // dropped, and on any of the other routes the address alone is enough to keep the record from
  // the transport.
  const Case cases[] = {
      {OscEgress::BufferFreed, 0, true, "the core's buffer-free path"},
      {OscEgress::BufferFreed, 9, false, "the core route with a caller"},
      {0, 9, false, "a reply to a client, e.g. a SendReply to a notify client"},
      {0, 0, false, "a reply without a caller"},
      {1, 9, false, "a send to a caller"},
      {2, 0, false, "a notification, e.g. a SendReply with no caller"},
      {3, 0, false, "a link notification"},
      {6, 0, false, "a forwarded OSC cue"},
      {12, 0, false, "an unnamed route"},
  };
  for (const Case& c : cases) {
    hooked_.clear();
    transport_.calls.clear();
    dispatch(c.caller, c.route, freed);
    EXPECT_EQ(hooked_.size(), c.hooked ? 1u : 0u) << c.origin;
    EXPECT_TRUE(transport_.calls.empty()) << c.origin << ": a heap address must reach no client";
  }
  // A hook that declines does not turn the record into a broadcast.
  egress_.hook = [](const uint8_t*, uint32_t) { return false; };
  dispatch(0, OscEgress::BufferFreed, freed);
  EXPECT_TRUE(transport_.calls.empty());

  // Only the exact address is reserved.
  dispatch(4, 0, osc_test::message("/auralith/buffer/freedom", {1}));
  EXPECT_EQ(transport_.calls, std::vector<std::string>{"send:4"});
}

TEST_F(OscEgressTest, SynthSentBufferFreedOnTheOutRingFreesNothing) {
  // What the audio thread writes for a SynthDef whose reply unit names this address: a reply to
  // each notify client and, without a caller, a notification. Then the real thing.
  const osc_test::Bytes forged =
      osc_test::message("/auralith/buffer/freed", {1000, 7, 0.0f, 123456.0f});
  ASSERT_TRUE(al_egress_rt_write(0, 4, forged.data(), forged.size()));
  ASSERT_TRUE(al_egress_rt_write(2, 0, forged.data(), forged.size()));
  const osc_test::Bytes real =
      osc_test::message("/auralith/buffer/freed", {2, static_cast<long long>(0x1000)});
  ASSERT_TRUE(al_egress_rt_write(OscEgress::BufferFreed, 0, real.data(), real.size()));
  const osc_test::Bytes done = osc_test::message("/done", {"/b_free", 2});
  // Written last to show that the drain goes on past the records it drops and the one it gives to
  // the hook.
  ASSERT_TRUE(al_egress_rt_write(0, 4, done.data(), done.size()));
  drainOut();
  // Of the three records with the reserved address only the third, on the core route without a
  // caller, gets here. The comparison with real shows that it was not one of the forged ones.
  ASSERT_EQ(hooked_.size(), 1u);
  EXPECT_EQ(hooked_[0], real);
  EXPECT_EQ(transport_.calls, std::vector<std::string>{"send:4"});
  EXPECT_EQ(transport_.packets.back(), done);
}

TEST_F(OscEgressTest, StateChangeAndSetupGoToSubscribersOnly) {
  // Without subscribers both calls return false and frame nothing, so the drain that follows finds
  // nothing to send.
  EXPECT_FALSE(egress_.sendStateChange("running", "boot complete"));
  EXPECT_FALSE(egress_.sendSetup(48000, 128, 1));
  drainLane();
  EXPECT_TRUE(transport_.calls.empty());

  transport_.subscribers = true;
  ASSERT_TRUE(egress_.sendStateChange("running", "boot complete"));
  drainLane();
  EXPECT_EQ(transport_.calls.back(), "notify");
  EXPECT_EQ(lastMessage(), (osc_test::Message{"/auralith/statechange", {"running", "boot complete"}}));

  ASSERT_TRUE(egress_.sendSetup(44100, 256, 3));
  drainLane();
  EXPECT_EQ(transport_.calls.back(), "notify");
  EXPECT_EQ(lastMessage(), (osc_test::Message{"/auralith/setup", {44100, 256, 3}}));

  transport_.subscribers = false;
  // Addressed to one caller, so it does not depend on there being subscribers: it leaves as a
  // reply to 12 although the flag has just been cleared.
  ASSERT_TRUE(egress_.sendStateChangeTo(12, "suspended", "snapshot"));
  drainLane();
  EXPECT_EQ(transport_.calls.back(), "send:12");
  EXPECT_EQ(lastMessage(), (osc_test::Message{"/auralith/statechange", {"suspended", "snapshot"}}));

  // An egress that was not given a transport by init must refuse, not crash.
  OscEgress unbound;
  EXPECT_FALSE(unbound.sendStateChange("running", ""));
  EXPECT_FALSE(unbound.sendSetup(48000, 128, 1));
}

// The egress with a ring reader that empties its lane, as the gateway does. A test parks the
// reader and fills the lane to keep it full.
class OscEgressLaneRoom : public OscEgressTest {
 protected:
  void SetUp() override {
    OscEgressTest::SetUp();
    // Otherwise sendStateChange and sendSetup would return false before they came to the full
    // lane.
    transport_.subscribers = true;
    egress_.setLaneReader(&reader_);
    // Work a test hands to the reader's own thread, run there before the lane is emptied.
    reader_.addTask([this] {
      // The exchange clears the request as it reads it, so the work runs once, and later passes
      // leave at once.
      if (!readerWork_.exchange(false)) return;
      onReader_();
      // Set after the work, so a test that has seen true may read what the work wrote without a
      // lock.
      readerWorkDone_.store(true);
    });
    reader_.addTask([this] { egress_.drainLane(); });
    reader_.start();
  }
  void TearDown() override {
    // The tasks use the egress, the transport and the bound storage, so the thread must end before
    // the base takes them down. Some tests have stopped the reader already, so this can be a
    // second stop.
    reader_.stop();
    OscEgressTest::TearDown();
  }

  // Replies to caller 1 written straight into the lane until it takes no more; their count.
  static size_t fillLane() {
    // The count is also the index of the next filler, which lets expectFillersFirst rebuild packet
    // i as filler(i). The lane is written directly because the egress's own reply would wait for
    // room once it is full.
    size_t count = 0;
    while (al_egress_nrt_write(OscEgress::Reply, 1, filler(count).data(), filler(count).size())) ++count;
    return count;
  }
  static osc_test::Bytes filler(size_t index) {
    return osc_test::message("/filler", {static_cast<int32_t>(index), std::string(40, 'f')});
  }
  // Every packet the transport was given, once the reader has stopped and what its last pass
  // left in the lane has gone out too.
  std::vector<osc_test::Bytes> everythingSentAfterStop() {
    // Stop comes first: the transport's lists have no lock, so the test's thread may drain and
    // read them only after the reader has ended.
    reader_.stop();
    drainLane();
    return transport_.packets;
  }
  void expectFillersFirst(const std::vector<osc_test::Bytes>& packets, size_t fillers) {
    // An ASSERT in a helper leaves the helper only, so the tests check the exact packet count
    // themselves before they index beyond the fillers.
    ASSERT_GE(packets.size(), fillers);
    for (size_t i = 0; i < fillers; ++i) ASSERT_EQ(packets[i], filler(i)) << "filler " << i;
  }
  static bool eventually(const std::function<bool()>& what) {
    // A generous limit for slow machines. The condition is polled every millisecond and tested
    // before the clock, so a condition that already holds returns at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!what()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  RingReader reader_{"test-gateway"};
  // Must be set before readerWork_ is stored as true, since the reader may call it from then on.
  std::function<void()> onReader_;
  std::atomic<bool> readerWork_{false};
  std::atomic<bool> readerWorkDone_{false};
};

// What a cold switch meets: the gateway parked with the lane full of answers. Its "running" and
// "/auralith/setup" wait for room and go out once the lane has been emptied, after what was in it.
TEST_F(OscEgressLaneRoom, ANoticeThatFindsTheLaneFullWaitsForRoomAndFollowsWhatCameBefore) {
  // Without the pause the reader would keep emptying the lane, and fillLane might not find it
  // full.
  reader_.pause();
  const size_t fillers = fillLane();
  ASSERT_GT(fillers, 0u);
  // Framing can block until there is room, so it runs on another thread and leaves this one free
  // to resume the reader. The && keeps the two notices in order.
  std::future<bool> sent = std::async(std::launch::async, [this] {
    return egress_.sendStateChange("running", "reopen") && egress_.sendSetup(48000, 128, 2);
  });
  reader_.resume();
  EXPECT_TRUE(sent.get());
  const std::vector<osc_test::Bytes> packets = everythingSentAfterStop();
  ASSERT_EQ(packets.size(), fillers + 2);
  expectFillersFirst(packets, fillers);
  EXPECT_EQ(osc_test::read(packets[fillers]).message()->address, "/auralith/statechange");
  EXPECT_EQ(*osc_test::read(packets[fillers + 1]).message(), (osc_test::Message{"/auralith/setup", {48000, 128, 2}}));
  EXPECT_EQ(metrics->messagesDropped, 0u);
}

// Messages from several threads that wait for room go out in the order they came, whichever of
// their threads finds the room first.
TEST_F(OscEgressLaneRoom, WaitingMessagesGoOutInTheOrderTheyCame) {
  reader_.pause();
  const size_t fillers = fillLane();
  const osc_test::Bytes first = osc_test::message("/auralith/devices/reopen.done", {1});
  const osc_test::Bytes second = osc_test::message("/fail", {"/sync", "no synthesis World is running", 7});
  const osc_test::Bytes third = osc_test::message("/auralith/info", {"JACK"});
  std::vector<std::future<bool>> sent;
  // Waits until the egress itself reports n waiting messages. Starting the next thread only after
  // that fixes the order of arrival, which starting the threads alone would not.
  const auto waitingMessages = [this](uint32_t n) { return eventually([&] { return egress_.messagesWaitingForRoom() == n; }); };
  sent.push_back(std::async(std::launch::async, [&] { return egress_.broadcast(SubscriptionCategory::Notify, u8(first), len32(first)); }));
  ASSERT_TRUE(waitingMessages(1));
  sent.push_back(std::async(std::launch::async, [&] { return egress_.reply(7, u8(second), len32(second)); }));
  ASSERT_TRUE(waitingMessages(2));
  sent.push_back(std::async(std::launch::async, [&] { return egress_.broadcast(SubscriptionCategory::Notify, u8(third), len32(third)); }));
  ASSERT_TRUE(waitingMessages(3));
  reader_.resume();
  for (std::future<bool>& s : sent) EXPECT_TRUE(s.get());
  const std::vector<osc_test::Bytes> packets = everythingSentAfterStop();
  ASSERT_EQ(packets.size(), fillers + 3);
  expectFillersFirst(packets, fillers);
  // The order is that of arrival, whatever the kind: the reply to caller 7 stays between the two
  // broadcasts and does not overtake the first.
  EXPECT_EQ(packets[fillers], first);
  EXPECT_EQ(packets[fillers + 1], second);
  EXPECT_EQ(packets[fillers + 2], third);
}

// The reader cannot wait for its own passes: a message it frames into a full lane (a control
// command's answer) sends out what the lane holds first, then goes in behind it.
TEST_F(OscEgressLaneRoom, TheReadersOwnMessageSendsOutTheFullLaneFirst) {
  const osc_test::Bytes answer = osc_test::message("/auralith/devices/reopen.reply", {1, "started"});
  size_t fillers = 0;
  bool framed = false;
  onReader_ = [&] {
    // Runs on the reader's thread within its pass, so no other pass can empty the lane between
    // filling it and the reply.
    fillers = fillLane();
    framed = egress_.reply(9, u8(answer), len32(answer));
  };
  // The lambda and the two results are plain variables. They are handed over by this store and
  // given back by readerWorkDone_, which is awaited before framed and fillers are read.
  readerWork_.store(true);
  ASSERT_TRUE(eventually([this] { return readerWorkDone_.load(); }));
  EXPECT_TRUE(framed);
  const std::vector<osc_test::Bytes> packets = everythingSentAfterStop();
  ASSERT_EQ(packets.size(), fillers + 1);
  expectFillersFirst(packets, fillers);
  EXPECT_EQ(packets.back(), answer);
  EXPECT_EQ(transport_.calls.back(), "send:9");
  EXPECT_EQ(metrics->messagesDropped, 0u);
}

// What cannot wait is still never lost without a word: it is counted with the dropped messages
// and named on the log.
TEST_F(OscEgressLaneRoom, AMessageThatCannotWaitForRoomIsCountedAndLogged) {
  const osc_test::Bytes note = osc_test::message("/midi/in/note_on", {"port", 1, 60, 100});
  struct Case {
    const char* what;
    std::function<bool()> frame;
    const char* logged;
  };
  // One byte over the limit, so this message is refused for its length and no amount of room would
  // help.
  const std::vector<uint8_t> tooLong(kNrtMaxPayload + 1, 0);
  const Case cases[] = {
      {"a thread that must not wait for the reader",
       [&] { return egress_.broadcast(SubscriptionCategory::Midi, u8(note), len32(note), OscEgress::IfLaneFull::Drop); },
       "a notice to the midi subscribers (/midi/in/note_on) was dropped"},
      {"a message longer than the lane takes", [&] { return egress_.reply(3, tooLong.data(), kNrtMaxPayload + 1); },
       "an answer to caller 3"},
      {"a reader that has stopped",
       [&] {
         // Stops the reader for good, so this case has to stay last in the table. With nobody left
         // to make room the call must return false instead of waiting.
         reader_.stop();
         return egress_.sendSetup(48000, 128, 2);
       },
       "a notice to the notify subscribers (/auralith/setup) was dropped"},
  };
  reader_.pause();
  fillLane();
  for (const Case& c : cases) {
    // Read anew for each case, so the check below asks for exactly one more drop per message.
    const uint32_t dropped = metrics->messagesDropped;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.frame()) << c.what;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(metrics->messagesDropped, dropped + 1) << c.what;
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << ": " << log;
  }
}

TEST_F(OscEgressTest, OverlongStateChangeTextsAreCutToFitTheirPacket) {
  transport_.subscribers = true;
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";  // 600 bytes of two-byte characters
  struct Case {
    std::string state;
    std::string reason;
  };
  // The cases overrun with the reason alone, the state alone, a reason of two-byte characters, and
  // two long texts of 484 bytes each, 968 together.
  const Case cases[] = {
      {"error", std::string(600, 'r')},
      {std::string(700, 's'), "device lost"},
      {"error", accented},
      {std::string(484, 's'), std::string(484, 'r')},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(egress_.sendStateChange(c.state, c.reason));
    ASSERT_TRUE(egress_.sendStateChangeTo(5, c.state, c.reason));
    drainLane();
    // Each case leaves two packets, the single send last and the broadcast before it. Both must
    // keep to the same limit.
    for (size_t back = 1; back <= 2; ++back) {
      const osc_test::Bytes& packet = transport_.packets[transport_.packets.size() - back];
      EXPECT_LE(packet.size(), OscEgress::kStateChangePacket);
      const osc_test::ReadResult read = osc_test::read(packet);
      ASSERT_TRUE(read.ok() && read.message()) << read.error;
      const std::string& state = read.message()->args.at(0).s();
      const std::string& reason = read.message()->args.at(1).s();
      // Compares as many characters of the original as were kept, so a cut at the end passes and
      // any other change fails.
      EXPECT_EQ(c.state.compare(0, state.size(), state), 0) << "state is a start of the original";
      EXPECT_EQ(c.reason.compare(0, reason.size(), reason), 0) << "reason is a start of the original";
      EXPECT_FALSE(state.empty());
      // In the accented case the kept size must be even, as every character takes two bytes. For
      // the other cases the divisor is 1 and the check holds by itself.
      EXPECT_EQ(reason.size() % (c.reason == accented ? 2 : 1), 0u) << "no character cut in half";
    }
  }
}

TEST_F(OscEgressTest, SubscriptionsAreForwardedAndHarmlessWithoutTransport) {
  EXPECT_TRUE(egress_.subscribe(SubscriptionCategory::Notify, 1));
  egress_.unsubscribe(SubscriptionCategory::Notify, 1);
  egress_.clearSubscribers();
  egress_.subscribeNotifyPort(9000);
  EXPECT_TRUE(egress_.subscribe(SubscriptionCategory::Link, 2));
  egress_.unsubscribe(SubscriptionCategory::Link, 2);
  EXPECT_TRUE(egress_.subscribe(SubscriptionCategory::Midi, 3));
  egress_.unsubscribe(SubscriptionCategory::Midi, 3);
  EXPECT_TRUE(egress_.subscribe(SubscriptionCategory::Gamepad, 4));
  egress_.unsubscribe(SubscriptionCategory::Gamepad, 4);
  EXPECT_TRUE(egress_.subscribe(SubscriptionCategory::Osc, 5));
  egress_.unsubscribe(SubscriptionCategory::Osc, 5);
  EXPECT_EQ(transport_.calls,
            (std::vector<std::string>{"subscribeNotify:1", "unsubscribeNotify:1", "clearNotify",
                                      "subscribeNotifyPort:9000", "subscribeLink:2", "unsubscribeLink:2",
                                      "subscribeMidi:3", "unsubscribeMidi:3", "subscribeGamepad:4",
                                      "unsubscribeGamepad:4", "subscribeOsc:5", "unsubscribeOsc:5"}));

  OscEgress unbound;
  EXPECT_FALSE(unbound.subscribe(SubscriptionCategory::Notify, 1));
  EXPECT_FALSE(unbound.hasSubscribers());
  EXPECT_FALSE(unbound.subscribe(SubscriptionCategory::Midi, 1));
  unbound.clearSubscribers();
  // A message without arguments takes 8 bytes: four for the padded address and four for the
  // padded, empty type tag. The temporary lives until the call returns.
  unbound.deliverBroadcastNotify(u8(osc_test::message("/x")), 8);
  const osc_test::Bytes packet = osc_test::message("/done", {"/sync"});
  unbound.dispatchEgress(1, 0, u8(packet), len32(packet));  // dropped, nothing to call
}

// The whole road out over real sockets: clients' datagrams become handler work on the ring
// reader, whose replies and notifications leave through the egress and the UDP transport.
class EgressOverUdp : public BoundStorage {
 protected:
  void SetUp() override {
    BoundStorage::SetUp();
    transport_.port = al_test::freeUdpPort();
    transport_.bindHost = "127.0.0.1";
    transport_.ingest = [this](const uint8_t* data, uint32_t len, uint32_t callerId) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The packet is copied because it is handled later, on the reader's thread, after this
        // callback has returned.
        pending_.push_back({callerId, std::string(reinterpret_cast<const char*>(data), len)});
      }
      // Rung after the lock is released, so the woken reader does not have to wait for the mutex.
      ringDoorbell();
    };
    egress_.init(&transport_, nullptr);
    reader_.doorbell = &doorbell_;
    reader_.addTask([this] { al_egress_rt_drain(dispatchToEgress, &egress_); });
    // Between the two drains on purpose: replies that the handler frames leave with the lane drain
    // of the same pass.
    reader_.addTask([this] { handlePending(); });
    reader_.addTask([this] { al_egress_nrt_drain(dispatchToEgress, &egress_); });
    // The reader runs before the transport starts, so the first datagram already finds someone to
    // handle it. TearDown goes the other way round and stops the source of datagrams first.
    reader_.start();
    transport_.start();
  }
  void TearDown() override {
    transport_.stop();
    reader_.stop();
    BoundStorage::TearDown();
  }

  void ringDoorbell() { Doorbell_Ring(doorbell_); }


  // A tiny command set, run where control handlers run.
  void handlePending() {
    std::deque<std::pair<uint32_t, std::string>> work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Takes the whole queue in one step, so the lock is not held while packets are read and
      // answered, and new datagrams can be queued meanwhile.
      work.swap(pending_);
    }
    for (const auto& [callerId, packet] : work) {
      const osc_test::ReadResult read = osc_test::read(packet.data(), packet.size());
      // A datagram that does not read as a single message is skipped without an answer.
      if (!read.message()) continue;
      const std::string& address = read.message()->address;
      // Subscribes before the reply is framed, so a client that has its /done is already in the
      // set. The test relies on this when it sends a notification right after the last /done. The
      // message's argument is not looked at.
      if (address == "/notify") egress_.subscribe(SubscriptionCategory::Notify, callerId);
      const osc_test::Bytes reply = osc_test::message("/done", {address.c_str(), static_cast<int32_t>(callerId)});
      egress_.reply(callerId, u8(reply), len32(reply));
    }
  }

  static std::optional<osc_test::Message> receive(const al_udp_test::Peer& peer,
                                                  std::chrono::milliseconds wait = al_udp_test::kPatience) {
    // An empty result stands for a timeout here, and further down for a packet that does not read
    // as a message.
    std::optional<al_udp_test::Bytes> got = peer.receive(wait);
    if (!got) return std::nullopt;
    const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(got->data()), got->size());
    if (!read.message()) return std::nullopt;
    return *read.message();
  }
  static al_udp_test::Bytes datagram(const osc_test::Bytes& b) { return al_udp_test::Bytes(b.begin(), b.end()); }

  Doorbell doorbell_;
  std::mutex mutex_;
  std::deque<std::pair<uint32_t, std::string>> pending_;
  UdpOscTransport transport_;
  OscEgress egress_;
  RingReader reader_{"test-gateway"};
};

TEST_F(EgressOverUdp, RepliesFindTheirClientsAndNotificationsTheirSubscribers) {
  al_udp_test::Peer a, b, c;
  a.send_to(transport_.port, datagram(osc_test::message("/notify", {1})));
  // Waiting for each answer before the next client sends makes the caller ids predictable: 1, 2
  // and 3.
  std::optional<osc_test::Message> got = receive(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (osc_test::Message{"/done", {"/notify", 1}}));
  // This client does not send /notify, so it gets its reply but must not hear the notification
  // later.
  b.send_to(transport_.port, datagram(osc_test::message("/status")));
  got = receive(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (osc_test::Message{"/done", {"/status", 2}}));
  c.send_to(transport_.port, datagram(osc_test::message("/notify", {1})));
  got = receive(c);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (osc_test::Message{"/done", {"/notify", 3}}));

  // A node notification and a SynthDef's forged buffer notice, as the audio thread writes them.
  const osc_test::Bytes go = osc_test::message("/n_go", {1000, 1, -1, -1, 0});
  const osc_test::Bytes forged = osc_test::message("/auralith/buffer/freed", {0, 1.0f});
  // Written before the /n_go, so if it were passed on, the subscribers would receive it first and
  // the address check below would fail.
  ASSERT_TRUE(al_egress_rt_write(2, 0, forged.data(), forged.size()));
  ASSERT_TRUE(al_egress_rt_write(2, 0, go.data(), go.size()));
  // The ring writes do not pass through ingest, which rings for datagrams, so the test has to wake
  // the reader itself.
  ringDoorbell();
  for (const al_udp_test::Peer* subscriber : {&a, &c}) {
    got = receive(*subscriber);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->address, "/n_go");
  }
  for (const al_udp_test::Peer* peer : {&a, &b, &c}) {
    // Nothing more may arrive: no second copy or forged notice for the two subscribers, and
    // nothing at all for the client that did not subscribe.
    EXPECT_EQ(receive(*peer, al_udp_test::kQuietPeriod), std::nullopt);
  }
}

}  // namespace
