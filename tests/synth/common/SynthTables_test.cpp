/*
 * Checks the sine, inverse sine and sine wavetable arrays that InitializeSynthTables fills, and
 * the conversions between a signal and a wavetable. Each table test initializes first, so it can
 * run alone or in any order. A wavetable stores a point a and its successor b as the pair 2a - b
 * and b - a, with the last point followed by the first.
 */
#include "synth/common/SynthTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

const double kTwoPi = 2.0 * std::acos(-1.0);

// Computes in double and rounds once to float, which lets the tests ask for exact equality. One
// period is 8192 steps.
float SineAt(int i) { return static_cast<float>(std::sin(kTwoPi * i / 8192)); }

TEST(SynthTables, SineHitsItsExtremesAndKeepsTheTinyValueAtPi)
{
    InitializeSynthTables();
    EXPECT_EQ(gSine[0], 0.f);
    EXPECT_EQ(gSine[2048], 1.f);
    EXPECT_EQ(gSine[6144], -1.f);
    // The float of sin(pi) and of sin(2*pi): tiny but not zero, so readers never see an exact pole.
    EXPECT_EQ(gSine[4096], static_cast<float>(std::sin(kTwoPi / 2)));
    EXPECT_NE(gSine[4096], 0.f);
    EXPECT_EQ(gSine[8192], static_cast<float>(std::sin(kTwoPi)));
    EXPECT_NE(gSine[8192], 0.f);
    for (int i = 0; i < 8192; i += 37)
        EXPECT_EQ(gSine[i], SineAt(i)) << "index " << i;
}

TEST(SynthTables, InverseSineHoldsAFiniteStandInAtEveryPole)
{
    InitializeSynthTables();
    int poles = 0;
    for (int i = 0; i <= 8192; ++i) {
        // The sine is zero or close to it around 0, 4096 and 8192. Eight entries on either side
        // are included, as far as the table reaches: 9 + 17 + 9 = 35.
        const bool pole = i <= 8 || (i >= 4088 && i <= 4104) || i >= 8184;
        if (pole) {
            ++poles;
            EXPECT_EQ(gInvSine[i], 1e20f) << "index " << i;
        } else {
            EXPECT_EQ(gInvSine[i], 1.f / gSine[i]) << "index " << i;
            EXPECT_TRUE(std::isfinite(gInvSine[i])) << "index " << i;
        }
    }
    EXPECT_EQ(poles, 35);
    EXPECT_EQ(gInvSine[2048], 1.f);
    // These four are the nearest entries outside the pole ranges, where the true reciprocal must
    // begin again.
    EXPECT_EQ(gInvSine[9], 1.f / gSine[9]);
    EXPECT_EQ(gInvSine[4087], 1.f / gSine[4087]);
    EXPECT_EQ(gInvSine[4105], 1.f / gSine[4105]);
    EXPECT_EQ(gInvSine[8183], 1.f / gSine[8183]);
}

TEST(SynthTables, SineWavetableIsThePairFormOfTheSineAndWraps)
{
    InitializeSynthTables();
    const float s1 = SineAt(1);
    EXPECT_EQ(gSineWavetable[0], -s1);
    EXPECT_EQ(gSineWavetable[1], s1);
    // The last pair interpolates from the last point back to gSine[0].
    EXPECT_EQ(gSineWavetable[2 * 8191], 2.f * gSine[8191] - gSine[0]);
    EXPECT_EQ(gSineWavetable[2 * 8191 + 1], gSine[0] - gSine[8191]);
    // A reader with fraction 1 + f lands on the straight line between neighbours.
    for (int i : {0, 100, 2047, 4095, 8191}) {
        // The modulo makes point 0 the successor of point 8191.
        const float a = gSine[i], b = gSine[(i + 1) % 8192];
        for (float f : {0.f, 0.25f, 0.5f, 0.75f}) {
            // The pair gives (2a - b) + (1 + f)(b - a) = a + f(b - a). With a = 1, b = 3 and f =
            // 0.5 that is -1 + 1.5 * 2 = 2.
            const float got = gSineWavetable[2 * i] + (1.f + f) * gSineWavetable[2 * i + 1];
            EXPECT_NEAR(got, a + f * (b - a), 1e-6f) << "pair " << i << " fraction " << f;
        }
    }
}

TEST(SynthTables, SecondInitialisationChangesNothing)
{
    InitializeSynthTables();
    // The copies must be as long as the arrays, because sizeof the arrays decides how many bytes
    // memcmp reads from both.
    std::vector<float> sine(gSine, gSine + 8193), inv(gInvSine, gInvSine + 8193),
        wt(gSineWavetable, gSineWavetable + 16384);
    InitializeSynthTables();
    EXPECT_EQ(0, std::memcmp(sine.data(), gSine, sizeof gSine));
    EXPECT_EQ(0, std::memcmp(inv.data(), gInvSine, sizeof gInvSine));
    EXPECT_EQ(0, std::memcmp(wt.data(), gSineWavetable, sizeof gSineWavetable));
}

TEST(Wavetable, RoundTripGivesTheSignalBackAndPairsSumToPoints)
{
    struct Case {
        const char* name;
        std::vector<float> signal;
    };
    const std::vector<Case> cases = {
        {"single point wraps onto itself", {0.5f}},
        {"two points", {1.f, -1.f}},
        {"ramp", {0.f, 0.1f, 0.2f, 0.3f, 0.4f}},
        {"large and small values", {1e6f, -3.5f, 1e-6f, 0.f, 42.f, -1e6f, 7.f}},
    };
    for (const auto& c : cases) {
        const int n = static_cast<int>(c.signal.size());
        // The 123 fill exposes a point that the conversion back fails to write.
        std::vector<float> wt(2 * n), back(n, 123.f);
        SignalAsWavetable(c.signal.data(), wt.data(), n);
        for (int i = 0; i < n; ++i) {
            // A single point is its own successor, so 0.5 becomes the pair 0.5 and 0.
            EXPECT_EQ(wt[2 * i + 1], c.signal[(i + 1) % n] - c.signal[i]) << c.name << " pair " << i;
        }
        WavetableAsSignal(wt.data(), back.data(), n);
        // Rounding grows with the value, so the tolerance is relative, about 1 for the point 1e6;
        // the added 1e-6 leaves room at zero.
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(back[i], c.signal[i], std::fabs(c.signal[i]) * 1e-6f + 1e-6f) << c.name << " point " << i;
    }
}

TEST(Wavetable, NoPointsWritesNothing)
{
    float wt[2] = {1.f, 2.f};
    float out[1] = {9.f};
    // Converting even one point would replace the 9 with 1 + 2 = 3. A negative count must behave
    // like zero.
    WavetableAsSignal(wt, out, 0);
    WavetableAsSignal(wt, out, -3);
    EXPECT_EQ(out[0], 9.f);
}

} // namespace
