// The Link and Link Audio "/clock/" commands as the engine's control thread answers them, with a
// World for the bus layout and a Link Audio backend that sees another peer's channel: inputs,
// sinks and latencies answer ok as their arguments and the buses allow, the list replies carry
// their rows, subscribing sends the current state, and a received channel's counters and buses
// show what arrived.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AudioProcessor.h"
#include "BridgeEntryPoints.h"
#include "EngineCore.h"
#include "StorageBlock.h"
#include "StorageLayout.h"
#include "lanes/NrtEgressLane.h"
#include "native/clock/AuralithClock.h"
#include "native/control/EngineControl.h"
#include "native/transport/OscEgress.h"
#include "synth/server/World.h"
#include "tests/native/clock/LoopbackLinkAudio.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"

namespace {

using osc_test::Message;
using namespace auralith_link;

// What reached the transport: the operation ("reply", "send", "link", "subscribeLink",
// "unsubscribeLink"), the caller and the message.
struct Sent {
    std::string what;
    uint32_t caller = 0;
    Message message;
};

class RecordingTransport : public IOscTransport {
public:
    std::vector<Sent> sent;

    bool send(uint32_t id, const uint8_t* d, uint32_t n, bool unsolicited) override {
        note(unsolicited ? "send" : "reply", id, d, n);
        return true;
    }
    void broadcast(SubscriptionCategory c, const uint8_t* d, uint32_t n) override {
        static const char* const kNames[] = {"notify", "link", "midi", "gamepad", "osc"};
        note(kNames[static_cast<size_t>(c)], 0, d, n);
    }
    bool hasNotifySubscribers() const override { return false; }
    bool reachesByNotify(uint32_t) const override { return false; }
    void subscribeNotifyPort(int) override {}
    void clearNotify() override {}
    bool subscribe(SubscriptionCategory c, uint32_t id) override {
        if (c == SubscriptionCategory::Link) sent.push_back({"subscribeLink", id, {}});
        return true;
    }
    void unsubscribe(SubscriptionCategory c, uint32_t id) override {
        if (c == SubscriptionCategory::Link) sent.push_back({"unsubscribeLink", id, {}});
    }

private:
    void note(const char* what, uint32_t id, const uint8_t* d, uint32_t n) {
        const osc_test::ReadResult r = osc_test::read(reinterpret_cast<const char*>(d), n);
        ASSERT_TRUE(r.ok() && r.message()) << r.error;
        sent.push_back({what, id, *r.message()});
    }
};

void dispatchToEgress(void* user, uint32_t callerId, uint32_t route, const uint8_t* data, uint32_t len,
                      uint32_t) {
    static_cast<OscEgress*>(user)->dispatchEgress(callerId, route, data, len);
}

constexpr uint32_t kCaller = 7;
constexpr double kSampleRate = 48000.0;
constexpr uint32_t kBlock = 64;
constexpr uint32_t kAudioBuses = 32;  // 0..1 outputs, 2..3 inputs: 4..31 private

// A World with 32 audio buses, the engine's control object on a clock whose Link Audio sees the
// channel "Kit" of the peer "Drums Box", and an egress whose lane the test drains itself.
class LinkCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(ring_buffer_storage, 0, sizeof ring_buffer_storage);
        g_external_segment = nullptr;
        g_external_shared_memory = nullptr;
        const std::vector<uint32_t> options = {16, 256, 64, 64, kAudioBuses, 2, 2, 256, kBlock, 2048, 8, 1, 0, 0};
        al_init(options.data(), kSampleRate);
        ASSERT_NE(g_world, nullptr);
        egress.init(&transport, &debugSink);
        drums->setEnabled(true);
        kit = drums->createSink("Kit", 4096);
        control.egress = &egress;
        control.clock = &clock;
    }
    void TearDown() override {
        clock.setLinkVisibility(AuralithClock::Off);
        teardown_memory();
    }

    // Handles `packet` from the caller and returns what reached the transport.
    std::vector<Sent> ask(const osc_test::Bytes& packet, bool* handled = nullptr) {
        transport.sent.clear();
        const bool taken = control.handleLinkCommand(DrainCallCtx{kCaller, 0, 0},
                                                     reinterpret_cast<const uint8_t*>(packet.data()),
                                                     static_cast<uint32_t>(packet.size()));
        if (handled) *handled = taken;
        al_egress_nrt_drain(dispatchToEgress, &egress);
        return transport.sent;
    }
    // The one reply to `packet`.
    Message answer(const osc_test::Bytes& packet) {
        const std::vector<Sent> sent = ask(packet);
        EXPECT_EQ(sent.size(), 1u);
        if (sent.size() != 1) return {};
        EXPECT_EQ(sent[0].what, "reply");
        EXPECT_EQ(sent[0].caller, kCaller);
        return sent[0].message;
    }

    std::shared_ptr<LoopbackAudioHub> hub = makeLoopbackAudioHub();
    std::unique_ptr<LinkAudioBackend> drums = makeLoopbackLinkAudio(hub, [] { return std::string("Drums Box"); });
    std::shared_ptr<AudioSink> kit;
    AuralithClock clock{makeLoopbackLinkAudio(hub, [] { return std::string("Me"); })};
    RecordingTransport transport;
    OscEgress::DebugSink debugSink = [](const std::string&) {};
    OscEgress egress;
    EngineControl control;
};

}  // namespace

TEST_F(LinkCommands, InputsSinksAndLatenciesAnswerOkAsTheirArgumentsAndBusesAllow) {
    const Message channels = answer(osc_test::message("/clock/audio/channels/get"));
    ASSERT_EQ(channels.args.size(), 5u);
    EXPECT_EQ(channels.args[0], osc_test::Arg(1));
    EXPECT_EQ(channels.args[2], osc_test::Arg("Kit"));
    EXPECT_EQ(channels.args[4], osc_test::Arg("Drums Box"));
    EXPECT_EQ(channels.args[1].s().size(), 16u);  // channel id in hexadecimal
    EXPECT_EQ(channels.args[3].s().size(), 16u);  // peer id

    struct Case {
        const char* what;
        osc_test::Bytes packet;
        int ok;
    };
    const Case cases[] = {
        {"below the first private bus", osc_test::message("/clock/audio/input/add", {"Drums Box", "Kit", 3}), 0},
        {"the last bus: its pair runs past the end", osc_test::message("/clock/audio/input/add", {"Drums Box", "Kit", 31}), 0},
        {"the largest int32", osc_test::message("/clock/audio/input/add", {"Drums Box", "Kit", INT32_MAX}), 0},
        {"a negative bus", osc_test::message("/clock/audio/input/add", {"Drums Box", "Kit", -1}), 0},
        {"no channel name", osc_test::message("/clock/audio/input/add", {"Drums Box", 10}), 0},
        {"a bus as a float", osc_test::message("/clock/audio/input/add", {"Drums Box", "Kit", 10.0f}), 1},
        {"a peer Link does not see", osc_test::message("/clock/audio/input/add", {"Nobody", "Kit", 10}), 0},
        {"the last pair", osc_test::message("/clock/audio/input/add", {"Drums Box", "Kit", 30}), 1},
        {"moved to the first private pair", osc_test::message("/clock/audio/input/add", {"Drums Box", "Kit", 4}), 1},
        {"a negative latency", osc_test::message("/clock/audio/input/latency/set", {"Drums Box", "Kit", -0.1f}), 0},
        {"a latency above 2 s", osc_test::message("/clock/audio/input/latency/set", {"Drums Box", "Kit", 2.5f}), 0},
        {"a latency as an int32", osc_test::message("/clock/audio/input/latency/set", {"Drums Box", "Kit", 1}), 1},
        {"a latency for no input", osc_test::message("/clock/audio/input/latency/set", {"Drums Box", "Bass", 1.0f}), 0},
        {"a latency of 2 s", osc_test::message("/clock/audio/input/latency/set", {"Drums Box", "Kit", 2.0f}), 1},
        {"a sink without a channel count", osc_test::message("/clock/audio/sink/add", {"Aux", 4}), 0},
        {"a sink of three channels", osc_test::message("/clock/audio/sink/add", {"Aux", 4, 3}), 0},
        {"a sink of no channels", osc_test::message("/clock/audio/sink/add", {"Aux", 4, 0}), 0},
        {"a sink on a negative bus", osc_test::message("/clock/audio/sink/add", {"Aux", -1, 2}), 0},
        {"a stereo sink", osc_test::message("/clock/audio/sink/add", {"Aux", 4, 2}), 1},
        {"a mono sink, its numbers sent as floats", osc_test::message("/clock/audio/sink/add", {"Fx", 9.0, 1.0f}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string address = osc_test::read(c.packet).message()->address;
        EXPECT_EQ(answer(c.packet), (Message{address + ".reply", {c.ok}}));
    }

    // An argument that is no number where one belongs: the reply says why, and nothing changes.
    const Case refused[] = {
        {"argument 3 is a string, not a number", osc_test::message("/clock/audio/input/add", {"Drums Box", "Kit", "10"}), 0},
        {"argument 3 is a string, not a number",
         osc_test::message("/clock/audio/input/latency/set", {"Drums Box", "Kit", "0.5"}), 0},
        {"argument 2 is a string, not a number", osc_test::message("/clock/audio/sink/add", {"Aux", "4", 2}), 0},
        {"argument 3 is nil, not a number", osc_test::message("/clock/audio/sink/add", {"Aux", 4, osc_test::Nil{}}), 0},
    };
    for (const Case& c : refused) {
        const std::string address = osc_test::read(c.packet).message()->address;
        EXPECT_EQ(answer(c.packet), (Message{address + ".reply", {0, c.what}}));
    }

    EXPECT_EQ(answer(osc_test::message("/clock/audio/sinks/get", {9})),
              (Message{"/clock/audio/sinks.reply", {2, "Aux", 4, 2, 0, "Fx", 9, 1, 0}}));
    EXPECT_TRUE(ask(osc_test::message("/clock/audio/sink/remove", {"Aux"})).empty());
    EXPECT_EQ(answer(osc_test::message("/clock/audio/sinks/get")),
              (Message{"/clock/audio/sinks.reply", {1, "Fx", 9, 1, 0}}));

    // Nothing received yet: state 1, no rate, no channels, no counts; the latency as set.
    EXPECT_EQ(answer(osc_test::message("/clock/audio/inputs/get")),
              (Message{"/clock/audio/inputs.reply", {1, "Drums Box", "Kit", 4, 0, 0, 0.0f, 1, 0, 0, 0, 0, 2.0f}}));
    EXPECT_TRUE(ask(osc_test::message("/clock/audio/input/remove", {"Drums Box"})).empty());
    EXPECT_EQ(answer(osc_test::message("/clock/audio/inputs/get")).args.size(), 13u) << "one name is not enough";
    EXPECT_TRUE(ask(osc_test::message("/clock/audio/input/remove", {"Drums Box", "Kit"})).empty());
    EXPECT_EQ(answer(osc_test::message("/clock/audio/inputs/get")), (Message{"/clock/audio/inputs.reply", {0}}));
}

TEST_F(LinkCommands, SettingsAnswerOnlyTheirQueriesAndSubscribingSendsTheCurrentState) {
    struct Case {
        osc_test::Bytes packet;
        std::vector<Message> replies;
    };
    const Case cases[] = {
        {osc_test::message("/clock/audio/publish/set", {"on"}),
         {{"/fail", {"/clock/audio/publish/set", "argument 1 is a string, not a number"}}}},
        {osc_test::message("/clock/audio/publish/get", {5}), {{"/clock/audio/publish.reply", {0, 5}}}},
        {osc_test::message("/clock/audio/publish/set", {1.0f}), {}},
        {osc_test::message("/clock/audio/publish/get"), {{"/clock/audio/publish.reply", {1}}}},
        {osc_test::message("/clock/peer_name/set", {3}), {}},
        {osc_test::message("/clock/peer_name/set", {"Studio"}), {}},
        {osc_test::message("/clock/peer_name/get", {8}), {{"/clock/peer_name.reply", {"Studio", 8}}}},
        // A name longer than its reply can carry is still answered: its middle gives way to "...".
        {osc_test::message("/clock/peer_name/set", {"<" + std::string(1500, 'm') + ">"}), {}},
        {osc_test::message("/clock/peer_name/get", {9}),
         {{"/clock/peer_name.reply", {"<" + std::string(197, 'm') + "..." + std::string(198, 'm') + ">", 9}}}},
        {osc_test::message("/clock/visibility", {3}), {}},
        {osc_test::message("/clock/visibility", {-1}), {}},
        {osc_test::message("/clock/visibility", {"1", 4}),
         {{"/fail", {"/clock/visibility", "argument 1 is a string, not a number", 4}}}},
        {osc_test::message("/clock/reset"), {}},  // Link off stays off
        {osc_test::message("/clock/visibility/get"), {{"/clock/visibility.reply", {0}}}},
        {osc_test::message("/clock/audio/xyz", {4}), {{"/clock/unsupported", {"/clock/audio/xyz", 4}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(osc_test::read(c.packet).message()->address);
        std::vector<Message> replies;
        for (const Sent& s : ask(c.packet)) {
            EXPECT_EQ(s.what, "reply");
            replies.push_back(s.message);
        }
        EXPECT_EQ(replies, c.replies);
    }
    EXPECT_EQ(ClockState_Flags(clock.state()) & kClockFlagLinkAudioPublish, kClockFlagLinkAudioPublish);

    // A subscriber hears the tempo and the peer count as they are, sent to it alone; with a token
    // (of any number type: Pd sends a float) the acknowledgement comes first.
    clock.setBpm(133.0);
    std::vector<Sent> sent = ask(osc_test::message("/clock/notify/subscribe"));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].what, "subscribeLink");
    EXPECT_EQ(sent[0].caller, kCaller);
    EXPECT_EQ(sent[1].what, "send");
    EXPECT_EQ(sent[1].message, (Message{"/clock/notify/tempo", {133.0}}));
    EXPECT_EQ(sent[2].what, "send");
    EXPECT_EQ(sent[2].message, (Message{"/clock/notify/peers", {0}}));
    sent = ask(osc_test::message("/clock/notify/subscribe", {12.0f}));
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].what, "reply");
    EXPECT_EQ(sent[1].message, (Message{"/clock/notify/subscribe.reply", {12}}));
    EXPECT_EQ(sent[2].message.address, "/clock/notify/tempo");
    sent = ask(osc_test::message("/clock/notify/unsubscribe"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].what, "unsubscribeLink");

    // Not a clock message, or not one message: not taken, nothing sent.
    const osc_test::Bytes foreign[] = {
        osc_test::message("/foo/clock/tempo/get"),
        osc_test::bundle(1, {osc_test::message("/clock/tempo/get")}),
        osc_test::Bytes{'/', 'c', 'l', 'o', 'c', 'k', '/', 'x', 0, 0, 0, 0},  // no type tags: 12 bytes
    };
    for (const auto& packet : foreign) {
        bool handled = true;
        EXPECT_TRUE(ask(packet, &handled).empty());
        EXPECT_FALSE(handled);
    }
}

TEST_F(LinkCommands, AReceivedChannelShowsItsCountsAndFillsItsBusesEveryBlock) {
    if (!al_test::runInLoopbackNamespace()) return;
    // Link on, on loopback only: this clock's Link Audio takes deliveries from now on.
    EXPECT_TRUE(ask(osc_test::message("/clock/visibility", {1})).empty());
    EXPECT_EQ(answer(osc_test::message("/clock/visibility/get")), (Message{"/clock/visibility.reply", {1}}));
    // "/clock/reset" takes Link down and up again on the same interfaces.
    EXPECT_TRUE(ask(osc_test::message("/clock/reset")).empty());
    EXPECT_EQ(answer(osc_test::message("/clock/visibility/get")), (Message{"/clock/visibility.reply", {1}}));
    EXPECT_EQ(answer(osc_test::message("/clock/audio/input/add", {"Drums Box", "Kit", 10})),
              (Message{"/clock/audio/input/add.reply", {1}}));

    // Eight buffers of 44.1 kHz mono; the network loses the third and brings the fifth twice.
    setLoopbackDeliveries(*hub, [](uint64_t sequence) { return sequence == 3 ? 0 : sequence == 5 ? 2 : 1; });
    for (int i = 0; i < 8; ++i) {
        size_t capacity = 0;
        int16_t* samples = kit->retainBuffer(&capacity);
        ASSERT_NE(samples, nullptr);
        std::fill(samples, samples + 441, int16_t{1000});
        AudioCommit commit;
        commit.frames = 441;
        commit.channels = 1;
        commit.sampleRate = 44100;
        commit.beat = -1e6 + i * 0.02;  // long ago: nothing of it plays now
        commit.quantum = 4.0;
        commit.tempo = 120.0;
        kit->commitBuffer(commit);
    }
    const auto counts = osc_test::Arg(8);  // seven delivered, one of them twice
    Message inputs;
    for (int attempt = 0; attempt < 500; ++attempt) {
        inputs = answer(osc_test::message("/clock/audio/inputs/get"));
        if (inputs.args.size() == 13 && inputs.args[10] == counts) break;
        usleep(2000);
    }
    // Received but not yet rendered: nothing buffered ahead, state 3; the default latency.
    EXPECT_EQ(inputs, (Message{"/clock/audio/inputs.reply", {1, "Drums Box", "Kit", 10, 44100, 1, 0.0f, 3, 0, 1, 8, 1, 0.05f}}));

    // Each block the input's two buses are written, with silence when nothing of the channel's
    // audio belongs to the block, and marked as written for the block about to run; the other
    // buses are left as they are.
    float* buses = get_audio_bus_pool();
    ASSERT_NE(buses, nullptr);
    std::fill(buses, buses + kAudioBuses * kBlock, 7.0f);
    clock.drainLinkAudioInputsToBuses(buses, kBlock, get_audio_bus_count(), 48000, 0);
    for (uint32_t bus = 0; bus < kAudioBuses; ++bus) {
        const float expected = bus == 10 || bus == 11 ? 0.0f : 7.0f;
        for (uint32_t i = 0; i < kBlock; ++i) ASSERT_EQ(buses[bus * kBlock + i], expected) << bus << " " << i;
    }
    EXPECT_EQ(g_world->mAudioBusStamps[10], g_world->mBlockCounter + 1);
    EXPECT_EQ(g_world->mAudioBusStamps[11], g_world->mBlockCounter + 1);
    EXPECT_NE(g_world->mAudioBusStamps[12], g_world->mBlockCounter + 1);
    PerformanceMetrics m{};
    clock.publishLinkMetrics(&m, 4.0);
    EXPECT_EQ(m.linkAudioUnderruns, 1u);
    EXPECT_EQ(m.linkAudioInputChannels, 1u);
    EXPECT_EQ(m.linkAudioInputRate, 44100u);
    EXPECT_EQ(m.linkAudioPublishing, 0u);

    // A visibility change takes the inputs with it.
    EXPECT_TRUE(ask(osc_test::message("/clock/visibility", {2})).empty());
    EXPECT_EQ(answer(osc_test::message("/clock/audio/inputs/get")), (Message{"/clock/audio/inputs.reply", {0}}));
}
