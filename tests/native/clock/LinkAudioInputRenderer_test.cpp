// The Link Audio input renderer against a fake session timeline: alignment to the beat with and
// without latency, the resampling step between sample rates, the counters of lost, duplicate and
// dropped buffers, and buffers that cannot be placed on the beat grid.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "native/clock/LinkAudioInputRenderer.h"

namespace {

using auralith_link::LinkAudioInputRenderer;
using auralith_link::ReceivedAudioBuffer;

// Session beat 0 at Link time 0, constant tempo. As with Link, this peer counts the session's
// beats plus the whole quanta nearest to its beat origin (quantum 4; it enters nowhere else).
class LinearTimeline : public auralith_link::BeatTimeline {
public:
    explicit LinearTimeline(double bpm, double beatOrigin = 0.0)
        : bpm_(bpm), origin_(std::llround(beatOrigin * 1e6)) {}
    double tempo() const override { return bpm_; }
    double beatAtTime(int64_t micros, double) const override {
        return micros / 1e6 * bpm_ / 60.0 + auralith_link::sessionBeatOffset(origin_, 4'000'000) / 1e6;
    }
    int64_t beatOriginMicroBeats() const override { return origin_; }
    auralith_link::LinkId sessionId() const override { return {}; }

private:
    double bpm_;
    int64_t origin_;
};

// Sender-side frames: sample k of the stream is k modulo 30000 (so a rendered value names the
// frame it came from), on both channels or one.
struct Sender {
    double sampleRate = 48000.0;
    double bpm = 120.0;
    uint32_t channels = 2;
    uint32_t frames = 480;
    uint64_t sequence = 0;
    uint64_t nextFrame = 0;

    void send(LinkAudioInputRenderer& r, int buffers) {
        for (int b = 0; b < buffers; ++b) {
            std::vector<int16_t> samples(static_cast<size_t>(frames) * channels);
            for (uint32_t f = 0; f < frames; ++f) {
                for (uint32_t c = 0; c < channels; ++c) {
                    samples[f * channels + c] = static_cast<int16_t>((nextFrame + f) % 30000);
                }
            }
            ReceivedAudioBuffer buffer;
            buffer.samples = samples.data();
            buffer.channels = channels;
            buffer.frames = frames;
            buffer.sampleRate = static_cast<uint32_t>(sampleRate);
            buffer.sequence = ++sequence;
            buffer.beginMicroBeats = std::llround(nextFrame / sampleRate * bpm / 60.0 * 1e6);
            buffer.tempo = bpm;
            r.onSourceBuffer(buffer);
            nextFrame += frames;
        }
    }
};

std::unique_ptr<auralith_link::LinkAudioBackend> gBackend = auralith_link::makeNoNetworkLinkAudio();

}  // namespace

TEST(LinkAudioInputRenderer, TheFirstFrameIsTheAudioOfTheBeatLessTheLatency) {
    struct Case {
        double latency;
        double firstFrame;  // sender frame heard at host time 1 s (beat 2 at 120 bpm)
    };
    for (const Case c : {Case{0.0, 48000.0}, Case{0.5, 24000.0}, Case{0.05, 45600.0}}) {
        SCOPED_TRACE(c.latency);
        LinkAudioInputRenderer r(*gBackend);
        r.setLatencySeconds(c.latency);
        Sender s;
        s.send(r, 150);  // 1.5 s of audio from beat 0
        std::vector<double> left(128), right(128);
        const LinearTimeline timeline(120.0);
        ASSERT_EQ(r.receive(left.data(), right.data(), 128, timeline, 48000.0, 1'000'000, 4.0), 128u);
        // The block is 2666 µs (its 2666.67 truncated), so the step is 2666 / 2666.67 - 1 = -250
        // ppm; beats travel as micro-beats (0.024 frames at 120 bpm and 48 kHz).
        EXPECT_NEAR(r.ratePpm(), -250, 2);
        const double step = 1.0 + r.ratePpm() / 1e6;
        // Once the history has filled, frame j plays sender frame first + j * step, three samples
        // late (the history's constant delay).
        for (int j : {3, 50, 100, 127}) {
            EXPECT_NEAR(left[j] * 32768.0, std::fmod(c.firstFrame + j * step - 3, 30000.0), 0.06) << j;
        }
        EXPECT_EQ(left, right);
        EXPECT_TRUE(r.primed());
    }
}

TEST(LinkAudioInputRenderer, BuffersCarrySessionBeatsAndPlayOnThisPeersOwnCount) {
    // The whole quanta between a peer's beats and the session's: the multiple of the quantum
    // nearest to the beat origin, halves going down; without a quantum, the origin itself.
    struct Offset {
        int64_t origin, quantum, offset;
    };
    for (const Offset o : {Offset{0, 4'000'000, 0}, Offset{1'000'000, 4'000'000, 0},
                           Offset{2'000'000, 4'000'000, 0}, Offset{2'000'001, 4'000'000, 4'000'000},
                           Offset{-2'000'000, 4'000'000, -4'000'000}, Offset{-1'999'999, 4'000'000, 0},
                           Offset{1'001'000'000, 4'000'000, 1'000'000'000}, Offset{1'234'567, 0, 1'234'567},
                           Offset{7'400'000, 1'500'000, 7'500'000}}) {
        EXPECT_EQ(auralith_link::sessionBeatOffset(o.origin, o.quantum), o.offset) << o.origin << " " << o.quantum;
    }
    // Whatever this peer's own count, the audio of a session beat plays at that session beat:
    // at host time 1 s (session beat 2 at 120 bpm) the sender's frame 48000.
    for (const double origin : {0.0, 1001.0, 2.5, -3.0, 123456.75}) {
        SCOPED_TRACE(origin);
        LinkAudioInputRenderer r(*gBackend);
        r.setLatencySeconds(0.0);
        Sender s;
        s.send(r, 150);
        std::vector<double> left(128), right(128);
        const LinearTimeline timeline(120.0, origin);
        ASSERT_EQ(r.receive(left.data(), right.data(), 128, timeline, 48000.0, 1'000'000, 4.0), 128u);
        EXPECT_NEAR(left[100] * 32768.0, std::fmod(48000.0 + 100 * (1.0 + r.ratePpm() / 1e6) - 3, 30000.0), 0.06);
    }
}

TEST(LinkAudioInputRenderer, ASender44100RenderedAt48000StepsAt0_91875) {
    LinkAudioInputRenderer r(*gBackend);
    r.setLatencySeconds(0.0);
    Sender s;
    s.sampleRate = 44100.0;
    s.frames = 441;
    s.channels = 1;  // mono: both outputs the same
    s.send(r, 300);
    const LinearTimeline timeline(120.0);
    std::vector<double> left(480), right(480);
    for (int block = 0; block < 20; ++block) {
        const int64_t host = 1'000'000 + block * 10'000;  // 480 frames at 48 kHz
        ASSERT_EQ(r.receive(left.data(), right.data(), 480, timeline, 48000.0, host, 4.0), 480u) << block;
        EXPECT_EQ(left, right);
    }
    // (44100 / 48000 - 1) * 1e6 = -81250; the block's end beat is rounded to whole µs and
    // micro-beats, a few parts per million.
    EXPECT_NEAR(r.ratePpm(), -81250, 10);
    EXPECT_NEAR(r.bufferedSeconds(), 3.0 - 1.2, 0.02);  // 3 s sent, 1.2 s played
}

TEST(LinkAudioInputRenderer, SequenceGapsDuplicatesAndAFullQueueAreCounted) {
    LinkAudioInputRenderer r(*gBackend);
    Sender s;
    s.send(r, 1);                      // 1
    s.sequence += 3;                   // 2, 3, 4 missing
    s.send(r, 1);                      // 5
    s.sequence -= 1;
    s.send(r, 1);                      // 5 again
    s.sequence = 1;
    s.send(r, 1);                      // 2: going back is not counted
    EXPECT_EQ(r.received(), 4u);
    EXPECT_EQ(r.lost(), 3u);
    EXPECT_EQ(r.duplicates(), 1u);
    EXPECT_EQ(r.overruns(), 0u);
    s.send(r, static_cast<int>(LinkAudioInputRenderer::kQueueRecords));  // 4 were already held
    EXPECT_EQ(r.overruns(), 4u);
    EXPECT_EQ(r.sourceChannels(), 2u);
    EXPECT_EQ(r.sourceSampleRate(), 48000u);
}

TEST(LinkAudioInputRenderer, NothingToRenderFailsAndLeavesTheOutputsAlone) {
    const LinearTimeline timeline(120.0);
    std::vector<double> left(64, 7.0), right(64, 7.0);
    {
        LinkAudioInputRenderer empty(*gBackend);
        EXPECT_EQ(empty.receive(left.data(), right.data(), 64, timeline, 48000.0, 1'000'000, 4.0), 0u);
        EXPECT_FALSE(empty.primed());
    }
    {
        // Audio that starts after the block's beat is not there yet.
        LinkAudioInputRenderer late(*gBackend);
        late.setLatencySeconds(0.0);
        Sender s;
        s.nextFrame = 96000;  // beat 4
        s.send(late, 10);
        EXPECT_EQ(late.receive(left.data(), right.data(), 64, timeline, 48000.0, 1'000'000, 4.0), 0u);
    }
    EXPECT_EQ(left, std::vector<double>(64, 7.0));

    // Buffers without frames, tempo or sample rate are dropped on arrival: they have no length on
    // the beat grid to divide by; so are beats and tempi beyond the micro-beat arithmetic (the
    // sanitizers would stop the test at an overflow). The good ones after them still play.
    LinkAudioInputRenderer r(*gBackend);
    r.setLatencySeconds(0.0);
    const int16_t samples[4] = {1, 2, 3, 4};
    const auto bads = {std::tuple{0u, 120.0, 48000u, int64_t{0}}, std::tuple{2u, 0.0, 48000u, int64_t{0}},
                       std::tuple{2u, std::nan(""), 48000u, int64_t{0}}, std::tuple{2u, 120.0, 0u, int64_t{0}},
                       std::tuple{2u, 1e300, 48000u, int64_t{0}}, std::tuple{2u, HUGE_VAL, 48000u, int64_t{0}},
                       std::tuple{2u, 120.0, 48000u, INT64_MAX}, std::tuple{2u, 120.0, 48000u, INT64_MIN}};
    for (const auto& [frames, tempo, rate, begin] : bads) {
        ReceivedAudioBuffer bad;
        bad.samples = samples;
        bad.channels = 2;
        bad.frames = frames;
        bad.tempo = tempo;
        bad.sampleRate = rate;
        bad.beginMicroBeats = begin;
        bad.sequence = 1;
        r.onSourceBuffer(bad);
    }
    EXPECT_EQ(r.received(), bads.size());
    // A beat count of its own moves every buffer by whole quanta on the way in.
    const LinearTimeline ownCount(120.0, -1001.0);
    EXPECT_EQ(r.receive(left.data(), right.data(), 64, ownCount, 48000.0, 1'000'000, 4.0), 0u);
    Sender s;
    s.send(r, 150);
    EXPECT_EQ(r.receive(left.data(), right.data(), 64, ownCount, 48000.0, 1'000'000, 4.0), 64u);
}

TEST(LinkAudioInputRenderer, TwoRenderersFedAlikeRenderAlike) {
    LinkAudioInputRenderer a(*gBackend);
    LinkAudioInputRenderer b(*gBackend);
    Sender sa, sb;
    sa.sampleRate = sb.sampleRate = 44100.0;
    sa.frames = sb.frames = 512;
    sa.send(a, 200);
    sb.send(b, 200);
    const LinearTimeline timeline(97.0);
    for (int block = 0; block < 10; ++block) {
        std::vector<double> la(256), ra(256), lb(256), rb(256);
        const int64_t host = 900'000 + block * 5'333;
        const size_t na = a.receive(la.data(), ra.data(), 256, timeline, 48000.0, host, 4.0);
        const size_t nb = b.receive(lb.data(), rb.data(), 256, timeline, 48000.0, host, 4.0);
        ASSERT_EQ(na, 256u);
        ASSERT_EQ(na, nb);
        EXPECT_EQ(la, lb);
        EXPECT_EQ(ra, rb);
    }
}
