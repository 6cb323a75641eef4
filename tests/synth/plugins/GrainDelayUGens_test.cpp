// PitchShift, GrainTap and TGrains: grains whose windows and delays have closed forms on constant
// and ramp signals, their limits, and the order in which TGrains pulls demand-rate inputs.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "synth/server/InterfaceTable.h"
#include "tests/synth/plugins/BufferRig.h"

namespace unit_rig::grain_delay_ugens_test {
namespace {

constexpr int32_t kNode = 1000;

float Noise(int64_t n)
{
    uint32_t h = static_cast<uint32_t>(n) * 2654435761u + 777u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return static_cast<float>(h >> 8) / 8388608.f - 1.f;
}

// Magnitude of the component of `x` at `freq`, by correlation with a complex exponential.
double Magnitude(const std::vector<float>& x, size_t from, size_t to, double freq)
{
    double re = 0.0;
    double im = 0.0;
    for (size_t n = from; n < to; ++n) {
        const double phase = 2.0 * std::numbers::pi * freq * static_cast<double>(n) / kSampleRate;
        re += x[n] * std::cos(phase);
        im += x[n] * std::sin(phase);
    }
    return std::hypot(re, im) * 2.0 / static_cast<double>(to - from);
}

// PitchShift inputs: signal, window size, pitch ratio, pitch dispersion, time dispersion.
UnitUnderTest PitchShiftUnit(Signal in, float window, float ratio, float pitchDispersion = 0.f, float timeDispersion = 0.f)
{
    return {"PitchShift",
            sd::kAudio,
            {std::move(in), Signal::Scalar(window), Signal::Scalar(ratio), Signal::Scalar(pitchDispersion),
             Signal::Scalar(timeDispersion)}};
}

TEST(PitchShift, RatioOneIsADelayOfTwoSamplesOnceEveryGrainHasStarted)
{
    // A window of 10 ms is 480 samples: stages of 120, every grain started again after 480. The
    // four windows then sum to 2 (up to float steps of 2/480) and the output is halved.
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture out = RunUnit(world, PitchShiftUnit(Signal::Audio(Noise), 0.01f, 1.f), 3000);
        std::vector<float> expected;
        std::vector<float> actual;
        for (int n = 600; n < 3000; ++n) {
            expected.push_back(Noise(n - 2));
            actual.push_back(out.outputs[0][static_cast<size_t>(n)]);
        }
        // The windows' sum drifts by the rounding of 480 additions of 2/480: below 1e-5.
        ExpectClose(actual, expected, 1e-5f, "the input two samples late");
    }
}

TEST(PitchShift, RatioTwoDoublesTheFrequency)
{
    // 100 ms grains start every 1200 samples (25 ms), 8 periods of a 320 Hz sine, so overlapping
    // grains read it in phase: the shifted tone at 640 Hz, the original gone (the windows
    // modulate at 40 Hz, which puts side tones at 640 +- 40 k Hz, none at 320).
    RigWorld world(64);
    const Signal sine = Signal::Audio(
        [](int64_t n) { return static_cast<float>(std::sin(2.0 * std::numbers::pi * 320.0 * double(n) / kSampleRate)); });
    const Capture out = RunUnit(world, PitchShiftUnit(sine, 0.1f, 2.f), 48000);
    const double shifted = Magnitude(out.outputs[0], 19200, 48000, 640.0);
    const double original = Magnitude(out.outputs[0], 19200, 48000, 320.0);
    EXPECT_GT(shifted, 0.5);
    EXPECT_LT(original, 0.01 * shifted);
}

TEST(PitchShift, RatiosAreLimitedToZeroAndFour)
{
    RigWorld world(64);
    const auto run = [&](float ratio, int32_t node) {
        return RunUnit(world, PitchShiftUnit(Signal::Audio(Noise), 0.02f, ratio), 4000, node).outputs[0];
    };
    ExpectBitEqual(run(5.f, kNode), run(4.f, kNode + 1), "a ratio above 4 acts as 4");
    ExpectBitEqual(run(-1.f, kNode + 2), run(0.f, kNode + 3), "a negative ratio acts as 0");
}

TEST(PitchShift, TinyWindowsAndRingsThatCannotBeHad)
{
    RigWorld world(64);
    world.TakeLog();
    // A window of 0 uses three sample durations.
    const Capture tiny = RunUnit(world, PitchShiftUnit(Signal::Audio(Noise), 0.f, 1.5f), 512);
    ExpectFinite(tiny);
    int32_t node = kNode;
    for (const float window : {1e6f, INFINITY}) {
        SCOPED_TRACE(window);
        const Capture huge = RunUnit(world, PitchShiftUnit(Signal::Audio(Noise), window, 1.f), 128, ++node);
        ExpectBitEqual(huge.outputs[0], std::vector<float>(128, 0.f), "silence");
        EXPECT_EQ(world.TakeLog(), std::vector<std::string>{"PitchShift_Ctor: alloc failed, increase server's RT memory "
                                                            "(e.g. with the -m option)\n"});
    }
}

// DelTapWr writes the signal into buffer 0 one sample per sample from position 0, as GrainTap
// expects; GrainTap reads grains back from it.
Capture& StartTapped(RigWorld& world, const Signal& in, float duration, float pitch, float overlap)
{
    sd::SynthDef def("tapped");
    def.addUnit("DelTapWr", sd::kAudio, {def.constant(0.f), AddSignal(def, in)});
    const int tap = def.addUnit("GrainTap", sd::kAudio,
                                {def.constant(0.f), def.constant(duration), def.constant(pitch), def.constant(0.f),
                                 def.constant(0.f), def.constant(overlap)});
    Capture& capture = AddCapture(def, {sd::output(tap)}, sd::kAudio, world.blockLength());
    EXPECT_TRUE(world.Start(def, kNode));
    return capture;
}

TEST(GrainTap, GrainsOfAConstantAreTheirParabolicWindows)
{
    // 100-sample grains, one after another: the level of sample j of a grain is
    // 4 (j / 100) (1 - j / 100), summed by second differences.
    for (int blockLength : {1, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        ASSERT_EQ(world.Perform("/b_alloc", {0, 4096, 1}), 0);
        Capture& out = StartTapped(world, Signal::Scalar(1.f), 100.f / static_cast<float>(kSampleRate), 1.f, 1.f);
        for (int b = 0; b < 1024 / blockLength; ++b)
            world.RunBlock();
        for (int n = 256; n < 1024; ++n) {
            const double j = n % 100;
            // A hundred steps of the float recursion: within 1e-5 of the parabola.
            EXPECT_NEAR(out.outputs[0][static_cast<size_t>(n)], 4.0 * (j / 100.0) * (1.0 - j / 100.0), 1e-5) << n;
        }
    }
}

TEST(GrainTap, RefusesBuffersThatAreNotAPowerOfTwo)
{
    RigWorld world(64);
    ASSERT_EQ(world.Perform("/b_alloc", {0, 1000, 1}), 0);
    world.TakeLog();
    const Capture out = RunUnit(world, {"GrainTap", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(0.01f),
                                                                Signal::Scalar(1.f), Signal::Scalar(0.f),
                                                                Signal::Scalar(0.f), Signal::Scalar(2.f)}},
                                192);
    ExpectBitEqual(out.outputs[0], std::vector<float>(192, 0.f), "silence");
    EXPECT_EQ(world.TakeLog(), std::vector<std::string>{"GrainTap buffer size not a power of two.\n"});
}

TEST(GrainTap, OddInputsStayInsideTheBuffer)
{
    // Under the address sanitizer a read outside the buffer fails the run: pitches far beyond the
    // buffer, dispersions, durations that are not numbers, overlaps of 0.
    RigWorld world(64);
    ASSERT_EQ(world.Perform("/b_alloc", {0, 256, 1}), 0);
    int32_t node = kNode;
    for (const float value : {NAN, INFINITY, -INFINITY, 0.f, -5.f, 1e9f}) {
        const Capture out = RunUnit(world, {"GrainTap", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(value),
                                                                    Signal::Scalar(value), Signal::Scalar(value),
                                                                    Signal::Scalar(value), Signal::Scalar(value)}},
                                    512, ++node);
        world.Perform("/n_free", {node});
        const Capture sane = RunUnit(world, {"GrainTap", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(0.001f),
                                                                     Signal::Scalar(value), Signal::Scalar(3.f),
                                                                     Signal::Scalar(1.f), Signal::Scalar(8.f)}},
                                     512, ++node);
        world.Perform("/n_free", {node});
    }
    // One odd input among sane ones: a pitch or a dispersion that drives a grain's delay out of
    // range reads a slot of the buffer all the same (under the sanitizers an overflow fails it).
    const std::vector<float> sane{0.001f, 0.5f, 0.f, 0.f, 8.f};  // duration, pitch, dispersions, overlap
    for (size_t input = 0; input < sane.size(); ++input) {
        for (const float value : {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 1e9f, -5.f}) {
            SCOPED_TRACE(testing::Message() << "input " << input + 1 << " = " << value);
            std::vector<Signal> inputs{Signal::Scalar(0.f)};
            for (size_t i = 0; i < sane.size(); ++i) inputs.push_back(Signal::Scalar(i == input ? value : sane[i]));
            RunUnit(world, {"GrainTap", sd::kAudio, std::move(inputs)}, 512, ++node);
            world.Perform("/n_free", {node});
        }
    }
}

// TGrains inputs: trigger, bufnum, rate, centre (s), duration (s), pan, amp, interpolation.
UnitUnderTest TGrainsUnit(Signal trigger, float bufnum, float rate, float centre, float duration, float pan, float amp,
                          float interpolation, int outputs)
{
    return {"TGrains",
            sd::kAudio,
            {std::move(trigger), Signal::Scalar(bufnum), Signal::Scalar(rate), Signal::Scalar(centre),
             Signal::Scalar(duration), Signal::Scalar(pan), Signal::Scalar(amp), Signal::Scalar(interpolation)},
            outputs};
}

// sin^2 ((j + 1) pi / length): the window at sample j of a grain of `length` samples.
double Window(int j, int length)
{
    const double s = std::sin(static_cast<double>(j + 1) * std::numbers::pi / length);
    return s * s;
}

Signal RisingAt(int64_t at) { return Signal::Audio([at](int64_t n) { return n >= at ? 1.f : 0.f; }); }

TEST(TGrains, AGrainOfAConstantIsItsWindowPanned)
{
    const struct {
        float pan;
        double left;
        double right;
    } cases[] = {{0.f, std::cos(std::numbers::pi / 4), std::sin(std::numbers::pi / 4)}, {-1.f, 1.0, 0.0}, {1.f, 0.0, 1.0}};
    for (const auto& c : cases) {
        for (int blockLength : {1, 40, 64}) {
            SCOPED_TRACE(testing::Message() << "pan " << c.pan << ", block " << blockLength);
            RigWorld world(blockLength);
            AllocFilled(world, 1, 1000, 1, std::vector<float>(1000, 1.f));
            // 200 samples long, from sample 10; amplitude 0.5.
            const Capture out = RunUnit(
                world, TGrainsUnit(RisingAt(10), 1, 1, 0.01f, 200.f / 48000.f, c.pan, 0.5f, 2, 2), 400);
            for (int n = 0; n < 400; ++n) {
                const double w = n >= 10 && n < 210 ? Window(n - 10, 200) : 0.0;
                // The window's recursion in double and products in float: within 1e-6.
                ASSERT_NEAR(out.outputs[0][static_cast<size_t>(n)], w * c.left * 0.5, 1e-6) << n;
                ASSERT_NEAR(out.outputs[1][static_cast<size_t>(n)], w * c.right * 0.5, 1e-6) << n;
            }
        }
    }
}

TEST(TGrains, ReadsTheBufferAtTheGrainsRateAroundItsCentre)
{
    // A ramp buffer read linearly is the phase: centre 0.01 s (480 frames), 100 samples long.
    for (const float rate : {1.f, 2.f, -1.f, 0.5f}) {
        SCOPED_TRACE(rate);
        RigWorld world(64);
        AllocFilled(world, 0, 2048, 1, Ramp(2048));
        const Capture out =
            RunUnit(world, TGrainsUnit(RisingAt(0), 0, rate, 0.01f, 100.f / 48000.f, 0, 1, 2, 1), 128);
        for (int j = 0; j < 99; ++j) {
            const double phase = 480.0 - 0.5 * 100.0 * rate + j * rate;
            // Ramp values below 2^11 at fractions of 1/2: exact; the window as above.
            ASSERT_NEAR(out.outputs[0][static_cast<size_t>(j)], phase * Window(j, 100), 1e-4) << j;
        }
    }
}

TEST(TGrains, ShortGrainsLastFourSamples)
{
    RigWorld world(64);
    AllocFilled(world, 0, 16, 1, std::vector<float>(16, 1.f));
    const Capture out = RunUnit(world, TGrainsUnit(RisingAt(0), 0, 1, 0.0001f, 0.f, 0, 1, 1, 1), 8);
    ExpectClose(out.outputs[0], std::vector<float>{0.5f, 1.f, 0.5f, 0.f, 0.f, 0.f, 0.f, 0.f}, 1e-7f,
                "sin^2 of quarter turns");
}

TEST(TGrains, SixtyThreeGrainsAtMost)
{
    // A trigger rising at every even sample: 64 rises in 128 samples, of which the 64th finds 63
    // grains playing and ends the scan. The sum is 63 windows, each starting two samples later.
    RigWorld world(128);
    AllocFilled(world, 0, 100, 1, std::vector<float>(100, 1.f));
    const Signal pulses = Signal::Audio([](int64_t n) { return n % 2 == 0 ? 1.f : 0.f; });
    const Capture out = RunUnit(world, TGrainsUnit(pulses, 0, 1, 0.001f, 2000.f / 48000.f, 0, 1, 1, 1), 256);
    for (int n = 0; n < 256; ++n) {
        double expected = 0.0;
        for (int g = 0; g < 63 && 2 * g <= n; ++g)
            expected += Window(n - 2 * g, 2000);
        // 63 windows of small values each within 1e-7.
        ASSERT_NEAR(out.outputs[0][static_cast<size_t>(n)], expected, 1e-5) << n;
    }
}

TEST(TGrains, NoGrainFromABufferThatIsNotMonoUntilItIs)
{
    RigWorld world(64);
    AllocFilled(world, 0, 100, 2, std::vector<float>(200, 1.f));
    // The trigger rises at sample 0 and stays up: while the buffer is stereo nothing starts, and
    // every later positive sample tries again.
    Capture& out = StartUnit(world, TGrainsUnit(RisingAt(0), 0, 1, 0.001f, 100.f / 48000.f, 0, 1, 1, 1));
    world.RunBlock();
    ExpectBitEqual(out.outputs[0], std::vector<float>(64, 0.f), "no grain from a stereo buffer");
    AllocFilled(world, 0, 100, 1, std::vector<float>(100, 1.f));
    world.RunBlock();
    EXPECT_NEAR(out.outputs[0][64], Window(0, 100), 1e-6) << "a grain at the first sample the buffer allows";
}

// A demand-rate unit for the pull test: each pull (a call with a positive count) records its
// unit's special index and count and outputs the special index.
std::vector<std::pair<int, int>>& Pulls()
{
    static std::vector<std::pair<int, int>> pulls;
    return pulls;
}

void Probe_next(Unit* unit, int n)
{
    if (n > 0)
        Pulls().emplace_back(unit->mSpecialIndex, n);
    unit->mOutBuf[0][0] = static_cast<float>(unit->mSpecialIndex) * 0.001f;
}

void Probe_Ctor(Unit* unit)
{
    unit->mCalcFunc = Probe_next;
    unit->mOutBuf[0][0] = 0.f;
}

TEST(TGrains, PullsDemandInputsOncePerGrainDurationFirst)
{
    RigWorld world(64);
    static const bool registered = [] {
        gInterfaceTable.fDefineUnit("RigDemandProbe", sizeof(Unit), Probe_Ctor, nullptr, 0);
        return gInterfaceTable.fDefineUnitPorts("RigDemandProbe", 0, 1);
    }();
    ASSERT_TRUE(registered);
    AllocFilled(world, 0, 100, 1, std::vector<float>(100, 1.f));
    sd::SynthDef def("pulled");
    const auto probe = [&](int16_t id) { return sd::output(def.addUnit("RigDemandProbe", sd::kDemand, {}, 1, id)); };
    const sd::Input rate = probe(2);
    const sd::Input centre = probe(3);
    const sd::Input duration = probe(4);
    const sd::Input trigger = AddSignal(def, Signal::Audio([](int64_t n) { return n == 5 || n == 9 ? 1.f : 0.f; }));
    def.addUnit("TGrains", sd::kAudio,
                {trigger, def.constant(0.f), rate, centre, duration, def.constant(0.f), def.constant(1.f),
                 def.constant(1.f)},
                1);
    Pulls().clear();
    ASSERT_TRUE(world.Start(def, kNode));
    world.RunBlock();
    const std::vector<std::pair<int, int>> expected = {{4, 6}, {2, 6}, {3, 6}, {4, 10}, {2, 10}, {3, 10}};
    EXPECT_EQ(Pulls(), expected) << "duration, rate, centre for each grain, with its sample's count";
}

TEST(TGrains, OddInputsStayInsideTheBuffer)
{
    // Under the address sanitizer a read outside the buffer fails the run.
    const float odd[] = {NAN, INFINITY, -INFINITY, -1e30f, 1e30f, 0.f};
    for (const int frames : {1, 2, 7}) {
        RigWorld world(64);
        AllocFilled(world, 0, frames, 1, std::vector<float>(static_cast<size_t>(frames), 1.f));
        int32_t node = kNode;
        for (const float v : odd) {
            for (const float interpolation : {1.f, 2.f, 4.f}) {
                for (const int outputs : {1, 2, 5}) {
                    const Capture out = RunUnit(
                        world, TGrainsUnit(RisingAt(3), 0, v, v, 0.001f, v, 1, interpolation, outputs), 128, ++node);
                    world.Perform("/n_free", {node});
                    RunUnit(world, TGrainsUnit(RisingAt(3), 0, 1, 0.f, v, 0.3f, v, interpolation, outputs), 128, ++node);
                    world.Perform("/n_free", {node});
                }
            }
        }
    }
}

}  // namespace
}  // namespace unit_rig::grain_delay_ugens_test
