// The resonant and second-order filters against their transfer functions, measured with sines at
// every block length, with the design properties each must show (unity gain where it passes, a
// null at a notch, the peak gain of an equaliser); FOS and SOS from raw coefficients; Slew's rate
// bounds; Median against a sorted window; MoogFF against its ladder in closed form.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "tests/synth/plugins/FilterResponse.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::resonant_ugens_test {
namespace {

constexpr double kSqrt2F = 1.4142135381698608;
const std::vector<double> kProbe = {60.0, 400.0, 1000.0, 2500.0, 9000.0, 20000.0};

double Coef60(float seconds) { return std::exp(-6.907755278982137 / (static_cast<double>(seconds) * kSampleRate)); }
double Rad(float hz) { return static_cast<double>(hz) * (2.0 * std::acos(-1.0) / kSampleRate); }

// Denominator 1 - b1 z^-1 - b2 z^-2 of a recursion y0 = x + b1 y1 + b2 y2.
std::vector<double> Poles(double b1, double b2) { return {1.0, -b1, -b2}; }

// The resonators' poles at radius r and angle pf: b1 = 2r (2r cos pf / (1 + r^2)), b2 = -r^2.
std::vector<double> ResonatorPoles(double r, double pf)
{
    return Poles(2.0 * r * (2.0 * r * std::cos(pf) / (1.0 + r * r)), -r * r);
}

struct FilterCase {
    std::string name;
    std::vector<float> controls;
    std::function<Complex(double w)> response;
};

std::vector<FilterCase> FilterCases()
{
    std::vector<FilterCase> cases;
    // RLPF / RHPF: D = tan(rq pf / 2), C = (1 - D) / (1 + D) puts the poles at radius sqrt(C) and
    // angle ~pf; the gain is 1 at 0 Hz (low-pass) or at half the sample rate (high-pass).
    for (bool high : {false, true}) {
        const float f = 1000.f, rq = 0.5f;
        const double pf = Rad(f);
        const double d = std::tan(rq * pf * 0.5);
        const double c = (1.0 - d) / (1.0 + d);
        const double b1 = (1.0 + c) * std::cos(pf);
        const double a0 = high ? (1.0 + c + b1) * 0.25 : (1.0 + c - b1) * 0.25;
        const std::vector<double> zeros = high ? std::vector<double>{a0, -2.0 * a0, a0} : std::vector<double>{a0, 2.0 * a0, a0};
        cases.push_back({high ? "RHPF" : "RLPF", {f, rq}, [=](double w) { return Rational(zeros, Poles(b1, -c), w); }});
    }
    // LPF / HPF: the second-order Butterworth by the bilinear transform, K = tan(wc / 2).
    for (bool high : {false, true}) {
        const float f = 2500.f;
        const double k = std::tan(Rad(f) * 0.5);
        const std::vector<double> den = {1.0 + kSqrt2F * k + k * k, 2.0 * (k * k - 1.0), 1.0 - kSqrt2F * k + k * k};
        const std::vector<double> num =
            high ? std::vector<double>{1.0, -2.0, 1.0} : std::vector<double>{k * k, 2.0 * k * k, k * k};
        cases.push_back({high ? "HPF" : "LPF", {f}, [=](double w) { return Rational(num, den, w); }});
    }
    // BPF / BRF: the bilinear band-pass and band-stop with bandwidth rq x f.
    {
        const float f = 1000.f, rq = 0.5f;
        const double pf = Rad(f);
        const double c = 1.0 / std::tan(rq * pf * 0.5);
        const std::vector<double> den = {1.0 + c, -2.0 * c * std::cos(pf), c - 1.0};
        cases.push_back({"BPF", {f, rq}, [=](double w) { return Rational({1.0, 0.0, -1.0}, den, w); }});
        const double cs = std::tan(rq * pf * 0.5);
        const std::vector<double> dens = {1.0 + cs, -2.0 * std::cos(pf), 1.0 - cs};
        cases.push_back({"BRF", {f, rq}, [=](double w) { return Rational({1.0, -2.0 * std::cos(pf), 1.0}, dens, w); }});
        // MidEQ: the input plus g times the band-pass, g = 10^(dB / 20) - 1.
        const float db = 6.f;
        const double g = static_cast<double>(std::pow(10.f, 0.05f * db) - 1.f);
        cases.push_back({"MidEQ", {f, rq, db}, [=](double w) { return 1.0 + g * Rational({1.0, 0.0, -1.0}, den, w); }});
    }
    {
        const float f = 1000.f, rq = 0.2f;
        const double r = 1.0 - rq * Rad(f) * 0.5;
        cases.push_back({"Resonz", {f, rq}, [=](double w) {
                             return Rational({(1.0 - r * r) * 0.5, 0.0, -(1.0 - r * r) * 0.5}, ResonatorPoles(r, Rad(f)), w);
                         }});
        const float decay = 0.01f;
        cases.push_back({"Ringz", {f, decay}, [=](double w) {
                             return Rational({0.5, 0.0, -0.5}, ResonatorPoles(Coef60(decay), Rad(f)), w);
                         }});
        const float attack = 0.002f;
        cases.push_back({"Formlet", {f, attack, decay}, [=](double w) {
                             return 0.25 * (Rational({1.0, 0.0, -1.0}, ResonatorPoles(Coef60(decay), Rad(f)), w) -
                                            Rational({1.0, 0.0, -1.0}, ResonatorPoles(Coef60(attack), Rad(f)), w));
                         }});
    }
    return cases;
}

TEST(ResonantFilters, EveryFilterMatchesItsTransferFunction)
{
    const std::vector<FilterCase> cases = FilterCases();
    for (int blockLength : kFilterBlockLengths) {
        UnitRunner runner(blockLength);
        for (const FilterCase& c : cases) {
            for (sd::Rate rate : {sd::kScalar, sd::kControl, sd::kAudio}) {
                SCOPED_TRACE(c.name + " rate " + std::to_string(rate) + " block " + std::to_string(blockLength));
                UnitUnderTest unit{c.name, sd::kAudio, {Signal::Scalar(0.f)}};
                for (float v : c.controls)
                    unit.inputs.push_back(Constant(v, rate));
                // Every pole lies within radius 0.99 (Resonz 0.987, Ringz 60 dB in 480 samples):
                // less than 1e-8 of the start is left after 2048 samples. The double-precision
                // recursion and the fit of single-precision samples agree to about 1e-7 of the
                // input: 0.001 dB and 0.01 degrees wherever the gain is above -40 dB.
                ExpectResponse(MeasureResponse(runner, unit, kProbe, c.response), 0.001, 0.01, "transfer function");
            }
        }
    }
}

TEST(ResonantFilters, DesignPropertiesHold)
{
    // Independent of the formulas above: where each filter must pass, null or peak.
    const struct {
        const char* name;
        std::vector<float> controls;
        double hz;
        double gain;  // expected |H| there
    } cases[] = {
        {"RLPF", {3000.f, 0.3f}, 0.0, 1.0},          // unity at 0 Hz
        {"RHPF", {3000.f, 0.3f}, 24000.0, 1.0},      // unity at half the sample rate
        {"LPF", {3000.f}, 3000.0, std::sqrt(0.5)},   // -3 dB at the cut-off
        {"HPF", {3000.f}, 3000.0, std::sqrt(0.5)},
        {"BPF", {3000.f, 0.3f}, 3000.0, 1.0},        // unity at the centre
        {"BRF", {3000.f, 0.3f}, 3000.0, 0.0},        // a null at the centre
        {"MidEQ", {3000.f, 0.3f, -12.f}, 3000.0, std::pow(10.0, -12.0 / 20.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnitUnderTest unit{c.name, sd::kAudio, {Signal::Scalar(0.f)}};
        for (float v : c.controls)
            unit.inputs.push_back(Signal::Scalar(v));
        UnitRunner runner(64);
        Capture out;
        if (c.hz == 0.0) {
            unit.inputs[0] = Signal::Audio([](int64_t) { return 1.f; });
            out = runner.Run(unit, 4096);
            EXPECT_NEAR(out.outputs[0].back(), c.gain, 1e-6);
        } else if (c.hz == 24000.0) {
            unit.inputs[0] = Signal::Audio([](int64_t n) { return n % 2 ? -1.f : 1.f; });
            out = runner.Run(unit, 4096);
            EXPECT_NEAR(std::fabs(out.outputs[0].back()), c.gain, 1e-6);
        } else {
            const auto points = MeasureResponse(runner, unit, {c.hz}, [&](double) { return Complex(c.gain); });
            // The single-precision frequencies and rq move the analytic values by about 1e-7; the
            // single-precision square root of 2 in LPF and HPF by 1e-8.
            EXPECT_NEAR(std::abs(points[0].measured), c.gain, 1e-5);
        }
    }
}

TEST(RLPF, RqAtOrBelowZeroIsTheFloorOf0_001)
{
    // RHPF floors rq in single precision in both forms, RLPF in its one-sample form: rq 0 and -1
    // give exactly the filter of rq 0.001f there.
    const auto input = [](int64_t n) { return static_cast<float>(std::sin(0.07 * static_cast<double>(n))); };
    for (int blockLength : kFilterBlockLengths) {
        UnitRunner runner(blockLength);
        for (const char* name : {"RHPF", "RLPF"}) {
            if (std::string(name) == "RLPF" && blockLength != 1)
                continue;
            SCOPED_TRACE(std::string(name) + " " + std::to_string(blockLength));
            const auto run = [&](float rq) {
                return runner.Run({name, sd::kAudio, {Signal::Audio(input), Signal::Scalar(500.f), Signal::Scalar(rq)}},
                                  600);
            };
            const Capture floor = run(0.001f);
            ExpectBitEqual(run(0.f).outputs[0], floor.outputs[0], "rq 0");
            ExpectBitEqual(run(-1.f).outputs[0], floor.outputs[0], "rq -1");
        }
    }
}

TEST(ResonantFilters, DegenerateControls)
{
    const auto input = [](int64_t n) { return static_cast<float>(std::sin(0.3 * static_cast<double>(n)) + 0.1 * (n % 3)); };
    std::vector<float> x;
    for (int n = 0; n < 500; ++n)
        x.push_back(input(n));
    for (int blockLength : kFilterBlockLengths) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        // Ringz with decay time 0: no poles, out = 0.5 (x - x two samples earlier). Its constructor's
        // sample entered the state once more, so the first block's "two earlier" samples are x0, 0.
        const Capture ringz =
            runner.Run({"Ringz", sd::kAudio, {Signal::Audio(input), Signal::Scalar(1000.f), Signal::Scalar(0.f)}}, 500);
        std::vector<float> expected;
        for (int n = 0; n < 500; ++n) {
            const double x2 = n >= 2 ? x[n - 2] : n == 1 ? x[0] : 0.0;
            expected.push_back(static_cast<float>(0.5 * (static_cast<double>(x[n]) - x2)));
        }
        ExpectBitEqual(ringz.outputs[0], expected, "0.5 (x - x2)");
        // Formlet with attack time equal to decay time: two equal resonators cancel.
        const Capture formlet = runner.Run(
            {"Formlet", sd::kAudio, {Signal::Audio(input), Signal::Scalar(700.f), Signal::Scalar(0.01f), Signal::Scalar(0.01f)}},
            500);
        ExpectBitEqual(formlet.outputs[0], std::vector<float>(500, 0.f), "equal resonators cancel");
        // MidEQ at 0 dB: the band-pass is scaled by 0.
        const Capture eq = runner.Run(
            {"MidEQ", sd::kAudio, {Signal::Audio(input), Signal::Scalar(700.f), Signal::Scalar(1.f), Signal::Scalar(0.f)}},
            500);
        ExpectBitEqual(eq.outputs[0], x, "0 dB passes the input");
    }
}

// ---------------------------------------------------------------------------------------------
// FOS and SOS

TEST(FOSAndSOS, SectionsFromRawCoefficientsMatchTheirTransferFunctions)
{
    // A one-pole low-pass for FOS; the cookbook low-pass at 2 kHz, Q 0.9, for SOS.
    const std::vector<float> fos = {0.25f, 0.05f, 0.7f};
    const double w0 = Rad(2000.f);
    const double alpha = std::sin(w0) / (2.0 * 0.9);
    const double a0 = 1.0 + alpha;
    const std::vector<float> sos = {static_cast<float>((1.0 - std::cos(w0)) / 2.0 / a0),
                                    static_cast<float>((1.0 - std::cos(w0)) / a0),
                                    static_cast<float>((1.0 - std::cos(w0)) / 2.0 / a0),
                                    static_cast<float>(2.0 * std::cos(w0) / a0), static_cast<float>(-(1.0 - alpha) / a0)};
    const auto wide = [](const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); };
    const std::vector<double> s = wide(sos);
    for (int blockLength : kFilterBlockLengths) {
        UnitRunner runner(blockLength);
        for (sd::Rate rate : {sd::kScalar, sd::kControl, sd::kAudio}) {
            SCOPED_TRACE("rate " + std::to_string(rate) + " block " + std::to_string(blockLength));
            UnitUnderTest fosUnit{"FOS", sd::kAudio, {Signal::Scalar(0.f)}};
            for (float v : fos)
                fosUnit.inputs.push_back(Constant(v, rate));
            UnitUnderTest sosUnit{"SOS", sd::kAudio, {Signal::Scalar(0.f)}};
            for (float v : sos)
                sosUnit.inputs.push_back(Constant(v, rate));
            // As for the filters above: poles within 0.8, double-precision recursions.
            ExpectResponse(MeasureResponse(runner, fosUnit, kProbe,
                                           [&](double w) {
                                               return Rational({fos[0], fos[1]}, {1.0, -static_cast<double>(fos[2])}, w);
                                           }),
                           0.001, 0.01, "first-order section");
            ExpectResponse(MeasureResponse(runner, sosUnit, kProbe,
                                           [&](double w) { return Rational({s[0], s[1], s[2]}, {1.0, -s[3], -s[4]}, w); }),
                           0.001, 0.01, "second-order section");
        }
    }
}

TEST(SOS, ControlRateCoefficientsTakeEffectAtEveryBlockLength)
{
    // The coefficients change from a pass-through (a0 = 1) to a gain of 3 at block 2; from block 3
    // on every block length must run with the new ones, also without groups of three.
    for (int blockLength : kFilterBlockLengths) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const Signal a0 = Signal::ControlValues({1.f, 1.f, 3.f});
        const Capture out = runner.Run({"SOS", sd::kAudio,
                                        {Signal::Audio([](int64_t) { return 1.f; }), a0, Signal::Scalar(0.f),
                                         Signal::Scalar(0.f), Signal::Scalar(0.f), Signal::Scalar(0.f)}},
                                       5 * blockLength);
        for (int n = 3 * blockLength; n < 5 * blockLength; ++n)
            ASSERT_EQ(out.outputs[0][n], 3.f) << n;
    }
}

// ---------------------------------------------------------------------------------------------
// Slew

TEST(Slew, RisesAndFallsNoFasterThanItsRates)
{
    // A step from 0 to 10 and back: the output climbs by rise / sr a sample and falls by fall / sr.
    const float rise = 4800.f, fall = 960.f;  // 0.1 and 0.02 a sample
    for (int blockLength : kFilterBlockLengths) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const auto input = [](int64_t n) { return n >= 1 && n < 300 ? 10.f : 0.f; };
        const Capture out =
            runner.Run({"Slew", sd::kAudio, {Signal::Audio(input), Signal::Scalar(rise), Signal::Scalar(fall)}}, 1000);
        const double up = static_cast<double>(rise * static_cast<float>(1.0 / kSampleRate));
        const double down = static_cast<double>(fall * static_cast<float>(1.0 / kSampleRate));
        std::vector<float> expected;
        double level = 0.0;
        for (int n = 0; n < 1000; ++n) {
            level = input(n) > level ? std::min<double>(input(n), level + up) : std::max<double>(input(n), level - down);
            expected.push_back(static_cast<float>(level));
        }
        // Sums of 100 or 500 equal steps in double precision: the reference adds the same steps.
        ExpectWithinUlps(out.outputs[0], expected, 1, "slew-limited step");
    }
}

TEST(Slew, ZeroRatesHoldTheFirstSample)
{
    UnitRunner runner(64);
    const Capture out = runner.Run(
        {"Slew", sd::kAudio,
         {Signal::Audio([](int64_t n) { return static_cast<float>(n) - 3.f; }), Signal::Scalar(0.f), Signal::Scalar(0.f)}},
        300);
    ExpectBitEqual(out.outputs[0], std::vector<float>(300, -3.f), "no movement allowed");
}

// ---------------------------------------------------------------------------------------------
// Median

TEST(Median, IsTheMiddleOfTheLastSamplesSorted)
{
    // Reference: the last `size` inputs (the first sample standing in for those before it), sorted,
    // the value at size / 2 (the upper middle for an even size). Window inputs 40 and 0 are held to
    // 32 and 1.
    std::mt19937 random(11);
    std::vector<float> x(700);
    for (float& v : x)
        v = std::uniform_real_distribution<float>(-1.f, 1.f)(random);
    x[100] = 50.f;  // a spike
    for (int blockLength : kFilterBlockLengths) {
        UnitRunner runner(blockLength);
        for (float window : {1.f, 2.f, 3.f, 5.f, 8.f, 31.f, 32.f, 40.f, 0.f, -3.f}) {
            SCOPED_TRACE(std::to_string(window) + " block " + std::to_string(blockLength));
            const int size = std::clamp(static_cast<int>(window), 1, 32);
            const Capture out = runner.Run({"Median", sd::kAudio, {Signal::Scalar(window), Signal::AudioValues(x)}}, 700);
            std::deque<float> last(static_cast<size_t>(size), x[0]);
            std::vector<float> expected;
            for (float v : x) {
                last.pop_front();
                last.push_back(v);
                std::vector<float> sorted(last.begin(), last.end());
                std::sort(sorted.begin(), sorted.end());
                expected.push_back(sorted[static_cast<size_t>(size / 2)]);
            }
            ExpectBitEqual(out.outputs[0], expected, "middle of the sorted window");
            EXPECT_EQ(out.first[0], x[0]);
        }
    }
}

TEST(Median, NotANumberWindowPassesTheInput)
{
    UnitRunner runner(64);
    const auto input = [](int64_t n) { return static_cast<float>(n % 9); };
    const Capture out =
        runner.Run({"Median", sd::kAudio, {Signal::Scalar(std::nanf("")), Signal::Audio(input)}}, 200);
    std::vector<float> expected;
    for (int n = 0; n < 200; ++n)
        expected.push_back(input(n));
    ExpectBitEqual(out.outputs[0], expected, "a window of one");
}

// ---------------------------------------------------------------------------------------------
// MoogFF

// The ladder in closed form: four sections G = b0 (1 + z^-1) / (1 + a1 z^-1), fed back with gain k
// and solved without a delay: H = G^4 / (1 + k G^4).
Complex Ladder(float freq, float k, double w)
{
    const double t = 2.0 * std::tan(static_cast<double>(freq) * (3.1415927410125732 / kSampleRate));
    const double b0 = t / (t + 2.0);
    const double a1 = (t - 2.0) / (t + 2.0);
    const Complex g4 = std::pow(Rational({b0, b0}, {1.0, a1}, w), 4);
    return g4 / (1.0 + static_cast<double>(k) * g4);
}

TEST(MoogFF, LadderMatchesItsClosedForm)
{
    for (int blockLength : kFilterBlockLengths) {
        UnitRunner runner(blockLength);
        // Gains below 0 are 0.
        for (float k : {0.f, 2.f, 3.5f, -1.f}) {
            SCOPED_TRACE(std::to_string(k) + " block " + std::to_string(blockLength));
            const float used = std::clamp(k, 0.f, 4.f);
            const auto points = MeasureResponse(
                runner,
                {"MoogFF", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(1500.f), Signal::Scalar(k), Signal::Scalar(0.f)}},
                kProbe, [&](double w) { return Ladder(1500.f, used, w); }, {0, 0, 8192, 2048});
            // Near k = 4 the loop is close to oscillation and rings for long; 8192 samples of
            // settling leave less than 1e-7 of the start for the gains up to 3.5 at 1500 Hz.
            ExpectResponse(points, 0.001, 0.01, "ladder");
        }
    }
}

TEST(MoogFF, GainAboveFourIsFour)
{
    // At k = 4 the ladder oscillates at its cut-off, so there is no steady response to measure; a
    // gain of 5 must give exactly the samples of 4. The input starts at 0, so the constructor's
    // sample (made with the raw gain) leaves the same zero state in both.
    for (int blockLength : {1, 3, 64}) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        const auto run = [&](float k) {
            return runner.Run(
                {"MoogFF", sd::kAudio, {SineAt(440.0), Signal::Scalar(1500.f), Signal::Scalar(k), Signal::Scalar(0.f)}},
                1000);
        };
        ExpectBitEqual(run(5.f).outputs[0], run(4.f).outputs[0], "clamped to 4");
    }
}

TEST(MoogFF, ResetAboveZeroStartsEveryBlockFromSilence)
{
    for (int blockLength : {3, 40, 64}) {
        SCOPED_TRACE(blockLength);
        UnitRunner runner(blockLength);
        // Sample i of every block is the same.
        const int len = blockLength;
        const auto periodic = [len](int64_t n) { return static_cast<float>(std::sin(0.2 * static_cast<double>(n % len))); };
        const Capture out = runner.Run({"MoogFF", sd::kAudio,
                                        {Signal::Audio(periodic), Signal::Scalar(2000.f), Signal::Scalar(3.f),
                                         Signal::Scalar(1.f)}},
                                       6 * blockLength);
        const std::vector<float>& y = out.outputs[0];
        // Every block is the zero-state response to the same samples (the first one started from
        // the constructor's state, which the reset clears too).
        for (int n = blockLength; n < 6 * blockLength; ++n)
            ASSERT_EQ(y[n], y[n % blockLength]) << n;
    }
}

}  // namespace
}  // namespace unit_rig::resonant_ugens_test
