// Delay, comb and all-pass lines, in the real-time pool (DelayN ... AllpassC) and in a sound buffer
// (BufDelayN ... BufAllpassC): against a reference that keeps the whole history of the line in a
// plain array (no ring, no mask, no filling phase), and against closed forms for impulses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "synth/server/Graph.h"
#include "synth/server/Unit.h"
#include "synth/server/World.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

enum class Kind { kDelay, kComb, kAllpass };
enum class Interp { kN, kL, kC };

struct LineType {
    const char* name;
    Kind kind;
    Interp interp;
};

const LineType kLines[] = {
    {"DelayN", Kind::kDelay, Interp::kN},     {"DelayL", Kind::kDelay, Interp::kL},
    {"DelayC", Kind::kDelay, Interp::kC},     {"CombN", Kind::kComb, Interp::kN},
    {"CombL", Kind::kComb, Interp::kL},       {"CombC", Kind::kComb, Interp::kC},
    {"AllpassN", Kind::kAllpass, Interp::kN}, {"AllpassL", Kind::kAllpass, Interp::kL},
    {"AllpassC", Kind::kAllpass, Interp::kC},
};

const float kSampleRateF = static_cast<float>(kSampleRate);

// ---- The reference --------------------------------------------------------------------------

float Linear(float f, float a, float b) { return (b - a) * f + a; }

float Cubic(float f, float y0, float y1, float y2, float y3)
{
    const float c0 = y1;
    const float c1 = 0.5f * (y2 - y0);
    const float c2 = y0 - 2.5f * y1 + 2.f * y2 - 0.5f * y3;
    const float c3 = 0.5f * (y3 - y0) + 1.5f * (y1 - y2);
    return ((c3 * f + c2) * f + c1) * f + c0;
}

float Gain(float delayTime, float decayTime)
{
    if (delayTime == 0.f || decayTime == 0.f)
        return 0.f;
    const double g = std::exp(static_cast<double>(delayTime) * std::log(0.001) / std::fabs(double{decayTime}));
    return std::copysign(static_cast<float>(g), decayTime);
}

float ClipDelay(float samples, float lo, float hi) { return std::max(lo, std::min(hi, samples)); }

// The line as an unbounded history: stored[p] is what was written at position p; before position
// 0 nothing was written and every tap there reads 0. d[k] is the delay and g[k] the gain that
// apply to sample k.
std::vector<float> Reference(const LineType& line, const std::vector<float>& x, const std::vector<float>& d,
                             const std::vector<float>& g)
{
    std::vector<float> stored(x.size(), 0.f);
    std::vector<float> out(x.size());
    for (int64_t w = 0; w < static_cast<int64_t>(x.size()); ++w) {
        const auto at = [&](int64_t p) { return p < 0 ? 0.f : stored[static_cast<size_t>(p)]; };
        const auto i = static_cast<int64_t>(d[w]);
        const float f = d[w] - static_cast<float>(i);
        const int64_t r = w - i;
        if (line.kind == Kind::kDelay)
            stored[w] = x[w];
        // Every tap before the first written sample: nothing to read yet.
        const bool nothing = line.interp == Interp::kC ? r < -1 : r < 0;
        float v = 0.f;
        if (!nothing) {
            if (line.interp == Interp::kN)
                v = at(r);
            else if (line.interp == Interp::kL)
                v = Linear(f, at(r), at(r - 1));
            else
                v = Cubic(f, at(r + 1), at(r), at(r - 1), at(r - 2));
        }
        if (line.kind == Kind::kDelay) {
            out[w] = v;
        } else if (line.kind == Kind::kComb) {
            stored[w] = nothing ? x[w] : v * g[w] + x[w];
            out[w] = v;
        } else {
            const float s = nothing ? x[w] : v * g[w] + x[w];
            stored[w] = s;
            out[w] = (nothing && line.interp == Interp::kC) ? 0.f : v - s * g[w];
        }
    }
    return out;
}

// What a line unit does with its delay and decay inputs, sample by sample: per block, the delay
// (and the gain) move from their last values to the new ones, stepped before each use, except that
// the N comb and all-pass whose delay time stays step the gain after each use; an audio-rate delay
// time gives each sample its own delay and gain.
struct Schedule {
    std::vector<float> d;
    std::vector<float> g;
};

Schedule MakeSchedule(const LineType& line, const Signal& delay, const Signal& decay, int blockLength, int numSamples,
                      float minDelay, float maxDelay)
{
    Schedule s;
    const bool feedback = line.kind != Kind::kDelay;
    const float slope = static_cast<float>(1.0 / blockLength);
    const auto clip = [&](float t) { return ClipDelay(t * kSampleRateF, minDelay, maxDelay); };
    float t0 = delay.at(0);
    float dec0 = decay.at(0);
    float d = clip(t0);
    float g = feedback ? Gain(t0, dec0) : 0.f;
    for (int64_t block = 0; static_cast<int>(s.d.size()) < numSamples; ++block) {
        const float dec = decay.rate == sd::kScalar ? dec0 : decay.at(block);
        if (delay.rate == sd::kAudio) {
            for (int j = 0; j < blockLength; ++j) {
                const float t = delay.at(block * blockLength + j);
                s.d.push_back(clip(t));
                s.g.push_back(feedback ? Gain(t, dec) : 0.f);
            }
            continue;
        }
        const float t = delay.rate == sd::kScalar ? t0 : delay.at(block);
        const bool delayChanged = !(t == t0);
        const bool decayChanged = feedback && !(dec == dec0);
        if (delayChanged || decayChanged) {
            const bool after = feedback && line.interp == Interp::kN && !delayChanged;
            const float dStep = slope * (clip(t) - d);
            const float gStep = feedback ? slope * (Gain(t, dec) - g) : 0.f;
            for (int j = 0; j < blockLength; ++j) {
                if (!after) {
                    d += dStep;
                    g += gStep;
                }
                s.d.push_back(d);
                s.g.push_back(g);
                if (after)
                    g += gStep;
            }
        } else {
            s.d.insert(s.d.end(), static_cast<size_t>(blockLength), d);
            s.g.insert(s.g.end(), static_cast<size_t>(blockLength), g);
        }
        t0 = t;
        dec0 = dec;
    }
    s.d.resize(static_cast<size_t>(numSamples));
    s.g.resize(static_cast<size_t>(numSamples));
    return s;
}

// A deterministic noise in [-1, 1).
float Noise(int64_t n)
{
    uint32_t h = static_cast<uint32_t>(n) * 2654435761u + 12345u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return static_cast<float>(h >> 8) / 8388608.f - 1.f;
}

std::vector<float> Samples(const Signal& s, int n)
{
    std::vector<float> out;
    for (int k = 0; k < n; ++k)
        out.push_back(s.at(k));
    return out;
}

// Line length of a unit with this maximum delay time: the next power of two of the samples it
// needs plus one block.
int64_t LineLength(float maxDelayTime, int blockLength)
{
    const int64_t n = static_cast<int64_t>(std::ceil(double{maxDelayTime} * kSampleRate + 1.0)) + blockLength;
    int64_t length = 1;
    while (length < n)
        length *= 2;
    return length;
}

std::string BufName(const LineType& line) { return std::string("Buf") + line.name; }

float MinDelay(const LineType& line, bool buffer)
{
    const bool cubic = line.interp == Interp::kC;
    return cubic && (buffer || line.kind != Kind::kDelay) ? 2.f : 1.f;
}

struct RateCase {
    const char* what;
    Signal delay;
    Signal decay;
};

// Delay times between 2 and 9 ms move per block or per sample, decay times per block; everything
// lies within a 20 ms line, so the line runs through its filling phase into its steady one.
std::vector<RateCase> RateCases()
{
    return {
        {"scalar", Signal::Scalar(0.0051f), Signal::Scalar(0.05f)},
        {"control", Signal::Control([](int64_t b) { return 0.002f + 0.007f * static_cast<float>((b / 3) % 4) / 3.f; }),
         Signal::Control([](int64_t b) { return b % 5 == 4 ? -0.08f : 0.05f; })},
        {"decay only", Signal::Scalar(0.0043f), Signal::Control([](int64_t b) { return 0.02f + 0.01f * float(b % 3); })},
        {"audio", Signal::Audio([](int64_t n) { return 0.0055f + 0.0035f * std::sin(float(n) * 0.003f); }),
         Signal::Control([](int64_t b) { return b < 8 ? 0.06f : 0.f; })},
    };
}

TEST(DelayLines, MatchTheReferenceAtEveryRateAndBlockLength)
{
    constexpr int kNumSamples = 3000;
    constexpr float kMaxDelay = 0.02f;
    for (int blockLength : kBlockLengths) {
        RigWorld world(blockLength);
        int32_t node = 1000;
        const float maxDelay = static_cast<float>(LineLength(kMaxDelay, blockLength));
        for (const LineType& line : kLines) {
            for (const RateCase& rc : RateCases()) {
                SCOPED_TRACE(std::string(line.name) + ", " + rc.what + ", block " + std::to_string(blockLength));
                const Signal input = Signal::Audio(Noise);
                std::vector<Signal> inputs = {input, Signal::Scalar(kMaxDelay), rc.delay};
                if (line.kind != Kind::kDelay)
                    inputs.push_back(rc.decay);
                const Capture out = RunUnit(world, {line.name, sd::kAudio, inputs}, kNumSamples, ++node);
                const float longest = line.kind == Kind::kDelay ? maxDelay - 1.f : maxDelay;
                const Schedule s = MakeSchedule(line, rc.delay, rc.decay, blockLength, kNumSamples,
                                                MinDelay(line, false), longest);
                // The same single-precision operations in the same order on the same values.
                ExpectBitEqual(out.outputs[0], Reference(line, Samples(input, kNumSamples), s.d, s.g),
                               "the line's history read at the scheduled delays");
                EXPECT_EQ(out.first[0], 0.f);
                world.Perform("/n_free", {node});
            }
        }
    }
}

TEST(DelayLines, AnImpulseComesOutAfterExactlyTheDelay)
{
    // 2^-7 s is 375 samples at 48 kHz, exactly in single precision; N, L and C read a whole delay
    // exactly (the cubic's fraction is 0).
    const float delay = 0.0078125f;
    for (int blockLength : kBlockLengths) {
        RigWorld world(blockLength);
        int32_t node = 1000;
        for (const char* name : {"DelayN", "DelayL", "DelayC"}) {
            for (const Signal& time : {Signal::Scalar(delay), Signal::ControlValues({delay}), Signal::AudioValues({delay})}) {
                SCOPED_TRACE(std::string(name) + ", rate " + std::to_string(time.rate) + ", block " +
                             std::to_string(blockLength));
                const Capture out = RunUnit(
                    world, {name, sd::kAudio, {Signal::AudioValues({1.f, 0.f}), Signal::Scalar(0.01f), time}}, 400, ++node);
                std::vector<float> expected(400, 0.f);
                expected[375] = 1.f;
                ExpectBitEqual(out.outputs[0], expected, "the impulse 375 samples late");
                world.Perform("/n_free", {node});
            }
        }
    }
}

TEST(DelayLines, LinearAtOneAndAHalfSamplesAverages)
{
    const std::vector<float> x = {2.f, 4.f, 8.f, 16.f};
    RigWorld world(64);
    const Capture out = RunUnit(
        world, {"DelayL", sd::kAudio, {Signal::AudioValues(x), Signal::Scalar(0.01f), Signal::Scalar(1.5f / kSampleRateF)}},
        5);
    // Sample 0 reads before the first write: 0. Sample 1 reads x0 with nothing older: 0.5 x0. The
    // delay time 1.5 / 48000 is not exact in binary: the fraction may be off by 2^-23, which moves
    // an output of at most 16 by 2e-6.
    ExpectClose(out.outputs[0], std::vector<float>{0.f, 1.f, 3.f, 6.f, 12.f}, 1e-5f, "halfway between consecutive inputs");
}

TEST(DelayLines, ConstantZeroDelayCopiesAndAControlRateZeroDelaysOneSample)
{
    const Signal input = Signal::Audio([](int64_t n) { return 1.f + float(n); });
    for (const char* name : {"DelayN", "DelayL", "DelayC"}) {
        for (int blockLength : {1, 48, 64}) {
            SCOPED_TRACE(std::string(name) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            const Capture copy = RunUnit(world, {name, sd::kAudio, {input, Signal::Scalar(0.1f), Signal::Scalar(0.f)}}, 200);
            EXPECT_EQ(copy.first[0], 1.f) << "the constructor copies sample 0";
            ExpectBitEqual(copy.outputs[0], Samples(input, 200), "the input unchanged");
            const Capture late =
                RunUnit(world, {name, sd::kAudio, {input, Signal::Scalar(0.1f), Signal::ControlValues({0.f})}}, 200, 1001);
            std::vector<float> expected = {0.f};
            for (int k = 0; k < 199; ++k)
                expected.push_back(input.at(k));
            ExpectBitEqual(late.outputs[0], expected, "one sample late, the least delay");
        }
    }
}

TEST(DelayLines, CombAndAllpassImpulseResponsesFollowTheirGain)
{
    // 375 samples (2^-7 s) with a decay time of ten of them: each pass scales by g = 0.001^(1/10),
    // and after the decay time (ten passes) the echo has fallen by 60 dB.
    constexpr int kDelay = 375;
    const float delayTime = 0.0078125f;
    const float decayTime = 0.078125f;
    const double g = std::exp(std::log(0.001) / 10.0);
    const struct {
        const char* name;
        float decay;
    } cases[] = {{"CombN", decayTime},    {"CombL", decayTime},    {"CombC", decayTime},
                 {"AllpassN", decayTime}, {"AllpassL", decayTime}, {"AllpassC", decayTime},
                 {"CombN", -decayTime},   {"AllpassN", -decayTime}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " decay " + std::to_string(c.decay));
        RigWorld world(64);
        const Capture out = RunUnit(world, {c.name, sd::kAudio,
                                            {Signal::AudioValues({1.f, 0.f}), Signal::Scalar(0.02f),
                                             Signal::Scalar(delayTime), Signal::Scalar(c.decay)}},
                                    11 * kDelay + 1);
        const double gain = c.decay < 0 ? -g : g;
        const bool allpass = std::string(c.name).rfind("Allpass", 0) == 0;
        const bool cubicAllpass = std::string(c.name) == "AllpassC";
        // Comb: g^(k-1) at k passes. All-pass: -g at once (0 for the cubic one, which has nothing to
        // read yet), 1 - g^2 after one pass, then g^(k-1) (1 - g^2).
        for (int k = 0; k <= 11; ++k) {
            const size_t at = static_cast<size_t>(k * kDelay);
            double expected = 0.0;
            if (k == 0)
                expected = allpass && !cubicAllpass ? -gain : 0.0;
            else
                expected = std::pow(gain, k - 1) * (allpass ? 1.0 - gain * gain : 1.0);
            // Single-precision products accumulated over at most 11 passes: 1e-6 relative.
            EXPECT_NEAR(out.outputs[0][at], expected, 1e-6) << "pass " << k;
        }
        if (!allpass) {
            EXPECT_NEAR(std::fabs(out.outputs[0][static_cast<size_t>(11 * kDelay)]), 0.001, 1e-7)
                << "-60 dB after the decay time";
        }
    }
}

TEST(DelayLines, InfiniteDecayHoldsTheGainAtPlusOrMinusOne)
{
    for (const float decay : {INFINITY, -INFINITY}) {
        RigWorld world(64);
        const Capture out = RunUnit(world, {"CombN", sd::kAudio,
                                            {Signal::AudioValues({1.f, 0.f}), Signal::Scalar(0.01f),
                                             Signal::Scalar(100.f / kSampleRateF), Signal::Scalar(decay)}},
                                    501);
        for (int k = 1; k <= 5; ++k)
            EXPECT_EQ(out.outputs[0][static_cast<size_t>(100 * k)], decay > 0 ? 1.f : (k % 2 ? 1.f : -1.f)) << k;
    }
    EXPECT_FLOAT_EQ(Gain(0.1f, 1.f), 0.501187f);
}

TEST(DelayLines, ADelayTimeChangeRampsAcrossTheBlock)
{
    // DelayL reading a ramp input x(n) = n outputs n - d(n), so the delay can be read back.
    RigWorld world(64);
    const Capture out = RunUnit(world, {"DelayL", sd::kAudio,
                                        {Signal::Audio([](int64_t n) { return float(n); }), Signal::Scalar(0.5f),
                                         Signal::Control([](int64_t b) { return b < 160 ? 0.1f : 0.2f; })}},
                                161 * 64);
    // Block 160 moves the delay from 4800 to 9600 samples, 75 per sample, stepped before use; the
    // line holds more than 9600 samples by then.
    for (int j = 0; j < 64; ++j) {
        const int n = 160 * 64 + j;
        // Samples of a ramp below 2^24 and fractions of them are exact but for the last bit of
        // the product in linear interpolation: within 1e-3 of the delay.
        EXPECT_NEAR(float(n) - out.outputs[0][static_cast<size_t>(n)], 4800.f + 75.f * float(j + 1), 1e-3f) << j;
    }
}

TEST(DelayLines, DelaysBeyondTheLineStopShortOfItAndCombsUseItWhole)
{
    // A maximum of 10 ms asks for 482 + block samples: 1024 at block 64. A delay time of one
    // second is clipped: a delay to the line length minus one (a whole line would read the sample
    // just written, i.e. no delay), a comb to the whole line, which it reads before writing.
    const int64_t length = LineLength(0.01f, 64);
    ASSERT_EQ(length, 1024);
    for (const char* name : {"DelayN", "DelayL", "DelayC", "CombN", "CombL", "CombC"}) {
        SCOPED_TRACE(name);
        RigWorld world(64);
        const bool comb = std::string(name).rfind("Comb", 0) == 0;
        std::vector<Signal> inputs = {Signal::AudioValues({1.f, 0.f}), Signal::Scalar(0.01f), Signal::Scalar(1.f)};
        if (comb)
            inputs.push_back(Signal::Scalar(0.f));  // gain 0: one pass only
        const Capture out = RunUnit(world, {name, sd::kAudio, inputs}, 2 * 1024);
        std::vector<float> expected(2 * 1024, 0.f);
        expected[static_cast<size_t>(comb ? length : length - 1)] = 1.f;
        ExpectBitEqual(out.outputs[0], expected, "the impulse at the longest delay");
    }
}

TEST(DelayLines, LinesThatCannotBeHadSilenceTheUnit)
{
    for (const LineType& line : kLines) {
        SCOPED_TRACE(line.name);
        RigWorld world(64);
        world.TakeLog();
        // 1000 s is 48 M samples: more than the rig's 8 MB pool. 1e6 s needs more than 2^30.
        for (const float maxDelay : {1000.f, 1e6f}) {
            std::vector<Signal> inputs = {Signal::Scalar(1.f), Signal::Scalar(maxDelay), Signal::Scalar(0.1f)};
            if (line.kind != Kind::kDelay)
                inputs.push_back(Signal::Scalar(1.f));
            const Capture out = RunUnit(world, {line.name, sd::kAudio, inputs}, 128);
            ExpectBitEqual(out.outputs[0], std::vector<float>(128, 0.f), "silence");
            EXPECT_EQ(World_GetGraph(world.world(), 1000)->mUnits[0]->mDone, 1) << "done";
            world.Perform("/n_free", {1000});
        }
        const std::string message =
            std::string(line.name) + "_Ctor: alloc failed, increase server's RT memory (e.g. with the -m option)\n";
        EXPECT_EQ(world.TakeLog(), std::vector<std::string>(2, message));
    }
}

TEST(DelayLines, NonFiniteTimesStayInsideTheLine)
{
    // Under the address sanitizer any read or write outside the line fails the run. A delay time
    // that is not a number reads at the longest delay; the delays (no feedback) stay finite.
    const std::vector<Signal> times = {Signal::ControlValues({0.001f, NAN, INFINITY, -INFINITY, 0.001f}),
                                       Signal::AudioValues({0.001f, NAN, INFINITY, -INFINITY, -1.f, 0.001f})};
    RigWorld world(64);
    int32_t node = 1000;
    for (const LineType& line : kLines) {
        for (const bool buffer : {false, true}) {
            for (const Signal& time : times) {
                const std::string name = buffer ? BufName(line) : line.name;
                SCOPED_TRACE(name + ", rate " + std::to_string(time.rate));
                if (buffer) {
                    ASSERT_EQ(world.Perform("/b_alloc", {1, 300, 1}), 0);
                }
                std::vector<Signal> inputs = {buffer ? Signal::Scalar(1.f) : Signal::Audio(Noise),
                                              buffer ? Signal::Audio(Noise) : Signal::Scalar(0.005f), time};
                if (line.kind != Kind::kDelay)
                    inputs.push_back(Signal::ControlValues({0.1f, NAN, INFINITY, 0.f, -0.1f}));
                const Capture out = RunUnit(world, {name, sd::kAudio, inputs}, 6 * 64, ++node);
                if (line.kind == Kind::kDelay)
                    ExpectFinite(out);
                world.Perform("/n_free", {node});
            }
        }
    }
}

// ---- Buffer lines -------------------------------------------------------------------------------

TEST(BufferDelayLines, MatchTheReferenceOnTheBuffersLine)
{
    // A stereo buffer of 1000 frames is one line of 2000 samples, of which the first 1024 are used:
    // delays up to 1023 samples. The buffer starts full of a value the filling phase must not read.
    constexpr int kNumSamples = 3000;
    for (int blockLength : kBlockLengths) {
        RigWorld world(blockLength);
        ASSERT_EQ(world.Perform("/b_alloc", {4, 1000, 2}), 0);
        int32_t node = 1000;
        for (const LineType& line : kLines) {
            for (const RateCase& rc : RateCases()) {
                SCOPED_TRACE(BufName(line) + ", " + rc.what + ", block " + std::to_string(blockLength));
                std::fill_n(world.world()->mBuffers[4].data, 2000, 0.75f);
                const Signal input = Signal::Audio(Noise);
                std::vector<Signal> inputs = {Signal::Scalar(4.f), input, rc.delay};
                if (line.kind != Kind::kDelay)
                    inputs.push_back(rc.decay);
                const Capture out = RunUnit(world, {BufName(line), sd::kAudio, inputs}, kNumSamples, ++node);
                const Schedule s = MakeSchedule(line, rc.delay, rc.decay, blockLength, kNumSamples,
                                                MinDelay(line, true), 1023.f);
                ExpectBitEqual(out.outputs[0], Reference(line, Samples(input, kNumSamples), s.d, s.g),
                               "the line's history read at the scheduled delays");
                world.Perform("/n_free", {node});
            }
        }
    }
}

TEST(BufferDelayLines, LongestDelayIsOneBelowTheLargestPowerOfTwo)
{
    const struct {
        int frames;
        int channels;
        int longest;
    } cases[] = {{1000, 2, 1023}, {44100, 1, 32767}, {1024, 1, 1023}};
    for (const auto& c : cases) {
        for (const char* name : {"BufDelayN", "BufDelayL", "BufDelayC", "BufCombN"}) {
            SCOPED_TRACE(std::string(name) + " on " + std::to_string(c.frames) + "x" + std::to_string(c.channels));
            RigWorld world(64);
            ASSERT_EQ(world.Perform("/b_alloc", {2, c.frames, c.channels}), 0);
            std::vector<Signal> inputs = {Signal::Scalar(2.f), Signal::AudioValues({1.f, 0.f}), Signal::Scalar(10.f)};
            if (std::string(name) == "BufCombN")
                inputs.push_back(Signal::Scalar(0.f));
            const Capture out = RunUnit(world, {name, sd::kAudio, inputs}, c.longest + 64);
            std::vector<float> expected(static_cast<size_t>(c.longest + 64), 0.f);
            expected[static_cast<size_t>(c.longest)] = 1.f;
            ExpectBitEqual(out.outputs[0], expected, "the impulse at the longest delay");
        }
    }
}

TEST(BufferDelayLines, AMissingBufferSilencesUntilItIsAllocated)
{
    // Constructed on a buffer without memory, the delay is clipped to the minimum and stays there
    // while the delay time stays: one sample (two for the cubic units).
    for (const char* name : {"BufDelayN", "BufDelayC"}) {
        SCOPED_TRACE(name);
        RigWorld world(64);
        const Signal input = Signal::Audio([](int64_t n) { return 1.f + float(n); });
        Capture& out = StartUnit(world, {name, sd::kAudio, {Signal::Scalar(6.f), input, Signal::Scalar(0.5f)}});
        world.RunBlock();
        world.RunBlock();
        ExpectBitEqual(out.outputs[0], std::vector<float>(128, 0.f), "silence without sample memory");
        Unit* unit = World_GetGraph(world.world(), 1000)->mUnits[1];
        EXPECT_EQ(unit->mDone, 1);
        ASSERT_EQ(world.Perform("/b_alloc", {6, 48000, 1}), 0);
        out.outputs[0].clear();
        world.RunBlock();
        const int delay = std::string(name) == "BufDelayC" ? 2 : 1;
        // The write position did not move while silent: the line starts over at position 0 with
        // the block's first input, and the samples before it read 0 (the buffer is fresh).
        std::vector<float> expected;
        for (int j = 0; j < 64; ++j)
            expected.push_back(j < delay ? 0.f : input.at(128 + j - delay));
        ExpectBitEqual(out.outputs[0], expected, "delayed by the minimum");
        EXPECT_EQ(unit->mDone, 1) << "the flag stays";
    }
}

}  // namespace
}  // namespace unit_rig
