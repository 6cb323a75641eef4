// Every control handler of the gateway ("/auralith/", "/clock/", "/midi/", "/gamepad/", "/osc/")
// behind the engine's table of control routes, given messages whose type tags and payload do
// not agree: each is dropped whole, with no reply, no broadcast and nothing done, while the
// datagram that once ended the server through the clock commands is read as the OSC it is.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OscIngress.h"
#include "auralith-midi/FakeMidiBackend.h"
#include "auralith-midi/MidiBridge.h"
#include "lanes/NrtEgressLane.h"
#include "native/clock/AuralithClock.h"
#include "native/transport/CallbackTransport.h"
#include "native/control/ControlRoutes.h"
#include "native/ControlledEngine.h"
#include "native/control/EngineControl.h"
#include "native/control/GamepadControl.h"
#include "native/control/MidiBridgeControl.h"
#include "native/control/MidiControl.h"
#include "native/control/OscControl.h"
#include "native/transport/OscEgress.h"
#include "tests/lanes/BoundStorage.h"
#include "tests/support/FreePort.h"
#include "tests/support/MalformedOsc.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"

namespace {

// Counts what the "/auralith/" commands ask of the engine; answers as an engine without devices.
class CountingEngine final : public ControlledEngine {
public:
    int calls = 0;

    void snapshotStateTo(uint32_t) override { ++calls; }
    void postDeviceTask(std::function<void()>) override { ++calls; }
    std::vector<DeviceInfo> listDevices(bool) override { return ++calls, std::vector<DeviceInfo>{}; }
    void listDevicesPromptly(std::function<void(const std::vector<DeviceInfo>&)> answer) override {
        ++calls;
        answer({});
    }
    void listDriversPromptly(std::function<void(const std::string&, const std::vector<std::string>&)> answer) override {
        ++calls;
        answer({}, {});
    }
    CurrentDeviceInfo currentDevice() override { return ++calls, CurrentDeviceInfo{}; }
    CurrentDeviceInfo currentDeviceAtOnce() override { return ++calls, CurrentDeviceInfo{}; }
    bool isSyntheticDefaultPick(const std::string&) override { return ++calls, false; }
    std::string refuseSwitchRequest(const std::string&, const std::string&, double, int) override {
        return ++calls, std::string();
    }
    std::string scheduleDeviceSwitch(const std::string&, const std::string&, double, int) override {
        return ++calls, std::string();
    }
    SwapResult enableInputChannels(int) override { return ++calls, SwapResult{}; }
    bool requestAudioRecovery(std::string&) override { return ++calls, false; }
    void sendDeviceReport() override { ++calls; }
    std::string deviceMode() const override { return {}; }
    std::string setDeviceMode(const std::string&) override { return ++calls, std::string(); }
    SwapResult followSystemDefault() override { return ++calls, SwapResult{}; }
    void sendSwitchDone(const SwapResult&, const std::string&, const std::string&) override { ++calls; }
    void forceDeviceMode(const std::string&) override { ++calls; }
    std::vector<std::string> listDrivers() override { return ++calls, std::vector<std::string>{}; }
    std::string currentDriver() override { return ++calls, std::string(); }
    SwapResult switchDriver(const std::string&) override { return ++calls, SwapResult{}; }
    RecordResult recording;  // what a start answers
    RecordResult startRecording(const std::string&, const std::string&, int) override {
        return ++calls, recording;
    }
    RecordResult stopRecording() override { return ++calls, RecordResult{}; }
    void setClockOffset(double) override { ++calls; }
};

void dispatchToEgress(void* user, uint32_t callerId, uint32_t route, const uint8_t* data, uint32_t len,
                      uint32_t) {
    static_cast<OscEgress*>(user)->dispatchEgress(callerId, route, data, len);
}

constexpr uint32_t kCaller = 3;

// The handlers on a bound storage block, whose egress lane carries what they send.
class ControlHandlers : public BoundStorage {
protected:
    void SetUp() override {
        BoundStorage::SetUp();
        midiSystem->addSource("Keys");
        midiSystem->addDestination("Synth");
        auralith_midi::setDefaultBackend(midiSystem);
        clock.keepLinkOff();
        egress.init(&transport, &debugSink);
        control = {&engine, &egress, &clock};
        midiClock.init(&egress, &clock);
        midiBridge.init(&egress, &clock, &midiClock);
        gamepad.init(&egress);
        osc.init(&egress);
        registerControlRoutes(nrt, control, midiBridge, gamepad, osc);
        al_egress_nrt_drain(dispatchToEgress, &egress);  // what starting the bridges sent
        sent.clear();
    }
    void TearDown() override {
        osc.shutdown();
        gamepad.shutdown();
        midiClock.shutdown();
        auralith_midi::setDefaultBackend(nullptr);
        BoundStorage::TearDown();
    }

    // Hands `packet` to the table in a heap block of exactly its size (so that a sanitizer
    // catches a read past its end) and returns what reached the transport.
    std::vector<osc_test::Message> handle(const osc_test::Bytes& packet) {
        sent.clear();
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[packet.size()]);
        std::memcpy(exact.get(), packet.data(), packet.size());
        const DrainCallCtx context{kCaller, 0, 0};
        nrt.ingest(exact.get(), packet.size(), &context);
        al_egress_nrt_drain(dispatchToEgress, &egress);
        return sent;
    }

    std::vector<osc_test::Message> sent;
    CallbackTransport::Output output = [this](const uint8_t* data, uint32_t length) {
        const osc_test::ReadResult r = osc_test::read(reinterpret_cast<const char*>(data), length);
        ASSERT_TRUE(r.ok() && r.message()) << r.error;
        sent.push_back(*r.message());
    };
    CallbackTransport transport{output};
    OscEgress::DebugSink debugSink = [](const std::string&) {};
    OscEgress egress;
    std::shared_ptr<auralith_midi::device::FakeMidiBackend> midiSystem =
        std::make_shared<auralith_midi::device::FakeMidiBackend>();
    AuralithClock clock;
    CountingEngine engine;
    EngineControl control;
    MidiControl midiClock;
    MidiBridgeControl midiBridge;
    GamepadControl gamepad;
    OscControl osc;
    OscIngress nrt;
};

}  // namespace

TEST_F(ControlHandlers, MessagesWhoseTagsAndPayloadDisagreeAreDroppedWholeInEveryNamespace) {
    // Commands of every namespace, among them each that reads arguments (and answers, or acts)
    // in the handler itself rather than behind it.
    const char* const addresses[] = {
        "/clock/link/transport/get", "/clock/tempo/set", "/clock/visibility", "/clock/peer_name/set",
        "/clock/audio/input/add", "/clock/audio/sink/add", "/clock/notify/subscribe", "/clock/xyz",
        "/auralith/notify", "/auralith/devices/switch", "/auralith/record/start", "/auralith/clock/offset",
        "/midi/clock/beat", "/midi/clock/tick", "/midi/out/note_on", "/midi/out/enable",
        "/midi/notify/subscribe", "/gamepad/notify/subscribe", "/gamepad/enable", "/gamepad/devices/get",
        "/osc/notify/subscribe", "/osc/send", "/osc/cue-server/config", "/osc/cue-server/cues-on"};
    // A subscribe command subscribes by its address alone (only its token is read), and a new
    // subscriber first hears the port or device list: the caller subscribes beforehand, so that
    // anything it hears below would come from a broken message.
    handle(osc_test::message("/midi/notify/subscribe"));
    handle(osc_test::message("/gamepad/notify/subscribe"));
    const double bpm = clock.getBpm();
    for (const char* address : addresses) {
        for (const osc_test::Malformed& m : osc_test::malformedMessages(address)) {
            SCOPED_TRACE(std::string(address) + ": " + m.what);
            EXPECT_TRUE(handle(m.packet).empty());
        }
    }
    EXPECT_EQ(engine.calls, 0);
    EXPECT_EQ(clock.getBpm(), bpm);
    EXPECT_EQ(clock.getLinkVisibility(), 0);
    EXPECT_EQ(osc.cuePort(), 0);
    EXPECT_TRUE(osc.loopbackOnly());
    EXPECT_FALSE(osc.cuesOn());
    EXPECT_TRUE(midiSystem->sent().empty());

    // The datagram that once ended the server is a well-formed "transport/get" of the Link
    // timeline: padding is padding whatever its bytes hold, so it is answered like any other.
    const std::vector<osc_test::Message> answer = handle(osc_test::clockArrayTagsDatagram());
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].address, "/clock/link/transport.reply");
    EXPECT_EQ(answer[0].args.size(), 2u) << "its last argument is an int64: no request id";
}

// A reply quoting a client's path can be longer than the 1024 bytes the "/auralith/" replies are
// made in: its middle is cut to fit, not the reply lost, so that the client waiting for it hears
// it, with the reason at the end and a file name (here ending in a two-byte character) whole.
TEST_F(ControlHandlers, AReplyLongerThanItsBufferIsCutToFitRatherThanLost) {
    const std::string path = "/tmp/" + std::string(5000, 'p') + "/\u00e9.wav";
    const std::vector<RecordResult> results = {
        {false, path, "File '" + path + "' could not be opened for writing: File name too long"},
        {true, path, ""},
    };
    for (const RecordResult& result : results) {
        SCOPED_TRACE(result.ok ? "started" : "refused");
        engine.recording = result;
        const std::vector<osc_test::Message> replies = handle(osc_test::message("/auralith/record/start", {path}));
        ASSERT_EQ(replies.size(), 1u);
        const osc_test::Message& reply = replies[0];
        EXPECT_EQ(reply.address, "/auralith/record/start.reply");
        ASSERT_EQ(reply.args.size(), 2u);
        EXPECT_EQ(std::get<int32_t>(reply.args[0].value), result.ok ? 1 : 0);
        const std::string& text = std::get<std::string>(reply.args[1].value);
        const std::string& whole = result.ok ? result.path : result.error;
        EXPECT_LT(text.size(), 1024u - 40u) << "the address and type tags fit beside it";
        EXPECT_GT(text.size(), 900u) << "no more is cut than the buffer needs";
        const size_t cut = text.find("...");
        ASSERT_NE(cut, std::string::npos);
        const size_t tail = text.size() - cut - 3;
        EXPECT_EQ(whole.compare(0, cut, text, 0, cut), 0) << "the text's start, as it was";
        EXPECT_EQ(whole.compare(whole.size() - tail, tail, text, cut + 3, tail), 0) << "the text's end, as it was";
        EXPECT_GT(tail, 300u);
    }

    // Cut anywhere in a text of two-byte characters, the reply still holds whole characters only.
    std::string accents;
    for (int i = 0; i < 2501; ++i) accents += "\u00e9";
    engine.recording = {true, accents, ""};
    const std::vector<osc_test::Message> replies = handle(osc_test::message("/auralith/record/start", {accents}));
    ASSERT_EQ(replies.size(), 1u);
    std::string text = std::get<std::string>(replies[0].args[1].value);
    const size_t cut = text.find("...");
    ASSERT_NE(cut, std::string::npos);
    text.erase(cut, 3);
    ASSERT_EQ(text.size() % 2, 0u);
    for (size_t i = 0; i < text.size(); i += 2) ASSERT_EQ(text.substr(i, 2), "\u00e9") << "at byte " << i;
}


// A subscription's token may come as any number type (Pd sends a float, Java and Go clients an
// int64) and comes back as the int32 it reads as; an argument that is no number refuses the
// subscription with the reason and subscribes nothing, so that no client goes on waiting for a
// token that never comes.
TEST_F(ControlHandlers, ASubscriptionTokenOfAnyNumberTypeIsAcknowledgedAndOneThatIsNoNumberRefused) {
    const struct {
        const char* address;
        const char* reply;
        std::optional<SubscriptionCategory> category;  // none: the Link category, which this transport lacks
    } subscriptions[] = {
        {"/clock/notify/subscribe", "/clock/notify/subscribe.reply", std::nullopt},
        {"/midi/notify/subscribe", "/midi/notify/subscribe.reply", SubscriptionCategory::Midi},
        {"/gamepad/notify/subscribe", "/gamepad/notify/subscribe.reply", SubscriptionCategory::Gamepad},
        {"/osc/notify/subscribe", "/osc/notify/subscribe.reply", SubscriptionCategory::Osc},
    };
    const struct {
        std::vector<osc_test::Arg> args;
        const char* reason;
    } refused[] = {
        {{"7"}, "argument 1 is a string, not a number"},
        {{true}, "argument 1 is true, not a number"},
        {{osc_test::Blob{{1, 2}}}, "argument 1 is a blob, not a number"},
        {{7, "x"}, "argument 2 is a string, not a number"},
    };
    const struct {
        std::vector<osc_test::Arg> args;
        int32_t token;
    } tokens[] = {
        {{5}, 5},
        {{7.0f}, 7},
        {{7.9f}, 7},
        {{-3.5f}, -3},
        {{42.0}, 42},
        {{std::int64_t{9}}, 9},
        {{std::int64_t{1} << 32}, std::numeric_limits<int32_t>::max()},
        {{1, 2.0f}, 2},
    };
    for (const auto& s : subscriptions) {
        SCOPED_TRACE(s.address);
        for (const auto& r : refused) {
            SCOPED_TRACE(r.reason);
            const std::vector<osc_test::Message> answer = handle(osc_test::message(s.address, r.args));
            EXPECT_EQ(answer, (std::vector<osc_test::Message>{{"/fail", {s.address, r.reason}}}))
                << "no acknowledgement, and none of what a new subscriber hears first";
            if (s.category) {
                EXPECT_TRUE(egress.subscribe(*s.category, kCaller)) << "the caller was not subscribed";
                egress.unsubscribe(*s.category, kCaller);
            }
        }
        for (const auto& t : tokens) {
            SCOPED_TRACE(t.token);
            const std::vector<osc_test::Message> answer = handle(osc_test::message(s.address, t.args));
            size_t acks = 0;
            for (const osc_test::Message& m : answer) {
                if (m.address != s.reply) continue;
                ++acks;
                EXPECT_EQ(m, (osc_test::Message{s.reply, {t.token}}));
            }
            EXPECT_EQ(acks, 1u);
            if (s.category) {
                EXPECT_FALSE(egress.subscribe(*s.category, kCaller)) << "the caller is subscribed";
            }
        }
        if (s.category) egress.unsubscribe(*s.category, kCaller);
    }
}

// The cue server's flags read as whole numbers: 0.5, -0.5 and NaN are 0, off. A port no UDP port
// has is refused with the reason and changes nothing: the port in use stays, so that a later
// cue-server command still applies.
TEST_F(ControlHandlers, CueServerFlagsReadAsWholeNumbersAndAPortBeyondUdpIsRefused) {
    const std::vector<osc_test::Arg> fractions = {0.5f, -0.5f, std::numeric_limits<float>::quiet_NaN(), 0.9, -0.9,
                                                  std::numeric_limits<double>::quiet_NaN()};
    for (const osc_test::Arg& v : fractions) {
        SCOPED_TRACE(v.is<float>() ? std::to_string(v.f()) + "f" : std::to_string(v.as<double>()));
        EXPECT_TRUE(handle(osc_test::message("/osc/cue-server/config", {0, 1, 1})).empty());
        ASSERT_TRUE(osc.loopbackOnly() && osc.cuesOn());
        EXPECT_TRUE(handle(osc_test::message("/osc/cue-server/cues-on", {v})).empty());
        EXPECT_FALSE(osc.cuesOn());
        EXPECT_TRUE(handle(osc_test::message("/osc/cue-server/loopback", {v})).empty());
        EXPECT_FALSE(osc.loopbackOnly());
        EXPECT_TRUE(handle(osc_test::message("/osc/cue-server/config", {0, 1, 1})).empty());
        EXPECT_TRUE(handle(osc_test::message("/osc/cue-server/config", {0, v, v})).empty());
        EXPECT_FALSE(osc.loopbackOnly());
        EXPECT_FALSE(osc.cuesOn());
    }

    const int32_t port = al_test::freeUdpPort();
    EXPECT_TRUE(handle(osc_test::message("/osc/cue-server/config", {port, 1, 0})).empty());
    ASSERT_EQ(osc.cuePort(), port);
    const struct {
        osc_test::Arg port;
        const char* reason;
    } beyond[] = {
        {70000, "port 70000 out of range (1 to 65535, 0 stops the cue server)"},
        {(std::int64_t{1} << 32) + port, "port 2147483647 out of range (1 to 65535, 0 stops the cue server)"},
        {1e10, "port 2147483647 out of range (1 to 65535, 0 stops the cue server)"},
    };
    for (const auto& b : beyond) {
        SCOPED_TRACE(b.reason);
        EXPECT_EQ(handle(osc_test::message("/osc/cue-server/config", {b.port, 0, 1})),
                  (std::vector<osc_test::Message>{{"/fail", {"/osc/cue-server/config", b.reason}}}));
        EXPECT_EQ(osc.cuePort(), port) << "the port in use stays";
        EXPECT_TRUE(osc.loopbackOnly()) << "nothing of the refused command is taken";
        EXPECT_FALSE(osc.cuesOn());
    }
    EXPECT_TRUE(handle(osc_test::message("/osc/cue-server/loopback", {0})).empty());
    EXPECT_FALSE(osc.loopbackOnly());
    EXPECT_EQ(osc.cuePort(), port);
    EXPECT_TRUE(handle(osc_test::message("/osc/cue-server/config", {0})).empty());
    EXPECT_EQ(osc.cuePort(), 0);
}
