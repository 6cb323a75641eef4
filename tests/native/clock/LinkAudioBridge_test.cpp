// The Link Audio bridge over the loopback backend: channel lists, inputs and their bus pairs,
// latency limits, sinks and publishing, what a visibility change clears, the int16 conversion,
// and two clocks on loopback Link exchanging audio in time with the beat.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "native/clock/AuralithClock.h"
#include "native/clock/LinkAudioBridge.h"
#include "native/clock/LinkPlatform.h"
#include "StorageLayout.h"
#include "tests/native/clock/LoopbackLinkAudio.h"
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
    struct Case {
        const char* name;
        double senderRate;
        // Beats the receiver's own count is moved by before the two meet: peers of one session
        // agree on the phase within the quantum, not on how many beats each has counted.
        double receiverBeat;
    };
    const Case cases[] = {
        {"equal rates, equal beat counts", 48000.0, 0.0},
        {"a 44.1 kHz sender heard at 48 kHz", 44100.0, 0.0},
        {"the receiver's beat count 1001 beats on", 48000.0, 1001.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
        receiver.setLinkVisibility(AuralithClock::LoopbackOnly);
        if (c.receiverBeat != 0.0) {
            // As LinkJump does it from a synth; the application's view follows a moment later.
            receiver.audioThreadLinkAudioPtr()->audioJump(c.receiverBeat, 4.0, true);
            const auto moved = std::chrono::steady_clock::now() + 5s;
            while (receiver.beatAtLinkTime(receiver.linkClockMicros(), 4.0) < c.receiverBeat - 1.0 &&
                   std::chrono::steady_clock::now() < moved) {
                std::this_thread::sleep_for(5ms);
            }
            ASSERT_GT(receiver.beatAtLinkTime(receiver.linkClockMicros(), 4.0), c.receiverBeat - 1.0);
        }
        sender.setLinkVisibility(AuralithClock::LoopbackOnly);
        // Audio is stamped with session beats: wait until both are in one session. They share this
        // process's host clock, yet their timelines stay apart by the error of Link's measurement
        // of the other peer's clock over loopback (made as a peer joins, and again every 30 s):
        // a µs or two on an idle machine, up to about 100 µs (2e-4 beats) on a loaded one, and
        // fixed until Link measures again. That skew is Link's, not the bridge's: what is heard is
        // judged against it below.
        const auto skewAt = [&](int64_t t) {
            return std::remainder(receiver.beatAtLinkTime(t, 4.0) - sender.beatAtLinkTime(t, 4.0), 4.0);
        };
        // The audio thread's view of a session that it changed itself (the jump) follows the
        // session again only after Link's grace period of a second: wait until the audio threads'
        // views are as far apart as the applications' (their two phases are read a few µs apart:
        // 1e-3 beats is 0.5 ms; before the receiver's view follows, they are up to 2 beats apart).
        const auto audioPhaseSkew = [&] {
            return std::remainder(receiver.audioThreadLinkAudioPtr()->audioPhase(4.0) -
                                      sender.audioThreadLinkAudioPtr()->audioPhase(4.0),
                                  4.0);
        };
        const auto agreed = [&] {
            return sender.numPeers() == 1 && receiver.numPeers() == 1 &&
                   std::fabs(audioPhaseSkew() - skewAt(sender.linkClockMicros())) < 1e-3;
        };
        const auto joined = std::chrono::steady_clock::now() + 10s;
        while (!agreed() && std::chrono::steady_clock::now() < joined) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(agreed()) << sender.numPeers() << " " << receiver.numPeers() << ", beat skew "
                              << skewAt(sender.linkClockMicros()) << ", on the audio threads " << audioPhaseSkew();
        const double beatSkew = skewAt(sender.linkClockMicros());
        // Peers of one session agree on the phase within Link's measurement error, far below 5 ms.
        EXPECT_LT(std::fabs(beatSkew), 0.01);
        EXPECT_EQ(ClockState_Flags(sender.state()) & kClockFlagLinkAudioPublish, kClockFlagLinkAudioPublish);
        if (c.receiverBeat != 0.0) {
            // The two counts really differ, by whole quanta.
            const int64_t t = sender.linkClockMicros();
            EXPECT_GT(std::fabs(receiver.beatAtLinkTime(t, 4.0) - sender.beatAtLinkTime(t, 4.0)), 100.0);
        }

        const auto channels = receiver.listLinkAudioChannels();
        ASSERT_EQ(channels.size(), 1u);
        EXPECT_EQ(channels[0].channelName, "Main");
        EXPECT_EQ(channels[0].peerName, "Sender");
        ASSERT_TRUE(receiver.addLinkAudioInput("Sender", "Main", 4));

        // The sender plays a 480 Hz sine (100 samples a period at 48 kHz, so no block holds whole
        // periods); the receiver renders it at 48 kHz into buses 4 and 5. Blocks are stamped with
        // host times that advance by the audio they hold, as the engine's are; the sender keeps
        // up to the receiver's block, and each block waits until the receiver has had what was
        // published, so the hub's delivery thread, not this machine's load, sets the pace.
        constexpr uint32_t kBlock = 128, kBuses = 8, kBlocks = 400, kFirstHeard = 300;
        constexpr double kRate = 48000.0, kToneHz = 480.0;
        const auto sent = [&](uint64_t n) { return 0.5 * std::sin(2.0 * M_PI * kToneHz * static_cast<double>(n) / c.senderRate); };
        std::vector<float> left(kBlock), right(kBlock), buses(kBuses * kBlock);
        std::vector<float> heard;
        PerformanceMetrics metrics{};
        uint32_t underrunsBeforeListening = 0;
        const int64_t firstHost = sender.linkClockMicros();
        const auto hostOf = [&](uint64_t frames, double rate) {
            return static_cast<uint64_t>(firstHost + std::llround(static_cast<double>(frames) / rate * 1e6));
        };
        uint64_t published = 0, senderFrames = 0;
        for (uint32_t block = 0; block < kBlocks; ++block) {
            const uint64_t host = hostOf(static_cast<uint64_t>(block) * kBlock, kRate);
            while (hostOf(senderFrames, c.senderRate) <= host) {
                for (uint32_t i = 0; i < kBlock; ++i) left[i] = right[i] = static_cast<float>(sent(senderFrames + i));
                if (sender.publishAudioBlock(left.data(), right.data(), kBlock,
                                             static_cast<uint32_t>(c.senderRate), hostOf(senderFrames, c.senderRate), 4.0)) {
                    ++published;
                }
                senderFrames += kBlock;
            }
            const auto delivered = std::chrono::steady_clock::now() + 5s;
            while (receiver.listLinkAudioInputs()[0].received < published &&
                   std::chrono::steady_clock::now() < delivered) {
                std::this_thread::sleep_for(100us);
            }
            std::fill(buses.begin(), buses.end(), 0.0f);
            receiver.drainLinkAudioInputsToBuses(buses.data(), kBlock, kBuses, static_cast<uint32_t>(kRate), host);
            if (block == kFirstHeard - 1) {
                receiver.publishLinkMetrics(&metrics, 4.0);
                underrunsBeforeListening = metrics.linkAudioUnderruns;
            }
            if (block >= kFirstHeard) heard.insert(heard.end(), buses.begin() + 4 * kBlock, buses.begin() + 5 * kBlock);
        }
        const auto inputs = receiver.listLinkAudioInputs();
        ASSERT_EQ(inputs.size(), 1u);
        EXPECT_EQ(inputs[0].received, published);
        EXPECT_EQ(inputs[0].lost, 0u);
        EXPECT_EQ(inputs[0].duplicates, 0u);
        EXPECT_EQ(inputs[0].overruns, 0u);
        EXPECT_EQ(inputs[0].sourceSampleRate, static_cast<uint32_t>(c.senderRate));
        EXPECT_EQ(inputs[0].sourceChannels, 2u);
        EXPECT_EQ(inputs[0].state, 2);
        // The latency's 50 ms of audio wait ahead of the read position, less the block just read
        // and give or take the sender's block that is published ahead.
        EXPECT_NEAR(inputs[0].bufferedSeconds, 0.05, 2.0 * kBlock / 44100.0 + 0.001);

        // Once primed, every block renders: the read position follows the beat without gaps. The
        // step is the ratio of the rates ((44100 / 48000 - 1) * 1e6 = -81250 ppm), to the
        // rounding of block ends to whole microseconds and micro-beats (a few ppm).
        receiver.publishLinkMetrics(&metrics, 4.0);
        EXPECT_EQ(metrics.linkAudioUnderruns, underrunsBeforeListening);
        EXPECT_NEAR(static_cast<int32_t>(metrics.linkAudioRateDeviationPpm), (c.senderRate / kRate - 1.0) * 1e6, 500.0);
        EXPECT_EQ(metrics.linkAudioInputRate, static_cast<uint32_t>(c.senderRate));
        EXPECT_EQ(metrics.linkAudioInputChannels, 2u);

        // In time with the beat: what the receiver plays at time t is what the sender played at
        // t - 50 ms (the latency) - 3 sender samples (the renderer's interpolation history). Fit
        // the sine's amplitude and delay, in receiver frames, to what was heard (50 ms is whole
        // periods, so the delay is the fitted phase).
        const uint64_t firstHeard = static_cast<uint64_t>(kFirstHeard) * kBlock;
        constexpr uint32_t kPeriod = 100;  // receiver frames per period: kRate / kToneHz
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
        // The delay within a sample of the history's, moved by the two peers' beat skew (24000
        // frames a beat at 120 bpm): the receiver is that far ahead on the beat, so it hears the
        // sender that much earlier. Compared a period around, as the fit sees it; should Link have
        // measured again meanwhile, the skew lies between the two readings. The micro-beat stamps
        // are 0.024 frames.
        const double skewAfter = skewAt(sender.linkClockMicros());
        const double expectedDelay = 3.0 * kRate / c.senderRate - 0.5 * (beatSkew + skewAfter) * 24000.0;
        EXPECT_NEAR(std::remainder(delay - expectedDelay, kPeriod), 0.0,
                    1.0 + 0.5 * std::fabs(skewAfter - beatSkew) * 24000.0)
            << "delay " << delay << ", beat skew " << beatSkew << " then " << skewAfter;
        // The int16 round trip (3e-5) and the cubic interpolation of a period of 92 to 100 samples
        // (~1e-4) leave the amplitude and the fit's residual well below 1e-3.
        EXPECT_NEAR(amplitude, 0.5, 1e-3);
        double residual = 0.0;
        for (size_t j = 0; j < heard.size(); ++j) {
            const double theta = 2.0 * M_PI * static_cast<double>((firstHeard + j) % kPeriod) / kPeriod;
            const double d = heard[j] - amplitude * std::sin(theta - 2.0 * M_PI * delay / kPeriod);
            residual += d * d;
        }
        EXPECT_LT(std::sqrt(residual / n), 1e-3);
    }
}
