// The Link Audio bridge over the loopback backend: channel lists, inputs and their bus pairs,
// latency limits, sinks and publishing, what a visibility change clears, the int16 conversion,
// and two clocks on loopback Link exchanging audio in time with the beat.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "native/AuralithClock.h"
#include "native/LinkAudioBridge.h"
#include "native/LinkPlatform.h"
#include "tests/native/LoopbackLinkAudio.h"
#include "tests/support/NetNamespace.h"

namespace {

using namespace std::chrono_literals;
using namespace auralith_link;

struct Rig {
    std::shared_ptr<LoopbackAudioHub> hub = makeLoopbackAudioHub();
    std::unique_ptr<LinkAudioBackend> peer = makeLoopbackLinkAudio(hub, [] { return std::string("Peer A"); });
    std::unique_ptr<LinkAudioBackend> own = makeLoopbackLinkAudio(hub, [] { return std::string("Me"); });
    std::shared_ptr<AudioSink> drums = peer->createSink("Drums", 4096);
    std::shared_ptr<AudioSink> bass = peer->createSink("Bass", 4096);
    ableton::Link link{120.0};
    LinkAudioBridge bridge{link, *own};
    Rig() {
        peer->setEnabled(true);
        own->setEnabled(true);
    }
};

}  // namespace

TEST(LinkAudioBridge, InputsNeedAVisibleChannelAndBusPairsOfTheirOwn) {
    Rig rig;
    const auto channels = rig.bridge.listChannels();
    ASSERT_EQ(channels.size(), 2u);  // its own sinks are not listed to a peer itself
    EXPECT_EQ(channels[0].channelName, "Drums");
    EXPECT_EQ(channels[0].peerName, "Peer A");
    EXPECT_EQ(channels[0].channelId.size(), 16u);
    EXPECT_EQ(channels[0].peerId, channels[1].peerId);

    struct Step {
        const char* peer;
        const char* channel;
        uint32_t bus;
        bool ok;
    };
    const Step steps[] = {
        {"Peer A", "Drums", 11, true},
        {"Peer A", "Bass", 10, false},   // 10/11 overlaps 11/12
        {"Peer A", "Bass", 12, false},   // 12/13 overlaps 11/12
        {"Peer A", "Bass", 13, true},
        {"Peer A", "Drums", 20, true},   // moves, same subscription
        {"Peer A", "Bass", 21, false},   // now overlaps Drums on 20/21
        {"Peer A", "Keys", 30, false},   // no such channel
        {"Nobody", "Drums", 30, false},
        {nullptr, "Drums", 30, false},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(rig.bridge.addInput(s.peer, s.channel, s.bus), s.ok) << (s.channel ? s.channel : "") << s.bus;
    }
    auto inputs = rig.bridge.listInputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].channelName, "Drums");
    EXPECT_EQ(inputs[0].bus, 20u);
    EXPECT_EQ(inputs[0].state, 1);  // nothing received yet
    EXPECT_EQ(inputs[0].latencySeconds, 0.05);
    EXPECT_EQ(inputs[1].bus, 13u);

    EXPECT_FALSE(rig.bridge.setInputLatencySeconds("Peer A", "Drums", 2.5));
    EXPECT_FALSE(rig.bridge.setInputLatencySeconds("Peer A", "Drums", -0.1));
    EXPECT_FALSE(rig.bridge.setInputLatencySeconds("Peer A", "Drums", std::nan("")));
    EXPECT_FALSE(rig.bridge.setInputLatencySeconds("Peer A", "Keys", 1.0));
    EXPECT_TRUE(rig.bridge.setInputLatencySeconds("Peer A", "Drums", 2.0));
    EXPECT_EQ(rig.bridge.listInputs()[0].latencySeconds, 2.0);

    rig.bridge.removeInput("Peer A", "Drums");
    EXPECT_EQ(rig.bridge.listInputs().size(), 1u);
    rig.bridge.removeInput(nullptr, "Bass");
    rig.bridge.clearInputs();
    EXPECT_TRUE(rig.bridge.listInputs().empty());
}

TEST(LinkAudioBridge, SinksArePairsOrSinglesReplacedByNameAndClearedWithPublishingOrVisibility) {
    Rig rig;
    EXPECT_FALSE(rig.bridge.addSink("Aux", 4, 3));
    EXPECT_FALSE(rig.bridge.addSink("Aux", 4, 0));
    EXPECT_FALSE(rig.bridge.addSink(nullptr, 4, 2));
    EXPECT_TRUE(rig.bridge.addSink("Aux", 4, 2));
    EXPECT_TRUE(rig.bridge.addSink("Aux", 6, 1));  // replaces in place
    EXPECT_TRUE(rig.bridge.addSink("Fx", 8, 2));
    auto sinks = rig.bridge.listSinks();
    ASSERT_EQ(sinks.size(), 2u);
    EXPECT_EQ(sinks[0].name, "Aux");
    EXPECT_EQ(sinks[0].bus, 6u);
    EXPECT_EQ(sinks[0].channels, 1u);
    uint32_t count = 0;
    EXPECT_TRUE(rig.bridge.tryReadSinkCount(count));
    EXPECT_EQ(count, 2u);

    // Turning publishing off while Link is enabled takes the auxiliary sinks too.
    rig.bridge.setPublishEnabled(true, true);
    rig.bridge.setPublishEnabled(false, true);
    EXPECT_TRUE(rig.bridge.listSinks().empty());

    EXPECT_TRUE(rig.bridge.addSink("Aux", 4, 2));
    EXPECT_TRUE(rig.bridge.addInput("Peer A", "Drums", 10));
    rig.bridge.resetForVisibilityChange();
    EXPECT_TRUE(rig.bridge.listSinks().empty());
    EXPECT_TRUE(rig.bridge.listInputs().empty());
}

TEST(LinkAudioBridge, SamplesBecomeInt16RoundedHalfAwayFromZero) {
    struct Case {
        float x;
        int16_t s;
    };
    for (const Case c : {Case{0.0f, 0}, Case{1.0f, 32767}, Case{2.0f, 32767}, Case{-1.0f, -32768},
                         Case{-1.5f, -32768}, Case{0.5f, 16384}, Case{-0.5f, -16384},
                         Case{1.0f / 65536.0f, 1}, Case{-1.0f / 65536.0f, -1}, Case{std::nanf(""), 0},
                         Case{INFINITY, 32767}, Case{-INFINITY, -32768}}) {
        EXPECT_EQ(LinkAudioBridge::toInt16(c.x), c.s) << c.x;
    }
}

TEST(LinkAudioBridge, WithoutInputsTheDrainTouchesNothing) {
    Rig rig;
    std::vector<float> buses(16 * 64, 3.0f);
    rig.bridge.drainInputsToBuses(buses.data(), 64, 16, 48000, 0);
    EXPECT_EQ(buses, std::vector<float>(16 * 64, 3.0f));
    EXPECT_EQ(rig.bridge.underruns(), 0u);
}

TEST(LinkAudioBridge, TwoClocksOnLoopbackExchangeAudioInTimeWithTheBeat) {
    if (!al_test::runInLoopbackNamespace()) return;
    auto hub = makeLoopbackAudioHub();
    AuralithClock* senderPtr = nullptr;
    AuralithClock sender(makeLoopbackLinkAudio(hub, [&] { return senderPtr->peerName(); }));
    senderPtr = &sender;
    AuralithClock* receiverPtr = nullptr;
    AuralithClock receiver(makeLoopbackLinkAudio(hub, [&] { return receiverPtr->peerName(); }));
    receiverPtr = &receiver;
    sender.setPeerName("Sender");
    receiver.setPeerName("Receiver");
    sender.setLinkAudioPublish(true);
    sender.setLinkVisibility(AuralithClock::LoopbackOnly);
    receiver.setLinkVisibility(AuralithClock::LoopbackOnly);
    // Audio is stamped with session beats: wait until both are in one session and agree on the
    // beat (they share this process's host clock, so what remains is Link's measurement error).
    const auto agreed = [&] {
        const int64_t t = sender.linkClockMicros();
        return sender.numPeers() == 1 && receiver.numPeers() == 1 &&
               std::fabs(sender.beatAtLinkTime(t, 4.0) - receiver.beatAtLinkTime(t, 4.0)) < 1e-4;
    };
    const auto joined = std::chrono::steady_clock::now() + 10s;
    while (!agreed() && std::chrono::steady_clock::now() < joined) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(agreed()) << sender.numPeers() << " " << receiver.numPeers();
    const int64_t probe = sender.linkClockMicros();
    const double beatSkew = receiver.beatAtLinkTime(probe, 4.0) - sender.beatAtLinkTime(probe, 4.0);
    EXPECT_EQ(ClockState_Flags(sender.state()) & kClockFlagLinkAudioPublish, kClockFlagLinkAudioPublish);

    const auto channels = receiver.listLinkAudioChannels();
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].channelName, "Main");
    EXPECT_EQ(channels[0].peerName, "Sender");
    ASSERT_TRUE(receiver.addLinkAudioInput("Sender", "Main", 4));

    // The sender plays a 480 Hz sine (100 samples a period, so no block holds whole periods);
    // the receiver renders it into buses 4 and 5. Blocks are stamped with host times that advance
    // by the audio they hold, as the engine's are; each block waits until the receiver has had
    // the one before, so the hub's delivery thread, not this machine's load, sets the pace.
    constexpr uint32_t kBlock = 128, kBuses = 8, kPeriod = 100;
    constexpr double kRate = 48000.0;
    auto sent = [](uint64_t n) { return 0.5 * std::sin(2.0 * M_PI * static_cast<double>(n % kPeriod) / kPeriod); };
    std::vector<float> left(kBlock), right(kBlock), buses(kBuses * kBlock);
    std::vector<float> heard;
    const int64_t firstHost = sender.linkClockMicros();
    uint64_t published = 0;
    for (int block = 0; block < 400; ++block) {
        for (uint32_t i = 0; i < kBlock; ++i) {
            left[i] = right[i] = static_cast<float>(sent(block * kBlock + i));
        }
        const uint64_t host = static_cast<uint64_t>(firstHost + std::llround(block * kBlock / kRate * 1e6));
        if (sender.publishAudioBlock(left.data(), right.data(), kBlock, 48000, host, 4.0)) ++published;
        const auto delivered = std::chrono::steady_clock::now() + 5s;
        while (receiver.listLinkAudioInputs()[0].received < published &&
               std::chrono::steady_clock::now() < delivered) {
            std::this_thread::sleep_for(100us);
        }
        std::fill(buses.begin(), buses.end(), 0.0f);
        receiver.drainLinkAudioInputsToBuses(buses.data(), kBlock, kBuses, 48000, host);
        if (block >= 300) heard.insert(heard.end(), buses.begin() + 4 * kBlock, buses.begin() + 5 * kBlock);
    }
    const auto inputs = receiver.listLinkAudioInputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(published, 400u);
    EXPECT_EQ(inputs[0].received, 400u);
    EXPECT_EQ(inputs[0].lost, 0u);
    EXPECT_EQ(inputs[0].duplicates, 0u);
    EXPECT_EQ(inputs[0].overruns, 0u);
    EXPECT_EQ(inputs[0].sourceSampleRate, 48000u);
    EXPECT_EQ(inputs[0].sourceChannels, 2u);
    EXPECT_EQ(inputs[0].state, 2);
    // The latency's 50 ms of audio wait ahead of the read position, less the block just read.
    EXPECT_NEAR(inputs[0].bufferedSeconds, 0.05, kBlock / kRate + 0.001);

    // In time with the beat: what the receiver plays at frame n is what the sender played at
    // frame n - 2400 (50 ms) - 3 (the renderer's interpolation history). Fit the sine's amplitude
    // and delay to what was heard (2400 is whole periods, so the delay is the fitted phase).
    const uint64_t firstHeard = 300 * kBlock;
    double inPhase = 0.0, quadrature = 0.0;
    for (size_t j = 0; j < heard.size(); ++j) {
        const double theta = 2.0 * M_PI * static_cast<double>((firstHeard + j) % kPeriod) / kPeriod;
        inPhase += heard[j] * std::sin(theta);
        quadrature += heard[j] * std::cos(theta);
    }
    const double n = static_cast<double>(heard.size());
    const double amplitude = 2.0 / n * std::hypot(inPhase, quadrature);
    double delay = std::atan2(-quadrature, inPhase) / (2.0 * M_PI) * kPeriod;
    if (delay < -0.5 * kPeriod) delay += kPeriod;
    // The delay within a sample of 3, give or take the two peers' beat skew (24000 frames a beat
    // at 120 bpm); the micro-beat stamps are 0.024 frames.
    EXPECT_NEAR(delay, 3.0, 1.0 + std::fabs(beatSkew) * 24000.0) << "beat skew " << beatSkew;
    // The int16 round trip (3e-5) and the cubic interpolation of a 100-sample period (~1e-4)
    // leave the amplitude and the fit's residual well below 1e-3.
    EXPECT_NEAR(amplitude, 0.5, 1e-3);
    double residual = 0.0;
    for (size_t j = 0; j < heard.size(); ++j) {
        const double theta = 2.0 * M_PI * static_cast<double>((firstHeard + j) % kPeriod) / kPeriod;
        const double d = heard[j] - amplitude * std::sin(theta - 2.0 * M_PI * delay / kPeriod);
        residual += d * d;
    }
    EXPECT_LT(std::sqrt(residual / n), 1e-3);
}
