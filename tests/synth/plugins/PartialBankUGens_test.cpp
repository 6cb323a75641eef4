// Klang and Klank against closed forms: sums of sines of given phases, and resonators whose
// impulse responses are damped sines that fall by 60 dB in their ring times.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::partial_bank_ugens_test {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

struct Partial {
    float freq;
    float amp;
    float third;  // Klang: initial phase; Klank: ring time
};

std::vector<Signal> PartialInputs(const std::vector<Partial>& partials)
{
    std::vector<Signal> inputs;
    for (const Partial& p : partials) {
        inputs.push_back(Signal::Scalar(p.freq));
        inputs.push_back(Signal::Scalar(p.amp));
        inputs.push_back(Signal::Scalar(p.third));
    }
    return inputs;
}

UnitUnderTest KlangUnit(float freqScale, float freqOffset, const std::vector<Partial>& partials)
{
    std::vector<Signal> inputs = {Signal::Scalar(freqScale), Signal::Scalar(freqOffset)};
    for (const Signal& s : PartialInputs(partials))
        inputs.push_back(s);
    return {"Klang", sd::kAudio, inputs};
}

// The frequency of a recursion y(k) = b1 y(k-1) - y(k-2) whose coefficient b1 = 2 cos w is held in
// single precision, w being the partial's frequency scaled and offset in radians per sample, also
// in single precision: acos(b1 / 2). Near 0 Hz the rounding of b1 moves the frequency by up to
// 6e-8 / (2 sin w) rad per sample, which over thousands of samples is more than every other error.
double RecursionFrequency(float freq, float freqScale, float freqOffset)
{
    const double radiansPerSample = kTwoPi / kSampleRate;
    const auto ks = static_cast<float>(static_cast<double>(freqScale) * radiansPerSample);
    const auto ko = static_cast<float>(static_cast<double>(freqOffset) * radiansPerSample);
    const float w = freq * ks + ko;
    const float b1 = 2.f * std::cos(w);
    return std::acos(static_cast<double>(b1) / 2.0);
}

TEST(Klang, IsTheSumOfItsSinesAtEveryBlockLength)
{
    // Frequencies are scaled and offset: partial p sounds at freq * 1.5 + 20 Hz.
    const std::vector<std::vector<Partial>> banks = {
        {{440.f, 1.f, static_cast<float>(std::numbers::pi / 2)}},  // a cosine: 1 at sample 0
        {{200.f, 0.5f, 0.f}, {310.f, 0.25f, 1.f}, {1234.f, 0.125f, -2.f}, {55.f, 1.f, 0.f}, {3000.f, 0.1f, 3.f}},
        {{100.f, 0.2f, 0.f}, {200.f, 0.2f, 0.f}, {300.f, 0.2f, 0.f}, {400.f, 0.2f, 0.f}},
    };
    constexpr int kNumSamples = 2000;
    for (size_t b = 0; b < banks.size(); ++b) {
        const std::vector<Partial>& bank = banks[b];
        const bool plain = b == 0;
        const float scale = plain ? 1.f : 1.5f;
        const float offset = plain ? 0.f : 20.f;
        std::vector<float> expected(kNumSamples, 0.f);
        for (const Partial& p : bank) {
            const double w = RecursionFrequency(p.freq, scale, offset);
            for (int n = 0; n < kNumSamples; ++n)
                expected[n] += static_cast<float>(p.amp * std::sin(w * n + p.third));
        }
        for (const Capture& out : RunAtEveryBlockLength(KlangUnit(scale, offset, bank), kNumSamples)) {
            SCOPED_TRACE("bank " + std::to_string(b) + ", block " + std::to_string(out.blockLength));
            // The reference runs at the recursion's own frequency. What is left: each step rounds
            // b1 y1 - y2 by about 1e-7 of the amplitude, and the recursion carries every such
            // error on as a sine 1 / sin w its size; over 2000 steps these add up like a random
            // walk, to about sqrt(2000) x 1e-7 / sin w = 3e-4 of the amplitude of the lowest
            // partial (102.5 Hz, w = 0.013) at worst; the starting values, computed from the
            // unrounded w, differ by less. 4e-5 of the summed amplitudes measured; 1e-4 covers it.
            float total = 0.f;
            for (const Partial& p : bank)
                total += p.amp;
            ExpectClose(out.outputs[0], expected, 1e-4f * total, "sum of sines");
            EXPECT_NEAR(out.first[0], expected[0], 1e-6f) << "sample 0 is the sum of amp sin(phase)";
        }
    }
}

TEST(Klang, AllPhasesZeroStartsAtZero)
{
    RigWorld world(64);
    const Capture out = RunUnit(world, KlangUnit(1.f, 0.f, {{300.f, 1.f, 0.f}, {500.f, 1.f, 0.f}}), 64);
    EXPECT_EQ(out.first[0], 0.f);
    EXPECT_EQ(out.outputs[0][0], 0.f);
}

UnitUnderTest KlankUnit(const Signal& excitation, float freqScale, float freqOffset, float decayScale,
                        const std::vector<Partial>& partials)
{
    std::vector<Signal> inputs = {excitation, Signal::Scalar(freqScale), Signal::Scalar(freqOffset),
                                  Signal::Scalar(decayScale)};
    for (const Signal& s : PartialInputs(partials))
        inputs.push_back(s);
    return {"Klank", sd::kAudio, inputs};
}

// The output of a bank of resonators to a unit impulse at sample 0. A resonator
// y(k) = x(k) + b1 y(k-1) + b2 y(k-2) has the pole pair of radius R' = sqrt(-b2) and angle t,
// cos t = b1 / 2R', and the impulse response R'^k sin((k + 1) t) / sin t. The unit's coefficients
// are b1 = 4R^2 cos w / (1 + R^2) and b2 = -R^2 for R = 0.001^(1 / (ring time x sample rate)),
// computed in single precision step by step as below: near 0 Hz their rounding moves t by more
// than the recursion's own rounding errs (see RecursionFrequency), so the reference takes R' and t
// from the coefficients as the unit holds them. The weighted sum (amp / 4 each) passes 1 - z^-2.
std::vector<double> ImpulseResponse(const std::vector<Partial>& partials, float freqScale, float decayScale, int length)
{
    std::vector<double> sum(length, 0.0);
    for (const Partial& p : partials) {
        const auto ks = static_cast<float>(static_cast<double>(freqScale) * kTwoPi / kSampleRate);
        const float w = p.freq * ks;
        const float ring = p.third * decayScale;
        const float r = ring == 0.f ? 0.f
                                    : static_cast<float>(std::exp(std::log(0.001) /
                                                                  static_cast<double>(ring * static_cast<float>(kSampleRate))));
        const float twoR = r + r;
        const float b1 = std::cos(w) * twoR / (r * r + 1.f) * twoR;
        const float b2 = -(r * r);
        const double radius = std::sqrt(-static_cast<double>(b2));
        const double t = radius == 0.0 ? 0.0 : std::acos(static_cast<double>(b1) / (2.0 * radius));
        for (int k = 0; k < length; ++k) {
            const double y = radius == 0.0 ? (k == 0 ? 1.0 : 0.0) : std::pow(radius, k) * std::sin((k + 1) * t) / std::sin(t);
            sum[k] += 0.25 * p.amp * y;
        }
    }
    std::vector<double> out(length);
    for (int k = 0; k < length; ++k)
        out[k] = sum[k] - (k >= 2 ? sum[k - 2] : 0.0);
    return out;
}

const Signal kImpulse = Signal::Audio([](int64_t n) { return n == 0 ? 1.f : 0.f; });

TEST(Klank, ImpulseResponseIsTheSumOfDampedSinesForEveryGrouping)
{
    // One partial, exactly one group of four, a group and one more (three empty lanes), two whole
    // groups (run side by side), and three whole groups and one more; frequencies and ring times
    // all differ.
    const std::vector<Partial> all = {
        {500.f, 1.f, 0.05f},  {700.f, 0.5f, 0.1f},   {1100.f, 0.8f, 0.02f}, {1900.f, 0.3f, 0.2f},
        {2500.f, 0.6f, 0.08f}, {3700.f, 0.2f, 0.03f}, {90.f, 1.f, 0.3f},     {6000.f, 0.4f, 0.01f},
        {330.f, 0.7f, 0.04f}, {4400.f, 0.3f, 0.06f}, {1500.f, 0.9f, 0.01f}, {2200.f, 0.5f, 0.12f},
        {800.f, 0.2f, 0.07f}};
    constexpr int kNumSamples = 3000;
    for (size_t count : {1u, 4u, 5u, 8u, 13u}) {
        const std::vector<Partial> bank(all.begin(), all.begin() + static_cast<long>(count));
        const std::vector<double> reference = ImpulseResponse(bank, 2.f, 0.5f, kNumSamples);
        std::vector<float> expected(reference.begin(), reference.end());
        float total = 0.f;
        for (const Partial& p : bank)
            total += p.amp;
        for (const Capture& out : RunAtEveryBlockLength(KlankUnit(kImpulse, 2.f, 0.f, 0.5f, bank), kNumSamples)) {
            SCOPED_TRACE(std::to_string(count) + " partials, block " + std::to_string(out.blockLength));
            // The reference uses the unit's coefficients; what is left is the recursion's rounding,
            // about 1e-7 of a resonator's value per step, carried on as a damped sine 1 / sin t its
            // size: for the slowest, lowest partial (180 Hz, t = 0.024, 0.15 s) a few 1e-6 of its
            // level over the 3000 samples (2e-6 of the summed amplitudes measured). 2e-5 covers it
            // and any order of summing the partials.
            ExpectClose(out.outputs[0], expected, 2e-5f * total, "damped sines through 1 - z^-2");
            ExpectFinite(out);
        }
    }
}

TEST(Klank, RingTimeIsTheTimeToFallBy60dB)
{
    // The largest output over one period, once the ringing is under way and again one ring time
    // later: 0.001 apart. The peaks sample a sine at different phases, which moves a maximum by up
    // to 1 - cos(w / 2) (0.2 % at 1 kHz), and the decay within the period by 0.1 %; 1 % covers both.
    struct Case {
        float ring;
        float decayScale;
    } cases[] = {{0.05f, 1.f}, {0.2f, 1.f}, {0.4f, 0.25f}};
    for (const Case& c : cases) {
        const float seconds = c.ring * c.decayScale;
        SCOPED_TRACE(std::to_string(seconds) + " s");
        RigWorld world(64);
        const int ringSamples = static_cast<int>(std::lround(seconds * kSampleRate));
        const int start = 480;
        const int period = 48;  // 1000 Hz
        const Capture out = RunUnit(world, KlankUnit(kImpulse, 1.f, 0.f, c.decayScale, {{1000.f, 1.f, c.ring}}),
                                    start + ringSamples + period);
        const auto peak = [&](int from) {
            float m = 0.f;
            for (int k = from; k < from + period; ++k)
                m = std::max(m, std::fabs(out.outputs[0][k]));
            return m;
        };
        EXPECT_NEAR(peak(start + ringSamples) / peak(start), 0.001f, 1e-5f);
    }
}

TEST(Klank, SteadyInputLeavesNothingAndZeroRingTimePassesTheInput)
{
    constexpr int kNumSamples = 300;
    for (int blockLength : {1, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        // Ring time 0: y = input, so the output is amp/4 (x(k) - x(k-2)): 0.5 * 0.25 = 0.125 for
        // the first two samples of a steady 1, then exactly 0.
        const Capture plain = RunUnit(world, KlankUnit(Signal::Scalar(1.f), 1.f, 0.f, 1.f, {{440.f, 0.5f, 0.f}}),
                                      kNumSamples, 1000);
        std::vector<float> expected(kNumSamples, 0.f);
        expected[0] = expected[1] = 0.125f;
        ExpectBitEqual(plain.outputs[0], expected, "a0 x(k) - a0 x(k-2)");
        world.Perform("/n_free", {1000});
    }
}

TEST(Klank, SingleValueExcitationIsHeldOverTheBlock)
{
    // An excitation at control or scalar rate offers one value per block: the audio-rate unit
    // holds it for every sample of the block, exactly as an audio input carrying that value.
    const std::vector<Partial> bank = {{300.f, 1.f, 0.5f}, {800.f, 0.5f, 0.2f}};
    const std::vector<float> values = {0.f, 1.f, 1.f, -0.5f, 0.f, 0.f, 0.25f, 0.f};
    for (int blockLength : {40, 64}) {
        SCOPED_TRACE(blockLength);
        const auto run = [&](const Signal& excitation) {
            RigWorld world(blockLength);
            return RunUnit(world, KlankUnit(excitation, 1.f, 0.f, 1.f, bank), 8 * blockLength);
        };
        const Capture control = run(Signal::ControlValues(values));
        const Capture audio = run(Signal::Audio([&](int64_t n) {
            return values[std::min<size_t>(static_cast<size_t>(n / blockLength), values.size() - 1)];
        }));
        ExpectBitEqual(control.outputs[0], audio.outputs[0], "the block's value at every sample");
    }
}

TEST(Klank, DecaysToExactZeros)
{
    // The resonator states are set to rest once they fall below 1e-15, so a bank that is no
    // longer excited ends in exact zeros instead of denormals.
    RigWorld world(64);
    const Capture out = RunUnit(world, KlankUnit(kImpulse, 1.f, 0.f, 1.f, {{1000.f, 1.f, 0.01f}}), 64 * 200);
    // 0.001 per 0.01 s: 1e-15 after 0.05 s, 2400 samples.
    const std::vector<float> tail(out.outputs[0].end() - 64 * 100, out.outputs[0].end());
    ExpectBitEqual(tail, std::vector<float>(tail.size(), 0.f), "rest after the decay");
}

TEST(PartialBanks, ExhaustedMemoryGivesTheMessageAndSilence)
{
    // Banks of 2400 partials take 29 kB (Klang) or 48 kB (Klank) each from the real-time pool;
    // synths of them are started until the pool runs out. The one that finds no memory says so
    // and stays silent, and the synths before it keep sounding.
    const std::vector<Partial> bank(2400, {440.f, 0.001f, 0.5f});
    const std::vector<std::pair<UnitUnderTest, std::string>> units = {
        {KlangUnit(1.f, 0.f, bank), "Klang_Ctor"},
        {KlankUnit(kImpulse, 1.f, 0.f, 1.f, bank), "Klank_Ctor"},
    };
    for (const auto& [unit, ctorName] : units) {
        SCOPED_TRACE(unit.name);
        RigWorld world(64);
        world.TakeLog();
        bool failed = false;
        for (int32_t node = 1000; node < 1400 && !failed; ++node) {
            const Capture out = RunUnit(world, unit, 128, node);
            const std::vector<std::string> log = world.TakeLog();
            if (log.empty()) {
                ASSERT_NE(out.outputs[0], std::vector<float>(128, 0.f)) << "a bank that got its memory sounds";
                continue;
            }
            failed = true;
            EXPECT_EQ(log, std::vector<std::string>{ctorName + ": alloc failed, increase server's RT memory (e.g. "
                                                                 "with the -m option)\n"});
            ExpectBitEqual(out.outputs[0], std::vector<float>(128, 0.f), "silence");
            EXPECT_EQ(out.first[0], 0.f);
        }
        EXPECT_TRUE(failed) << "the pool never ran out";
    }
}

}  // namespace
}  // namespace unit_rig::partial_bank_ugens_test
