// The clock seen from outside the real program: the two clock records a co-located peer reads
// from the segment, the "/clock/" commands and their replies, MIDI clock timelines set over OSC,
// two servers that find each other over Link on loopback, and the Link units in a synth. Every
// test that turns Link on runs in a network namespace of its own with only loopback up.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/SmallServer.h"
#include "tests/e2e/TcpProgram.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ShmPeer.h"
#include "tests/support/SynthDefWriter.h"

namespace {

using namespace std::chrono_literals;
using al_test::ServerProcess;
using al_test::ShmPeer;
using al_test::UdpOscClient;
using osc_test::Message;

// Where the clock records lie in the storage block, and where the storage block lies (header word 1).
constexpr uint32_t kClockStateOffset = 0x102120;
constexpr uint32_t kSampleClockOffset = 0x679660;
constexpr unsigned kStorageOffsetWord = 1;
constexpr double kNtpEpochOffset = 2208988800.0;

template <class T>
T loadAcquire(const uint8_t* at) {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<uint8_t*>(at))).load(std::memory_order_acquire);
}

double wallNtpSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
           kNtpEpochOffset;
}

struct ClockState {
    double bpm, beatOriginNtp, isPlayingAtNtp;
    int32_t isPlaying;
    uint32_t flags;
};

struct SampleClock {
    uint32_t seq;
    int32_t sampleRate;
    uint64_t engineFrames;
    double ntpSeconds;
    uint32_t latencyFrames;
};

// The records as a peer reads them: the state's fields as they are, the sample clock only when
// its sequence word reads the same even value before and after the fields.
class ClockRecordsReader {
public:
    explicit ClockRecordsReader(const uint8_t* segment)
        : storage_(segment + loadAcquire<uint32_t>(segment + 4 * kStorageOffsetWord)) {}

    ClockState state() const {
        const uint8_t* r = storage_ + kClockStateOffset;
        return {loadAcquire<double>(r), loadAcquire<double>(r + 8), loadAcquire<double>(r + 16),
                loadAcquire<int32_t>(r + 24), loadAcquire<uint32_t>(r + 28)};
    }

    std::optional<SampleClock> sampleClock() const {
        const uint8_t* r = storage_ + kSampleClockOffset;
        for (int attempt = 0; attempt < 10000; ++attempt) {
            const uint32_t before = loadAcquire<uint32_t>(r);
            const SampleClock s{before, loadAcquire<int32_t>(r + 4), loadAcquire<uint64_t>(r + 8),
                                loadAcquire<double>(r + 16), loadAcquire<uint32_t>(r + 24)};
            std::atomic_thread_fence(std::memory_order_acquire);
            if (loadAcquire<uint32_t>(r) == before && before % 2 == 0) return s;
        }
        return std::nullopt;
    }

private:
    const uint8_t* storage_;
};

// Sends `packet` and waits for the reply at `address`.
std::optional<Message> ask(UdpOscClient& client, const osc_test::Bytes& packet, const std::string& address,
                           std::chrono::milliseconds timeout = 3000ms) {
    client.send(packet);
    return client.waitFor(address, timeout);
}

// Asks until `accept` takes the reply or the time is up; the last reply, or nothing.
template <class Accept>
std::optional<Message> askUntil(UdpOscClient& client, const osc_test::Bytes& packet, const std::string& address,
                                Accept accept, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<Message> last;
    while (std::chrono::steady_clock::now() < deadline) {
        last = ask(client, packet, address, 1000ms);
        if (last && accept(*last)) return last;
        std::this_thread::sleep_for(20ms);
    }
    return last;
}

// Waits for a notification at `address` that `accept` takes, looking first at what earlier
// waits skipped.
template <class Accept>
std::optional<Message> notification(UdpOscClient& client, const std::string& address, Accept accept,
                                    std::chrono::milliseconds timeout) {
    for (auto it = client.skipped.begin(); it != client.skipped.end(); ++it) {
        if (it->address == address && accept(*it)) {
            Message m = *it;
            client.skipped.erase(it);
            return m;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = client.receive(100ms);
        if (!m) continue;
        if (m->address == address && accept(*m)) return m;
        client.skipped.push_back(*m);
    }
    return std::nullopt;
}

ServerProcess::Options options(std::vector<std::string> extra = {}) {
    return e2e_test::smallServerOptions(std::move(extra));
}

}  // namespace

TEST(ClockProgram, TheSegmentShowsTheDefaultTempoAndASampleClockAdvancingBlockByBlock) {
    ServerProcess server;
    ASSERT_TRUE(server.start(options({"-z", "64", "--default-bpm", "93.5"}))) << server.stderrText();
    ShmPeer peer;
    ASSERT_TRUE(peer.open(server.port(), 10000ms)) << peer.error();
    const ClockRecordsReader records(peer.segment());
    UdpOscClient client(server.port());

    const ClockState opening = records.state();
    EXPECT_EQ(opening.bpm, 93.5);
    EXPECT_EQ(opening.isPlaying, 0);
    EXPECT_EQ(opening.flags & 0x7u, 0u) << "Link off, no start/stop sync, no Link Audio";

    // One publish per 64-frame block: the sequence moves by 2 for every 64 frames. The block's
    // NTP time is the wall clock give or take the headless timer's lateness, which the drift
    // correction pulls in by 1 % a block: the median of many readings is within a few
    // milliseconds (25 ms leaves room for a machine so loaded that rendering falls behind).
    std::vector<SampleClock> readings;
    std::vector<double> lateness;
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(5ms);
        const auto s = records.sampleClock();
        ASSERT_TRUE(s) << "the sequence word never settled";
        lateness.push_back(wallNtpSeconds() - s->ntpSeconds);
        readings.push_back(*s);
    }
    for (size_t i = 1; i < readings.size(); ++i) {
        const SampleClock& a = readings[i - 1];
        const SampleClock& b = readings[i];
        EXPECT_EQ(b.sampleRate, 48000);
        EXPECT_EQ(b.latencyFrames, 0u) << "the headless renderer reports no output latency";
        EXPECT_EQ(b.engineFrames % 64, 0u);
        ASSERT_GE(b.engineFrames, a.engineFrames);
        EXPECT_EQ((b.seq - a.seq) / 2, (b.engineFrames - a.engineFrames) / 64);
        // NTP time follows the frames; the drift correction adds 1 % of the wall clock's error
        // per block: with errors under 100 ms, less than 1 ms a block.
        const double blocks = (b.engineFrames - a.engineFrames) / 64.0;
        EXPECT_NEAR(b.ntpSeconds - a.ntpSeconds, (b.engineFrames - a.engineFrames) / 48000.0, blocks * 1e-3);
    }
    EXPECT_GT(readings.back().engineFrames, readings.front().engineFrames);
    std::sort(lateness.begin(), lateness.end());
    EXPECT_LT(std::fabs(lateness[lateness.size() / 2]), 0.025);

    // Tempo and transport set by a client reach the record; the record's beat is Link's beat:
    // the beat a peer computes from it matches the server's own answer for the same moment
    // (0.01 beat is 4 ms at 140 bpm, far above the microseconds between the server's clock reads).
    client.send(osc_test::message("/clock/tempo/set", {140.0f}));
    client.send(osc_test::message("/clock/transport/set", {1}));
    const auto now = ask(client, osc_test::message("/clock/rpc/beat_phase_now", {4.0f}), "/clock/rpc/beat_phase_now.reply");
    ASSERT_TRUE(now);
    const ClockState playing = records.state();
    EXPECT_EQ(playing.bpm, 140.0);
    EXPECT_EQ(playing.isPlaying, 1);
    EXPECT_NEAR(playing.isPlayingAtNtp, wallNtpSeconds(), 1.0);
    const double replyNtp = static_cast<double>(now->args[0].as<int64_t>()) / 1e6;
    EXPECT_NEAR((replyNtp - playing.beatOriginNtp) * playing.bpm / 60.0, now->args[1].as<double>(), 0.01);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ClockProgram, CommandsAnswerAtTheirAddressesWithTheRequestId) {
    ServerProcess server;
    ASSERT_TRUE(server.start(options())) << server.stderrText();
    UdpOscClient client(server.port());
    struct Case {
        osc_test::Bytes packet;
        Message reply;
    };
    const Case cases[] = {
        {osc_test::message("/clock/tempo/get", {7}), {"/clock/tempo.reply", {120.0, 7}}},
        {osc_test::message("/clock/link/tempo/get"), {"/clock/link/tempo.reply", {120.0}}},
        {osc_test::message("/clock/midi:Nobody/tempo/get"), {"/clock/midi:Nobody/tempo.reply", {60.0}}},
        {osc_test::message("/clock/transport/get"), {"/clock/transport.reply", {0, 1}}},
        {osc_test::message("/clock/enabled/get"), {"/clock/enabled.reply", {0}}},
        {osc_test::message("/clock/start_stop_sync/get"), {"/clock/start_stop_sync.reply", {0}}},
        {osc_test::message("/clock/peers/count/get", {3}), {"/clock/peers/count.reply", {0, 3}}},
        // Link Audio has no network transport in this program: it says so.
        {osc_test::message("/clock/link/capabilities/get"),
         {"/clock/capabilities.reply", {"link", 1, "link_audio", 0, "midi", 1}}},
        {osc_test::message("/clock/timelines/get"), {"/clock/timelines.reply", {"link", "link", 120.0f, 1, 0, 0}}},
        {osc_test::message("/clock/visibility/get", {9}), {"/clock/visibility.reply", {0, 9}}},
        {osc_test::message("/clock/peer_name/get"), {"/clock/peer_name.reply", {"Auralith"}}},
        {osc_test::message("/clock/audio/publish/get"), {"/clock/audio/publish.reply", {0}}},
        // The list replies carry no request id.
        {osc_test::message("/clock/audio/sinks/get", {9}), {"/clock/audio/sinks.reply", {0}}},
        {osc_test::message("/clock/audio/channels/get"), {"/clock/audio/channels.reply", {0}}},
        {osc_test::message("/clock/audio/inputs/get"), {"/clock/audio/inputs.reply", {0}}},
        {osc_test::message("/clock/peers/get"), {"/clock/peers.reply", {0}}},
        // Nothing is published here, so there is no channel to take in.
        {osc_test::message("/clock/audio/input/add", {"Peer", "Main", 64}), {"/clock/audio/input/add.reply", {0}}},
        {osc_test::message("/clock/audio/sink/add", {"Aux", 4, 2}), {"/clock/audio/sink/add.reply", {1}}},
        {osc_test::message("/clock/xyz", {3}), {"/clock/unsupported", {"/clock/xyz", 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.address);
        const auto reply = ask(client, c.packet, c.reply.address);
        ASSERT_TRUE(reply) << server.stderrText();
        EXPECT_EQ(*reply, c.reply);
    }
    EXPECT_TRUE(client.skipped.empty()) << client.skipped.front();
    // Link's transport has not changed since the session began, when the server started: the
    // time of that, in NTP microseconds.
    const auto since = ask(client, osc_test::message("/clock/transport/time/get", {"x", 4}), "/clock/transport/time.reply");
    ASSERT_TRUE(since);
    ASSERT_EQ(since->typeTags(), "hi");
    EXPECT_NEAR(static_cast<double>(since->args[0].as<int64_t>()) / 1e6, wallNtpSeconds(), 60.0);
    EXPECT_EQ(since->args[1].i(), 4);

    // A missing or unusable argument gets no reply and changes nothing; one that is no number
    // where a number belongs is refused with the reason. The marker's reply comes after those.
    // (A number of another type is read as its value: ControlNumbers.)
    const osc_test::Bytes silent[] = {
        osc_test::message("/clock/tempo/set"),
        osc_test::message("/clock/rpc/time_at_beat", {"1", 4.0f}),
        osc_test::message("/clock/visibility", {3}),
        osc_test::message("/clock/audio/publish/set", {"on"}),
        osc_test::message("/clock/peer_name/set", {5}),
        // A tempo, beat or quantum that is not finite is as unusable as a missing one: no MIDI
        // timeline is made for it and no reply comes.
        osc_test::message("/clock/tempo/set", {std::numeric_limits<float>::quiet_NaN()}),
        osc_test::message("/clock/tempo/set", {std::numeric_limits<double>::infinity()}),
        osc_test::message("/clock/midi:Nobody/tempo/set", {std::numeric_limits<float>::infinity()}),
        osc_test::message("/clock/rpc/beat_phase_now", {std::numeric_limits<float>::quiet_NaN()}),
        osc_test::message("/clock/rpc/phase_at_time", {int64_t{1}, -std::numeric_limits<float>::infinity()}),
        osc_test::message("/clock/rpc/time_at_beat", {std::numeric_limits<float>::infinity(), 4.0f}),
    };
    for (const auto& packet : silent) client.send(packet);
    const auto marker = ask(client, osc_test::message("/clock/tempo/get", {11}), "/clock/tempo.reply");
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, (Message{"/clock/tempo.reply", {120.0, 11}}));
    EXPECT_EQ(client.skipped,
              (std::vector<Message>{{"/fail", {"/clock/rpc/time_at_beat", "argument 1 is a string, not a number"}},
                                    {"/fail", {"/clock/audio/publish/set", "argument 1 is a string, not a number"}}}));
    client.skipped.clear();
    const auto visibility = ask(client, osc_test::message("/clock/visibility/get"), "/clock/visibility.reply");
    ASSERT_TRUE(visibility);
    EXPECT_EQ(visibility->args[0].i(), 0);
    const auto timelines = ask(client, osc_test::message("/clock/timelines/get"), "/clock/timelines.reply");
    ASSERT_TRUE(timelines);
    EXPECT_EQ(*timelines, (Message{"/clock/timelines.reply", {"link", "link", 120.0f, 1, 0, 0}}));

    // A finite tempo outside Link's 20 to 999 bpm is held at the nearer end, not ignored.
    // The clock takes a new tempo on its own thread: the tempo read back is asked again until it
    // has changed (or a second has passed).
    double previous = 120.0;
    for (const auto& [asked, held] : {std::pair{10.0f, 20.0}, std::pair{5000.0f, 999.0}, std::pair{-3.0f, 20.0}}) {
        client.send(osc_test::message("/clock/tempo/set", {asked}));
        double read = previous;
        for (const auto giveUp = std::chrono::steady_clock::now() + 1s;
             std::abs(read - previous) < 1e-3 && std::chrono::steady_clock::now() < giveUp;) {
            const auto tempo = ask(client, osc_test::message("/clock/tempo/get"), "/clock/tempo.reply");
            ASSERT_TRUE(tempo);
            ASSERT_EQ(tempo->typeTags(), "d");
            read = tempo->args[0].as<double>();
        }
        // Link carries a tempo as whole microseconds per beat: 1e-3 bpm covers that at 999 bpm.
        EXPECT_NEAR(read, held, 1e-3) << asked;
        previous = read;
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

namespace {

// The next message a TCP client is sent within `patience`, bundles flattened; nothing when none
// comes.
std::optional<Message> nextOverTcp(al_test::Client& client, std::vector<Message>& pending,
                                   std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (pending.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{client.fd(), POLLIN, 0};
        al_test::Bytes payload;
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 || !client.read_frame(&payload)) {
            return std::nullopt;
        }
        const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (!read.ok()) continue;
        for (const Message& m : osc_test::flatten(read.packet)) pending.push_back(m);
    }
    Message m = pending.front();
    pending.erase(pending.begin());
    return m;
}

}  // namespace

// An ask that does not run is answered "/fail" with the reason and, as every answer to it, its
// request id: one too large for the gateway's queue, and one that finds that queue full. Eight asks
// of some 60 KB, due at the same moment, reach the queue in one block, and it holds two of them.
// Before, those "/fail" carried no request id, and a client matching answers to asks by it could not
// tell which had failed.
TEST(ClockProgram, AnAskRefusedForItsSizeOrAFullQueueEndsWithItsRequestId) {
    e2e_test::TcpProgram program(options());
    ASSERT_TRUE(program.started()) << program.server.stderrText();
    al_test::Client client = program.connect();
    ASSERT_TRUE(client.connected());
    std::vector<Message> pending;
    const auto tempoGet = [](size_t padding, int32_t id) {
        return osc_test::message("/clock/tempo/get", {osc_test::Blob{osc_test::Bytes(padding, 'x')}, id});
    };

    const osc_test::Bytes tooLarge = tempoGet(70000, 99);
    ASSERT_TRUE(client.write_all(e2e_test::framed(tooLarge)));
    const auto refused = nextOverTcp(client, pending, 5000ms);
    ASSERT_TRUE(refused) << program.server.stderrText();
    EXPECT_EQ(*refused, (Message{"/fail", {"/clock/tempo/get",
                                           "control command of " + std::to_string(tooLarge.size()) + " bytes: at most 65516",
                                           99}}));

    constexpr int32_t kAsks = 8;
    const uint64_t due = e2e_test::ntpIn(1.0);
    al_test::Bytes all;
    for (int32_t id = 1; id <= kAsks; ++id) {
        const al_test::Bytes one = e2e_test::framed(
            osc_test::message("/schedule", {static_cast<int64_t>(due), osc_test::Blob{tempoGet(60000, id)}}));
        all.insert(all.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(client.write_all(all));
    std::map<int32_t, Message> answers;
    int full = 0;
    while (answers.size() < static_cast<size_t>(kAsks)) {
        const auto m = nextOverTcp(client, pending, 10000ms);
        ASSERT_TRUE(m) << answers.size() << " answered\n" << program.server.stderrText();
        ASSERT_FALSE(m->args.empty()) << *m;
        ASSERT_TRUE(m->args.back().is<int32_t>()) << "the request id ends every answer: " << *m;
        const int32_t id = m->args.back().i();
        EXPECT_TRUE(answers.emplace(id, *m).second) << "answered twice: " << *m;
        if (m->address == "/fail") {
            ++full;
            EXPECT_EQ(*m, (Message{"/fail", {"/clock/tempo/get", "control command queue full", id}}));
        } else {
            EXPECT_EQ(*m, (Message{"/clock/tempo.reply", {120.0, id}}));
        }
    }
    EXPECT_GE(full, 1) << "the queue holds two asks of this size";
    for (int32_t id = 1; id <= kAsks; ++id) EXPECT_EQ(answers.count(id), 1u) << id;
    EXPECT_EQ(program.server.stop(SIGTERM), 0) << program.server.stderrText();
}

TEST(ClockProgram, AMidiTimelineSetOverOscIsLiveThenGoesStaleAndThePrimaryMoves) {
    ServerProcess server;
    ASSERT_TRUE(server.start(options())) << server.stderrText();
    UdpOscClient client(server.port());
    const auto timelines = osc_test::message("/clock/timelines/get");
    UdpOscClient follower(server.port());
    ASSERT_TRUE(ask(follower, osc_test::message("/clock/notify/subscribe", {1}), "/clock/notify/subscribe.reply"));

    client.send(osc_test::message("/clock/midi:Port A/tempo/set", {100.0f}));
    auto rows = ask(client, timelines, "/clock/timelines.reply");
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (Message{"/clock/timelines.reply",
                              {"link", "link", 120.0f, 1, 0, 0, "midi:Port A", "Port A", 100.0f, 1, 0, 1}}));
    // The subscriber hears of the new timeline (claimed at 60 bpm, then set to 100) unasked.
    const auto told = notification(
        follower, "/clock/timelines",
        [](const Message& m) { return m.args.size() == 12 && m.args[8] == osc_test::Arg(100.0f); }, 3000ms);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->args[6], osc_test::Arg("midi:Port A"));
    const auto midi = ask(client, osc_test::message("/clock/midi/tempo/get"), "/clock/midi/tempo.reply");
    ASSERT_TRUE(midi);
    EXPECT_EQ(midi->args[0].as<double>(), 100.0);

    // Port B is kept alive; Port A hears nothing more and goes stale 1.5 s after its last set
    // (the staleness tick runs every 250 ms). The primary "midi" moves to Port B.
    const auto aStale = [](const Message& m) { return m.args.size() == 18 && m.args[10].i() == 1; };
    const auto deadline = std::chrono::steady_clock::now() + 6s;
    std::optional<Message> seen;
    while (std::chrono::steady_clock::now() < deadline) {
        client.send(osc_test::message("/clock/midi:Port B/tempo/set", {90.0f}));
        seen = ask(client, timelines, "/clock/timelines.reply");
        if (seen && aStale(*seen)) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(seen && aStale(*seen)) << (seen ? ::testing::PrintToString(*seen) : "no reply");
    EXPECT_EQ(*seen, (Message{"/clock/timelines.reply",
                              {"link", "link", 120.0f, 1, 0, 0, "midi:Port A", "Port A", 100.0f, 0, 1, 0,
                               "midi:Port B", "Port B", 90.0f, 1, 0, 1}}));
    const auto moved = ask(client, osc_test::message("/clock/midi/tempo/get"), "/clock/midi/tempo.reply");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->args[0].as<double>(), 90.0);

    // Setting Port A again revives it, and as the lower slot it is the primary again.
    client.send(osc_test::message("/clock/midi:Port A/transport/set", {1}));
    const auto back = ask(client, osc_test::message("/clock/midi/transport/get"), "/clock/midi/transport.reply");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (Message{"/clock/midi/transport.reply", {1, 1}}));
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ClockProgram, EightMidiTimelinesAtMostAndANewPortTakesTheStalestSlot) {
    ServerProcess server;
    ASSERT_TRUE(server.start(options())) << server.stderrText();
    UdpOscClient client(server.port());
    const auto timelines = osc_test::message("/clock/timelines/get");
    const auto port = [](int i) { return "P" + std::to_string(i); };
    const auto set = [&](int i) {
        client.send(osc_test::message("/clock/midi:" + port(i) + "/tempo/set", {static_cast<float>(100 + i)}));
    };
    // The rows of the MIDI timelines, "link" left out: the port names in slot order.
    const auto ports = [](const Message& m) {
        std::vector<std::string> names;
        for (size_t at = 6; at + 6 <= m.args.size(); at += 6) names.push_back(m.args[at + 1].s());
        return names;
    };

    for (int i = 1; i <= 9; ++i) set(i);
    auto rows = ask(client, timelines, "/clock/timelines.reply");
    ASSERT_TRUE(rows);
    EXPECT_EQ(ports(*rows), (std::vector<std::string>{"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8"}))
        << "all eight live: the ninth port gets none";
    const auto ninth = ask(client, osc_test::message("/clock/midi:P9/tempo/get"), "/clock/midi:P9/tempo.reply");
    ASSERT_TRUE(ninth);
    EXPECT_EQ(ninth->args[0].as<double>(), 60.0);

    // P1 hears nothing more and goes stale; the others are kept alive. A new port then takes P1's
    // slot, and its own tempo.
    const auto p1Stale = [](const Message& m) { return m.args.size() == 54 && m.args[10].i() == 1; };
    const auto deadline = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (int i = 2; i <= 8; ++i) set(i);
        rows = ask(client, timelines, "/clock/timelines.reply");
        if (rows && p1Stale(*rows)) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(rows && p1Stale(*rows)) << (rows ? ::testing::PrintToString(*rows) : "no reply");
    set(9);
    rows = ask(client, timelines, "/clock/timelines.reply");
    ASSERT_TRUE(rows);
    EXPECT_EQ(ports(*rows), (std::vector<std::string>{"P9", "P2", "P3", "P4", "P5", "P6", "P7", "P8"}));
    const auto taken = ask(client, osc_test::message("/clock/midi:P9/tempo/get"), "/clock/midi:P9/tempo.reply");
    ASSERT_TRUE(taken);
    EXPECT_NEAR(taken->args[0].as<double>(), 109.0, 1e-9);  // through the interval and back
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ClockProgram, EightTimelinesOfTheLongestNamesAClientCanGiveAreListedWhole) {
    ServerProcess server;
    ASSERT_TRUE(server.start(options())) << server.stderrText();
    UdpOscClient client(server.port());
    UdpOscClient follower(server.port());
    ASSERT_TRUE(ask(follower, osc_test::message("/clock/notify/subscribe", {1}), "/clock/notify/subscribe.reply"));
    const auto timelines = osc_test::message("/clock/timelines/get");
    // A timeline's name is the address segment after "midi:", which holds 63 bytes at most: 58
    // bytes of name, here mostly two-byte characters.
    const auto name = [](int i) {
        std::string n;
        while (n.size() < 56) n += "\xC3\xA9";
        return n + "P" + std::to_string(i);
    };
    ASSERT_EQ(name(1).size(), 58u);

    // One byte more is no timeline segment: the command is not one the clock knows, and it says
    // so; no timeline is made for it.
    const std::string tooLong = "/clock/midi:" + name(1) + "x/tempo/set";
    const auto refused = ask(client, osc_test::message(tooLong, {100.0f}), "/clock/unsupported");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (Message{"/clock/unsupported", {tooLong}}));
    auto rows = ask(client, timelines, "/clock/timelines.reply");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->args.size(), 6u) << *rows;

    std::vector<osc_test::Arg> expected{"link", "link", 120.0f, 1, 0, 0};
    for (int i = 1; i <= 8; ++i) {
        client.send(osc_test::message("/clock/midi:" + name(i) + "/tempo/set", {static_cast<float>(100 + i)}));
        expected.insert(expected.end(), {"midi:" + name(i), name(i), static_cast<float>(100 + i), 1, 0, i == 1 ? 1 : 0});
    }
    rows = ask(client, timelines, "/clock/timelines.reply");
    ASSERT_TRUE(rows) << "the reply holds every timeline";
    EXPECT_EQ(*rows, (Message{"/clock/timelines.reply", expected}));
    const auto told = notification(
        follower, "/clock/timelines", [&](const Message& m) { return m.args == expected; }, 3000ms);
    EXPECT_TRUE(told) << "the subscribers hear the whole list too";

    // The longest reply of the longest timeline address comes back whole, where the client
    // waits for it.
    const std::string timeline = "/clock/midi:" + name(8);
    const auto beat = ask(client, osc_test::message(timeline + "/rpc/beat_phase_at_time", {int64_t{0}, 4.0f}),
                          timeline + "/rpc/beat_phase_at_time.reply");
    EXPECT_TRUE(beat);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ClockProgram, TwoServersOnLoopbackShareTempoAndTransportWithTheirSubscribers) {
    if (!al_test::runInLoopbackNamespace()) return;
    ServerProcess a, b;
    ASSERT_TRUE(a.start(options())) << a.stderrText();
    ASSERT_TRUE(b.start(options())) << b.stderrText();
    UdpOscClient ca(a.port()), cb(b.port());

    // A subscriber hears its token back, then the tempo and the peer count as they are.
    const auto ack = ask(cb, osc_test::message("/clock/notify/subscribe", {5}), "/clock/notify/subscribe.reply");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->args, std::vector<osc_test::Arg>{5});
    const auto any = [](const Message&) { return true; };
    const auto firstTempo = notification(cb, "/clock/notify/tempo", any, 3000ms);
    ASSERT_TRUE(firstTempo);
    EXPECT_EQ(firstTempo->args, std::vector<osc_test::Arg>{120.0});
    const auto firstPeers = notification(cb, "/clock/notify/peers", any, 3000ms);
    ASSERT_TRUE(firstPeers);
    EXPECT_EQ(firstPeers->args, std::vector<osc_test::Arg>{0});

    ca.send(osc_test::message("/clock/visibility", {1}));
    cb.send(osc_test::message("/clock/visibility", {1}));
    const auto onePeer = [](const Message& m) { return m.args.size() == 1 && m.args[0] == osc_test::Arg(1); };
    for (UdpOscClient* c : {&ca, &cb}) {
        EXPECT_TRUE(askUntil(*c, osc_test::message("/clock/peers/count/get"), "/clock/peers/count.reply", onePeer, 20s));
    }
    EXPECT_TRUE(notification(cb, "/clock/notify/peers", onePeer, 5000ms));
    const auto visibility = ask(ca, osc_test::message("/clock/visibility/get"), "/clock/visibility.reply");
    ASSERT_TRUE(visibility);
    EXPECT_EQ(visibility->args[0].i(), 1);

    // A tempo set on one server reaches the other, clamped to Link's 20..999 bpm. Link carries a
    // tempo as whole microseconds per beat: 1e-3 bpm covers that at 999 bpm.
    for (const float asked : {133.0f, 5000.0f, 10.0f}) {
        SCOPED_TRACE(asked);
        const double expected = std::clamp(static_cast<double>(asked), 20.0, 999.0);
        const auto near = [expected](const Message& m) {
            return m.args.size() == 1 && m.args[0].is<double>() && std::fabs(m.args[0].as<double>() - expected) < 1e-3;
        };
        ca.send(osc_test::message("/clock/tempo/set", {asked}));
        EXPECT_TRUE(notification(cb, "/clock/notify/tempo", near, 10s));
        EXPECT_TRUE(askUntil(cb, osc_test::message("/clock/tempo/get"), "/clock/tempo.reply", near, 5s));
    }

    // With start/stop sync on both, starting one starts the other; its subscribers hear when.
    ca.send(osc_test::message("/clock/start_stop_sync/set", {1}));
    cb.send(osc_test::message("/clock/start_stop_sync/set", {1}));
    const auto syncOn = [](const Message& m) { return m.args.size() == 1 && m.args[0] == osc_test::Arg(1); };
    ASSERT_TRUE(askUntil(ca, osc_test::message("/clock/start_stop_sync/get"), "/clock/start_stop_sync.reply", syncOn, 3s));
    ASSERT_TRUE(askUntil(cb, osc_test::message("/clock/start_stop_sync/get"), "/clock/start_stop_sync.reply", syncOn, 3s));
    const double started = wallNtpSeconds();
    ca.send(osc_test::message("/clock/transport/set", {1}));
    const auto playing = notification(
        cb, "/clock/notify/transport", [](const Message& m) { return m.args.size() == 2 && m.args[0] == osc_test::Arg(1); },
        10s);
    ASSERT_TRUE(playing);
    // The change time, in NTP microseconds, is when A started, give or take the clocks' reads.
    EXPECT_NEAR(static_cast<double>(playing->args[1].as<int64_t>()) / 1e6, started, 2.0);
    const auto transport = ask(cb, osc_test::message("/clock/transport/get"), "/clock/transport.reply");
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->args[0].i(), 1);

    // Turning Link off on one leaves the other alone.
    ca.send(osc_test::message("/clock/visibility", {0}));
    const auto noPeer = [](const Message& m) { return m.args.size() == 1 && m.args[0] == osc_test::Arg(0); };
    EXPECT_TRUE(askUntil(cb, osc_test::message("/clock/peers/count/get"), "/clock/peers/count.reply", noPeer, 20s));
    EXPECT_EQ(a.stop(SIGTERM), 0);
    EXPECT_EQ(b.stop(SIGTERM), 0);
}

TEST(ClockProgram, TheLinkUnitsReadAndMoveTheSessionInASynth) {
    if (!al_test::runInLoopbackNamespace()) return;
    using synthdef_test::kControl;
    using synthdef_test::output;
    ServerProcess server;
    ASSERT_TRUE(server.start(options())) << server.stderrText();
    UdpOscClient client(server.port());

    // Control buses 0 and 1 carry LinkTempo (beats per second) and LinkPhase (quantum 4); the
    // controls "jump" and "beat" drive a forced LinkJump.
    synthdef_test::SynthDef def("linkunits");
    const int controls = def.addControls({{"jump", {0.0f}}, {"beat", {0.0f}}});
    const int tempo = def.addUnit("LinkTempo", kControl, {def.constant(0), def.constant(0)});
    const int phase = def.addUnit("LinkPhase", kControl, {def.constant(4)});
    def.addUnit("LinkJump", kControl, {output(controls, 0), output(controls, 1), def.constant(4), def.constant(1)});
    def.addUnit("Out", kControl, {def.constant(0), output(tempo), output(phase)}, 0);
    const synthdef_test::Bytes file = synthdef_test::writeFile({def});
    ASSERT_TRUE(ask(client, osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}}),
                    "/done", 5000ms))
        << server.stderrText();
    client.send(osc_test::message("/s_new", {"linkunits", 1000, 0, 0}));
    const auto buses = osc_test::message("/c_get", {0, 1});

    // Link off: each unit answers -1 and says why, once.
    const auto off = [](const Message& m) {
        return m.args.size() == 4 && m.args[1] == osc_test::Arg(-1.0f) && m.args[3] == osc_test::Arg(-1.0f);
    };
    EXPECT_TRUE(askUntil(client, buses, "/c_set", off, 5s));
    EXPECT_TRUE(server.waitForStderr("Error: Link not active, can not access tempo", 5000ms));
    EXPECT_TRUE(server.waitForStderr("Error: Link not active, can not access phase", 5000ms));
    EXPECT_TRUE(server.waitForStderr("Error: Link not active, can not jump", 5000ms));
    std::this_thread::sleep_for(200ms);  // many blocks later
    const std::string text = server.stderrText();
    size_t count = 0;
    for (size_t at = text.find("can not access tempo"); at != std::string::npos; at = text.find("can not access tempo", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u);

    // "linkclock" turns Link on through the clock's worker, on loopback only.
    client.send(osc_test::message("/cmd", {"linkclock", "on"}));
    EXPECT_TRUE(server.waitForStderr("ERROR: linkclock requires 0 or 1", 5000ms));
    client.send(osc_test::message("/cmd", {"linkclock", 1.7f}));
    const auto enabled = [](const Message& m) { return m.args.size() == 1 && m.args[0] == osc_test::Arg(1); };
    ASSERT_TRUE(askUntil(client, osc_test::message("/clock/enabled/get"), "/clock/enabled.reply", enabled, 5s));
    const auto visibility = ask(client, osc_test::message("/clock/visibility/get"), "/clock/visibility.reply");
    ASSERT_TRUE(visibility);
    EXPECT_EQ(visibility->args[0].i(), 1);

    // LinkTempo reads the session tempo in beats per second; LinkPhase a phase in [0, 4).
    client.send(osc_test::message("/clock/tempo/set", {150.0f}));
    const auto reading = askUntil(
        client, buses, "/c_set",
        [](const Message& m) { return m.args.size() == 4 && m.args[1].is<float>() && std::fabs(m.args[1].f() - 2.5f) < 1e-4f; },
        5s);
    ASSERT_TRUE(reading);
    EXPECT_GE(reading->args[3].f(), 0.0f);
    EXPECT_LT(reading->args[3].f(), 4.0f);

    // LinkJump forces beat 100 in every block while "jump" is up: the session's beat is then 100
    // plus at most the time since the last block (0.1 beat is 40 ms at 150 bpm).
    client.send(osc_test::message("/n_set", {1000, "beat", 100.0f, "jump", 1.0f}));
    const auto jumped = askUntil(
        client, osc_test::message("/clock/rpc/beat_phase_now", {4.0f}), "/clock/rpc/beat_phase_now.reply",
        [](const Message& m) { return m.args.size() == 3 && std::fabs(m.args[1].as<double>() - 100.0) < 0.1; }, 5s);
    ASSERT_TRUE(jumped) << (jumped ? "" : "the beat never reached 100");
    EXPECT_EQ(server.stop(SIGTERM), 0);
}
