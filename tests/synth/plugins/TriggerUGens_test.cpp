// The latches, counters, timers and peak units, through real synths at every block length: each
// against a per-sample model of its rule run over the whole signal (so every state carried across
// blocks shows), at every input rate that picks another kernel, and against the worked examples
// of each unit's behaviour written out by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::trigger_ugens_test {
namespace {

using Inputs = std::vector<std::vector<float>>;

// What the model of a unit is given: every input as the unit sees it, one value per unit sample;
// the rate of each input wire; the samples per calculation and the unit's sample rate.
struct Seen {
    // Indexed as in[input][sample]. The inputs are stretched to one common length, so a model can
    // use the same n for each of them, and size() may look at input 0 alone; a unit without inputs
    // would break it.
    Inputs in;
    // Kept because the stretched values no longer show where they came from: a scalar 1 and an
    // audio signal that stays at 1 look alike in `in`, yet several models treat them differently.
    std::vector<sd::Rate> rates;
    // The block length for an audio-rate unit and 1 for a control-rate one. Models use it to find
    // the first or last sample of a calculation.
    int perCalc = 1;
    double sampleRate = kSampleRate;
    size_t size() const { return in[0].size(); }
    // Whether input i makes an edge only at the first sample of a calculation.
    bool once(size_t i) const { return rates[i] != sd::kAudio; }
};
using Model = std::function<std::vector<float>(const Seen&)>;

// An audio input sample by sample (a control-rate unit sees the first sample of each block), a
// control input block by block, a scalar once.
std::vector<float> AsSeen(const Signal& signal, sd::Rate unitRate, int blockLength, int count)
{
    std::vector<float> out;
    for (int k = 0; k < count; ++k) {
        // Stays 0 for a scalar, which therefore repeats its one value. With blocks of 64, sample 3
        // of a control-rate unit reads audio sample 192, and sample 130 of an audio-rate unit
        // reads control value 2.
        int64_t at = 0;
        if (signal.rate == sd::kAudio)
            at = unitRate == sd::kAudio ? k : int64_t{k} * blockLength;
        else if (signal.rate == sd::kControl)
            at = unitRate == sd::kAudio ? k / blockLength : k;
        out.push_back(signal.at(at));
    }
    return out;
}

struct Case {
    std::string name;
    sd::Rate rate;
    std::vector<Signal> inputs;
};

// The rate and block length are part of the label because the same case name runs under many of
// them, and a failure often shows at one length alone.
std::string Label(const std::string& unit, const Case& c, int blockLength)
{
    return unit + " " + c.name + (c.rate == sd::kAudio ? " (audio" : " (control") + " rate, block " +
           std::to_string(blockLength) + ")";
}

// Runs every case at every block length and holds it against the model: exactly when `tolerance`
// is 0, else within it.
void ExpectModel(const std::string& unit, const std::vector<Case>& cases, const Model& model, int count,
                 float tolerance = 0.f, const char* why = "the rule, sample by sample")
{
    for (const int blockLength : kBlockLengths) {
        // One world serves all cases of a block length. Each case gets a node ID of its own and is
        // freed after its capture, so its synth does not go on running beside the next one.
        RigWorld world(blockLength);
        int32_t node = 1000;
        for (const Case& c : cases) {
            SCOPED_TRACE(Label(unit, c, blockLength));
            const Capture out = RunUnit(world, {unit, c.rate, c.inputs}, count, ++node);
            world.Perform("/n_free", {node});
            Seen seen;
            seen.perCalc = c.rate == sd::kAudio ? blockLength : 1;
            // A control-rate unit calculates once per block, so its durations and rates are
            // measured in blocks: 48000 Hz with blocks of 64 gives 750 calculations per second.
            seen.sampleRate = c.rate == sd::kAudio ? kSampleRate : kSampleRate / blockLength;
            for (const Signal& s : c.inputs) {
                seen.in.push_back(AsSeen(s, c.rate, blockLength, count));
                seen.rates.push_back(s.rate);
            }
            // The model runs once over the whole signal and knows nothing of block borders except
            // through perCalc, so state that the unit loses between two blocks shows up as a
            // difference from here on.
            const std::vector<float> expected = model(seen);
            if (tolerance == 0.f)
                ExpectBitEqual(out.outputs[0], expected, why);
            else
                ExpectClose(out.outputs[0], expected, tolerance, why);
        }
    }
}

// A rise from exactly 0 counts, and staying above 0 does not. Comparisons with NaN are false, so a
// NaN cannot fire and neither can the sample right after it: NaN then 1 is no edge.
bool Edge(float now, float before) { return now > 0.f && before <= 0.f; }

// Triggers with edges at irregular places, some lasting several samples, some with values other
// than 1 and with NaN, which never fires.
float TriggerAt(int64_t n)
{
    // Tested first so that a NaN also lands next to a pulse. Sample 147 is NaN and 148 starts a
    // 0.75 pulse; since the sample before the rise is not at or below 0, that whole pulse gives no
    // edge.
    if (n % 97 == 50)
        return std::numeric_limits<float>::quiet_NaN();
    if (n % 37 < 3)
        return 0.75f;
    // This can touch the pulse above: sample 73 is 2 and sample 74 starts a run of 0.75. The value
    // changes but stays above 0, so there is one edge, at 73.
    if (n % 53 == 20)
        return 2.f;
    // The low level is sometimes 0 and mostly negative, so edges start both from exactly 0 and
    // from below it. The units that interpolate the crossing get different fractions from the two.
    return n % 11 == 0 ? 0.f : -0.25f;
}
// The amplitude grows with n, from 1 at the start to about 8 at sample 700, so running extremes
// keep being overtaken instead of settling after the first period.
float SignalAt(int64_t n) { return static_cast<float>(std::sin(0.05 * static_cast<double>(n)) * (1.0 + 0.01 * n)); }

Signal AudioTrigger() { return Signal::Audio(TriggerAt); }
// Blocks 1, 3, 6, 10 and 11 are the first high ones. 10 and 11 are neighbours, which tests a
// trigger held over two blocks: it makes one edge, at block 10.
Signal ControlTrigger() { return Signal::Control([](int64_t b) { return b % 5 == 1 || b % 7 == 3 ? 1.f : (b % 3 == 0 ? 0.f : -1.f); }); }
Signal AudioSignal() { return Signal::Audio(SignalAt); }
// Steps 13 samples along the curve per block, so that neighbouring control values differ clearly.
Signal ControlSignal() { return Signal::Control([](int64_t b) { return SignalAt(b * 13); }); }

// Counts samples of the unit, so a control-rate case runs for 700 blocks. It is no multiple of 40,
// 64 or 128, so runs at those lengths end inside a block.
constexpr int kCount = 700;

// ---- Trig1, Trig ------------------------------------------------------------------------------

std::vector<float> TrigModel(const Seen& s, bool valuePulse)
{
    std::vector<float> out;
    float prev = 0.f;
    float level = 0.f;
    int64_t hold = 0;
    for (size_t n = 0; n < s.size(); ++n) {
        // The duration is read at every sample but takes effect at an edge alone, so changing it
        // cannot stretch or cut a pulse that is already running.
        const float t = s.in[0][n];
        const int64_t length =
            std::max<int64_t>(1, static_cast<int64_t>(static_cast<float>(s.sampleRate) * s.in[1][n] + 0.5f));
        float y = 0.f;
        // An edge stores the length L and outputs the first sample; the countdown then gives L - 1
        // more, and the sample on which it reaches 0 outputs 0. No edge is looked for on that
        // closing sample, so with L = 1 a new pulse can start two samples after the last one at
        // the earliest.
        if (hold > 0) {
            --hold;
            y = hold > 0 ? level : 0.f;
        } else if (Edge(t, prev)) {
            hold = length;
            level = valuePulse ? t : 1.f;
            y = level;
        }
        // Updated during a hold as well. A trigger that is still high when the hold ends therefore
        // does not fire again until it has gone back to 0 or below.
        prev = t;
        out.push_back(y);
    }
    return out;
}

// Hold lengths of 0.2 and 1.3 ms are 9.6 and 62.4 samples, so a pulse spans block boundaries at
// every length; at control rate the same durations hold for one or a few control periods.
std::vector<Case> HoldCases()
{
    return {
        {"audio trigger, short hold", sd::kAudio, {AudioTrigger(), Signal::Scalar(0.0002f)}},
        {"audio trigger, long hold", sd::kAudio, {AudioTrigger(), Signal::Scalar(0.0013f)}},
        {"control trigger", sd::kAudio, {ControlTrigger(), Signal::Scalar(0.0013f)}},
        {"control trigger, longer hold than a block", sd::kAudio, {ControlTrigger(), Signal::Scalar(0.005f)}},
        {"zero hold", sd::kAudio, {AudioTrigger(), Signal::Scalar(0.f)}},
        {"control rate", sd::kControl, {ControlTrigger(), Signal::Scalar(0.004f)}},
    };
}

TEST(TriggerHolds, Trig1AndTrigFollowTheHoldRuleAtEveryRateAndBlockLength)
{
    // Both units run through the same cases, so a difference between them can come from nothing
    // but the pulse height.
    ExpectModel("Trig1", HoldCases(), [](const Seen& s) { return TrigModel(s, false); }, kCount);
    ExpectModel("Trig", HoldCases(), [](const Seen& s) { return TrigModel(s, true); }, kCount);
}

TEST(TriggerHolds, WorkedExamples)
{
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        // An edge at sample 3 holds 1 for 480 samples (0.01 s); a second edge inside is ignored.
        const Signal trig = Signal::Audio([](int64_t n) { return n == 3 || n == 200 ? 1.f : 0.f; });
        // The second edge at sample 200 lies inside the 480 samples and must not extend the pulse,
        // so sample 483 is already 0. The last argument is the node ID; it differs for each run
        // because these synths are not freed.
        const std::vector<float> pulse = RunUnit(world, {"Trig1", sd::kAudio, {trig, Signal::Scalar(0.01f)}}, 700, 1).outputs[0];
        std::vector<float> expected(700, 0.f);
        std::fill(expected.begin() + 3, expected.begin() + 483, 1.f);
        ExpectBitEqual(pulse, expected, "480 samples of 1 from the edge");
        // Duration 0: a single-sample 1.
        const std::vector<float> single = RunUnit(world, {"Trig1", sd::kAudio, {trig, Signal::Scalar(0.f)}}, 300, 2).outputs[0];
        std::vector<float> one(300, 0.f);
        // With no hold to hide it, the edge at sample 200 now gives its own pulse.
        one[3] = one[200] = 1.f;
        ExpectBitEqual(single, one, "a hold of 0 is one sample");
        // Trig holds the trigger's value at the edge.
        const Signal trig07 = Signal::AudioValues({0.f, 0.f, 0.7f, 0.9f, 0.f});
        // 4 / 48000 s is four samples, from sample 2 to 5. The 0.9 at sample 3 arrives while the
        // pulse runs and the trigger is already high, so the level stays 0.7.
        const std::vector<float> valued = RunUnit(world, {"Trig", sd::kAudio, {trig07, Signal::Scalar(4.f / 48000.f)}}, 8, 3).outputs[0];
        ExpectBitEqual(valued, std::vector<float>{0.f, 0.f, 0.7f, 0.7f, 0.7f, 0.7f, 0.f, 0.f}, "0.7 for four samples");
    }
}

// ---- Flip-flops and latches --------------------------------------------------------------------

std::vector<float> SetResetModel(const Seen& s)
{
    std::vector<float> out;
    float level = 0.f, prevSet = 0.f, prevReset = 0.f;
    for (size_t n = 0; n < s.size(); ++n) {
        // The reset is tested first and the set only when there is no reset edge. Both previous
        // values move on afterwards, so a set edge that loses to a reset on the same sample is
        // used up and not made good later.
        if (Edge(s.in[1][n], prevReset))
            level = 0.f;
        else if (Edge(s.in[0][n], prevSet))
            level = 1.f;
        prevSet = s.in[0][n];
        prevReset = s.in[1][n];
        out.push_back(level);
    }
    return out;
}

// The level is either 0 or 1, so 1 - level swaps the two. The first edge gives 1.
std::vector<float> ToggleModel(const Seen& s)
{
    std::vector<float> out;
    float level = 0.f, prev = 0.f;
    for (size_t n = 0; n < s.size(); ++n) {
        if (Edge(s.in[0][n], prev))
            level = 1.f - level;
        prev = s.in[0][n];
        out.push_back(level);
    }
    return out;
}

// Stays at 0 until the first edge. Input 0 is the value and input 1 the trigger, the reverse of
// units whose trigger comes first.
std::vector<float> LatchModel(const Seen& s)
{
    std::vector<float> out;
    float level = 0.f, prev = 0.f;
    for (size_t n = 0; n < s.size(); ++n) {
        if (Edge(s.in[1][n], prev))
            level = s.in[0][n];
        prev = s.in[1][n];
        out.push_back(level);
    }
    return out;
}

std::vector<float> GateModel(const Seen& s)
{
    std::vector<float> out;
    float level = 0.f;
    for (size_t n = 0; n < s.size(); ++n) {
        // No earlier sample is needed: while input 1 is above 0 the value passes straight through,
        // and a NaN gate counts as closed, leaving the last value in place.
        if (s.in[1][n] > 0.f)
            level = s.in[0][n];
        out.push_back(level);
    }
    return out;
}

std::vector<float> SchmidtModel(const Seen& s)
{
    std::vector<float> out;
    float level = 0.f;
    for (size_t n = 0; n < s.size(); ++n) {
        const float x = s.in[0][n];
        // Which threshold is tested depends on the present state, and both comparisons are strict.
        // With 0.2 and 0.8, a high level survives x = 0.2 and falls at 0.19, while a low level
        // ignores 0.8 and rises at 0.81.
        if (level == 1.f)
            level = x < s.in[1][n] ? 0.f : 1.f;
        else if (x > s.in[2][n])
            level = 1.f;
        out.push_back(level);
    }
    return out;
}

TEST(FlipFlopsAndLatches, FollowTheirRulesAtEveryRateAndBlockLength)
{
    // The same pattern shifted by 17 samples, so set and reset edges interleave irregularly
    // instead of coinciding.
    const Signal otherTrigger = Signal::Audio([](int64_t n) { return TriggerAt(n + 17); });
    ExpectModel("SetResetFF",
                {{"audio set, audio reset", sd::kAudio, {AudioTrigger(), otherTrigger}},
                 {"audio set, control reset", sd::kAudio, {AudioTrigger(), ControlTrigger()}},
                 {"control set, audio reset", sd::kAudio, {ControlTrigger(), otherTrigger}},
                 {"control rate", sd::kControl, {ControlTrigger(), Signal::Control([](int64_t b) { return b % 4 == 2 ? 1.f : 0.f; })}}},
                SetResetModel, kCount);
    ExpectModel("ToggleFF",
                {{"audio trigger", sd::kAudio, {AudioTrigger()}},
                 {"control trigger", sd::kAudio, {ControlTrigger()}},
                 {"control rate", sd::kControl, {ControlTrigger()}}},
                ToggleModel, kCount);
    // The control-rate case with an audio value can latch nothing but the first sample of a block,
    // because that is what AsSeen hands to the model.
    ExpectModel("Latch",
                {{"audio value, audio trigger", sd::kAudio, {AudioSignal(), AudioTrigger()}},
                 {"audio value, control trigger", sd::kAudio, {AudioSignal(), ControlTrigger()}},
                 {"control value, audio trigger", sd::kAudio, {ControlSignal(), AudioTrigger()}},
                 {"control rate, audio value", sd::kControl, {AudioSignal(), ControlTrigger()}}},
                LatchModel, kCount);
    ExpectModel("Gate",
                {{"audio value, audio gate", sd::kAudio, {AudioSignal(), AudioTrigger()}},
                 {"audio value, control gate", sd::kAudio, {AudioSignal(), ControlTrigger()}},
                 {"control value, control gate", sd::kAudio, {ControlSignal(), ControlTrigger()}},
                 {"control rate", sd::kControl, {ControlSignal(), ControlTrigger()}}},
                GateModel, kCount);
    ExpectModel("Schmidt",
                {{"audio signal", sd::kAudio, {AudioSignal(), Signal::Scalar(-0.3f), Signal::Scalar(0.4f)}},
                 {"control thresholds", sd::kAudio,
                  {AudioSignal(), Signal::ControlValues({-0.3f, -0.5f, 0.f}), Signal::ControlValues({0.4f, 0.2f, 0.9f})}},
                 {"control rate", sd::kControl, {ControlSignal(), Signal::Scalar(-0.3f), Signal::Scalar(0.4f)}}},
                SchmidtModel, kCount);
}

TEST(FlipFlopsAndLatches, WorkedExamples)
{
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        // Set and reset edges on the same sample: the reset wins.
        const Capture both = RunUnit(world, {"SetResetFF", sd::kAudio,
                                             {Signal::AudioValues({0.f, 1.f, 0.f, 1.f, 1.f}),
                                              Signal::AudioValues({0.f, 0.f, 0.f, 1.f, 1.f})}}, 5, 1);
        // Sample 1 sets the level. Sample 3 has both edges and clears it, and sample 4 changes
        // nothing since both inputs are still high.
        ExpectBitEqual(both.outputs[0], std::vector<float>{0.f, 1.f, 1.f, 0.f, 0.f}, "reset beats set");
        // Schmidt with lo 0.2 and hi 0.8.
        const Capture schmidt = RunUnit(world, {"Schmidt", sd::kAudio,
                                                {Signal::AudioValues({0.f, 0.5f, 0.8f, 0.81f, 0.5f, 0.2f, 0.19f, 0.5f}),
                                                 Signal::Scalar(0.2f), Signal::Scalar(0.8f)}}, 8, 2);
        ExpectBitEqual(schmidt.outputs[0], std::vector<float>{0.f, 0.f, 0.f, 1.f, 1.f, 1.f, 0.f, 0.f}, "hysteresis between 0.2 and 0.8");
        // A latch takes the value at the edge; a gate follows it while open.
        const Signal ramp = Signal::Audio([](int64_t n) { return static_cast<float>(n); });
        const Signal pulses = Signal::AudioValues({0.f, 1.f, 1.f, 0.f, 0.f, 1.f, 0.f});
        // The ramp equals its sample number, so each expected value names the sample it was taken
        // from: 1 at the first edge, 5 at the second.
        ExpectBitEqual(RunUnit(world, {"Latch", sd::kAudio, {ramp, pulses}}, 7, 3).outputs[0],
                       std::vector<float>{0.f, 1.f, 1.f, 1.f, 1.f, 5.f, 5.f}, "latched at each edge");
        ExpectBitEqual(RunUnit(world, {"Gate", sd::kAudio, {ramp, pulses}}, 7, 4).outputs[0],
                       std::vector<float>{0.f, 1.f, 2.f, 2.f, 2.f, 5.f, 5.f}, "open on 1, 2 and 5");
    }
}

// ---- Counters ---------------------------------------------------------------------------------

std::vector<float> PulseDividerModel(const Seen& s)
{
    std::vector<float> out;
    float prev = 0.f;
    // The start count is rounded to the nearest integer, while the divisor is truncated below.
    // Starting from 2.6 gives 3, and a divisor of 4.9 acts as 4, so the very first edge already
    // fires.
    int64_t count = static_cast<int64_t>(std::floor(static_cast<double>(s.in[2][0]) + 0.5));
    for (size_t n = 0; n < s.size(); ++n) {
        float y = 0.f;
        // The && stops at a sample without an edge, so the count rises on edges alone. Using >=
        // matters when the divisor changes: if it drops below the present count, the next edge
        // fires at once instead of being missed for good.
        if (Edge(s.in[0][n], prev) && ++count >= static_cast<int64_t>(s.in[1][n])) {
            count = 0;
            y = 1.f;
        }
        prev = s.in[0][n];
        out.push_back(y);
    }
    return out;
}

std::vector<float> PulseCountModel(const Seen& s)
{
    std::vector<float> out;
    // A scalar reset is not watched at all. Without this test a constant 1 would look like an edge
    // at sample 0 and swallow a trigger that falls there.
    const bool resets = s.rates[1] != sd::kScalar;
    float level = 0.f, prevTrig = 0.f, prevReset = 0.f;
    for (size_t n = 0; n < s.size(); ++n) {
        if (resets && Edge(s.in[1][n], prevReset))
            level = 0.f;
        else if (Edge(s.in[0][n], prevTrig))
            level += 1.f;
        prevTrig = s.in[0][n];
        prevReset = s.in[1][n];
        out.push_back(level);
    }
    return out;
}

int64_t Wrap(int64_t x, int64_t lo, int64_t hi)
{
    // Both ends belong to the range, hence the + 1: 0 to 3 has four values. When hi is lo - 1 the
    // size comes out as 0, and the early return keeps the remainder below from dividing by zero.
    const int64_t r = hi - lo + 1;
    if (r == 0)
        return lo;
    // The remainder takes the sign of x - lo, so values under lo need a correction: -1 in 0 to 3
    // gives -1, then 3. With lo 5 and hi 2 the size is -2, and the result alternates between 5 and
    // 6.
    int64_t m = (x - lo) % r;
    if (m < 0)
        m += std::abs(r);
    return lo + m;
}

// An audio-rate Stepper with an audio trigger and a scalar reset never resets.
std::vector<float> StepperModel(const Seen& s, bool resets)
{
    std::vector<float> out;
    // The start value is truncated but not wrapped, unlike the value set by a reset edge. With a
    // range of 0 to 3 and a reset value of 7 the level is 7 until the first edge, but a reset puts
    // it at 3.
    float level = std::trunc(s.in[5][0]), prevTrig = 0.f, prevReset = 0.f;
    for (size_t n = 0; n < s.size(); ++n) {
        const auto lo = static_cast<int64_t>(s.in[2][n]);
        const auto hi = static_cast<int64_t>(s.in[3][n]);
        if (resets && Edge(s.in[1][n], prevReset))
            level = static_cast<float>(Wrap(static_cast<int64_t>(s.in[5][n]), lo, hi));
        else if (Edge(s.in[0][n], prevTrig))
            level = static_cast<float>(Wrap(static_cast<int64_t>(level) + static_cast<int64_t>(s.in[4][n]), lo, hi));
        // Stored even on a reset, so a trigger edge on the same sample as the reset is dropped and
        // does not step the level one sample later.
        prevTrig = s.in[0][n];
        prevReset = s.in[1][n];
        out.push_back(level);
    }
    return out;
}

std::vector<float> TDelayModel(const Seen& s)
{
    std::vector<float> out;
    int64_t count = 0;
    float prev = 0.f;
    for (size_t n = 0; n < s.size(); ++n) {
        float y = 0.f;
        // The count has three states: above 1 it waits, at 1 it fires, at 0 it listens. An edge
        // that sets it to L gives the 1 exactly L samples later. Edges during the wait or on the
        // firing sample are ignored.
        if (count > 1) {
            --count;
        } else if (count == 1) {
            count = 0;
            y = 1.f;
        } else if (Edge(s.in[0][n], prev)) {
            // Rounded, with a floor of one sample: 0.0007 s at 48000 Hz is 33.6 samples and
            // becomes 34, and a delay of 0 still puts the 1 on the next sample, not on the edge
            // itself.
            count = std::max<int64_t>(1, static_cast<int64_t>(s.sampleRate * s.in[1][n] + 0.5));
        }
        prev = s.in[0][n];
        out.push_back(y);
    }
    return out;
}

TEST(Counters, FollowTheirRulesAtEveryRateAndBlockLength)
{
    ExpectModel("PulseDivider",
                {{"divisor 3", sd::kAudio, {AudioTrigger(), Signal::Scalar(3.f), Signal::Scalar(0.f)}},
                 {"divisor 4 from 2.6", sd::kAudio, {AudioTrigger(), Signal::Scalar(4.9f), Signal::Scalar(2.6f)}},
                 {"control trigger, changing divisor", sd::kAudio,
                  {ControlTrigger(), Signal::ControlValues({2.f, 2.f, 5.f, 1.f}), Signal::Scalar(0.f)}},
                 {"control rate", sd::kControl, {ControlTrigger(), Signal::Scalar(2.f), Signal::Scalar(1.f)}}},
                PulseDividerModel, kCount);
    const Signal audioReset = Signal::Audio([](int64_t n) { return n % 150 == 149 ? 1.f : 0.f; });
    const Signal controlReset = Signal::Control([](int64_t b) { return b % 6 == 5 ? 1.f : 0.f; });
    ExpectModel("PulseCount",
                {{"audio reset", sd::kAudio, {AudioTrigger(), audioReset}},
                 {"control reset", sd::kAudio, {AudioTrigger(), controlReset}},
                 {"scalar reset above 0 is never an edge", sd::kAudio, {AudioTrigger(), Signal::Scalar(1.f)}},
                 {"control rate", sd::kControl, {ControlTrigger(), controlReset}}},
                PulseCountModel, kCount);
    // Input order is trigger, reset, lowest, highest, step and reset value. StepperModel reads
    // them by these positions, so the two must change together.
    const auto stepper = [](const Signal& trig, const Signal& reset, float lo, float hi, float step, float resetValue) {
        return std::vector<Signal>{trig, reset, Signal::Scalar(lo), Signal::Scalar(hi), Signal::Scalar(step),
                                   Signal::Scalar(resetValue)};
    };
    ExpectModel("Stepper",
                {{"audio reset", sd::kAudio, stepper(AudioTrigger(), audioReset, -2.f, 5.f, 3.f, 1.f)},
                 {"control reset", sd::kAudio, stepper(AudioTrigger(), controlReset, 0.f, 3.f, -1.f, 7.f)},
                 {"control trigger", sd::kAudio, stepper(ControlTrigger(), controlReset, 2.f, 9.f, 2.f, 0.f)},
                 {"control rate", sd::kControl, stepper(ControlTrigger(), controlReset, 0.f, 4.f, 1.f, 2.f)},
                 {"min above max", sd::kAudio, stepper(AudioTrigger(), audioReset, 5.f, 2.f, 1.f, 0.f)}},
                [](const Seen& s) { return StepperModel(s, true); }, kCount);
    // Needs its own call because the model is told to ignore the reset. The scalar is 1 on
    // purpose: were it examined, it would count as an edge at sample 0.
    ExpectModel("Stepper",
                {{"scalar reset: no reset", sd::kAudio, stepper(AudioTrigger(), Signal::Scalar(1.f), 0.f, 6.f, 1.f, 3.f)}},
                [](const Seen& s) { return StepperModel(s, false); }, kCount);
    ExpectModel("TDelay",
                {{"one sample", sd::kAudio, {AudioTrigger(), Signal::Scalar(1.f / 48000.f)}},
                 {"2 ms", sd::kAudio, {AudioTrigger(), Signal::Scalar(0.002f)}},
                 {"control trigger", sd::kAudio, {ControlTrigger(), Signal::Scalar(0.0007f)}},
                 {"control rate", sd::kControl, {ControlTrigger(), Signal::Scalar(0.003f)}}},
                TDelayModel, kCount);
}

TEST(Counters, WorkedExamples)
{
    RigWorld world(40);
    // Triggers on every other sample: the nth trigger at sample 2n - 1.
    const Signal every2 = Signal::Audio([](int64_t n) { return n % 2 == 1 ? 1.f : 0.f; });
    // Turns sample positions back into trigger numbers, so the expectations read as a count:
    // sample 5 is trigger (5 + 1) / 2 = 3.
    const auto triggersPulsed = [](const std::vector<float>& out) {
        std::vector<int> which;
        for (size_t n = 0; n < out.size(); ++n)
            if (out[n] == 1.f)
                which.push_back(static_cast<int>(n + 1) / 2);
        return which;
    };
    EXPECT_EQ(triggersPulsed(RunUnit(world, {"PulseDivider", sd::kAudio, {every2, Signal::Scalar(3.f), Signal::Scalar(0.f)}}, 19, 1).outputs[0]),
              (std::vector<int>{3, 6, 9}));
    // Starting from 2, the first trigger brings the count to 3 and fires. The count then restarts
    // at 0, so the following pulses are three triggers apart: 4 and 7.
    EXPECT_EQ(triggersPulsed(RunUnit(world, {"PulseDivider", sd::kAudio, {every2, Signal::Scalar(3.f), Signal::Scalar(2.f)}}, 15, 2).outputs[0]),
              (std::vector<int>{1, 4, 7}));

    // Reads the odd samples, where the triggers sit. The samples between them hold the level and
    // would only repeat it.
    const auto levelsAtTriggers = [](const std::vector<float>& out) {
        std::vector<float> levels;
        for (size_t n = 1; n < out.size(); n += 2)
            levels.push_back(out[n]);
        return levels;
    };
    const auto stepper = [&](float step, float resetValue, const Signal& reset, int32_t node) {
        return levelsAtTriggers(RunUnit(world, {"Stepper", sd::kAudio,
                                                {every2, reset, Signal::Scalar(0.f), Signal::Scalar(3.f),
                                                 Signal::Scalar(step), Signal::Scalar(resetValue)}}, 10, node).outputs[0]);
    };
    EXPECT_EQ(stepper(1.f, 0.f, Signal::Scalar(0.f), 3), (std::vector<float>{1.f, 2.f, 3.f, 0.f, 1.f}));
    // The first step goes from 0 to -1, which wraps to 3, the top of the range.
    EXPECT_EQ(stepper(-1.f, 0.f, Signal::Scalar(0.f), 4), (std::vector<float>{3.f, 2.f, 1.f, 0.f, 3.f}));
    // A reset value of 7 wraps to 3.
    const Signal resetAt4 = Signal::Audio([](int64_t n) { return n == 4 ? 1.f : 0.f; });
    const std::vector<float> reset = RunUnit(world, {"Stepper", sd::kAudio,
                                                     {every2, resetAt4, Signal::Scalar(0.f), Signal::Scalar(3.f),
                                                      Signal::Scalar(1.f), Signal::Scalar(7.f)}}, 8, 5).outputs[0];
    // Sample 4 lies between the triggers at 3 and 5, so this value comes from the reset edge
    // alone.
    EXPECT_EQ(reset[4], 3.f);
    EXPECT_EQ(reset[5], 0.f) << "the next trigger steps on from 3 and wraps";

    // TDelay of one sample: the edge at sample 1 gives a 1 at sample 2, nothing else.
    const std::vector<float> delayed = RunUnit(world, {"TDelay", sd::kAudio, {Signal::AudioValues({0.f, 1.f}), Signal::Scalar(1.f / 48000.f)}}, 6, 6).outputs[0];
    ExpectBitEqual(delayed, std::vector<float>{0.f, 0.f, 1.f, 0.f, 0.f, 0.f}, "one 1, one sample after the edge");
}

// ---- Timing and ramps -------------------------------------------------------------------------

std::vector<float> CrossingsModel(const Seen& s, bool frequency)
{
    std::vector<float> out;
    float level = 0.f, prevFrac = 0.f;
    // Frequency starts from the signal's own first value, so sample 0 cannot be a crossing. Timing
    // starts from 0, so a trigger already high at sample 0 is an edge and becomes the point from
    // which the next one is measured.
    float prevIn = frequency ? s.in[0][0] : 0.f;
    // The count is raised before it is used, so -1 makes sample 0 count as time 0 for the timer.
    // An impulse at sample 0 and one at 24000 are then 24000 samples apart, not 24001.
    int64_t count = frequency ? 0 : -1;
    for (size_t n = 0; n < s.size(); ++n) {
        const float x = s.in[0][n];
        ++count;
        // For frequency, a crossing fewer than 5 samples after the last accepted one is skipped.
        // It resets neither the count nor the fraction, so the measurement runs on to the next
        // accepted crossing.
        if ((!frequency || count > 4) && Edge(x, prevIn)) {
            // The crossing is placed on a straight line between the two samples: from -0.25 to
            // 0.75 it lies 0.25 of the way. Adding this fraction to the count and taking off the
            // previous one gives the distance between crossings, not between samples.
            const float frac = -prevIn / (x - prevIn);
            const float period = static_cast<float>(count) + frac - prevFrac;
            level = frequency ? static_cast<float>(s.sampleRate) / period : static_cast<float>(1.0 / s.sampleRate) * period;
            prevFrac = frac;
            count = 0;
        }
        prevIn = x;
        out.push_back(level);
    }
    return out;
}

// Sweep: a scalar trigger never fires.
std::vector<float> SweepModel(const Seen& s)
{
    std::vector<float> out;
    double level = 0.0;
    float prev = 0.f;
    for (size_t n = 0; n < s.size(); ++n) {
        const float t = s.in[0][n];
        // The division is written as a multiplication by the reciprocal to follow the same double
        // arithmetic as the unit; since the comparison is exact, another order of operations could
        // differ in the last bit.
        const double step = static_cast<double>(s.in[1][n]) * (1.0 / s.sampleRate);
        // An edge restarts the ramp a fraction of a step above 0, matching where between the two
        // samples the trigger crossed: from -0.25 to 0.75 that is 0.25 of a step, and from exactly
        // 0 it is 0.
        if (s.rates[0] != sd::kScalar && Edge(t, prev))
            level = static_cast<double>(-prev / (t - prev)) * step;
        prev = t;
        // The output comes before the step, so the edge sample shows the restart value itself. The
        // sum stays in double and is narrowed for the output alone, which keeps float rounding
        // from piling up.
        out.push_back(static_cast<float>(level));
        level += step;
    }
    return out;
}

// One step of the range, then, when that is not enough, as many as it takes.
double WrapPhase(double x, double lo, double hi)
{
    const double range = hi - lo;
    // The range includes lo but not hi, so a phase that lands exactly on hi goes back to lo.
    if (x >= lo && x < hi)
        return x;
    // One step is tried before the floor because the two ways can round differently. In -1 to 2.5,
    // a phase of 11 first becomes 7.5, which is still too high, and the floor then takes off two
    // more ranges of 3.5 to leave 0.5.
    x += x >= hi ? -range : range;
    if (x >= lo && x < hi)
        return x;
    // An empty range would divide by zero below, so it settles on lo.
    if (hi == lo)
        return lo;
    return x - range * std::floor((x - lo) / range);
}

// Phasor with the trigger per sample: the level jumps to the reset position plus the fraction of
// the rate at which the trigger crossed; the wrap follows the output.
std::vector<float> PhasorModel(const Seen& s)
{
    std::vector<float> out;
    double level = s.in[2][0];
    float prev = 0.f;
    for (size_t n = 0; n < s.size(); ++n) {
        const float t = s.in[0][n];
        const float rate = s.in[1][n];
        // From -0.25 to 0.75 the factor is 1 + 0.25 / 1 = 1.25, so a reset position of 0.25 at a
        // rate of 0.0375 gives 0.296875. From exactly 0 the factor is 1, one full step past the
        // reset position.
        if (Edge(t, prev))
            level = static_cast<double>(s.in[4][n] + (1.f - prev / (t - prev)) * rate);
        prev = t;
        out.push_back(static_cast<float>(level));
        // Wrapping comes after the output, so a level set by an edge is shown as it is, even
        // outside the range, and is brought back for the next sample.
        level = WrapPhase(level + rate, s.in[2][n], s.in[3][n]);
    }
    return out;
}

// Phasor of an audio-rate unit with a trigger read once: an edge sets the reset position exactly,
// and the wrap comes before the output.
std::vector<float> PhasorOnceModel(const Seen& s)
{
    std::vector<float> out;
    double level = s.in[2][0];
    float prev = 0.f;
    for (size_t n = 0; n < s.size(); ++n) {
        // The trigger is tested on the first sample of each calculation, and prev holds the value
        // from the calculation before. A trigger that stays high over two blocks thus resets once.
        if (n % static_cast<size_t>(s.perCalc) == 0) {
            if (Edge(s.in[0][n], prev))
                level = s.in[4][n];
            prev = s.in[0][n];
        }
        // Unlike in the model above, a reset position outside the range is folded back before it
        // can be heard.
        level = WrapPhase(level, s.in[2][n], s.in[3][n]);
        out.push_back(static_cast<float>(level));
        level += s.in[1][n];
    }
    return out;
}

TEST(TimingAndRamps, FollowTheirRulesAtEveryRateAndBlockLength)
{
    // The 0.3 offset makes the wave start above 0, so its first upward crossing comes almost a
    // full period later. 523 Hz is about 91.8 samples, which puts the crossings between samples
    // and exercises the fractions.
    const Signal wave = Signal::Audio([](int64_t n) { return static_cast<float>(std::sin(2 * std::numbers::pi * 523.0 * n / 48000.0 + 0.3)); });
    // A wave whose crossings come closer together than 5 samples now and then.
    const Signal jittery = Signal::Audio([](int64_t n) { return (n % 29 < 3 || n % 29 == 5) ? 0.5f : -0.5f; });
    ExpectModel("ZeroCrossing",
                {{"sine", sd::kAudio, {wave}}, {"close crossings", sd::kAudio, {jittery}},
                 {"control rate", sd::kControl, {wave}}},
                [](const Seen& s) { return CrossingsModel(s, true); }, kCount);
    // Shares CrossingsModel with the unit above; the false flag gives seconds instead of Hz and
    // removes the minimum distance.
    ExpectModel("Timer",
                {{"triggers", sd::kAudio, {AudioTrigger()}}, {"close crossings", sd::kAudio, {jittery}},
                 {"control rate", sd::kControl, {ControlTrigger()}}},
                [](const Seen& s) { return CrossingsModel(s, false); }, kCount);
    const Signal audioRate = Signal::Audio([](int64_t n) { return 100.f + static_cast<float>(n % 50); });
    // Sweep's level is a double sum of steps; the model adds the same steps in the same order.
    ExpectModel("Sweep",
                {{"audio trigger, audio rate", sd::kAudio, {AudioTrigger(), audioRate}},
                 {"audio trigger, control rate", sd::kAudio, {AudioTrigger(), Signal::ControlValues({48.f, 96.f, 3.f})}},
                 {"control trigger, audio rate", sd::kAudio, {ControlTrigger(), audioRate}},
                 {"control trigger, scalar rate", sd::kAudio, {ControlTrigger(), Signal::Scalar(480.f)}},
                 {"scalar trigger never fires", sd::kAudio, {Signal::Scalar(1.f), Signal::Scalar(480.f)}},
                 {"control rate", sd::kControl, {ControlTrigger(), Signal::Scalar(2.f)}}},
                SweepModel, kCount);
    // The range -1 to 2.5 and the reset position 0.25 are the same for each case, so a step above
    // 7, twice the range, needs several wraps; the 9.3 case relies on that.
    const auto phasor = [](const Signal& trig, const Signal& rate) {
        return std::vector<Signal>{trig, rate, Signal::Scalar(-1.f), Signal::Scalar(2.5f), Signal::Scalar(0.25f)};
    };
    const Signal audioStep = Signal::Audio([](int64_t n) { return 0.01f + 0.001f * static_cast<float>(n % 7); });
    ExpectModel("Phasor",
                {{"audio trigger, audio rate", sd::kAudio, phasor(AudioTrigger(), audioStep)},
                 {"audio trigger, scalar rate", sd::kAudio, phasor(AudioTrigger(), Signal::Scalar(0.0375f))},
                 {"fast: several wraps at once", sd::kAudio, phasor(AudioTrigger(), Signal::Scalar(9.3f))},
                 {"control rate", sd::kControl, phasor(ControlTrigger(), Signal::Scalar(0.4f))}},
                PhasorModel, kCount);
    // Kept apart because an audio-rate unit with a control trigger follows the other model: one
    // test per block and the wrap before the output.
    ExpectModel("Phasor", {{"control trigger", sd::kAudio, phasor(ControlTrigger(), Signal::Scalar(0.0375f))}},
                PhasorOnceModel, kCount);
}

TEST(TimingAndRamps, WorkedExamples)
{
    for (const int blockLength : {1, 40, 64, 128}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        // 100 Hz sine: 100 Hz once two upward crossings have been seen.
        const Signal sine = Signal::Audio([](int64_t n) { return static_cast<float>(std::sin(2 * std::numbers::pi * 100.0 * n / 48000.0 - 0.1)); });
        // Crossings fall near samples 7.6 and 487.6 and then every 480. The first is measured from
        // the start of the run and gives no true period, so a late sample is compared, well after
        // the second.
        const std::vector<float> freq = RunUnit(world, {"ZeroCrossing", sd::kAudio, {sine}}, 2000, 1).outputs[0];
        // The crossing is interpolated linearly between samples of a 480-sample period; the
        // curvature of the sine over one sample moves it by far less than 1e-4 of a sample.
        EXPECT_NEAR(freq[1999], 100.f, 0.01f);
        // 2 Hz impulses: 0.5 s apart.
        const Signal impulses = Signal::Audio([](int64_t n) { return n % 24000 == 0 ? 1.f : 0.f; });
        const std::vector<float> period = RunUnit(world, {"Timer", sd::kAudio, {impulses}}, 24001, 2).outputs[0];
        // The impulse at sample 0 starts the measurement and the one at 24000 ends it. Both rise
        // from exactly 0, so their fractions are 0 and the period is 24000 samples.
        EXPECT_FLOAT_EQ(period[24000], 0.5f);
        // Sweep at rate 1 counts seconds and restarts at a trigger.
        const Signal restart = Signal::Audio([](int64_t n) { return n == 4800 ? 1.f : 0.f; });
        // Sample n shows n steps of 1/48000 s. After the restart at 4800, sample 9599 is 4799
        // steps on, the same as sample 4799, hence the equal expectations.
        const std::vector<float> seconds = RunUnit(world, {"Sweep", sd::kAudio, {restart, Signal::Scalar(1.f)}}, 9600, 3).outputs[0];
        EXPECT_NEAR(seconds[4799], 4799.0 / 48000.0, 1e-6);
        EXPECT_EQ(seconds[4800], 0.f) << "the trigger jumped from exactly 0 to 1: the ramp restarts at 0";
        EXPECT_NEAR(seconds[9599], 4799.0 / 48000.0, 1e-6);
        // Phasor from 0 to 10 by 3.
        const std::vector<float> phase = RunUnit(world, {"Phasor", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(3.f), Signal::Scalar(0.f), Signal::Scalar(10.f), Signal::Scalar(0.f)}}, 6, 4).outputs[0];
        // 9 + 3 is 12, which becomes 2 after taking off the range of 10.
        ExpectBitEqual(phase, std::vector<float>{0.f, 3.f, 6.f, 9.f, 2.f, 5.f}, "wraps at 10");
        const std::vector<float> stuck = RunUnit(world, {"Phasor", sd::kAudio, {Signal::Scalar(0.f), Signal::Scalar(3.f), Signal::Scalar(4.f), Signal::Scalar(4.f), Signal::Scalar(0.f)}}, 5, 5).outputs[0];
        ExpectBitEqual(stuck, std::vector<float>{4.f, 4.f, 4.f, 4.f, 4.f}, "start = end outputs start");
    }
}

// ---- Peaks and extremes -----------------------------------------------------------------------

struct PeakOp {
    // Of turns a sample into what is compared, and Keep picks the winner of two such values. Here
    // it is the magnitude, so -0.7 counts as a peak of 0.7.
    static float Of(float x) { return std::fabs(x); }
    static float Keep(float a, float b) { return std::max(a, b); }
};
// Works on signed values: a signal that stays below 0 has a negative maximum.
struct MaxOp {
    static float Of(float x) { return x; }
    static float Keep(float a, float b) { return std::max(a, b); }
};
struct MinOp {
    static float Of(float x) { return x; }
    static float Keep(float a, float b) { return std::min(a, b); }
};

// Audio trigger: reset after the output of the edge sample. Control trigger: the calculation's
// extreme, then a reset from its last sample when the trigger made an edge. Scalar: never reset.
// A Peak of an audio signal calculated one sample at a time (block length 1) looks at the signal's
// block of one sample, and a control trigger drops the old peak before it.
template <class Op>
std::vector<float> ExtremeModel(const Seen& s)
{
    std::vector<float> out;
    // Starts from the first sample and not from 0, which would otherwise be reported as the
    // maximum of a negative signal or the minimum of a positive one.
    float level = Op::Of(s.in[0][0]);
    float prev = 0.f;
    const size_t per = static_cast<size_t>(s.perCalc);
    const bool dropBefore = std::is_same_v<Op, PeakOp> && per == 1 && s.rates[0] == sd::kAudio && s.rates[1] == sd::kControl;
    for (size_t n = 0; n < s.size(); ++n) {
        const float x = Op::Of(s.in[0][n]);
        // Dropping the level here means the edge's own sample already shows the new peak. The
        // reset after the output then fires too but changes nothing, as the level is x by that
        // time.
        if (dropBefore && Edge(s.in[1][n], prev))
            level = x;
        level = Op::Keep(level, x);
        out.push_back(level);
        // The output has been stored by now, so the edge sample still includes the old extreme; x
        // replaces it as the starting point for the next sample. There is no branch for a scalar,
        // whose extreme is therefore kept to the end.
        if (s.rates[1] == sd::kAudio) {
            if (Edge(s.in[1][n], prev))
                level = x;
            prev = s.in[1][n];
        } else if (s.rates[1] == sd::kControl && n % per == per - 1) {
            // The trigger value is the same throughout the block, so reading it at the last sample
            // loses nothing. With blocks of 64, an edge in block 1 resets at sample 127, and block
            // 2 is the first to show it.
            if (Edge(s.in[1][n], prev))
                level = x;
            prev = s.in[1][n];
        }
    }
    return out;
}

TEST(PeaksAndExtremes, FollowTheirRulesAtEveryRateAndBlockLength)
{
    // The control-rate case uses a control signal on purpose: a control-rate peak of an audio
    // signal looks at more than the first sample that AsSeen provides, so it cannot be checked
    // with this model.
    const std::vector<Case> cases = {
        {"audio trigger", sd::kAudio, {AudioSignal(), AudioTrigger()}},
        {"control trigger", sd::kAudio, {AudioSignal(), ControlTrigger()}},
        {"scalar trigger", sd::kAudio, {AudioSignal(), Signal::Scalar(1.f)}},
        {"control signal", sd::kAudio, {ControlSignal(), AudioTrigger()}},
        {"control rate, control signal", sd::kControl, {ControlSignal(), ControlTrigger()}},
    };
    ExpectModel("Peak", cases, ExtremeModel<PeakOp>, kCount);
    ExpectModel("RunningMax", cases, ExtremeModel<MaxOp>, kCount);
    ExpectModel("RunningMin", cases, ExtremeModel<MinOp>, kCount);
}

// A control-rate Peak of an audio signal looks at the signal's whole block. With a control trigger
// the scalar kernel (block length 1) drops the old peak before the block, the vector one after it.
TEST(PeaksAndExtremes, ControlRatePeakOfAnAudioSignalSeesTheWholeBlock)
{
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const int blocks = 20;
        // Three magnitudes are kept per block: its largest, for the output, and its first and
        // last, from which the peak restarts depending on the kernel.
        std::vector<float> blockMax(blocks, 0.f), blockFirst(blocks), blockLast(blocks);
        for (int b = 0; b < blocks; ++b) {
            for (int j = 0; j < blockLength; ++j)
                blockMax[b] = std::max(blockMax[b], std::fabs(SignalAt(int64_t{b} * blockLength + j)));
            blockFirst[b] = std::fabs(SignalAt(int64_t{b} * blockLength));
            blockLast[b] = std::fabs(SignalAt(int64_t{b} * blockLength + blockLength - 1));
        }
        const Signal trig = Signal::Control([](int64_t b) { return b % 4 == 2 ? 1.f : 0.f; });
        const std::vector<float> out = RunUnit(world, {"Peak", sd::kControl, {AudioSignal(), trig}}, blocks, 1).outputs[0];
        std::vector<float> expected;
        float level = std::fabs(SignalAt(0));
        // Lengths divisible by 8 take the path that resets after the block. Its edge in block 2
        // first shows in block 3, whereas at length 1 block 2 itself already starts afresh.
        const bool dropAfter = blockLength % 8 == 0;
        for (int b = 0; b < blocks; ++b) {
            const bool edge = b % 4 == 2;
            if (edge && !dropAfter)
                level = blockFirst[b];
            level = std::max(level, blockMax[b]);
            expected.push_back(level);
            if (edge && dropAfter)
                level = blockLast[b];
        }
        ExpectBitEqual(out, expected, "the running peak of whole blocks");

        const std::vector<float> never = RunUnit(world, {"Peak", sd::kControl, {AudioSignal(), Signal::Scalar(1.f)}}, blocks, 2).outputs[0];
        std::vector<float> running;
        float peak = std::fabs(SignalAt(0));
        // Nothing lowers the peak, so the expected output can stay level or rise but not fall,
        // although the scalar trigger is above 0.
        for (int b = 0; b < blocks; ++b)
            running.push_back(peak = std::max(peak, blockMax[b]));
        ExpectBitEqual(never, running, "a scalar trigger never resets");

        // An audio trigger: the output is the peak up to the block's last edge.
        const Signal audioTrig = Signal::Audio([blockLength](int64_t n) { return n % blockLength == blockLength / 2 && n / blockLength % 3 == 1 ? 1.f : 0.f; });
        // The trigger is high for one sample in the middle of blocks 1, 4, 7 and so on. At block
        // length 1 the middle is sample 0 of the block, so every third sample is an edge.
        const std::vector<float> edged = RunUnit(world, {"Peak", sd::kControl, {AudioSignal(), audioTrig}}, blocks, 3).outputs[0];
        std::vector<float> atEdges;
        float p = std::fabs(SignalAt(0));
        for (int b = 0; b < blocks; ++b) {
            // A magnitude cannot be negative, so -1 can stand for a block without an edge.
            float shown = -1.f;
            for (int j = 0; j < blockLength; ++j) {
                const int64_t n = int64_t{b} * blockLength + j;
                const float x = std::fabs(SignalAt(n));
                p = std::max(p, x);
                // The previous trigger value is worked out anew from n - 1, which also gives the
                // right answer at the first sample of a block, where the previous sample belongs
                // to the block before. Before sample 0 it is taken as 0.
                const float prevT = n > 0 ? (((n - 1) % blockLength == blockLength / 2 && (n - 1) / blockLength % 3 == 1) ? 1.f : 0.f) : 0.f;
                const float t = (n % blockLength == blockLength / 2 && n / blockLength % 3 == 1) ? 1.f : 0.f;
                if (t > 0.f && prevT <= 0.f) {
                    // The peak is noted before it is replaced by the edge's sample. Samples after
                    // the edge go on raising p but appear in the next block's output, not in this
                    // one.
                    shown = p;
                    p = x;
                }
            }
            // Without an edge the block shows the running peak so far.
            atEdges.push_back(shown >= 0.f ? shown : p);
        }
        ExpectBitEqual(edged, atEdges, "the peak up to and including the last edge");
    }
}

std::vector<float> PeakFollowerModel(const Seen& s)
{
    std::vector<float> out;
    float level = std::fabs(s.in[0][0]);
    for (size_t n = 0; n < s.size(); ++n) {
        const float x = std::fabs(s.in[0][n]);
        // A rise is followed at once. On the way down the distance to the input shrinks by the
        // factor: from 1 toward an input of 0 with 0.9 the next level is 0.9, then 0.81.
        level = x >= level ? x : x + s.in[1][n] * (level - x);
        out.push_back(level);
    }
    return out;
}

TEST(PeaksAndExtremes, PeakFollowerDecaysByItsFactorPerSample)
{
    // The control decay here is constant, because the model applies the factor as given and knows
    // nothing of a walk between two values.
    ExpectModel("PeakFollower",
                {{"scalar decay", sd::kAudio, {AudioSignal(), Signal::Scalar(0.99f)}},
                 {"steady control decay", sd::kAudio, {AudioSignal(), Signal::Control([](int64_t) { return 0.95f; })}},
                 {"control rate", sd::kControl, {AudioSignal(), Signal::Scalar(0.5f)}}},
                PeakFollowerModel, kCount);
    // A decay that changes is walked toward its new value within the block, then used as it is.
    RigWorld world(64);
    const Signal decay = Signal::ControlValues({0.9f, 0.9f, 0.99f});
    const Signal burst = Signal::Audio([](int64_t n) { return n == 0 || n == 128 ? 1.f : 0.f; });
    // Between the bursts the input is 0, so the ratio of two neighbouring outputs is the decay
    // itself. The second burst at sample 128 lifts the level back to 1 exactly where the decay
    // starts to change from 0.9 to 0.99.
    const std::vector<float> out = RunUnit(world, {"PeakFollower", sd::kAudio, {burst, decay}}, 256, 1).outputs[0];
    EXPECT_LT(out[127], out[126]);
    EXPECT_NEAR(out[129] / out[128], 0.9f, 1e-6f) << "the walk starts at the stored decay";
    EXPECT_GT(out[191] / out[190], 0.98f) << "and nears the new one by the block's end";
    EXPECT_NEAR(out[255] / out[254], 0.99f, 1e-6f) << "the next block uses the new decay";
}

// ---- Selectors --------------------------------------------------------------------------------

std::vector<float> SelectorModel(const Seen& s, bool most)
{
    std::vector<float> out;
    float prevA = 0.f, prevB = 0.f;
    // The starting choice matters until the first difference: the second input for the most
    // change, the first for the least.
    int choice = most ? 1 : 0;
    for (size_t n = 0; n < s.size(); ++n) {
        const float a = s.in[0][n], b = s.in[1][n];
        // Positive when the first input moved more since the last sample. When it is 0 neither
        // branch runs and the earlier choice stays. Both previous values start at 0, so the first
        // sample counts as a change from 0.
        const float d = std::fabs(a - prevA) - std::fabs(b - prevB);
        if (d > 0.f)
            choice = most ? 0 : 1;
        else if (d < 0.f)
            choice = most ? 1 : 0;
        prevA = a;
        prevB = b;
        // What is output is the present value of the chosen input, not the size of its change.
        out.push_back(choice == 0 ? a : b);
    }
    return out;
}

std::vector<float> LastValueModel(const Seen& s)
{
    std::vector<float> out;
    float prev = s.in[0][0], current = s.in[0][0];
    for (size_t n = 0; n < s.size(); ++n) {
        // Read once per calculation: the test is made at the first sample of each.
        if (s.rates[0] == sd::kAudio || n % static_cast<size_t>(s.perCalc) == 0) {
            // The distance is taken from the last accepted value and not from the sample before,
            // so a slow drift adds up until it is large enough. With a minimum of 0 the test
            // passes each time, and the output is simply the value from one test earlier.
            if (std::fabs(s.in[0][n] - current) >= s.in[1][n]) {
                // The old value has to be saved before it is overwritten; the other way round both
                // would hold the new one.
                prev = current;
                current = s.in[0][n];
            }
        }
        out.push_back(prev);
    }
    return out;
}

TEST(Selectors, FollowTheirRulesAtEveryRateAndBlockLength)
{
    // Holds each level for 7 samples, so it moves by 0 most of the time and then jumps. The other
    // input wins in between and the choice flips at the jumps.
    const Signal steps = Signal::Audio([](int64_t n) { return static_cast<float>((n / 7) % 5) * 0.3f; });
    const std::vector<Case> cases = {
        {"both audio", sd::kAudio, {AudioSignal(), steps}},
        {"audio and control", sd::kAudio, {AudioSignal(), ControlSignal()}},
        {"control and audio", sd::kAudio, {ControlSignal(), steps}},
        {"control rate", sd::kControl, {AudioSignal(), ControlSignal()}},
    };
    ExpectModel("MostChange", cases, [](const Seen& s) { return SelectorModel(s, true); }, kCount);
    ExpectModel("LeastChange", cases, [](const Seen& s) { return SelectorModel(s, false); }, kCount);
    ExpectModel("LastValue",
                {{"audio", sd::kAudio, {AudioSignal(), Signal::Scalar(0.2f)}},
                 {"control signal, no minimum", sd::kAudio, {ControlSignal(), Signal::Scalar(0.f)}},
                 {"control rate", sd::kControl, {ControlSignal(), Signal::Scalar(0.3f)}}},
                LastValueModel, kCount);
}

TEST(Selectors, WorkedExamples)
{
    for (const int blockLength : {1, 40, 64, 128}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const std::vector<float> last = RunUnit(world, {"LastValue", sd::kAudio, {Signal::AudioValues({0.f, 0.3f, 1.f, 1.2f, 2.f}), Signal::Scalar(0.5f)}}, 5, 1).outputs[0];
        // Sample 2 is 1 away from 0, so 0 becomes the output and 1 the reference. 1.2 is too close
        // to that, and 2 is again 1 away, so the output moves on to 1.
        ExpectBitEqual(last, std::vector<float>{0.f, 0.f, 0.f, 0.f, 1.f}, "the value before the last change of at least 0.5");
        // Equal changes keep the choice, initially the second input.
        const Capture most = RunUnit(world, {"MostChange", sd::kAudio, {Signal::AudioValues({1.f, 2.f, 2.f, 5.f}), Signal::AudioValues({-1.f, -2.f, -2.f, -2.f})}}, 4, 2);
        // The first two samples move by 1 in both inputs and the third by 0, all ties. At the
        // fourth the first input moves by 3 against 0 and is chosen.
        ExpectBitEqual(most.outputs[0], std::vector<float>{-1.f, -2.f, -2.f, 5.f}, "ties keep the second input until the first moves more");
    }
}

// ---- The first sample ------------------------------------------------------------------------

TEST(FirstSample, EachConstructorWritesItsDocumentedFirstValue)
{
    // The inputs are scalars and the previous values start at 0, so an input above 0 already
    // counts as an edge in the constructor. PulseDivider with divisor 3 fires from a start of 2
    // and not from 1, and Stepper goes from 3 to 4, which wraps to 0.
    const struct {
        const char* unit;
        std::vector<float> inputs;
        float first;
    } cases[] = {
        {"Trig1", {0.5f, 0.1f}, 1.f},
        {"Trig", {0.5f, 0.1f}, 0.5f},
        {"Trig", {-0.5f, 0.1f}, 0.f},
        {"SetResetFF", {1.f, 0.f}, 1.f},
        {"SetResetFF", {1.f, 1.f}, 0.f},
        {"ToggleFF", {1.f}, 1.f},
        {"Latch", {0.3f, 1.f}, 0.3f},
        {"Gate", {0.3f, 0.f}, 0.f},
        {"Schmidt", {0.9f, 0.2f, 0.8f}, 1.f},
        {"PulseDivider", {1.f, 3.f, 2.f}, 1.f},
        {"PulseDivider", {1.f, 3.f, 1.f}, 0.f},
        {"PulseCount", {1.f, 0.f}, 1.f},
        {"PulseCount", {1.f, 1.f}, 0.f},
        {"Stepper", {1.f, 0.f, 0.f, 3.f, 1.f, 3.f}, 0.f},
        {"TDelay", {1.f, 0.f}, 0.f},
        {"ZeroCrossing", {1.f}, 0.f},
        {"Timer", {1.f}, 0.f},
        {"Sweep", {1.f, 1.f}, 0.f},
        {"Phasor", {0.f, 1.f, 2.f, 10.f, 0.f}, 2.f},
        {"Peak", {-0.7f, 0.f}, 0.7f},
        {"RunningMin", {-0.7f, 0.f}, -0.7f},
        {"PeakFollower", {-0.7f, 0.9f}, 0.7f},
        {"MostChange", {0.5f, -0.25f}, 0.5f},
        {"LeastChange", {0.5f, -0.25f}, -0.25f},
        {"LastValue", {0.4f, 0.1f}, 0.4f},
    };
    RigWorld world(64);
    int32_t node = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        std::vector<Signal> inputs;
        for (float v : c.inputs)
            inputs.push_back(Signal::Scalar(v));
        const Capture out = RunUnit(world, {c.unit, sd::kAudio, inputs}, 1, ++node);
        // Compares the captured first value, not the output of the block, so a constructor that
        // leaves a wrong start value is caught even if the block's own result is right.
        EXPECT_EQ(out.first[0], c.first);
        world.Perform("/n_free", {node});
    }
}

}  // namespace
}  // namespace unit_rig::trigger_ugens_test
