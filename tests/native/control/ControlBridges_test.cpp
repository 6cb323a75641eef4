// The "/midi/", "/gamepad/" and "/osc/" namespaces of an engine driven over loopback UDP, with
// the fake MIDI system and SDL virtual game controllers in the same process: subscriptions
// really subscribe their caller, replies go to the caller, notifications to subscribers only.
#include <SDL2/SDL.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "auralith-midi/FakeMidiBackend.h"
#include "auralith-midi/MidiBridge.h"
#include "auralith-midi/MidiIo.h"
#include "native/AuralithEngine.h"
#include "native/transport/UdpTransport.h"
#include "tests/support/FreePort.h"
#include "tests/support/MalformedOsc.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using al_test::UdpOscClient;
using osc_test::Message;

// An engine whose command transport is UDP on a loopback port, as the program runs it.
struct UdpEngine {
    // Sets up in a fixed order: the MIDI backend, the debug sink and the started transport are all
    // in place before init runs. Without an argument the rig gets a fresh fake backend with no
    // ports.
    explicit UdpEngine(std::shared_ptr<auralith_midi::device::Backend> midi =
                           std::make_shared<auralith_midi::device::FakeMidiBackend>()) {
        auralith_midi::setDefaultBackend(std::move(midi));
        // The lock is there because lines can arrive on the engine's threads while the test thread
        // searches the same vector.
        engine.debugSink = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            debugLines.push_back(line);
        };
        port = al_test::freeUdpPort();
        udp.port = port;
        udp.bindHost = "127.0.0.1";
        // The caller id travels with the bytes, so the engine can tell which client sent a command
        // and answer or subscribe that one.
        udp.ingest = [this](const uint8_t* data, uint32_t len, uint32_t callerId) {
            engine.ingest(data, len, callerId);
        };
        udp.start();
        engine.setTransport(&udp);
        AuralithEngine::Config c;
        c.headless = true;
        // The engine's own port setting stays 0; the commands come through the transport bound
        // above.
        c.udpPort = 0;
        c.numBuffers = 64;
        c.maxNodes = 64;
        c.realTimeMemoryKB = 1024;
        engine.init(c);
    }
    // Members are destroyed in reverse order of declaration, so the engine object goes last, after
    // the transport and the lines it refers to. Shutting it down here, before the transport stops,
    // ends its work while both still exist.
    ~UdpEngine() {
        engine.shutdown();
        udp.stop();
        auralith_midi::setDefaultBackend(nullptr);
    }
    // Counts lines, not occurrences: a line holding the text twice adds one.
    size_t debugLineCount(const std::string& text) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto& l : debugLines) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    // Polls until the total since the rig was built reaches `count`. For a line that may have been
    // logged before, take debugLineCount first and wait for that number plus one. The count is
    // checked before the deadline, so even a zero timeout looks once.
    bool debugLineCountReaches(const std::string& text, size_t count, std::chrono::milliseconds timeout = 3s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (debugLineCount(text) < count) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Searches the whole history, so a matching line from an earlier step satisfies it at once. It
    // suits texts that are unique within a test; for repeated ones use debugLineCountReaches.
    bool debugLine(const std::string& text, std::chrono::milliseconds timeout = 3s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            {
                // The inner block releases the lock before the sleep, otherwise the sink would be
                // held up for nearly the whole wait.
                std::lock_guard lock(mutex);
                for (const auto& l : debugLines) {
                    if (l.find(text) != std::string::npos) return true;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    AuralithEngine engine;
    UdpOscTransport udp;
    std::uint16_t port = 0;
    // Guards debugLines only.
    std::mutex mutex;
    std::vector<std::string> debugLines;
};

// Everything the client receives within `window`.
std::vector<Message> drain(UdpOscClient& client, std::chrono::milliseconds window = 300ms) {
    // The window starts anew with each message, so draining ends after one full window of silence.
    // With a steady stream of messages it would go on, and even an empty queue costs one window.
    std::vector<Message> got;
    while (auto m = client.receive(window)) got.push_back(*m);
    return got;
}

// Two clients share one engine: the listener subscribes, the player only sends commands. What
// reaches each of them shows whether a message was a notification or a reply.
TEST(ControlBridges, MidiSubscribersHearThePortsFirstThenInputAndOthersOnlyTheirReplies) {
    auto fake = std::make_shared<auralith_midi::device::FakeMidiBackend>();
    const std::string keys = fake->addSource("Keys");
    fake->addDestination("Synth");
    UdpEngine rig(fake);
    UdpOscClient listener(rig.port);
    UdpOscClient player(rig.port);

    listener.send(osc_test::message("/midi/notify/subscribe", {7}));
    auto first = listener.receive(3s);
    ASSERT_TRUE(first);
    // A port list is the number of inputs, a name and an enabled flag for each, then the same for
    // outputs. Here that is one input "keys", off, and one output "synth", off; after both are
    // enabled the flags below read 1.
    EXPECT_EQ(*first, (Message{"/midi/ports.reply", {1, "keys", 0, 1, "synth", 0}}));
    auto ack = listener.receive(3s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Message{"/midi/notify/subscribe.reply", {7}}));
    // Subscribing again acknowledges the last number, as the int32 it reads as. (The UDP transport
    // reports every resolved subscribe as new, so the port lists come again first; see the
    // in-process test below.)
    listener.send(osc_test::message("/midi/notify/subscribe", {8, 9.5f}));
    auto again = listener.waitFor("/midi/notify/subscribe.reply", 3s);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (Message{"/midi/notify/subscribe.reply", {9}}));
    // The second subscribe left a "/midi/ports.reply" among the skipped messages. It has to go,
    // since the check further down takes any such reply here as one meant for the player.
    listener.skipped.clear();

    testing::internal::CaptureStderr();
    player.send(osc_test::message("/midi/in/enable", {"keys", 1}));
    player.send(osc_test::message("/midi/out/enable", {"synth", 1}));
    auto broadcast = listener.waitFor("/midi/ports", 3s);
    ASSERT_TRUE(broadcast);
    // One broadcast is awaited for each of the two enables. The sleep after it leaves time for the
    // stderr line to be written before the capture ends.
    ASSERT_TRUE(listener.waitFor("/midi/ports", 3s));
    std::this_thread::sleep_for(100ms);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[midi] ports: in=[keys] out=[synth]\n"), std::string::npos) << err;

    // Status 0x90 is a note-on whose low four bits, 0, are the channel counted from zero; the
    // message to subscribers counts from one and so says 1.
    fake->inject(keys, {0x90, 60, 100});
    auto note = listener.waitFor("/midi/in/note_on", 3s);
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, (Message{"/midi/in/note_on", {"keys", 1, 60, 100}}));

    player.send(osc_test::message("/midi/out/note_on", {"synth", 2, 64, 90}));
    player.send(osc_test::message("/midi/ports/get"));
    // Neither an unknown command nor a note without pitch and velocity may be answered:
    // drain(player) below turns any further message into a failure.
    player.send(osc_test::message("/midi/no/such/command", {1}));
    player.send(osc_test::message("/midi/out/note_on", {"synth", 2}));
    auto reply = player.waitFor("/midi/ports.reply", 3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Message{"/midi/ports.reply", {1, "keys", 1, 1, "synth", 1}}));
    const auto sent = fake->sent();
    ASSERT_EQ(sent.size(), 1u);
    // The reverse of the input mapping: channel 2 becomes low bits 1, so 0x90 + 1 = 0x91.
    EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{0x91, 64, 90}));
    for (const Message& m : player.skipped) EXPECT_EQ(m.address, "/midi/ports") << m;
    for (const Message& m : drain(player)) ADD_FAILURE() << "the player is not subscribed: " << m;
    EXPECT_TRUE(std::none_of(listener.skipped.begin(), listener.skipped.end(),
                             [](const Message& m) { return m.address == "/midi/ports.reply"; }))
        << "a reply reaches only its caller";

    listener.send(osc_test::message("/midi/notify/unsubscribe"));
    std::this_thread::sleep_for(100ms);
    // Empties the queue of anything sent before the unsubscribe took effect, so that the final
    // check concerns the note-off alone.
    drain(listener, 100ms);
    fake->inject(keys, {0x80, 60, 0});
    EXPECT_TRUE(drain(listener).empty());
}

// Feeds the engine directly through ingest, with no transport set, so the caller ids are chosen by
// the test: 4 subscribes twice and 5 once.
TEST(ControlBridges, ASubscriberAlreadyKnownIsAcknowledgedWithoutThePortListsAgain) {
    auralith_midi::setDefaultBackend(std::make_shared<auralith_midi::device::FakeMidiBackend>());
    std::mutex mutex;
    std::vector<Message> received;
    AuralithEngine engine;
    // The callback may run on a thread of the engine, hence the lock. The vector is read without
    // it below, but only after shutdown.
    engine.replyCallback = [&](const uint8_t* data, uint32_t length) {
        const auto r = osc_test::read(reinterpret_cast<const char*>(data), length);
        if (!r.ok()) return;
        std::lock_guard lock(mutex);
        for (auto& m : osc_test::flatten(r.packet)) received.push_back(m);
    };
    AuralithEngine::Config c;
    c.headless = true;
    c.udpPort = 0;
    c.numBuffers = 64;
    c.maxNodes = 64;
    c.realTimeMemoryKB = 1024;
    engine.init(c);
    for (const int32_t token : {1, 2}) {
        const auto bytes = osc_test::message("/midi/notify/subscribe", {token});
        engine.ingest(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), 4);
    }
    const auto bytes = osc_test::message("/midi/notify/subscribe");  // no token: no acknowledgement
    engine.ingest(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), 5);
    std::this_thread::sleep_for(300ms);
    engine.shutdown();
    auralith_midi::setDefaultBackend(nullptr);
    std::vector<Message> bridgeMessages;
    for (const Message& m : received) {
        // rfind with position 0 is a prefix test. Other messages the engine may send through the
        // same callback are left out of the exact comparison.
        if (m.address.rfind("/midi/", 0) == 0) bridgeMessages.push_back(m);
    }
    // The backend has no ports, so each list is two zero counts. Caller 4 gets the list and
    // acknowledgement 1, then acknowledgement 2 alone; caller 5 is new and gets the list, but sent
    // no token to acknowledge.
    EXPECT_EQ(bridgeMessages, (std::vector<Message>{{"/midi/ports.reply", {0, 0}},
                                                    {"/midi/notify/subscribe.reply", {1}},
                                                    {"/midi/notify/subscribe.reply", {2}},
                                                    {"/midi/ports.reply", {0, 0}}}));
}

TEST(ControlBridges, MidiClockFromAPortFeedsATimelineAndTicksGoToThePort) {
    auto fake = std::make_shared<auralith_midi::device::FakeMidiBackend>();
    const std::string keys = fake->addSource("Keys");
    fake->addDestination("Synth");
    UdpEngine rig(fake);
    UdpOscClient client(rig.port);
    client.send(osc_test::message("/clock/notify/subscribe", {1}));
    ASSERT_TRUE(client.waitFor("/clock/notify/subscribe.reply", 3s));
    client.send(osc_test::message("/midi/in/enable", {"keys", 1}));
    client.send(osc_test::message("/midi/out/enable", {"synth", 1}));
    client.send(osc_test::message("/midi/ports/get"));
    // The reply serves as a fence: commands from one client are handled in turn, so by now both
    // ports are enabled and the pulses injected next are not lost.
    ASSERT_TRUE(client.waitFor("/midi/ports.reply", 3s));

    // Pulses at 120 bpm (24 per beat, 500 ms a beat).
    for (uint64_t i = 0; i < 48; ++i) fake->inject(keys, {0xF8}, 1'000'000'000 + i * 20'833'333);
    auto timelines = client.waitFor("/clock/timelines", 3s);
    ASSERT_TRUE(timelines);
    bool found = false;
    // Rows are six arguments wide, and the display name is the second of them. The bound i + 5
    // keeps an incomplete last row from being read past the end.
    for (size_t i = 0; i + 5 < timelines->args.size(); i += 6) {
        found = found || timelines->args[i + 1].s() == "Keys";
    }
    EXPECT_TRUE(found) << *timelines;
    bool listed = false;
    for (const auto& row : rig.engine.clock.listTimelines()) listed = listed || row.displayName == "Keys";
    EXPECT_TRUE(listed);

    // Forgets whatever went out earlier, so the single entry expected below can only come from the
    // tick command.
    fake->clearSent();
    client.send(osc_test::message("/midi/clock/tick", {"synth"}));
    client.send(osc_test::message("/midi/ports/get"));
    ASSERT_TRUE(client.waitFor("/midi/ports.reply", 3s));
    const auto sent = fake->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{0xF8}));
}

// The rows of a timeline list ("/clock/timelines" or its reply): six arguments each.
struct TimelineRow {
    // The name as it stands in addresses, such as "midi:keys" in "/clock/midi:keys/transport/get";
    // displayName keeps the port's own spelling, "Keys".
    std::string name;
    std::string displayName;
    float bpm;
    int live;
    int stale;
    int primary;
};
std::vector<TimelineRow> timelineRows(const Message& m) {
    std::vector<TimelineRow> rows;
    // Arguments left over after the last full group of six are dropped, so a test that cares about
    // completeness must check the number of rows.
    for (size_t i = 0; i + 5 < m.args.size(); i += 6) {
        rows.push_back({m.args[i].s(), m.args[i + 1].s(), m.args[i + 2].f(), m.args[i + 3].i(),
                        m.args[i + 4].i(), m.args[i + 5].i()});
    }
    return rows;
}

// The reply to a query of the running server, skipping the notifications before it.
std::optional<Message> ask(UdpOscClient& client, const std::string& address, const std::vector<osc_test::Arg>& args,
                           const std::string& replyAddress) {
    // Tests also use this as a fence: once the answer is here, the commands the same client sent
    // before it have been handled. Notifications passed over on the way stay in client.skipped.
    client.send(osc_test::message(address, args));
    return client.waitFor(replyAddress, 3s);
}

// Drives a timeline purely from MIDI bytes: pulses give the tempo, start, stop and continue the
// play state, and a song position the beat. The steps build on each other, so their order matters.
TEST(ControlBridges, ReceivedClockSetsItsTimelinesTempoAndTransportMovesItsPlayState) {
    auto fake = std::make_shared<auralith_midi::device::FakeMidiBackend>();
    const std::string keys = fake->addSource("Keys");
    UdpEngine rig(fake);
    UdpOscClient client(rig.port);
    client.send(osc_test::message("/midi/in/enable", {"keys", 1}));
    ASSERT_TRUE(ask(client, "/midi/ports/get", {}, "/midi/ports.reply"));

    // Pulses at 120 bpm, stamped exactly (the fake delivers them on this thread at once): the
    // stamps are cut to whole microseconds, 5e-5 of a pulse, so 0.05 bpm is ample.
    for (uint64_t i = 0; i < 48; ++i) fake->inject(keys, {0xF8}, 1'000'000'000 + i * 20'833'333);
    auto list = ask(client, "/clock/timelines/get", {}, "/clock/timelines.reply");
    ASSERT_TRUE(list);
    const auto rows = timelineRows(*list);
    // One row is there without any MIDI clock and comes first; the port's own row is the second.
    ASSERT_EQ(rows.size(), 2u) << *list;
    EXPECT_EQ(rows[1].name, "midi:keys");
    EXPECT_EQ(rows[1].displayName, "Keys");
    EXPECT_NEAR(rows[1].bpm, 120.0f, 0.05f);
    EXPECT_EQ(rows[1].live, 1);
    EXPECT_EQ(rows[1].primary, 1);

    struct TransportCase {
        std::vector<uint8_t> bytes;
        int playing;
    };
    // MIDI start, stop and continue. Stop follows start and continue follows stop, so the play
    // state has to change at each of these steps and a stale answer would show.
    for (const TransportCase& c : {TransportCase{{0xFA}, 1}, TransportCase{{0xFC}, 0}, TransportCase{{0xFB}, 1}}) {
        SCOPED_TRACE(int(c.bytes[0]));
        fake->inject(keys, c.bytes);
        auto state = ask(client, "/clock/midi:keys/transport/get", {}, "/clock/midi:keys/transport.reply");
        ASSERT_TRUE(state);
        EXPECT_EQ(state->args.at(0).i(), c.playing) << *state;
        EXPECT_EQ(state->args.at(1).i(), 1) << "anchored since the start";
    }

    // Song position 16 sixteenths: beat 4, and the beat goes on at 120 bpm from there (the
    // query comes milliseconds later, under half a second even on a loaded machine; without
    // the position the beat would still be below 1, counted from the start above).
    fake->inject(keys, {0xF2, 0x10, 0x00});
    auto now = ask(client, "/clock/midi:keys/rpc/beat_phase_now", {4.0f}, "/clock/midi:keys/rpc/beat_phase_now.reply");
    ASSERT_TRUE(now);
    // The second argument of the reply is the beat.
    const double beat = now->args.at(1).as<double>();
    EXPECT_GE(beat, 4.0);
    EXPECT_LT(beat, 5.0);

    // A port taken off the clock moves its timeline no more.
    client.send(osc_test::message("/midi/clock/sync", {"keys", 0}));
    // This wait is essential: inject acts at once on this thread, while the command travels by
    // UDP. Without it the stop could arrive while the port still drives the timeline.
    ASSERT_TRUE(ask(client, "/midi/ports/get", {}, "/midi/ports.reply"));
    fake->inject(keys, {0xFC});
    auto still = ask(client, "/clock/midi:keys/transport/get", {}, "/clock/midi:keys/transport.reply");
    ASSERT_TRUE(still);
    // Still playing since the continue message above, although a stop came in.
    EXPECT_EQ(still->args.at(0).i(), 1);
}

TEST(ControlBridges, ABeatsTicksReachTheNamedPortSpreadOverTheBeat) {
    auto fake = std::make_shared<auralith_midi::device::FakeMidiBackend>();
    fake->addDestination("Synth");
    fake->addDestination("Drums");
    UdpEngine rig(fake);
    UdpOscClient client(rig.port);
    // The star enables both outputs, so a tick sent to the wrong one would be recorded and fail
    // the destination check.
    client.send(osc_test::message("/midi/out/enable", {"*", 1}));
    ASSERT_TRUE(ask(client, "/midi/ports/get", {}, "/midi/ports.reply"));

    // 240 is the beat's length in milliseconds; shared among 24 ticks it gives one every 10 ms.
    client.send(osc_test::message("/midi/clock/beat", {"synth", 240.0f}));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (fake->sent().size() < 24 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // Leaves time for a surplus 25th tick to appear, which the exact count below would catch.
    std::this_thread::sleep_for(100ms);
    const auto ticks = fake->sent();
    ASSERT_EQ(ticks.size(), 24u) << "one beat, 24 ticks";
    for (const auto& t : ticks) {
        EXPECT_EQ(t.destination, "Synth");
        EXPECT_EQ(t.bytes, (std::vector<uint8_t>{0xF8}));
    }
    // 10 ms apart: 230 ms from the first to the last. Each leaves the scheduler at its sample
    // and the port at the next drain of the control commands, but a render thread held up on a
    // loaded machine catches up in a burst and shortens the span; ticks sent all at once, the
    // fault this looks for, take no time at all, so half the span is the bound below.
    const double span = (ticks.back().hostNanos - ticks.front().hostNanos) / 1e6;
    // Half of the 230 ms between the first and last tick, which are 23 gaps of 10 ms.
    EXPECT_GT(span, 115.0);
    EXPECT_LT(span, 400.0);

    // A tick names its port as a string or a symbol; without a port it goes nowhere.
    fake->clearSent();
    client.send(osc_test::message("/midi/clock/tick", {osc_test::Symbol{"drums"}}));
    client.send(osc_test::message("/midi/clock/tick"));
    client.send(osc_test::message("/midi/clock/tick", {7}));
    ASSERT_TRUE(ask(client, "/midi/ports/get", {}, "/midi/ports.reply"));
    // Three commands went out but only the one naming "drums" yields a tick; an integer does not
    // count as a port name.
    const auto sent = fake->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, "Drums");
}

// A size test: eight ports with very long names must fit in one reply as well as in one broadcast.
TEST(ControlBridges, EightClockPortsWithTheLongestNamesFitTheTimelinesReply) {
    auto fake = std::make_shared<auralith_midi::device::FakeMidiBackend>();
    // U+023A, two bytes whose lowercase takes three: the names grow by half when made OSC-safe.
    std::string longName;
    // 100 characters of two bytes make 200 bytes, which become 300 in lower case.
    for (int i = 0; i < 100; ++i) longName += "\xC8\xBA";
    std::vector<std::string> sources;
    // The names differ only in the final digit. The strings returned are kept because inject
    // addresses a source by them.
    for (int i = 0; i < 8; ++i) sources.push_back(fake->addSource(longName + std::to_string(i)));
    UdpEngine rig(fake);
    UdpOscClient client(rig.port);
    client.send(osc_test::message("/clock/notify/subscribe", {1}));
    ASSERT_TRUE(client.waitFor("/clock/notify/subscribe.reply", 3s));
    client.send(osc_test::message("/midi/in/enable", {"*", 1}));
    ASSERT_TRUE(ask(client, "/midi/ports/get", {}, "/midi/ports.reply"));
    // A single pulse per port is enough for it to get a timeline.
    for (const std::string& key : sources) fake->inject(key, {0xF8});

    auto list = ask(client, "/clock/timelines/get", {}, "/clock/timelines.reply");
    ASSERT_TRUE(list) << "the reply holds every timeline";
    const auto rows = timelineRows(*list);
    // Eight ports plus the timeline that exists without MIDI, which is row 0 and is skipped by the
    // loop below.
    ASSERT_EQ(rows.size(), 9u);
    // Cut from the name without its digit, so all eight rows must show the same text. This holds
    // while the limit is at most 200 bytes; a larger one would let the digit through.
    const std::string shown = auralith_midi::device::cutUtf8(longName, auralith_midi::device::kMaxDisplayNameBytes);
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].displayName, shown);
        EXPECT_EQ(rows[i].name.rfind("midi:", 0), 0u) << rows[i].name;
    }
    // The broadcast that followed the last claim lists them all too.
    std::vector<Message> heard = client.skipped;
    // The last broadcast may have come before the reply, and is then among the skipped messages,
    // or after it. Joining the two in order of arrival makes the last match the newest list.
    for (Message& m : drain(client)) heard.push_back(std::move(m));
    std::optional<Message> last;
    for (const Message& m : heard) {
        if (m.address == "/clock/timelines") last = m;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(timelineRows(*last).size(), 9u);
}

// SDL's game-controller subsystem is started by the gamepad service's own thread.
void waitForSdl() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Attaching a virtual device needs the subsystem running, so the test polls for it instead of
    // starting it a second time.
    while (SDL_WasInit(SDL_INIT_GAMECONTROLLER) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    // ASSERT macros require a function returning void and leave only this helper; the calling test
    // goes on with the failure recorded.
    ASSERT_NE(SDL_WasInit(SDL_INIT_GAMECONTROLLER), 0u);
}

TEST(ControlBridges, AVirtualGamepadReachesGamepadSubscribersOnly) {
    UdpEngine rig;
    waitForSdl();
    UdpOscClient listener(rig.port);
    UdpOscClient other(rig.port);
    listener.send(osc_test::message("/gamepad/notify/subscribe", {3}));
    auto first = listener.receive(3s);
    ASSERT_TRUE(first);
    // No device yet: the list is just the count 0.
    EXPECT_EQ(*first, (Message{"/gamepad/devices.reply", {0}}));
    auto ack = listener.receive(3s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Message{"/gamepad/notify/subscribe.reply", {3}}));

    testing::internal::CaptureStderr();
    SDL_VirtualJoystickDesc d;
    // Clears the optional fields, callbacks included, which would otherwise hold garbage that SDL
    // might use.
    SDL_zero(d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    // Six axes and fifteen buttons cover button 1 and axis 2 used below.
    d.naxes = 6;
    d.nbuttons = 15;
    d.name = "Stage Pad";
    const int index = SDL_JoystickAttachVirtualEx(&d);
    ASSERT_GE(index, 0) << SDL_GetError();
    SDL_Joystick* joystick = SDL_JoystickOpen(index);
    ASSERT_NE(joystick, nullptr);
    auto devices = listener.waitFor("/gamepad/devices", 5s);
    ASSERT_TRUE(devices);
    // The count, then name and flag per device. "Stage Pad" appears in lower case with an
    // underscore, and the input messages use that same name.
    EXPECT_EQ(*devices, (Message{"/gamepad/devices", {1, "stage_pad", 1}}));
    SDL_JoystickSetVirtualButton(joystick, 1, 1);  // b: east
    auto button = listener.waitFor("/gamepad/in/button", 3s);
    ASSERT_TRUE(button);
    EXPECT_EQ(*button, (Message{"/gamepad/in/button", {"stage_pad", "east", 1, 1.0f}}));
    // 32767 is the top of SDL's signed 16-bit axis range and arrives as 1.0.
    SDL_JoystickSetVirtualAxis(joystick, 2, 32767);  // right stick fully right
    auto axis = listener.waitFor("/gamepad/in/axis", 3s);
    ASSERT_TRUE(axis);
    EXPECT_EQ(*axis, (Message{"/gamepad/in/axis", {"stage_pad", "right_x", 1.0f}}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[gamepad] devices: [stage_pad]\n"), std::string::npos) << err;

    other.send(osc_test::message("/gamepad/devices/list"));
    auto reply = other.waitFor("/gamepad/devices.reply", 3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Message{"/gamepad/devices.reply", {1, "stage_pad", 1}}));
    // The second client gets its reply although it never subscribed, and nothing may have come
    // before it, neither the device list nor the button or axis.
    for (const Message& m : other.skipped) ADD_FAILURE() << "not subscribed: " << m;

    // The instance id is read while the handle is still open. Unlike the device index, it does not
    // shift when devices come or go, so the loop below uses it to find the current index to
    // detach.
    const SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
    SDL_JoystickClose(joystick);
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
    }
    ASSERT_TRUE(listener.waitFor("/gamepad/devices", 5s));
}

// A UDP socket on 127.0.0.1 that only receives.
struct Receiver {
    // Binding with port 0 lets the system choose a free port, which getsockname then reads back.
    // The receive timeout of 500 ms keeps a test from hanging when nothing arrives.
    Receiver() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        timeval tv{0, 500'000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Receiver() { close(fd); }
    // Returns one datagram per call, cut to its real length; the buffer is larger than any UDP
    // payload. A timeout or other error gives nullopt, whereas an empty datagram gives an empty
    // vector.
    std::optional<std::vector<char>> next() {
        std::vector<char> buffer(65536);
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }
    int fd = -1;
    uint16_t port = 0;
};

// The first send proves delivery; those after it must all be turned down. The receiver stays open
// throughout, so its silence at the end covers every one of them.
TEST(ControlBridges, OscSendDeliversTheBlobUnchangedAndWarnsAboutWhatItCannotSend) {
    UdpEngine rig;
    UdpOscClient client(rig.port);
    Receiver target;
    const osc_test::Bytes inner = osc_test::message("/hello", {1, "there"});
    // The port as a float is truncated.
    client.send(osc_test::message("/osc/send", {"127.0.0.1", float(target.port) + 0.7f, osc_test::Blob{inner}}));
    auto datagram = target.next();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(*datagram, inner);

    client.send(osc_test::message("/osc/send", {"127.0.0.1", 9000, osc_test::Blob{}}));
    EXPECT_TRUE(rig.debugLine(
        "WARNING: /osc/send dropped \xE2\x80\x94 bad host/port/blob (host='127.0.0.1' port=9000 innerLen=0)"));
    // With the host left out, the number is still taken as the port and the host is shown empty.
    client.send(osc_test::message("/osc/send", {9000, osc_test::Blob{inner}}));
    EXPECT_TRUE(rig.debugLine("(host='' port=9000 innerLen=" + std::to_string(inner.size()) + ")"));
    const std::string innerLen = " innerLen=" + std::to_string(inner.size()) + ")";
    // A port beyond UDP's 65535, whose low bits would name another port, is refused with the same
    // line; a host is shown there without the control characters that would break the line.
    client.send(osc_test::message("/osc/send", {"127.0.0.1", 65536 + int32_t(target.port), osc_test::Blob{inner}}));
    // If the number were cut to 16 bits, 65536 + port would become the receiver's own port and the
    // datagram would turn up in the final check.
    EXPECT_TRUE(rig.debugLine("(host='127.0.0.1' port=" + std::to_string(65536 + target.port) + innerLen));
    client.send(osc_test::message("/osc/send", {"evil\nhost", 0, osc_test::Blob{inner}}));
    EXPECT_TRUE(rig.debugLine("(host='evil?host' port=0" + innerLen));
    // A send whose arguments do not decode (a host that is not UTF-8 among them) says so too.
    client.send(osc_test::message("/osc/send", {"127.0.0.1\xFF", int32_t(target.port), osc_test::Blob{inner}}));
    // The byte 0xFF cannot occur in valid UTF-8.
    EXPECT_TRUE(rig.debugLine("WARNING: /osc/send dropped \xE2\x80\x94 the message does not decode"));
    // A send cut short is refused before the handler, as every command cut short is: "/fail" and a
    // line of its own. One whose bytes are whole but do not decode is dropped with its line.
    const std::vector<std::string> whole = {"an array never closed", "an array closed twice",
                                            "an array closed before it opens", "an unknown tag"};
    for (const osc_test::Malformed& m : osc_test::malformedMessages("/osc/send")) {
        SCOPED_TRACE(m.what);
        if (std::find(m.packet.begin(), m.packet.end(), '\0') == m.packet.end()) continue;  // no address: no route
        // Cases not listed in `whole` count as cut short, so a new kind of malformed message that
        // is complete must be added to that list.
        const bool cut = std::find(whole.begin(), whole.end(), m.what) == whole.end();
        const std::string line = cut ? "WARNING: /osc/send refused - message "
                                     : "WARNING: /osc/send dropped \xE2\x80\x94 the message does not decode";
        // Several cases log the same line, and one was logged before the loop, so only a growing
        // count proves that this packet was noticed.
        const size_t before = rig.debugLineCount(line);
        client.send(m.packet);
        EXPECT_TRUE(rig.debugLineCountReaches(line, before + 1));
        if (cut) {
            // Taking the "/fail" here also keeps the client's queue empty for the last check of
            // the test.
            const auto fail = client.receive(3s);
            ASSERT_TRUE(fail);
            EXPECT_EQ(fail->address, "/fail");
            ASSERT_EQ(fail->args.size(), 2u) << *fail;
            EXPECT_EQ(fail->args[0], osc_test::Arg{"/osc/send"});
        }
    }
    EXPECT_FALSE(target.next()) << "nothing went out";
    EXPECT_TRUE(drain(client).empty()) << "nothing else in /osc/ answers, and never with /fail";
}

TEST(ControlBridges, TheCueServerForwardsToOscSubscribersWhileCuesAreOnAndStopsWithPortZero) {
    UdpEngine rig;
    UdpOscClient subscriber(rig.port);
    UdpOscClient configurer(rig.port);
    subscriber.send(osc_test::message("/osc/notify/subscribe", {11}));
    auto ack = subscriber.receive(3s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Message{"/osc/notify/subscribe.reply", {11}}));

    // Outside programs send to this second port, not to the engine's command port.
    const std::uint16_t cuePort = al_test::freeUdpPort();
    configurer.send(osc_test::message("/osc/cue-server/config", {int32_t(cuePort), 1, 1}));
    UdpOscClient outsider(cuePort);
    std::optional<Message> cue;
    // UDP does not tell the sender whether anyone listens, so the cue is repeated, up to 20 times
    // with 250 ms each, about 5 s in all.
    for (int attempt = 0; attempt < 20 && !cue; ++attempt) {  // until the cue server listens
        outsider.send(osc_test::message("/scene/go", {3}));
        cue = subscriber.waitFor("/external-osc-cue", 250ms);
    }
    ASSERT_TRUE(cue);
    ASSERT_GE(cue->args.size(), 4u);
    // The original address is the third argument and the cue's own arguments follow it, hence the
    // minimum of four.
    EXPECT_EQ(cue->args[2].s(), "/scene/go");
    EXPECT_EQ(cue->args[3].i(), 3);
    EXPECT_TRUE(drain(configurer, 200ms).empty()) << "configuring answers nothing";
    EXPECT_EQ(rig.engine.oscControl.cuePort(), cuePort);

    configurer.send(osc_test::message("/osc/cue-server/cues-on", {0}));
    std::this_thread::sleep_for(200ms);
    // The retries above may have produced more than one cue; any left over would spoil the check
    // that nothing is forwarded.
    drain(subscriber, 100ms);
    outsider.send(osc_test::message("/scene/go", {4}));
    EXPECT_FALSE(subscriber.waitFor("/external-osc-cue", 400ms)) << "cues off: nothing forwarded";
    EXPECT_EQ(rig.engine.oscControl.cuePort(), cuePort) << "turning cues off keeps the port";

    configurer.send(osc_test::message("/osc/cue-server/config", {}));  // reapplies: still off
    configurer.send(osc_test::message("/osc/cue-server/cues-on", {true}));
    // Cues have just been turned on again, so the silence that follows can only come from the
    // stopped server, not from the switch.
    configurer.send(osc_test::message("/osc/cue-server/config", {0}));
    std::this_thread::sleep_for(300ms);
    outsider.send(osc_test::message("/scene/go", {5}));
    EXPECT_FALSE(subscriber.waitFor("/external-osc-cue", 400ms)) << "port 0 stops the cue server";
    // Stopping the server by port 0 leaves the switch as it was.
    EXPECT_TRUE(rig.engine.oscControl.cuesOn());
}

}  // namespace
