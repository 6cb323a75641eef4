// The Link session through the clock: visibility and the loopback-only interface filter, two
// clocks that find each other on loopback and share tempo and transport, tempo clamping with the
// record anchored to Link's beat, queued enable requests, and listeners and records that are never
// taken away from a callback of Link's that runs. Every test that enables Link runs in a network
// namespace of its own with only loopback up.

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "native/clock/AuralithClock.h"
#include "native/clock/LinkPlatform.h"
#include "tests/support/NetNamespace.h"

namespace {

using namespace std::chrono_literals;

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// The record is anchored to Link's beat: once Link's thread has worked through the commits (for
// a moment after a burst, its beat runs at the tempo it works on), the beat the record gives now
// is Link's beat now. The record's beat is read between two of Link's, within what the two
// clocks' mapping may differ by: 0.3 ms, counted in beats at the tempo (1e-3 beats at 200 bpm),
// never less than 1e-3 beats.
testing::AssertionResult recordAgreesWithLink(const AuralithClock& clock, double bpm) {
    const double slack = std::max(1e-3, 0.3e-3 * bpm / 60.0);
    double linkBefore = 0.0, fromRecord = 0.0, linkAfter = 0.0;
    const bool agree = eventually(
        [&] {
            linkBefore = clock.beatAtLinkTime(clock.linkClockMicros(), 4.0);
            fromRecord = clock.beatAtTime(clock.wallNow(), 4.0);
            linkAfter = clock.beatAtLinkTime(clock.linkClockMicros(), 4.0);
            return fromRecord >= linkBefore - slack && fromRecord <= linkAfter + slack;
        },
        2s);
    if (agree) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "Link's beat " << linkBefore << " to " << linkAfter << ", the record's "
                                       << fromRecord;
}

// The IPv4 addresses UDP sockets of this network namespace are bound to (/proc/net/udp lists
// them as little-endian hexadecimal words).
std::set<std::string> boundUdpAddresses() {
    std::set<std::string> addresses;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        const unsigned long word = std::stoul(local.substr(0, local.find(':')), nullptr, 16);
        char text[16];
        std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", word & 0xFF, (word >> 8) & 0xFF, (word >> 16) & 0xFF,
                      (word >> 24) & 0xFF);
        addresses.insert(text);
    }
    return addresses;
}

}  // namespace

TEST(LinkPlatform, LoopbackOnlyKeepsLoopbackAddressesInTheirOrder) {
    using ::asio::ip::make_address;
    const std::vector<::asio::ip::address> scanned = {
        make_address("192.168.1.4"), make_address("127.0.0.1"), make_address("fe80::1"),
        make_address("::1"), make_address("127.3.2.1"), make_address("10.0.0.1")};
    const auto kept = ableton::platforms::posix::filterLoopbackOnly(scanned, true);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], make_address("127.0.0.1"));
    EXPECT_EQ(kept[1], make_address("::1"));
    EXPECT_EQ(kept[2], make_address("127.3.2.1"));
    EXPECT_EQ(ableton::platforms::posix::filterLoopbackOnly(scanned, false), scanned);
    // A host with only a network interface leaves Link with nothing to use.
    EXPECT_TRUE(ableton::platforms::posix::filterLoopbackOnly({make_address("10.1.1.1")}, true).empty());
}

TEST(LinkSession, LinkStartsOffAndTempoIsClampedToLinksRangeWithoutEnablingIt) {
    AuralithClock clock;
    EXPECT_EQ(clock.getLinkVisibility(), 0);
    EXPECT_FALSE(clock.isLinkEnabled());
    struct Case {
        double asked, stored;
    };
    for (const Case c : {Case{100.0, 100.0}, Case{0.5, 20.0}, Case{10.0, 20.0}, Case{5000.0, 999.0},
                         Case{std::nan(""), 20.0}, Case{-3.0, 20.0}}) {
        clock.setBpm(c.asked);
        EXPECT_EQ(clock.getBpm(), c.stored) << c.asked;
        EXPECT_EQ(clock.timelineBpm(0), c.stored);
        EXPECT_TRUE(recordAgreesWithLink(clock, c.stored)) << c.asked;
    }
    EXPECT_EQ(clock.peerName(), "Auralith");
    clock.setPeerName(nullptr);
    EXPECT_EQ(clock.peerName(), "");
    EXPECT_TRUE(clock.listPeers().empty());
}

// A burst of tempo changes reads back, after each, the tempo just set: Link's thread, still working
// through the earlier ones as it calls back, never brings an older one back into the record.
TEST(LinkSession, EachTempoOfABurstReadsBackAsSet) {
    AuralithClock clock;
    int readOlder = 0;
    for (int step = 0; step < 3000; ++step) {
        const double bpm = 100.0 + 0.01 * step;
        clock.setBpm(bpm);
        // Read for a while, as Link's thread works through the commits meanwhile.
        const auto until = std::chrono::steady_clock::now() + 50us;
        while (std::chrono::steady_clock::now() < until) {
            if (std::abs(clock.getBpm() - bpm) > 1e-9) {
                ++readOlder;
                break;
            }
        }
    }
    EXPECT_EQ(readOlder, 0) << "of 3000 tempos";
    EXPECT_TRUE(eventually([&] { return std::abs(clock.getBpm() - 129.99) < 1e-9; }, 2s)) << "the last one stays";
}

TEST(LinkSession, TwoClocksOnLoopbackShareTempoAndTransport) {
    if (!al_test::runInLoopbackNamespace()) return;
    AuralithClock a;
    AuralithClock b;
    std::atomic<int> peerCalls{0};
    std::atomic<double> lastTempo{0.0};
    b.setNumPeersChangedCallback([&](size_t) { ++peerCalls; });
    b.setTempoChangedCallback([&](double bpm) { lastTempo = bpm; });

    a.setLinkVisibility(AuralithClock::LoopbackOnly);
    b.setLinkVisibility(AuralithClock::LoopbackOnly);
    EXPECT_EQ(a.getLinkVisibility(), 1);
    EXPECT_EQ(ClockState_Flags(a.state()) & kClockFlagLinkEnabled, kClockFlagLinkEnabled);
    ASSERT_TRUE(eventually([&] { return a.numPeers() == 1 && b.numPeers() == 1; }));
    EXPECT_GE(peerCalls.load(), 1);

    // A tempo set on one reaches the other's record and its tempo function, clamped to Link's
    // range. Link carries a tempo as whole microseconds per beat: 1e-3 bpm covers that at 999 bpm.
    for (const double asked : {133.0, 5000.0, 10.0}) {
        a.setBpm(asked);
        const double expected = std::clamp(asked, 20.0, 999.0);
        EXPECT_TRUE(eventually([&] {
            return std::fabs(b.getBpm() - expected) < 1e-3 && std::fabs(lastTempo.load() - expected) < 1e-3;
        })) << asked << " gave " << b.getBpm() << " and " << lastTempo.load();
    }

    b.setStartStopSyncEnabled(true);
    a.setStartStopSyncEnabled(true);
    EXPECT_TRUE(b.isStartStopSyncEnabled());
    a.setIsPlaying(true, a.wallNow());
    EXPECT_TRUE(eventually([&] { return b.isPlaying(); }));

    // From loopback-only to network and back goes through a full disable and enable.
    a.setLinkVisibility(AuralithClock::Network);
    EXPECT_EQ(a.getLinkVisibility(), 2);
    a.setLinkVisibility(AuralithClock::Off);
    EXPECT_EQ(a.getLinkVisibility(), 0);
    EXPECT_EQ(ClockState_Flags(a.state()) & kClockFlagLinkEnabled, 0u);
    EXPECT_TRUE(eventually([&] { return b.numPeers() == 0; }));
}

TEST(LinkSession, EnableRequestsAreAppliedByTheWorkerWithTheLastVisibility) {
    if (!al_test::runInLoopbackNamespace()) return;
    AuralithClock clock;
    clock.requestSetLinkEnabledAsync(true);
    ASSERT_TRUE(eventually([&] { return clock.isLinkEnabled(); }, 2s));
    EXPECT_EQ(clock.getLinkVisibility(), 1);  // never asked for network: loopback only
    clock.setLinkVisibility(AuralithClock::Network);
    clock.requestSetLinkEnabledAsync(false);
    ASSERT_TRUE(eventually([&] { return !clock.isLinkEnabled(); }, 2s));
    // Two requests before the worker wakes: the last one wins.
    clock.requestSetLinkEnabledAsync(false);
    clock.requestSetLinkEnabledAsync(true);
    ASSERT_TRUE(eventually([&] { return clock.isLinkEnabled(); }, 2s));
    EXPECT_EQ(clock.getLinkVisibility(), 2);
    clock.setLinkEnabled(false);
    EXPECT_EQ(clock.getLinkVisibility(), 0);
    clock.setLinkEnabled(true);
    EXPECT_EQ(clock.getLinkVisibility(), 2);
    clock.setLinkVisibility(AuralithClock::Off);
}

TEST(LinkSession, AClockThatKeepsLinkOffRefusesEveryWayOfEnablingIt) {
    // Run in a namespace of its own all the same: should the refusal fail, Link must not
    // announce itself on the machine's network.
    if (!al_test::runInLoopbackNamespace()) return;
    AuralithClock clock;
    clock.setLinkVisibility(AuralithClock::LoopbackOnly);
    ASSERT_TRUE(clock.isLinkEnabled());
    clock.keepLinkOff();
    EXPECT_FALSE(clock.isLinkEnabled()) << "keeping Link off turns it off first";

    clock.setLinkVisibility(AuralithClock::LoopbackOnly);
    clock.setLinkVisibility(AuralithClock::Network);
    clock.setLinkEnabled(true);
    clock.requestSetLinkEnabledAsync(true);  // as the Link units ask, applied by the worker
    std::this_thread::sleep_for(600ms);     // two of the worker's wakes
    EXPECT_FALSE(clock.isLinkEnabled());
    EXPECT_EQ(clock.getLinkVisibility(), 0);
    EXPECT_EQ(ClockState_Flags(clock.state()) & kClockFlagLinkEnabled, 0u);
}

namespace {

// A tempo listener that Link's thread stays in until the test lets it go. It notes whether any
// copy of it was destroyed, or the clock's record moved, while it ran: what the engine's notifiers
// write into at shutdown must not go under them.
struct ListenerProbe {
    std::atomic<bool> running{false};
    std::atomic<bool> letGo{false};
    std::atomic<int> calls{0};
    std::atomic<bool> destroyedWhileRunning{false};
    std::atomic<bool> recordMovedWhileRunning{false};
};

struct HeldTempoListener {
    std::shared_ptr<ListenerProbe> probe;
    const AuralithClock* clock;  // whose record it watches; null: none

    HeldTempoListener(std::shared_ptr<ListenerProbe> p, const AuralithClock* c) : probe(std::move(p)), clock(c) {}
    HeldTempoListener(const HeldTempoListener&) = default;
    ~HeldTempoListener() {
        if (probe && probe->running.load()) probe->destroyedWhileRunning.store(true);
    }
    void operator()(double) const {
        const AuralithClockState* record = clock ? clock->state() : nullptr;
        probe->running.store(true);
        probe->calls.fetch_add(1);
        while (!probe->letGo.load()) std::this_thread::sleep_for(1ms);
        if (clock && clock->state() != record) probe->recordMovedWhileRunning.store(true);
        probe->running.store(false);
    }
};

}  // namespace

// What takes a listener or the record away waits for a callback of Link's that runs.
TEST(LinkSession, WhatTakesAListenerOrTheRecordAwayWaitsForTheCallbackThatRuns) {
    struct Case {
        const char* what;
        std::function<void(std::unique_ptr<AuralithClock>&)> act;
        bool watchRecord;
    };
    const Case cases[] = {
        {"setting another tempo listener", [](auto& c) { c->setTempoChangedCallback(nullptr); }, true},
        {"clearing the listeners", [](auto& c) { EXPECT_TRUE(c->clearChangeCallbacks(10s)); }, true},
        {"moving the record out of the storage block", [](auto& c) { c->unbindStateFromShm(); }, true},
        // The listener does not look at a clock that is going.
        {"destroying the clock", [](auto& c) { c.reset(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AuralithClockState record{};
        auto clock = std::make_unique<AuralithClock>();
        clock->bindStateToShm(&record);
        auto probe = std::make_shared<ListenerProbe>();
        clock->setTempoChangedCallback(HeldTempoListener(probe, c.watchRecord ? clock.get() : nullptr));
        clock->setBpm(150.0);  // Link's thread follows with the callback, Link off as it is
        ASSERT_TRUE(eventually([&] { return probe->running.load(); }));

        std::atomic<bool> done{false};
        std::thread acting([&] {
            c.act(clock);
            done.store(true);
        });
        std::this_thread::sleep_for(100ms);  // time to go ahead, were nothing holding it back
        EXPECT_FALSE(done.load());
        probe->letGo.store(true);
        acting.join();
        ASSERT_TRUE(eventually([&] { return !probe->running.load(); }));
        EXPECT_FALSE(probe->destroyedWhileRunning.load());
        EXPECT_FALSE(probe->recordMovedWhileRunning.load());
    }
}

TEST(LinkSession, AClearThatOutwaitsItsLimitSaysSoAndLeavesTheListenersInPlace) {
    AuralithClock clock;
    auto probe = std::make_shared<ListenerProbe>();
    clock.setTempoChangedCallback(HeldTempoListener(probe, nullptr));
    clock.setBpm(150.0);
    ASSERT_TRUE(eventually([&] { return probe->running.load(); }));
    EXPECT_FALSE(clock.clearChangeCallbacks(50ms));
    probe->letGo.store(true);
    clock.setBpm(160.0);
    EXPECT_TRUE(eventually([&] { return probe->calls.load() == 2; })) << "the listener still hears Link";
    EXPECT_TRUE(clock.clearChangeCallbacks(10s));
    EXPECT_FALSE(probe->destroyedWhileRunning.load());
}

TEST(LinkSession, ConversionsBetweenLinkAndNtpTimeRoundTrip) {
    AuralithClock clock;
    const int64_t x = clock.ntpNowMicros() + 1'234'567;
    // Two pairs of clock reads a few µs apart; 2 ms covers a descheduled test thread.
    EXPECT_NEAR(static_cast<double>(clock.linkMicrosToNtpMicros(clock.ntpMicrosToLinkMicros(x))),
                static_cast<double>(x), 2000.0);
    // Host time of the audio position: Link's clock at the first call, then following the frames.
    EXPECT_EQ(clock.linkAudioHostMicros(480.0, 0.0) > 0, true);
    const int64_t before = clock.linkClockMicros();
    const uint64_t first = clock.linkAudioHostMicros(0.0, 48000.0);
    const int64_t after = clock.linkClockMicros();
    EXPECT_GE(static_cast<int64_t>(first), before - 1);
    EXPECT_LE(static_cast<int64_t>(first), after + 1);
    const uint64_t second = clock.linkAudioHostMicros(48000.0, 48000.0);
    // One second of frames later, but no time passed: the smoothing moves the offset by 1 %
    // of the 1 s error, so the result is ~1 s - 10 ms ahead.
    EXPECT_NEAR(static_cast<double>(second - first), 990'000.0, 5'000.0);
}

TEST(LinkSession, LoopbackOnlyVisibilityKeepsLinkOffEveryOtherAddress) {
    if (!al_test::runInLoopbackNamespace()) return;
    // An address that is not loopback, on the namespace's only interface. Link opens one socket
    // bound to each address its interface scan returns.
    ASSERT_EQ(std::system("ip addr add 10.200.0.1/32 dev lo"), 0);
    AuralithClock clock;
    clock.setLinkVisibility(AuralithClock::LoopbackOnly);
    ASSERT_TRUE(eventually([] { return boundUdpAddresses().count("127.0.0.1") == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(boundUdpAddresses().count("10.200.0.1"), 0u);

    clock.setLinkVisibility(AuralithClock::Network);
    EXPECT_TRUE(eventually([] { return boundUdpAddresses().count("10.200.0.1") == 1; }));
    clock.setLinkVisibility(AuralithClock::LoopbackOnly);
    EXPECT_TRUE(eventually([] { return boundUdpAddresses().count("10.200.0.1") == 0; }));
    EXPECT_TRUE(eventually([] { return boundUdpAddresses().count("127.0.0.1") == 1; }));
    clock.setLinkVisibility(AuralithClock::Off);
}
