// FreeVerb, FreeVerb2 and GVerb: their first echoes and level ramps in closed form, tails that
// decay at their reverberation time and end in silence, and inputs they limit.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::reverb_ugens_test {
namespace {

constexpr int32_t kNode = 1000;

float Noise(int64_t n)
{
    uint32_t h = static_cast<uint32_t>(n) * 2654435761u + 4242u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return static_cast<float>(h >> 8) / 8388608.f - 1.f;
}

// Noise for the first `length` samples, then silence.
Signal Burst(int64_t length)
{
    return Signal::Audio([length](int64_t n) { return n < length ? Noise(n) : 0.f; });
}

Signal ImpulseAt(int64_t at)
{
    return Signal::Audio([at](int64_t n) { return n == at ? 1.f : 0.f; });
}

UnitUnderTest FreeVerbUnit(Signal in, float mix, float room, float damp)
{
    return {"FreeVerb", sd::kAudio, {std::move(in), Signal::Scalar(mix), Signal::Scalar(room), Signal::Scalar(damp)}};
}

double Rms(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t n = from; n < to; ++n)
        sum += double(x[n]) * x[n];
    return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(FreeVerb, MixZeroIsTheInputAndTheFirstEchoComesAfterTheShortestComb)
{
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture dry = RunUnit(world, FreeVerbUnit(Signal::Audio(Noise), 0.f, 0.5f, 0.5f), 2000);
        std::vector<float> input;
        for (int n = 0; n < 2000; ++n)
            input.push_back(Noise(n));
        ExpectBitEqual(dry.outputs[0], input, "mix 0: the input as it is");
        world.Perform("/n_free", {kNode});

        // Silent before an impulse at sample 100: nothing for 1115 samples, then 0.015 (the comb's
        // input share; the four all-passes each turn its sign).
        const Capture wet = RunUnit(world, FreeVerbUnit(ImpulseAt(100), 1.f, 0.5f, 0.5f), 1300, kNode + 1);
        std::vector<float> expected(1217, 0.f);
        expected[1216] = 0.015f;
        ExpectBitEqual(std::span(wet.outputs[0]).subspan(0, 1217), expected, "the first echo");
    }
}

TEST(FreeVerb, OutOfRangeSettingsAreLimited)
{
    RigWorld world(64);
    const auto run = [&](float mix, float room, float damp, int32_t node) {
        return RunUnit(world, FreeVerbUnit(Signal::Audio(Noise), mix, room, damp), 4000, node).outputs[0];
    };
    ExpectBitEqual(run(1.f, 2.f, -1.f, kNode), run(1.f, 1.f, 0.f, kNode + 1), "room 2 as 1, damping -1 as 0");
    ExpectBitEqual(run(7.f, 0.5f, 9.f, kNode + 2), run(1.f, 0.5f, 1.f, kNode + 3), "mix and damping above 1 as 1");
}

TEST(FreeVerb, TheTailDiesAway)
{
    // Room 0.5 feeds each comb back by 0.84 every ~1400 samples: about 60 dB a second. After ten
    // seconds of silence the tail lies far below anything audible.
    RigWorld world(64);
    const Capture out = RunUnit(world, FreeVerbUnit(Burst(4800), 1.f, 0.5f, 0.2f), 48000 * 10);
    EXPECT_GT(Rms(out.outputs[0], 4800, 9600), 1e-3);
    const double late = Rms(out.outputs[0], 48000 * 9, 48000 * 10);
    EXPECT_LT(late, 1e-20);
}

TEST(FreeVerb2, DrivesBothNetworksWithTheSumAndLengthensTheRight)
{
    RigWorld world(64);
    const Signal in = Signal::Audio(Noise);
    const Capture stereo = RunUnit(world, {"FreeVerb2", sd::kAudio,
                                           {in, in, Signal::Scalar(1.f), Signal::Scalar(0.7f), Signal::Scalar(0.3f)}, 2},
                                   5000);
    // The left network is FreeVerb's, fed twice the signal (0.015 (x + x) = 0.015 (2 x)).
    const Signal doubled = Signal::Audio([](int64_t n) { return 2.f * Noise(n); });
    const Capture mono = RunUnit(world, FreeVerbUnit(doubled, 1.f, 0.7f, 0.3f), 5000, kNode + 1);
    ExpectBitEqual(stereo.outputs[0], mono.outputs[0], "left: FreeVerb of the sum");
    // The right lines are 23 samples longer: its first echo comes 23 samples later.
    size_t firstLeft = 0;
    size_t firstRight = 0;
    while (stereo.outputs[0][firstLeft] == 0.f)
        ++firstLeft;
    while (stereo.outputs[1][firstRight] == 0.f)
        ++firstRight;
    EXPECT_EQ(firstRight, firstLeft + 23);
}

// GVerb inputs: signal, room size, reverberation time, damping, input bandwidth, spread, dry,
// early level, tail level, maximum room size.
UnitUnderTest GVerbUnit(Signal in, Signal room, float revTime, float dry, float early, float tail, float maxRoom = 300.f,
                        float spread = 15.f)
{
    return {"GVerb",
            sd::kAudio,
            {std::move(in), std::move(room), Signal::Scalar(revTime), Signal::Scalar(0.5f), Signal::Scalar(0.75f),
             Signal::Scalar(spread), Signal::Scalar(dry), Signal::Scalar(early), Signal::Scalar(tail),
             Signal::Scalar(maxRoom)},
            2};
}

TEST(GVerb, TheDryLevelFadesInAcrossTheFirstBlock)
{
    // Only the dry path: the stored level starts at 0 and steps by 1 / L after each sample of the
    // first block, so sample k of it has k steps of 1 / L; then 1.
    for (int blockLength : {1, 40, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture out = RunUnit(world, GVerbUnit(Signal::Audio(Noise), Signal::Scalar(10.f), 1.f, 1.f, 0.f, 0.f), 256);
        const float step = static_cast<float>(1.0 / blockLength);
        float ramp = 0.f;
        for (int n = 0; n < 256; ++n) {
            const float gain = n < blockLength ? ramp : 1.f;
            ramp += step;
            ASSERT_EQ(out.outputs[0][static_cast<size_t>(n)], gain * Noise(n)) << n;
            ASSERT_EQ(out.outputs[1][static_cast<size_t>(n)], gain * Noise(n)) << n;
        }
    }
}

TEST(GVerb, TheTailArrivesThroughTheShortestFeedbackLine)
{
    // Through the tail path alone the earliest arrival goes through the last tap (5 samples) into
    // the shortest feedback line, of largest delay x 0.63245 samples. The first block recomputes
    // the lengths (its levels start at 0), truncating: at 48 kHz a room of 10 has a largest delay of
    // 1411.76 samples and a line of 892; rooms of 20 and 5 give 1785 and 446.
    const struct {
        float room;
        size_t arrival;
    } cases[] = {{10.f, 5 + 892}, {20.f, 5 + 1785}, {5.f, 5 + 446}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        RigWorld world(64);
        const Capture out = RunUnit(world, GVerbUnit(ImpulseAt(100), Signal::Scalar(c.room), 1.f, 0.f, 0.f, 1.f), 2200);
        for (const std::vector<float>& side : out.outputs) {
            size_t first = 0;
            while (first < side.size() && side[first] == 0.f)
                ++first;
            EXPECT_EQ(first, 100 + c.arrival);
        }
    }
}

TEST(GVerb, TheTailFallsSixtyDecibelsPerReverberationTimeAndEndsInSilence)
{
    RigWorld world(64);
    const Capture out = RunUnit(world, GVerbUnit(Burst(2400), Signal::Scalar(20.f), 1.f, 0.f, 0.7f, 0.5f), 48000 * 12);
    for (const std::vector<float>& side : out.outputs) {
        const double early = Rms(side, 24000, 33600);   // 0.5 .. 0.7 s
        const double late = Rms(side, 72000, 81600);    // 1.5 .. 1.7 s: one reverberation time on
        const double fall = 20.0 * std::log10(early / late);
        // The feedback gains fall by 60 dB a second; damping takes a little more (63 dB here).
        EXPECT_GT(fall, 57.0);
        EXPECT_LT(fall, 70.0);
        // Every stored value below 1e-15 is flushed: once the tail has fallen that far, exact zeros.
        for (size_t n = 48000 * 11; n < side.size(); ++n)
            ASSERT_EQ(side[n], 0.f) << n;
    }
}

TEST(GVerb, ANaNSampleIsTakenAsSilence)
{
    RigWorld world(64);
    const Signal withNan = Signal::Audio([](int64_t n) { return n == 300 ? NAN : Noise(n); });
    const Signal withZero = Signal::Audio([](int64_t n) { return n == 300 ? 0.f : Noise(n); });
    const Capture a = RunUnit(world, GVerbUnit(withNan, Signal::Scalar(10.f), 2.f, 0.5f, 0.7f, 0.5f), 4000, kNode);
    const Capture b = RunUnit(world, GVerbUnit(withZero, Signal::Scalar(10.f), 2.f, 0.5f, 0.7f, 0.5f), 4000, kNode + 1);
    ExpectBitEqual(a.outputs[0], b.outputs[0], "left");
    ExpectBitEqual(a.outputs[1], b.outputs[1], "right");
    ExpectFinite(a);
}

TEST(GVerb, RoomSizesAreLimitedToTheRoomsItHas)
{
    RigWorld world(64);
    const auto run = [&](Signal room, float maxRoom, int32_t node) {
        return RunUnit(world, GVerbUnit(Signal::Audio(Noise), std::move(room), 1.f, 0.3f, 0.7f, 0.5f, maxRoom), 3000, node)
            .outputs[0];
    };
    ExpectBitEqual(run(Signal::ControlValues({10.f, 0.f}), 300.f, kNode), run(Signal::ControlValues({10.f, 1.f}), 300.f, kNode + 1),
                   "a room of 0 in a later block is a room of 1");
    ExpectBitEqual(run(Signal::Scalar(400.f), 300.f, kNode + 2), run(Signal::Scalar(299.f), 300.f, kNode + 3),
                   "a room at or above the largest is the largest less 1");
    ExpectBitEqual(run(Signal::Scalar(1.f), 0.f, kNode + 4), run(Signal::Scalar(1.f), 1.0001f, kNode + 5),
                   "a largest room below 1.0001 is 1.0001");
}

TEST(GVerb, OddSettingsStayInsideItsLinesAndHugeOnesAreRefused)
{
    // Under the address sanitizer a read or write outside a line fails the run.
    RigWorld world(64);
    world.TakeLog();
    int32_t node = kNode;
    const float odd[] = {NAN, INFINITY, -INFINITY, -5.f, 0.f, 0.5f, 1e6f};
    for (const float v : odd) {
        RunUnit(world, GVerbUnit(Signal::Audio(Noise), Signal::Scalar(v), v, v, v, v, 300.f, v), 512, ++node);
        world.Perform("/n_free", {node});
        RunUnit(world, GVerbUnit(Signal::Audio(Noise), Signal::ControlValues({5.f, v, 250.f, v}), 1.f, 0.2f, 0.5f, 0.5f, 300.f),
                512, ++node);
        world.Perform("/n_free", {node});
    }
    world.TakeLog();
    for (const float maxRoomSize : {1e9f, INFINITY}) {
        SCOPED_TRACE(maxRoomSize);
        const Capture huge = RunUnit(
            world, GVerbUnit(Signal::Audio(Noise), Signal::Scalar(10.f), 1.f, 1.f, 1.f, 1.f, maxRoomSize), 64, ++node);
        ExpectBitEqual(huge.outputs[0], std::vector<float>(64, 0.f), "silence");
        EXPECT_EQ(world.TakeLog(), std::vector<std::string>{
                                       "GVerb_Ctor: alloc failed, increase server's RT memory (e.g. with the -m option)\n"});
    }
}

}  // namespace
}  // namespace unit_rig::reverb_ugens_test
