// MdaPiano on synthetic piano tables: each keygroup holding a sine at its root note, so that a
// note's pitch shows the step it plays at; a constant level per keygroup, which shows the
// keygroup chosen; a constant table, whose output decays by the envelope factor per sample. Then
// the table's installation, the gate's rules, the comb, and inputs that once read outside the
// table or wrote through a missing buffer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "synth/plugins/vu3-plugins/MdaUGens.h"
#include "synth/server/World.h"
#include "tests/synth/plugins/BufferRig.h"

namespace unit_rig::mda_ugens_test {
namespace {

constexpr int32_t kNode = 1000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Where each keygroup starts in the table, and its root note.
constexpr int32_t kStarts[] = {0,      36278,  83137,  146758, 204999, 244910, 290980, 342950,
                               391752, 436917, 468809, 492774, 532295, 560194, 574123};
constexpr int32_t kRoots[] = {36, 40, 43, 48, 52, 55, 60, 64, 67, 72, 76, 79, 84, 88, 93};
constexpr int kGroups = 15;

double NoteFrequency(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// A table of exactly the piano's size (so that a read past it is a read past the allocation),
// keygroup g filled with value(g, i) for its i-th sample.
std::vector<int16_t> PianoTable(const std::function<double(int group, int i)>& value)
{
    std::vector<int16_t> table(kPianoTableSamples);
    for (int g = 0; g < kGroups; ++g) {
        const int32_t end = g + 1 < kGroups ? kStarts[g + 1] : static_cast<int32_t>(table.size());
        for (int32_t i = kStarts[g]; i < end; ++i)
            table[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(value(g, i - kStarts[g])));
    }
    return table;
}

// Installs a table for the life of a test and takes it back at its end.
class InstalledTable {
public:
    explicit InstalledTable(std::vector<int16_t> table) : mTable(std::move(table))
    {
        auralith_set_piano_wavetable(mTable.data(), mTable.size());
    }
    ~InstalledTable() { auralith_set_piano_wavetable(nullptr, 0); }
    InstalledTable(const InstalledTable&) = delete;
    InstalledTable& operator=(const InstalledTable&) = delete;

private:
    std::vector<int16_t> mTable;
};

struct PianoInputs {
    float freq = 440.f;
    Signal gate = Signal::ControlValues({0.f, 1.f});  // rises at block 1
    float velocity = 100.f;
    float decay = 0.8f;
    float release = 0.8f;
    float hardness = 0.5f;
    float velToHardness = 0.f;
    float muffle = 0.8f;
    float velToMuffle = 0.25f;
    float velCurve = 0.5f;
    float stereo = 0.f;
    float tune = 0.5f;
    float random = 0.f;
    float stretch = 0.5f;
    float sustain = 0.f;
};

UnitUnderTest PianoUnit(const PianoInputs& in)
{
    return {"MdaPiano",
            sd::kAudio,
            {Signal::Scalar(in.freq), in.gate, Signal::Scalar(in.velocity), Signal::Scalar(in.decay),
             Signal::Scalar(in.release), Signal::Scalar(in.hardness), Signal::Scalar(in.velToHardness),
             Signal::Scalar(in.muffle), Signal::Scalar(in.velToMuffle), Signal::Scalar(in.velCurve),
             Signal::Scalar(in.stereo), Signal::Scalar(in.tune), Signal::Scalar(in.random), Signal::Scalar(in.stretch),
             Signal::Scalar(in.sustain)},
            2};
}

// Frequency from the upward zero crossings of x in [from, to), each placed by linear
// interpolation between the samples around it.
double CrossingFrequency(const std::vector<float>& x, size_t from, size_t to)
{
    double first = -1, last = -1;
    int count = 0;
    for (size_t n = from + 1; n < to; ++n) {
        if (x[n - 1] < 0.f && x[n] >= 0.f) {
            const double at = static_cast<double>(n - 1) + x[n - 1] / (x[n - 1] - x[n]);
            if (first < 0)
                first = at;
            last = at;
            ++count;
        }
    }
    return count > 1 ? (count - 1) / (last - first) * kSampleRate : 0.0;
}

TEST(MdaPiano, ANotePlaysAtItsKeysPitchWithinACent)
{
    // Each keygroup holds a sine at its root note's frequency, sampled at 22050 Hz; a note plays
    // it 2^((note - root) / 12) faster. The frequency input is rounded to the nearest key.
    const InstalledTable table(PianoTable([](int g, int i) {
        return 16000.0 * std::sin(2.0 * std::numbers::pi * NoteFrequency(kRoots[g]) * i / 22050.0);
    }));
    for (int note : {36, 41, 45, 57, 60, 69, 75, 84, 89, 93, 100}) {
        for (double cents : {0.0, 35.0, -40.0}) {
            for (int blockLength : {1, 48, 64}) {
                SCOPED_TRACE("note " + std::to_string(note) + " " + std::to_string(cents) + " cents, block " +
                             std::to_string(blockLength));
                RigWorld world(blockLength);
                PianoInputs in;
                in.freq = static_cast<float>(NoteFrequency(note + cents / 100.0));
                const Capture out = RunUnit(world, PianoUnit(in), 12000);
                const double f = CrossingFrequency(out.outputs[0], 2000, 12000);
                // The step is truncated to 1/65536 of a table sample (below 0.1 cent at these
                // rates); the crossings are placed to far better than a cent over 10000 samples.
                EXPECT_NEAR(1200.0 * std::log2(f / NoteFrequency(note)), 0.0, 1.0) << f;
            }
        }
    }
}

TEST(MdaPiano, HardnessAndVelocityMoveTheKeygroupBoundaries)
{
    // Keygroup g holds the level 1000 (g + 1): the output over that of a table of 1000 everywhere
    // names the keygroup (the voice is linear in the table's values).
    struct Case {
        float freq;
        float hardness;
        float velocity;
        float velToHardness;
        int group;
    };
    const std::vector<Case> cases = {
        {440.f, 0.5f, 30.f, 1.f, 8},     // note 69, no shift: the keygroup of 67 to 69
        {440.f, 0.75f, 30.f, 0.f, 8},    // shift 3: 69 <= 65 + 3 fails, 69 <= 69 + 3
        {440.f, 0.f, 30.f, 0.f, 10},     // shift -6: the first highest note at 75 or above is 77
        {440.f, 1.f, 30.f, 0.f, 7},      // shift 6: 69 <= 65 + 6
        {440.f, 0.5f, 100.f, 1.f, 7},    // velocity 100 adds trunc(60 * 0.12) = 7
        {453.f, 0.5f, 30.f, 0.f, 9},     // 70.0 rounds to note 70
        {30.f, 0.5f, 30.f, 0.f, 0},      // below the keyboard
        {12000.f, 0.5f, 30.f, 0.f, 14},  // above it
        {440.f, -1e9f, 30.f, 0.f, 14},   // a shift beyond every row ends at the last
    };
    const auto levels = PianoTable([](int g, int) { return 1000.0 * (g + 1); });
    const auto flat = PianoTable([](int, int) { return 1000.0; });
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.freq) + " Hz, hardness " + std::to_string(c.hardness) + ", velocity " +
                     std::to_string(c.velocity));
        PianoInputs in;
        in.freq = c.freq;
        in.hardness = c.hardness;
        in.velocity = c.velocity;
        in.velToHardness = c.velToHardness;
        const auto run = [&](const std::vector<int16_t>& t) {
            const InstalledTable installed(t);
            RigWorld world(64);
            return RunUnit(world, PianoUnit(in), 640).outputs[0];
        };
        const std::vector<float> graded = run(levels);
        const std::vector<float> unit = run(flat);
        ASSERT_GT(std::fabs(unit[500]), 1e-4f);
        // The same single-precision operations on values 1000 and 1000 (g + 1): a few ulp apart.
        EXPECT_NEAR(graded[500] / unit[500], c.group + 1, 1e-5 * (c.group + 1));
    }
}

// The per-sample envelope factor, from the ratio of output samples far enough from the note-on
// that the low-pass has settled: its response to an exponential is that exponential.
double MeasuredDecay(const std::vector<float>& x, size_t from, size_t to)
{
    return std::pow(static_cast<double>(x[to]) / static_cast<double>(x[from]), 1.0 / static_cast<double>(to - from));
}

double DecayFactor(double exponent) { return std::exp(-1.0 / kSampleRate * std::exp(exponent)); }

TEST(MdaPiano, TheEnvelopeDecaysWhileHeldAndAfterTheGateFalls)
{
    // A constant table: the output is the envelope (after the low-pass settles) times the gains.
    // The gate rises at block 1 (sample 64) and, where it falls, falls at block 20 (sample 1280).
    const InstalledTable table(PianoTable([](int, int) { return 16384.0; }));
    const auto held = [](int note, double decay) {
        double d = 2.0 * decay;
        if (d < 1.0)
            d += 0.25 - 0.5 * decay;
        return DecayFactor(0.033 * std::max(44, std::clamp(note, 12, 108)) - 0.6 - d);
    };
    const auto released = [](int note, double release) { return DecayFactor(2.0 + 0.017 * note - 2.0 * release); };
    struct Case {
        const char* what;
        int note;
        float decay;
        float release;
        float sustain;
        bool gateFalls;
        double expected;
    };
    const std::vector<Case> cases = {
        {"held", 69, 0.5f, 0.5f, 0.f, false, held(69, 0.5)},
        {"held, short decay", 69, 0.2f, 0.5f, 0.f, false, held(69, 0.2)},
        {"held, low note", 30, 0.5f, 0.5f, 0.f, false, held(30, 0.5)},
        {"released", 69, 0.5f, 0.5f, 0.f, true, released(69, 0.5)},
        {"released fast", 50, 0.5f, 0.9f, 0.f, true, released(50, 0.9)},
        {"sustained", 69, 0.5f, 0.5f, 1.f, true, held(69, 0.5)},
        {"above 93 rings on", 100, 0.5f, 0.5f, 0.f, true, held(100, 0.5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RigWorld world(64);
        PianoInputs in;
        in.freq = static_cast<float>(NoteFrequency(c.note));
        in.decay = c.decay;
        in.release = c.release;
        in.sustain = c.sustain;
        in.gate = Signal::Control([falls = c.gateFalls](int64_t b) { return b >= 1 && !(falls && b >= 20) ? 1.f : 0.f; });
        const Capture out = RunUnit(world, PianoUnit(in), 4000);
        // The factor is kept in single precision, within half an ulp of 1 (6e-8) of the formula;
        // the output's own roundings move the measured factor by far less over 1000 samples.
        EXPECT_NEAR(MeasuredDecay(out.outputs[0], 2500, 3500), c.expected, 7e-8);
        EXPECT_NEAR(MeasuredDecay(out.outputs[1], 2500, 3500), c.expected, 7e-8);
    }
}

TEST(MdaPiano, OnlyARisingGateStartsANote)
{
    // Held high from block 1 to 9: one note, decaying; low for blocks 10 and 11; high again from
    // block 12: a new note at full level.
    const InstalledTable table(PianoTable([](int, int) { return 16384.0; }));
    RigWorld world(64);
    PianoInputs in;
    in.gate = Signal::Control([](int64_t b) { return (b >= 1 && b < 10) || b >= 12 ? 1.f : 0.f; });
    const Capture out = RunUnit(world, PianoUnit(in), 1200);
    const std::vector<float>& left = out.outputs[0];
    for (size_t n = 0; n < 64; ++n)
        ASSERT_EQ(left[n], 0.f) << "no note before the gate rises";
    // Once the low-pass has risen, a held note only falls; a new note at every block would dip
    // back to where the first one began.
    for (size_t n = 150; n < 768; ++n)
        ASSERT_LE(left[n], left[n - 1]) << n;
    // The new note starts from the same state as the first: sample for sample the same.
    ExpectBitEqual(std::vector<float>(left.begin() + 768, left.begin() + 1168),
                   std::vector<float>(left.begin() + 64, left.begin() + 464), "the same note again");
}

TEST(MdaPiano, WithoutATableItIsSilentAndFollowsTheGate)
{
    // The gate rises at block 2 with no table; the table arrives at block 5 while the gate is
    // high, which starts nothing; the gate falls at block 8 and rises at block 10: a note.
    auralith_set_piano_wavetable(nullptr, 0);
    std::vector<int16_t> samples = PianoTable([](int, int) { return 16384.0; });
    RigWorld world(64);
    PianoInputs in;
    in.gate = Signal::Control([](int64_t b) { return (b >= 2 && b < 8) || b >= 10 ? 1.f : 0.f; });
    Capture& out = StartUnit(world, PianoUnit(in));
    for (int block = 0; block < 14; ++block) {
        if (block == 5)
            auralith_set_piano_wavetable(samples.data(), samples.size());
        world.RunBlock();
    }
    auralith_set_piano_wavetable(nullptr, 0);
    for (size_t n = 0; n < 640; ++n)
        ASSERT_EQ(out.outputs[0][n], 0.f) << n;
    EXPECT_GT(out.outputs[0][700], 0.01f);
}

TEST(MdaPiano, TheTableInstallsFromItsFullSizeOn)
{
    std::vector<int16_t> samples = PianoTable([](int, int) { return 16384.0; });
    samples.push_back(0);
    for (size_t count : {size_t{0}, size_t{100}, kPianoTableSamples - 1, kPianoTableSamples, kPianoTableSamples + 1}) {
        SCOPED_TRACE(count);
        auralith_set_piano_wavetable(samples.data(), count);
        const bool installed = count >= kPianoTableSamples;
        EXPECT_EQ(auralith_piano_wavetable(), installed ? samples.data() : nullptr);
        RigWorld world(64);
        const Capture out = RunUnit(world, PianoUnit({}), 640);
        EXPECT_EQ(*std::max_element(out.outputs[0].begin(), out.outputs[0].end()) > 0.01f, installed);
        auralith_set_piano_wavetable(nullptr, 0);
    }
    auralith_set_piano_wavetable(samples.data(), 0);
    EXPECT_EQ(auralith_piano_wavetable(), nullptr);
}

TEST(MdaPiano, TheCombMixesTheSumDelayedByItsLength)
{
    // At note 60 both channels have the same gain, so left - right is twice the comb's output:
    // the sum left + right from combMask samples before, times stereo^2. The comb holds 128
    // samples below 64 kHz and 256 above.
    const InstalledTable table(PianoTable([](int g, int i) {
        return 16000.0 * std::sin(2.0 * std::numbers::pi * NoteFrequency(kRoots[g]) * i / 22050.0);
    }));
    for (double rate : {48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        RigWorld world(64);
        World_SetSampleRate(world.world(), rate);
        PianoInputs in;
        in.freq = static_cast<float>(NoteFrequency(60));
        in.stereo = 0.5f;
        const Capture out = RunUnit(world, PianoUnit(in), 2000);
        const size_t delay = rate > 64000.0 ? 255 : 127;
        for (size_t n = 64; n < 2000; ++n) {
            const double diff = out.outputs[0][n] - out.outputs[1][n];
            const double sum = n >= delay ? out.outputs[0][n - delay] + out.outputs[1][n - delay] : 0.0;
            // left + right recovers l + r up to one rounding each of values below 0.3.
            ASSERT_NEAR(diff, 2.0 * 0.25 * sum, 1e-7) << n;
        }
    }
}

TEST(MdaPiano, ExtremeInputsReadOnlyInsideTheTable)
{
    // The table is exactly the piano's size, so any read past it is a read past its allocation.
    // Frequencies far above the keyboard, tunings that overflow the step and keygroup shifts at
    // the ends of the integers all keep the position inside its keygroup.
    const InstalledTable table(PianoTable([](int, int i) { return (i % 200) * 100.0 - 10000.0; }));
    struct Case {
        const char* what;
        PianoInputs in;
    };
    std::vector<Case> cases;
    for (float freq : {1e30f, kInf, kNaN, -5.f, 0.f, 20000.f, 1e-30f})
        cases.push_back({"frequency", {.freq = freq}});
    for (float tune : {1e6f, -1e6f, kNaN, kInf})
        cases.push_back({"tune", {.tune = tune}});
    cases.push_back({"stretch", {.freq = 4000.f, .stretch = 1e9f}});
    cases.push_back({"random", {.random = 1e5f}});
    cases.push_back({"hardness", {.hardness = 1e12f}});
    cases.push_back({"velocity to hardness", {.velocity = 1e9f, .velToHardness = 1e9f}});
    cases.push_back({"negative velocity", {.velocity = -1e9f, .velToHardness = -1e9f}});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.in.freq) + " " + std::to_string(c.in.tune));
        RigWorld world(64);
        const Capture out = RunUnit(world, PianoUnit(c.in), 48000);
        if (std::string(c.what) != "velocity to hardness" && std::string(c.what) != "negative velocity")
            ExpectFinite(out);
    }
}

TEST(MdaPiano, WithoutItsCombBufferItIsSilent)
{
    // The pool is emptied but for what the synth needs besides the comb buffer: its size is
    // measured on a first synth, the room for it held back while the rest of the pool is taken.
    const InstalledTable table(PianoTable([](int, int) { return 16384.0; }));
    RigWorld world(64);
    World* w = world.world();
    const size_t before = World_TotalFree(w);
    StartUnit(world, PianoUnit({}));
    const size_t used = before - World_TotalFree(w);
    world.Perform("/n_free", {kNode});
    world.RunBlock();
    ASSERT_EQ(World_TotalFree(w), before);
    void* held = World_Alloc(w, used - 1024);
    ASSERT_NE(held, nullptr);
    std::vector<void*> taken;
    for (size_t size = size_t{1} << 20; size >= 16; size /= 2)
        while (void* p = World_Alloc(w, size))
            taken.push_back(p);
    World_Free(w, held);
    world.TakeLog();
    Capture& out = StartUnit(world, PianoUnit({}));
    for (int block = 0; block < 4; ++block)
        world.RunBlock();
    EXPECT_EQ(out.outputs[0], std::vector<float>(256, 0.f));
    EXPECT_EQ(out.outputs[1], std::vector<float>(256, 0.f));
    EXPECT_EQ(world.TakeLog(), std::vector<std::string>{
                                   "MdaPiano_Ctor: alloc failed, increase server's RT memory (e.g. with the -m option)\n"});
    EXPECT_EQ(FindUnit(world, kNode, "MdaPiano")->mDone, 1);
    world.Perform("/n_free", {kNode});
    world.RunBlock();
    for (void* p : taken)
        World_Free(w, p);
}

}  // namespace
}  // namespace unit_rig::mda_ugens_test
