// Spring, Ball and TBall against the mechanics they simulate: the spring's ringing recurrence,
// the ball's free-fall parabola between bounces and the timing and strength of each impact.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "synth/server/RandGen.h"
#include "synth/server/World.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The synth's generator, seeded so that the random kicks at bounces are known.
RandGen SeededGenerator(RigWorld& world)
{
    world.world()->mRandGens[0].init(1234);
    return world.world()->mRandGens[0];
}

struct SpringCase {
    const char* name;
    double freq;     // Hz the undamped spring is tuned to
    float damping;
    sd::Rate rate;
};

// Frequency in cycles per sample from the upward and downward zero crossings of y, located by
// linear interpolation between the samples around each.
double CrossingFrequency(const std::vector<float>& y, size_t from)
{
    std::vector<double> crossings;
    for (size_t n = from; n + 1 < y.size(); ++n)
        if ((y[n] < 0.f) != (y[n + 1] < 0.f))
            crossings.push_back(static_cast<double>(n) + y[n] / (static_cast<double>(y[n]) - y[n + 1]));
    if (crossings.size() < 3)
        return 0.0;
    return (static_cast<double>(crossings.size()) - 1.0) / 2.0 / (crossings.back() - crossings.front());
}

TEST(Spring, RingsAtItsTunedFrequencyWithItsDamping)
{
    // Kicked once and then left alone, the spring's position follows p(n+1) = (1 + g - g k c) p(n)
    // - g p(n-1), with g = 1 - damping and c the sample duration: a sinusoid decaying by sqrt(g)
    // per sample at w with 2 sqrt(g) cos w = 1 + g - g k c. The spring constant k = 2 (1 - cos w0) / c
    // tunes the undamped spring to w0. The output (-k c p times the sample rate while the input
    // is 0) follows the same recurrence.
    const SpringCase cases[] = {
        {"100 Hz undamped", 100.0, 0.f, sd::kAudio},
        {"440 Hz undamped", 440.0, 0.f, sd::kAudio},
        {"440 Hz damped", 440.0, 0.0005f, sd::kAudio},
        {"10 Hz at control rate", 10.0, 0.f, sd::kControl},
    };
    for (const SpringCase& c : cases) {
        for (int blockLength : kBlockLengths) {
            if (c.rate == sd::kControl && blockLength == 1)
                continue;
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            const double rate = c.rate == sd::kAudio ? kSampleRate : kSampleRate / blockLength;
            const float dur = static_cast<float>(1.0 / rate);
            const float k = static_cast<float>(2.0 * (1.0 - std::cos(kTwoPi * c.freq / rate)) / dur);
            const int steps = static_cast<int>(rate / c.freq * 20.0);  // 20 cycles
            const Capture out = RunUnit(
                world, {"Spring", c.rate, {Signal::AudioValues({1.f, 0.f}), Signal::Scalar(k), Signal::Scalar(c.damping)}},
                steps);
            const std::vector<float>& y = out.outputs[0];
            const double g = 1.0 - c.damping;
            const double kc = static_cast<double>(-dur * k);  // the unit's k c, rounded as it rounds it
            const double b = 1.0 + g + g * kc;
            // Sample 0 holds the kick itself (the input x), samples from 1 on only the spring.
            double peak = 0.0;
            for (size_t n = 1; n < y.size(); ++n)
                peak = std::max(peak, static_cast<double>(std::fabs(y[n])));
            ASSERT_GT(peak, 0.0);
            // Each step rounds the velocity, the position and the force in single precision; the
            // three outputs of the recurrence carry up to about 2e-7 of the peak between them. The
            // recurrence checks the form of the motion (and the damping); the crossings below
            // check the frequency more finely.
            for (size_t n = 2; n + 1 < y.size(); ++n)
                ASSERT_NEAR(y[n + 1], b * y[n] - g * y[n - 1], 1e-6 * peak) << "sample " << n;
            // Crossings interpolated over 20 cycles locate the frequency within 1e-4 of itself.
            const double expected = std::acos(b / (2.0 * std::sqrt(g))) / kTwoPi;
            EXPECT_NEAR(CrossingFrequency(y, 2), expected, expected * 1e-4);
            ExpectFinite(out);
        }
    }
}

TEST(Spring, WithoutStiffnessOrDampingItPassesItsInputThrough)
{
    // k = 0 and g = 1: the force is x c and the output force times the sample rate, that is x up
    // to the rounding of c times the rate (1 ulp).
    const auto x = [](int64_t n) { return static_cast<float>(std::sin(n * 0.05)) * 3.f; };
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture out =
            RunUnit(world, {"Spring", sd::kAudio, {Signal::Audio(x), Signal::Scalar(0.f), Signal::Scalar(0.f)}}, 300);
        std::vector<float> expected;
        for (int n = 0; n < 300; ++n)
            expected.push_back(x(n));
        ExpectClose(out.outputs[0], expected, 3.f * 2.4e-7f, "x c R with c R one ulp from 1");
        const Capture silent = RunUnit(
            world, {"Spring", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(5000.f), Signal::Scalar(0.1f)}}, 300, 1001);
        ExpectBitEqual(silent.outputs[0], std::vector<float>(300, 0.f), "no input, no motion");
    }
}

struct BallCase {
    const char* name;
    float height;
    float gravity;
    float damping;
};

// One flight of the ball above a surface at 0: launched after sample `start` at height p with
// velocity v per sample, it is at p + j v - gc j (j + 1) / 2 j samples later.
struct Flight {
    int start;
    double p;
    double v;
    double At(int j, double gc) const { return p + j * v - gc * j * (j + 1) / 2.0; }
};

struct Bounce {
    int sample;
    double impact;  // the TBall output there
};

// The ball starts on the surface at height h (sample 0), which falls to 0 at sample 1. Sample 0 is
// computed twice (the constructor's step is kept), and each computation is a bounce off the
// still surface: the ball is lifted by gc and given the velocity gc (1 - damping) plus a kick
// u 5e-5 gravity (Ball) or u 1e-3 gravity (TBall). From then on it falls freely onto 0, bounces
// with its velocity reversed and damped plus a kick, and so on. Returns the expected position at
// every sample and the bounces.
std::vector<double> BallPath(const BallCase& c, RandGen rgen, double kickScale, int numSamples,
                             std::vector<Bounce>& bounces)
{
    const float gc = c.gravity * static_cast<float>(1.0 / kSampleRate);
    const double keep = 1.0 - c.damping;
    const auto kick = [&] { return static_cast<double>(rgen.frand()) * kickScale * c.gravity; };
    // The constructor's bounce, then sample 0 again: the ball rises from h + gc.
    double v = kick() + gc * keep;
    std::vector<double> path;
    path.push_back(c.height + gc + v - gc);  // sample 0: in flight above h
    Flight flight{0, c.height + gc + v - gc, v - gc};
    for (int n = 1; n < numSamples; ++n) {
        const int j = n - flight.start;
        const double pos = flight.At(j, gc);
        if (pos > 0.0) {
            path.push_back(pos);
            continue;
        }
        const double vel = flight.v - j * static_cast<double>(gc);
        const double impact = -vel * keep;
        bounces.push_back({n, impact});
        path.push_back(-pos);
        flight = {n, -pos, kick() + impact};
    }
    return path;
}

const BallCase kBallCases[] = {
    {"elastic", 1.f, 10.f, 0.f},
    {"half damped", 0.5f, 20.f, 0.5f},
    {"lightly damped", 2.f, 5.f, 0.3f},
};

TEST(Ball, FallsOnAParabolaAndBouncesWhereItMeetsTheSurface)
{
    constexpr int kNumSamples = 4000;
    for (const BallCase& c : kBallCases) {
        for (int blockLength : {1, 64, 128}) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            std::vector<Bounce> bounces;
            const std::vector<double> path = BallPath(c, SeededGenerator(world), 0.00005, kNumSamples, bounces);
            const Capture out = RunUnit(world,
                                        {"Ball", sd::kAudio,
                                         {Signal::AudioValues({c.height, 0.f}), Signal::Scalar(c.gravity),
                                          Signal::Scalar(c.damping), Signal::Scalar(0.f)}},
                                        kNumSamples);
            ASSERT_GE(bounces.size(), 5u) << "the run covers five bounces";
            // The unit adds single-precision velocities to a position near 1: each step rounds by
            // up to 1.2e-7, which over the first five bounces (at most 4000 steps) stays within
            // 5e-4 of the double-precision path. A bounce one sample early or late would differ by
            // the impact speed, 0.005 or more. (Later, damped bounces shrink to the size of the
            // random kicks, where rounding decides the sample of each.)
            for (int n = 0; n <= bounces[4].sample; ++n)
                ASSERT_NEAR(out.outputs[0][n], path[n], 5e-4) << "sample " << n;
            EXPECT_FLOAT_EQ(out.first[0], c.height + c.gravity * static_cast<float>(1.0 / kSampleRate))
                << "the constructor's bounce lifts the ball by gc";
        }
    }
}

TEST(TBall, OutputsEachImpactOnItsSampleAndNothingElse)
{
    constexpr int kNumSamples = 4000;
    for (const BallCase& c : kBallCases) {
        for (int blockLength : {1, 48, 64}) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            std::vector<Bounce> bounces;
            BallPath(c, SeededGenerator(world), 0.001, kNumSamples, bounces);
            const Capture out = RunUnit(world,
                                        {"TBall", sd::kAudio,
                                         {Signal::AudioValues({c.height, 0.f}), Signal::Scalar(c.gravity),
                                          Signal::Scalar(c.damping), Signal::Scalar(0.f)}},
                                        kNumSamples);
            ASSERT_GE(bounces.size(), 5u);
            // The first five bounces, as in Ball's test.
            const auto until = static_cast<size_t>(bounces[4].sample) + 1;
            std::vector<float> expected(until, 0.f);
            for (size_t b = 0; b < 5; ++b)
                expected[static_cast<size_t>(bounces[b].sample)] = static_cast<float>(bounces[b].impact);
            const std::vector<float> played(out.outputs[0].begin(), out.outputs[0].begin() + static_cast<long>(until));
            // Impacts are velocities near 0.01 summed in single precision: within 1e-6.
            ExpectClose(played, expected, 1e-6f, "impact strength on the bounce samples, 0 elsewhere");
        }
    }
}

TEST(Ball, RestsOnTheSurfaceWithinTheContactDistance)
{
    // Friction 1 makes the contact distance the gravity (10); a ball on the surface is far within
    // half a percent of it, so every sample places it gc above the surface with no velocity. TBall
    // outputs nothing while resting.
    const float gravity = 10.f;
    const float gc = gravity * static_cast<float>(1.0 / kSampleRate);
    const auto surface = [](int64_t n) { return 0.25f + 0.001f * static_cast<float>(n % 7); };
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const std::vector<Signal> inputs = {Signal::Audio(surface), Signal::Scalar(gravity), Signal::Scalar(0.3f),
                                            Signal::Scalar(1.f)};
        const Capture ball = RunUnit(world, {"Ball", sd::kAudio, inputs}, 200);
        std::vector<float> expected;
        for (int n = 0; n < 200; ++n)
            expected.push_back(surface(n) + gc);
        ExpectBitEqual(ball.outputs[0], expected, "x + gc in single precision");
        const Capture tball = RunUnit(world, {"TBall", sd::kAudio, inputs}, 200, 1001);
        ExpectBitEqual(tball.outputs[0], std::vector<float>(200, 0.f), "no impact while resting");
    }
}

TEST(Ball, WithoutGravityItStaysPutAndDrawsOncePerSample)
{
    // Without gravity the ball never leaves its start, every sample is a bounce with zero relative
    // velocity, and each bounce draws one value from the synth's generator (the constructor's
    // sample included).
    constexpr int kNumSamples = 128;
    for (const char* name : {"Ball", "TBall"}) {
        SCOPED_TRACE(name);
        RigWorld world(64);
        RandGen expected = SeededGenerator(world);
        const Capture out = RunUnit(world,
                                    {name, sd::kAudio,
                                     {Signal::Scalar(0.7f), Signal::Scalar(0.f), Signal::Scalar(0.2f), Signal::Scalar(0.f)}},
                                    kNumSamples);
        const float start = std::string(name) == "Ball" ? 0.7f : 0.f;
        ExpectBitEqual(out.outputs[0], std::vector<float>(kNumSamples, start), "the start, or no impact");
        for (int i = 0; i < kNumSamples + 1; ++i)
            expected.next();
        const RandGen& after = world.world()->mRandGens[0];
        EXPECT_EQ(after.s1, expected.s1);
        EXPECT_EQ(after.s2, expected.s2);
        EXPECT_EQ(after.s3, expected.s3);
    }
}

}  // namespace
}  // namespace unit_rig
