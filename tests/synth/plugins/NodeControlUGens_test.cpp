// The message and node-control units through real synths: which samples fire "/tr" and replies
// and with which values, what Poll logs, when SendPeakRMS replies and what its peaks and RMS are,
// and how Done, FreeSelf, PauseSelf, Pause, Free and the when-done units act on nodes.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "synth/server/World.h"
#include "tests/support/OscValue.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::node_control_ugens_test {
namespace {

// A message as the rig describes what the client was handed.
std::string Msg(const std::string& address, const std::vector<osc_test::Arg>& args)
{
    std::ostringstream text;
    text << osc_test::Message{address, args};
    return text.str();
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Runs `blocks` blocks and returns the messages whose address begins with `prefix`, and for each
// the block it came in.
struct Heard {
    std::vector<std::string> messages;
    std::vector<int> blocks;
};
Heard RunAndListen(RigWorld& world, int blocks, const std::string& prefix)
{
    Heard heard;
    for (int b = 0; b < blocks; ++b) {
        world.RunBlock();
        for (const std::string& line : world.TakeMessages()) {
            if (StartsWith(line, prefix)) {
                heard.messages.push_back(line);
                heard.blocks.push_back(b);
            }
        }
    }
    return heard;
}

// The characters of a name as one input each, after its length.
std::vector<Signal> NameInputs(const std::string& name)
{
    std::vector<Signal> in = {Signal::Scalar(static_cast<float>(name.size()))};
    for (char c : name)
        in.push_back(Signal::Scalar(static_cast<float>(c)));
    return in;
}

int BlocksFor(int samples, int blockLength) { return (samples + blockLength - 1) / blockLength; }

// What was heard apart from node notifications.
std::vector<std::string> Replies(const Heard& heard)
{
    std::vector<std::string> out;
    for (const std::string& line : heard.messages)
        if (!StartsWith(line, "/n_"))
            out.push_back(line);
    return out;
}

// Value n at sample n, so that a message shows the sample it was taken at.
Signal SampleIndex() { return Signal::Audio([](int64_t n) { return static_cast<float>(n); }); }

// ---- SendTrig ---------------------------------------------------------------------------------

TEST(SendTrig, FiresOnceAtEachEdgeWithTheValueOfThatSample)
{
    const struct {
        const char* name;
        std::vector<float> trigger;  // audio-rate trigger, then held at its last value
        std::vector<int> fires;      // samples that send "/tr"
    } cases[] = {
        {"staying above 0 fires once", {0.f, 0.5f, 0.5f, 2.f, 1.f}, {1}},
        {"0, 1, 0, 1 fires twice", {0.f, 1.f, 0.f, 1.f}, {1, 3}},
        {"a first sample above 0 fires", {1.f, 0.f}, {0}},
        {"negative to positive fires, NaN never", {-1.f, 1.f, NAN, 1.f, -2.f, NAN, -2.f, 3.f}, {1, 7}},
    };
    for (const auto& c : cases) {
        for (const int blockLength : kBlockLengths) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            StartUnit(world, {"SendTrig", sd::kAudio, {Signal::AudioValues(c.trigger), Signal::Scalar(7.f), SampleIndex()}, 0});
            const Heard heard = RunAndListen(world, BlocksFor(200, blockLength), "/tr");
            std::vector<std::string> expected;
            for (int n : c.fires)
                expected.push_back(Msg("/tr", {1000, 7, static_cast<float>(n)}));
            EXPECT_EQ(heard.messages, expected);
        }
    }
}

TEST(SendTrig, AControlTriggerIsOneValuePerCalculation)
{
    // A control trigger fires at the first sample of a block; an audio value is read there, a
    // control value is the block's. The id is truncated toward zero.
    for (const int blockLength : {1, 40, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Signal trig = Signal::ControlValues({0.f, 1.f, 1.f, 0.f, 1.f});
        StartUnit(world, {"SendTrig", sd::kAudio, {trig, Signal::Scalar(-3.9f), SampleIndex()}, 0});
        const Heard audio = RunAndListen(world, 6, "/tr");
        EXPECT_EQ(audio.messages, (std::vector<std::string>{Msg("/tr", {1000, -3, static_cast<float>(blockLength)}),
                                                            Msg("/tr", {1000, -3, static_cast<float>(4 * blockLength)})}));
        world.Perform("/n_free", {1000});
        StartUnit(world, {"SendTrig", sd::kControl, {trig, Signal::Scalar(2.f), Signal::ControlValues({10.f, 11.f, 12.f, 13.f, 14.f})}, 0}, 1001);
        const Heard control = RunAndListen(world, 6, "/tr");
        EXPECT_EQ(control.messages, (std::vector<std::string>{Msg("/tr", {1001, 2, 11.f}), Msg("/tr", {1001, 2, 14.f})}));
    }
}

// ---- SendReply --------------------------------------------------------------------------------

std::vector<Signal> ReplyInputs(const Signal& trig, float id, const std::string& name, const std::vector<Signal>& values)
{
    std::vector<Signal> in = {trig, Signal::Scalar(id)};
    for (const Signal& s : NameInputs(name))
        in.push_back(s);
    in.insert(in.end(), values.begin(), values.end());
    return in;
}

TEST(SendReply, SendsItsValuesToItsNameAtEachEdge)
{
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Signal trig = Signal::Audio([](int64_t n) { return n == 5 || n == 130 ? 1.f : 0.f; });
        // Audio values are read at the firing sample, control values as the block's value.
        const Signal control = Signal::Control([](int64_t b) { return 0.5f + static_cast<float>(b); });
        StartUnit(world, {"SendReply", sd::kAudio, ReplyInputs(trig, 9.f, "/levels", {SampleIndex(), control, Signal::Scalar(-1.f)}), 0});
        const Heard heard = RunAndListen(world, BlocksFor(200, blockLength), "/levels");
        EXPECT_EQ(heard.messages,
                  (std::vector<std::string>{Msg("/levels", {1000, 9, 5.f, 0.5f + static_cast<float>(5 / blockLength), -1.f}),
                                            Msg("/levels", {1000, 9, 130.f, 0.5f + static_cast<float>(130 / blockLength), -1.f})}));
    }
}

TEST(SendReply, WithoutValuesSendsNodeAndIdOnly)
{
    RigWorld world(64);
    StartUnit(world, {"SendReply", sd::kAudio, ReplyInputs(Signal::Scalar(1.f), 3.f, "/ping", {}), 0});
    EXPECT_EQ(RunAndListen(world, 2, "/ping").messages, (std::vector<std::string>{Msg("/ping", {1000, 3})}));
    // A name of length 0: a message to the empty name with node and id.
    world.Perform("/n_free", {1000});
    StartUnit(world, {"SendReply", sd::kAudio, ReplyInputs(Signal::Scalar(1.f), 4.f, "", {}), 0}, 1001);
    EXPECT_EQ(Replies(RunAndListen(world, 2, "")), (std::vector<std::string>{Msg("", {1001, 4})}));
}

TEST(SendReply, ANameLengthBeyondItsInputsReadsOnlyTheInputsThere)
{
    // Length 50 with a name of 3 characters and no values: the name is the characters there.
    RigWorld world(64);
    std::vector<Signal> in = {Signal::Scalar(1.f), Signal::Scalar(1.f), Signal::Scalar(50.f), Signal::Scalar('/'),
                              Signal::Scalar('a'), Signal::Scalar('b')};
    StartUnit(world, {"SendReply", sd::kAudio, in, 0});
    EXPECT_EQ(RunAndListen(world, 2, "/ab").messages, (std::vector<std::string>{Msg("/ab", {1000, 1})}));
    // A negative length: no name, every input after it a value.
    world.Perform("/n_free", {1000});
    in[2] = Signal::Scalar(-4.f);
    StartUnit(world, {"SendReply", sd::kAudio, in, 0}, 1001);
    EXPECT_EQ(Replies(RunAndListen(world, 2, "")), (std::vector<std::string>{Msg("", {1001, 1, 47.f, 97.f, 98.f})}));
}

// ---- Poll -------------------------------------------------------------------------------------

std::vector<Signal> PollInputs(const Signal& trig, const Signal& value, float id, const std::string& label)
{
    std::vector<Signal> in = {trig, value, Signal::Scalar(id)};
    for (const Signal& s : NameInputs(label))
        in.push_back(s);
    return in;
}

std::vector<std::string> LinesWith(const std::vector<std::string>& log, const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : log)
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    return out;
}

TEST(Poll, LogsItsLabelAndValueAndSendsATrigger)
{
    const struct {
        const char* name;
        float id;
        int verbosity;
        bool logs;
        bool sends;
    } cases[] = {
        {"id 4: logs and sends", 4.f, 0, true, true},
        {"negative id: only logs", -1.f, 0, true, false},
        {"verbosity -1 still logs", 4.f, -1, true, true},
        {"verbosity below -1: only sends", 4.f, -2, false, true},
    };
    for (const auto& c : cases) {
        for (const int blockLength : {1, 40, 64}) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            world.world()->mVerbosity = c.verbosity;
            world.TakeLog();
            const Signal trig = Signal::Audio([](int64_t n) { return n % 100 == 10 ? 1.f : 0.f; });
            StartUnit(world, {"Poll", sd::kAudio, PollInputs(trig, SampleIndex(), c.id, "freq"), 0});
            const Heard heard = RunAndListen(world, BlocksFor(250, blockLength), "/tr");
            const std::vector<std::string> logged = LinesWith(world.TakeLog(), "freq");
            if (c.logs)
                EXPECT_EQ(logged, (std::vector<std::string>{"freq: 10\n", "freq: 110\n", "freq: 210\n"}));
            else
                EXPECT_TRUE(logged.empty());
            if (c.sends)
                EXPECT_EQ(heard.messages, (std::vector<std::string>{Msg("/tr", {1000, 4, 10.f}), Msg("/tr", {1000, 4, 110.f}),
                                                                    Msg("/tr", {1000, 4, 210.f})}));
            else
                EXPECT_TRUE(heard.messages.empty());
        }
    }
}

TEST(Poll, AControlTriggerIsTestedOncePerCalculation)
{
    RigWorld world(40);
    world.TakeLog();
    StartUnit(world, {"Poll", sd::kControl, PollInputs(Signal::ControlValues({0.f, 1.f, 1.f, 0.f, 2.f}), Signal::Control([](int64_t b) { return 0.25f * b; }), 0.f, "k"), 0});
    const Heard heard = RunAndListen(world, 6, "/tr");
    EXPECT_EQ(LinesWith(world.TakeLog(), "k: "), (std::vector<std::string>{"k: 0.25\n", "k: 1\n"}));
    EXPECT_EQ(heard.messages.size(), 2u);
}

// ---- SendPeakRMS ------------------------------------------------------------------------------

std::vector<Signal> PeakRmsInputs(float rate, float lag, float id, const std::vector<Signal>& signals, const std::string& name)
{
    std::vector<Signal> in = {Signal::Scalar(rate), Signal::Scalar(lag), Signal::Scalar(id),
                              Signal::Scalar(static_cast<float>(signals.size()))};
    in.insert(in.end(), signals.begin(), signals.end());
    for (const Signal& s : NameInputs(name))
        in.push_back(s);
    return in;
}

// Peak and RMS of samples from..to-1 of a signal.
std::pair<float, float> PeakAndRms(const std::function<float(int64_t)>& at, int64_t from, int64_t to)
{
    float peak = 0.f, sum = 0.f;
    for (int64_t n = from; n < to; ++n) {
        peak = std::max(peak, std::fabs(at(n)));
        sum += at(n) * at(n);
    }
    return {peak, std::sqrt(sum / static_cast<float>(to - from))};
}

TEST(SendPeakRMS, RepliesEveryPeriodWithPeakAndRmsOfExactlyThatPeriod)
{
    // 480 Hz at 48 kHz: one reply every 100 samples, inside blocks at every length.
    const auto wave = [](int64_t n) { return n % 100 == 37 ? static_cast<float>(n / 100 + 1) : (n % 2 ? 0.5f : -0.25f); };
    const auto other = [](int64_t n) { return static_cast<float>(std::sin(0.01 * static_cast<double>(n))); };
    for (const int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        StartUnit(world, {"SendPeakRMS", sd::kAudio, PeakRmsInputs(480.f, 0.f, 6.f, {Signal::Audio(wave), Signal::Audio(other)}, "/meter"), 0});
        const Heard heard = RunAndListen(world, BlocksFor(1000, blockLength) + 1, "/meter");
        ASSERT_GE(heard.messages.size(), 10u);
        for (int k = 0; k < 10; ++k) {
            const auto [p0, r0] = PeakAndRms(wave, 100 * k, 100 * k + 100);
            const auto [p1, r1] = PeakAndRms(other, 100 * k, 100 * k + 100);
            // Sums of squares in the same order and the same single precision: exact.
            EXPECT_EQ(heard.messages[static_cast<size_t>(k)], Msg("/meter", {1000, 6, p0, r0, p1, r1})) << "reply " << k;
            // Sent in the block of the period's last sample, or at the start of the next block when
            // that sample ends its block.
            const int last = 100 * k + 99;
            const int block = (last + 1) % blockLength == 0 ? last / blockLength + 1 : last / blockLength;
            EXPECT_EQ(heard.blocks[static_cast<size_t>(k)], block) << "reply for samples up to " << last;
        }
    }
}

TEST(SendPeakRMS, APeriodOfOneBlockSendsTwoRepliesEverySecondBlock)
{
    RigWorld world(64);
    const auto level = [](int64_t n) { return static_cast<float>(n / 64 + 1) * (n % 2 ? 1.f : -1.f); };
    StartUnit(world, {"SendPeakRMS", sd::kAudio, PeakRmsInputs(750.f, 0.f, 1.f, {Signal::Audio(level)}, "/p"), 0});
    const Heard heard = RunAndListen(world, 8, "/p");
    ASSERT_EQ(heard.messages.size(), 8u);
    for (size_t k = 0; k < 8; ++k) {
        // Reply k covers block k; both of a pair arrive in the later block.
        EXPECT_EQ(heard.messages[k], Msg("/p", {1000, 1, static_cast<float>(k + 1), static_cast<float>(k + 1)}));
        EXPECT_EQ(heard.blocks[k], static_cast<int>(k | 1));
    }
}

TEST(SendPeakRMS, AFallingPeakDecaysByTheLagFactorPerReply)
{
    // Peaks of 1 for the first period, then 0.1: with lag 0 the report follows at once; with a lag
    // the report approaches 0.1 by exp(ln 0.001 / (rate x lag)) per reply.
    const auto signal = [](int64_t n) { return n < 100 ? 1.f : 0.1f; };
    for (const float lag : {0.f, 0.01f}) {
        SCOPED_TRACE(lag);
        RigWorld world(50);
        StartUnit(world, {"SendPeakRMS", sd::kAudio, PeakRmsInputs(480.f, lag, 0.f, {Signal::Audio(signal)}, "/d"), 0});
        const Heard heard = RunAndListen(world, 11, "/d");
        ASSERT_EQ(heard.messages.size(), 5u);
        const auto decay = static_cast<float>(lag == 0.f ? 0.0 : std::exp(-6.907755278982137 / (480.0 * static_cast<double>(lag))));
        float reported = 1.f;
        EXPECT_EQ(heard.messages[0], Msg("/d", {1000, 0, 1.f, 1.f}));
        for (size_t k = 1; k < 5; ++k) {
            reported = 0.1f + (reported - 0.1f) * decay;
            const float rms = PeakAndRms(signal, 100 * static_cast<int64_t>(k), 100 * static_cast<int64_t>(k) + 100).second;
            EXPECT_EQ(heard.messages[k], Msg("/d", {1000, 0, reported, rms})) << k;
        }
    }
}

TEST(SendPeakRMS, AtControlRateTheFirstReplyCoversOneBlockFewer)
{
    // 48000 / 40 = 1200 blocks a second, 300 Hz: four blocks per reply. A control input adds one
    // value per block (the RMS divides by the blocks per reply), an audio input its whole block.
    RigWorld world(40);
    const Signal perBlock = Signal::Control([](int64_t b) { return static_cast<float>(b); });
    const Signal audio = Signal::Audio([](int64_t n) { return n % 40 == 0 ? 2.f : 0.f; });
    StartUnit(world, {"SendPeakRMS", sd::kControl, PeakRmsInputs(300.f, 0.f, 2.f, {perBlock, audio}, "/k"), 0});
    const Heard heard = RunAndListen(world, 12, "/k");
    ASSERT_EQ(heard.blocks, (std::vector<int>{3, 7, 11}));
    // Replies at the start of blocks 3, 7 and 11, covering blocks 0-2, 3-6 and 7-10.
    const auto rmsOf = [](int from, int to) {
        float sum = 0.f;
        for (int b = from; b < to; ++b)
            sum += static_cast<float>(b * b);
        return std::sqrt(sum / 4.f);
    };
    const auto audioRms = [](int blocks) { return std::sqrt(static_cast<float>(blocks) * 4.f / 160.f); };
    EXPECT_EQ(heard.messages[0], Msg("/k", {1000, 2, 2.f, rmsOf(0, 3), 2.f, audioRms(3)}));
    EXPECT_EQ(heard.messages[1], Msg("/k", {1000, 2, 6.f, rmsOf(3, 7), 2.f, audioRms(4)}));
    EXPECT_EQ(heard.messages[2], Msg("/k", {1000, 2, 10.f, rmsOf(7, 11), 2.f, audioRms(4)}));
}

TEST(SendPeakRMS, RatesWithoutAWholeSamplePerReplyNeitherLoopNorFlood)
{
    // A rate above the sample rate replies once a sample; 0, a negative rate and NaN never reply.
    const struct {
        float rate;
        size_t replies;
    } cases[] = {{96000.f, 128}, {0.f, 0}, {-5.f, 0}, {NAN, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        RigWorld world(64);
        StartUnit(world, {"SendPeakRMS", sd::kAudio, PeakRmsInputs(c.rate, 0.f, 0.f, {Signal::Scalar(1.f)}, "/r"), 0});
        EXPECT_EQ(RunAndListen(world, 2, "/r").messages.size(), c.replies);
    }
}

// ---- Node control -----------------------------------------------------------------------------

// A control-rate envelope that rises to 1 in `blocks` control periods and is then done (without
// a done action of its own).
sd::Input ShortEnvelope(sd::SynthDef& def, int blocks, int blockLength)
{
    const auto seconds = static_cast<float>(blocks * blockLength / kSampleRate);
    std::vector<sd::Input> in = {def.constant(1.f), def.constant(1.f), def.constant(0.f), def.constant(1.f),
                                 def.constant(0.f), def.constant(0.f), def.constant(1.f), def.constant(-99.f),
                                 def.constant(-99.f), def.constant(1.f), def.constant(seconds), def.constant(1.f),
                                 def.constant(0.f)};
    return sd::output(def.addUnit("EnvGen", sd::kControl, in));
}

std::vector<std::string> NodeEvents(RigWorld& world, int blocks)
{
    std::vector<std::string> events;
    for (int b = 0; b < blocks; ++b) {
        world.RunBlock();
        for (const std::string& line : world.TakeMessages())
            if (StartsWith(line, "/n_end") || StartsWith(line, "/n_off") || StartsWith(line, "/n_on"))
                events.push_back(std::to_string(b) + " " + line.substr(0, line.find(' ', line.find(' ') + 1)));
    }
    return events;
}

TEST(NodeControl, DoneShowsTheWatchedUnitsDoneFlag)
{
    RigWorld world(64);
    sd::SynthDef def("done");
    const sd::Input env = ShortEnvelope(def, 5, 64);
    const int done = def.addUnit("Done", sd::kControl, {env});
    const int constant = def.addUnit("Done", sd::kControl, {def.constant(1.f)});
    Capture& capture = AddCapture(def, {sd::output(done), sd::output(constant)}, sd::kControl, 64);
    ASSERT_TRUE(world.Start(def, 1000));
    for (int b = 0; b < 10; ++b)
        world.RunBlock();
    // The envelope's stage lasts control periods 0 to 4; it marks itself done in period 5.
    EXPECT_EQ(capture.outputs[0], (std::vector<float>{0.f, 0.f, 0.f, 0.f, 0.f, 1.f, 1.f, 1.f, 1.f, 1.f}));
    EXPECT_EQ(capture.outputs[1], std::vector<float>(10, 0.f)) << "a constant has no done flag";
}

TEST(NodeControl, WhenDoneUnitsActOnceWhenTheirSourceFinishes)
{
    // The source is done in block 5. Pausing takes effect at once; ending a node at its next
    // calculation, so "/n_end" follows a block later.
    for (const auto& [unit, event] : {std::pair{"FreeSelfWhenDone", "6 /n_end"}, std::pair{"PauseSelfWhenDone", "5 /n_off"}}) {
        SCOPED_TRACE(unit);
        RigWorld world(64);
        sd::SynthDef def(std::string("when-") + unit);
        def.addUnit(unit, sd::kControl, {ShortEnvelope(def, 5, 64)});
        ASSERT_TRUE(world.Start(def, 1000));
        EXPECT_EQ(NodeEvents(world, 12), (std::vector<std::string>{std::string(event) + " 1000"}));

        // Fed by a constant it never acts.
        sd::SynthDef never(std::string("never-") + unit);
        never.addUnit(unit, sd::kControl, {never.constant(1.f)});
        ASSERT_TRUE(world.Start(never, 1001));
        EXPECT_TRUE(NodeEvents(world, 12).empty());
    }
}

TEST(NodeControl, FreeSelfAndPauseSelfActAtTheirTrigger)
{
    const struct {
        const char* unit;
        std::vector<float> trigger;  // per block
        std::vector<std::string> events;
    } cases[] = {
        // A node ends at its next calculation: the block after the trigger.
        {"FreeSelf", {0.f, 0.f, 1.f}, {"3 /n_end 1000"}},
        {"FreeSelf", {1.f}, {"0 /n_end 1000"}},
        {"PauseSelf", {0.f, 0.f, 0.f, 1.f}, {"3 /n_off 1000"}},
        {"PauseSelf", {-1.f, 0.f}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        RigWorld world(40);
        StartUnit(world, {c.unit, sd::kControl, {Signal::ControlValues(c.trigger)}, 0});
        EXPECT_EQ(NodeEvents(world, 6), c.events);
    }
}

TEST(NodeControl, PauseAndFreeActOnTheNodeTheyName)
{
    RigWorld world(64);
    // Node 2000 only sits there; node 1000 pauses, resumes, then frees it.
    sd::SynthDef target("target");
    target.addUnit("Done", sd::kControl, {target.constant(0.f)});
    ASSERT_TRUE(world.Start(target, 2000));
    sd::SynthDef def("controller");
    const sd::Input gate = AddSignal(def, Signal::ControlValues({1.f, 0.f, 0.f, 1.f, 1.f}));
    const sd::Input trig = AddSignal(def, Signal::ControlValues({0.f, 0.f, 0.f, 0.f, 0.f, 1.f}));
    const int pause = def.addUnit("Pause", sd::kControl, {gate, def.constant(2000.f)});
    const int free = def.addUnit("Free", sd::kControl, {trig, def.constant(2000.f)});
    // Unknown nodes are passed over.
    def.addUnit("Pause", sd::kControl, {gate, def.constant(4321.f)});
    def.addUnit("Free", sd::kControl, {trig, def.constant(4321.f)});
    Capture& capture = AddCapture(def, {sd::output(pause), sd::output(free)}, sd::kControl, 64);
    ASSERT_TRUE(world.Start(def, 1000));
    // Node 2000 ends at its calculation after Free's trigger.
    EXPECT_EQ(NodeEvents(world, 8), (std::vector<std::string>{"1 /n_off 2000", "3 /n_on 2000", "6 /n_end 2000"}));
    EXPECT_EQ(capture.outputs[0], (std::vector<float>{1.f, 0.f, 0.f, 1.f, 1.f, 1.f, 1.f, 1.f})) << "Pause outputs its gate";
    EXPECT_EQ(capture.outputs[1], (std::vector<float>{0.f, 0.f, 0.f, 0.f, 0.f, 1.f, 1.f, 1.f})) << "Free outputs its trigger";
}

TEST(NodeControl, AnAudioRateWatcherFillsItsWholeBlock)
{
    // Done, Pause and Free at audio rate write every sample, not only the first.
    RigWorld world(64);
    const Signal ramp = Signal::Audio([](int64_t n) { return static_cast<float>(n); });
    const Capture pause = RunUnit(world, {"Pause", sd::kAudio, {ramp, Signal::Scalar(4321.f)}}, 128, 1);
    std::vector<float> expected;
    for (int n = 0; n < 128; ++n)
        expected.push_back(static_cast<float>(n));
    ExpectBitEqual(pause.outputs[0], expected, "the gate, sample by sample");
    const Capture done = RunUnit(world, {"Done", sd::kAudio, {Signal::Scalar(1.f)}}, 128, 2);
    ExpectBitEqual(done.outputs[0], std::vector<float>(128, 0.f), "0 over the block");
}

}  // namespace
}  // namespace unit_rig::node_control_ugens_test
