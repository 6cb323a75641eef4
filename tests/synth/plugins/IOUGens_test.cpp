// Bus units in real synths: several synths sharing buses through the block stamps, readers that
// must not see stale data, feedback one block late, crossfades, and bus numbers that do not fit.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "synth/server/World.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace {

constexpr int kBus = 20;  // a private audio bus (the rig's World has 2 outputs and 2 inputs)

float SignalA(int64_t n)
{
    return static_cast<float>(n % 97) * 0.25f;
}
float SignalB(int64_t n)
{
    return 1000.f + static_cast<float>(n % 89);
}

// A synth whose one unit `writer` (Out, ReplaceOut, ...) writes `signal` to `bus`.
sd::SynthDef Writer(const std::string& name, const char* writer, sd::Rate rate, float bus, const Signal& signal)
{
    sd::SynthDef def(name);
    const sd::Input source = AddSignal(def, signal);
    def.addUnit(writer, rate, {def.constant(bus), source}, 0);
    return def;
}

// A synth that reads `channels` buses from `bus` with `reader` and captures them.
Capture& StartReader(RigWorld& world, int32_t node, const char* reader, sd::Rate rate, float bus, int channels = 1)
{
    sd::SynthDef def("reader" + std::to_string(node));
    const int unit = def.addUnit(reader, rate, {def.constant(bus)}, channels);
    std::vector<sd::Input> outputs;
    for (int i = 0; i < channels; ++i)
        outputs.push_back(sd::output(unit, i));
    Capture& capture = AddCapture(def, outputs, rate, world.blockLength());
    EXPECT_TRUE(world.Start(def, node));
    return capture;
}

std::vector<float> Block(float (*signal)(int64_t), int block, int blockLength)
{
    std::vector<float> out;
    for (int j = 0; j < blockLength; ++j)
        out.push_back(signal(static_cast<int64_t>(block) * blockLength + j));
    return out;
}

struct WriterCase {
    const char* name;
    std::vector<const char*> writers;  // in synth order; the first plays SignalA, the second SignalB
    float (*expected)(int64_t);
};

TEST(BusWriterTest, SynthsSharingABusAddOrReplaceByStamp)
{
    const std::vector<WriterCase> cases = {
        {"two Outs add", {"Out", "Out"}, [](int64_t n) { return SignalA(n) + SignalB(n); }},
        {"ReplaceOut after Out replaces", {"Out", "ReplaceOut"}, SignalB},
        {"Out after ReplaceOut adds", {"ReplaceOut", "Out"}, [](int64_t n) { return SignalA(n) + SignalB(n); }},
        {"a lone Out overwrites what an earlier block left", {"Out"}, SignalA},
    };
    for (int blockLength : kBlockLengths) {
        for (const WriterCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at block length " + std::to_string(blockLength));
            RigWorld world(blockLength);
            float (*signals[])(int64_t) = {SignalA, SignalB};
            for (size_t w = 0; w < c.writers.size(); ++w)
                ASSERT_TRUE(world.Start(Writer("w" + std::to_string(w), c.writers[w], sd::kAudio, kBus,
                                               Signal::Audio(signals[w])),
                                        static_cast<int32_t>(100 + w)));
            const Capture& read = StartReader(world, 200, "In", sd::kAudio, kBus);
            // What an earlier block left on the bus must not leak into the first block.
            std::fill_n(world.world()->mAudioBuses + kBus * blockLength, blockLength, 77.f);
            world.world()->mAudioBusStamps[kBus] = world.world()->mBlockCounter;
            std::vector<float> expected;
            for (int block = 0; block < 3; ++block) {
                world.RunBlock();
                const std::vector<float> want = Block(c.expected, block, blockLength);
                ExpectBitEqual(world.AudioBus(kBus), want, "the bus after the block");
                expected.insert(expected.end(), want.begin(), want.end());
            }
            ExpectBitEqual(read.outputs[0], expected, "In.ar after the writers reads the block's sum");
        }
    }
}

TEST(BusReaderTest, AudioInReadsZeroFromABusNotWrittenThisBlock)
{
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        const Capture& read = StartReader(world, 200, "In", sd::kAudio, kBus, 2);
        World* w = world.world();
        for (int block = 0; block < 3; ++block) {
            // Old samples with an old stamp, as a writer that stopped leaves them.
            std::fill_n(w->mAudioBuses + kBus * blockLength, 2 * blockLength, 5.f);
            w->mAudioBusStamps[kBus] = w->mBlockCounter;
            w->mAudioBusStamps[kBus + 1] = w->mBlockCounter - 7;
            world.RunBlock();
        }
        for (const std::vector<float>& channel : read.outputs)
            ExpectBitEqual(channel, std::vector<float>(3 * static_cast<size_t>(blockLength), 0.f), "stale");
    }
}

struct FeedbackCase {
    const char* name;
    bool readerFirst;
    // Per block: which block of SignalB the reader outputs, or -1 for zeros. The writer runs in
    // blocks 0 and 1 only.
    std::vector<int> sourceBlock;
};

TEST(BusReaderTest, InFeedbackReadsEachWriteOnceEvenWhenItComesLate)
{
    const std::vector<FeedbackCase> cases = {
        {"reader before the writer: one block late, then nothing", true, {-1, 0, 1, -1}},
        {"reader after the writer: the same block, then nothing", false, {0, 1, -1, -1}},
    };
    for (int blockLength : kBlockLengths) {
        for (const FeedbackCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at block length " + std::to_string(blockLength));
            RigWorld world(blockLength);
            const sd::SynthDef writer = Writer("writer", "Out", sd::kAudio, kBus, Signal::Audio(SignalB));
            Capture* read = nullptr;
            if (c.readerFirst)
                read = &StartReader(world, 200, "InFeedback", sd::kAudio, kBus);
            ASSERT_TRUE(world.Start(writer, 100));
            if (!c.readerFirst)
                read = &StartReader(world, 200, "InFeedback", sd::kAudio, kBus);
            std::vector<float> expected;
            for (int block = 0; block < static_cast<int>(c.sourceBlock.size()); ++block) {
                if (block == 2)
                    world.Perform("/n_free", {100});
                world.RunBlock();
                const int source = c.sourceBlock[static_cast<size_t>(block)];
                const std::vector<float> want = source < 0 ? std::vector<float>(static_cast<size_t>(blockLength), 0.f)
                                                           : Block(SignalB, source, blockLength);
                expected.insert(expected.end(), want.begin(), want.end());
            }
            ExpectBitEqual(read->outputs[0], expected, c.name);
        }
    }
}

struct XOutCase {
    const char* name;
    std::vector<float> crossfade;  // per block (control rate)
    bool busWrittenFirst;          // an Out of SignalA runs before the XOut
};

TEST(BusWriterTest, XOutBlendsByItsCrossfade)
{
    const std::vector<XOutCase> cases = {
        {"0 leaves a written bus alone", {0.f}, true},
        {"0 leaves an unwritten bus unwritten", {0.f}, false},
        {"1 replaces", {1.f}, true},
        {"a constant blends into a written bus", {0.25f}, true},
        {"a constant scales into an unwritten bus", {0.25f}, false},
        {"a change ramps across one block", {0.f, 1.f, 1.f}, true},
        {"a change ramps into an unwritten bus", {0.f, 0.5f, 0.5f}, false},
    };
    for (int blockLength : kBlockLengths) {
        for (const XOutCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at block length " + std::to_string(blockLength));
            RigWorld world(blockLength);
            if (c.busWrittenFirst) {
                ASSERT_TRUE(world.Start(Writer("first", "Out", sd::kAudio, kBus, Signal::Audio(SignalA)), 100));
            }
            sd::SynthDef xout("xout");
            const sd::Input fade = AddSignal(xout, Signal::ControlValues(c.crossfade));
            const sd::Input source = AddSignal(xout, Signal::Audio(SignalB));
            xout.addUnit("XOut", sd::kAudio, {xout.constant(kBus), fade, source}, 0);
            ASSERT_TRUE(world.Start(xout, 101));
            const Capture& read = StartReader(world, 200, "In", sd::kAudio, kBus);

            std::vector<float> expected;
            float kept = c.crossfade[0];
            const float slopeFactor = static_cast<float>(1.0 / blockLength);
            for (int block = 0; block < 3; ++block) {
                world.RunBlock();
                const float x = c.crossfade[std::min<size_t>(static_cast<size_t>(block), c.crossfade.size() - 1)];
                const float k = slopeFactor * (x - kept);
                for (int j = 0; j < blockLength; ++j) {
                    const int64_t n = static_cast<int64_t>(block) * blockLength + j;
                    const float xj = x == kept ? x : kept + static_cast<float>(j) * k;
                    const float d = c.busWrittenFirst ? SignalA(n) : 0.f;
                    if (x == kept && x == 0.f)
                        expected.push_back(d);  // untouched: written data, or silence for In
                    else if (c.busWrittenFirst)
                        expected.push_back(d + (SignalB(n) - d) * xj);
                    else
                        expected.push_back(SignalB(n) * xj);
                }
                kept = x;
            }
            // Vector lengths blend as s·x + d·(1 − x), which differs from d + (s − d)·x by rounding
            // only: a few ulps of values below 1100.
            ExpectClose(read.outputs[0], expected, 1100.f * 4 * 1.2e-7f, "blend of the crossfade");
            if (!c.busWrittenFirst && c.crossfade.size() == 1 && c.crossfade[0] == 0.f) {
                EXPECT_NE(world.world()->mAudioBusStamps[kBus], world.world()->mBlockCounter) << "no stamp";
            }
        }
    }
}

TEST(BusWriterTest, XOutAtControlRateBlendsWithoutRamp)
{
    RigWorld world(64);
    world.Perform("/c_set", {30, 8.f});
    sd::SynthDef def("xk");
    def.addUnit("Out", sd::kControl, {def.constant(31.f), def.constant(2.f)}, 0);
    def.addUnit("XOut", sd::kControl, {def.constant(30.f), def.constant(0.25f), def.constant(4.f)}, 0);
    def.addUnit("XOut", sd::kControl, {def.constant(31.f), def.constant(0.25f), def.constant(4.f)}, 0);
    ASSERT_TRUE(world.Start(def, 100));
    world.RunBlock();
    EXPECT_EQ(world.ControlBus(30), 1.f) << "an unwritten bus becomes s * x";
    EXPECT_EQ(world.ControlBus(31), 2.5f) << "a written bus becomes d + (s - d) * x";
}

struct RangeCase {
    const char* name;
    std::vector<float> busPerBlock;  // bus input of a two-channel Out.kr, per block
    std::vector<std::pair<int, float>> expectedBuses;  // after the last block
};

TEST(BusWriterTest, ABusNumberThatDoesNotFitKeepsThePreviousBase)
{
    // 4096 control buses. Channel 0 writes 1, channel 1 writes 2 (one block per bus value).
    const std::vector<RangeCase> cases = {
        {"a fitting bus", {10.f}, {{10, 1.f}, {11, 2.f}}},
        {"moved to 4095: channel 0 stays at the old base, channel 1 is skipped",
         {10.f, 4095.f},
         {{10, 1.f}, {11, -1.f}, {4095, -1.f}}},
        {"a fresh unit at 4095 writes channel 0 at bus 0", {4095.f}, {{0, 1.f}, {1, -1.f}, {4095, -1.f}}},
        {"a negative bus works from the kept base", {-3.f}, {{0, 1.f}, {1, 2.f}}},
        {"NaN works from the kept base", {std::nanf("")}, {{0, 1.f}, {1, 2.f}}},
        {"huge numbers fit nowhere", {10.f, 3e9f}, {{10, 1.f}, {11, -1.f}}},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        RigWorld world(64);
        sd::SynthDef def("ranged");
        const sd::Input bus = AddSignal(def, Signal::ControlValues(c.busPerBlock));
        const sd::Input one = AddSignal(def, Signal::Control([](int64_t) { return 1.f; }));
        const sd::Input two = AddSignal(def, Signal::Control([](int64_t) { return 2.f; }));
        def.addUnit("Out", sd::kControl, {bus, one, two}, 0);
        ASSERT_TRUE(world.Start(def, 100));
        for (size_t block = 0; block < c.busPerBlock.size(); ++block) {
            // Marks what the last block must leave alone.
            if (block + 1 == c.busPerBlock.size())
                for (const auto& [index, value] : c.expectedBuses)
                    if (value < 0)
                        world.Perform("/c_set", {index, -1.f});
            world.RunBlock();
        }
        for (const auto& [index, value] : c.expectedBuses)
            EXPECT_EQ(world.ControlBus(index), value) << "bus " << index;
    }
}

TEST(BusWriterTest, AnAudioWriterFollowsItsBusNumberFromBlockToBlock)
{
    // Out.ar of two channels (1 and 2) among 128 buses. At 127 the pair does not fit: the base
    // stays at 20, where channel 0 writes, and channel 1 (bus 128) is skipped.
    const std::vector<float> busPerBlock = {20.f, 127.f, 20.f, 126.f, 20.f};
    const std::vector<std::vector<std::pair<int, float>>> writtenPerBlock = {
        {{20, 1.f}, {21, 2.f}}, {{20, 1.f}}, {{20, 1.f}, {21, 2.f}}, {{126, 1.f}, {127, 2.f}}, {{20, 1.f}, {21, 2.f}}};
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        sd::SynthDef def("moving");
        const sd::Input bus = AddSignal(def, Signal::ControlValues(busPerBlock));
        const sd::Input one = AddSignal(def, Signal::Audio([](int64_t) { return 1.f; }));
        const sd::Input two = AddSignal(def, Signal::Audio([](int64_t) { return 2.f; }));
        def.addUnit("Out", sd::kAudio, {bus, one, two}, 0);
        ASSERT_TRUE(world.Start(def, 100));
        for (size_t block = 0; block < busPerBlock.size(); ++block) {
            SCOPED_TRACE(block);
            world.RunBlock();
            const World* w = world.world();
            int stamped = 0;
            for (int b = 4; b < 128; ++b)
                stamped += w->mAudioBusStamps[b] == w->mBlockCounter;
            EXPECT_EQ(stamped, static_cast<int>(writtenPerBlock[block].size()));
            for (const auto& [index, value] : writtenPerBlock[block]) {
                EXPECT_EQ(w->mAudioBusStamps[index], w->mBlockCounter) << "bus " << index;
                ExpectBitEqual(world.AudioBus(index), std::vector<float>(static_cast<size_t>(blockLength), value),
                               "bus " + std::to_string(index));
            }
        }
    }
}

TEST(BusWriterTest, AHeldValueIsAddedToABusAlreadyWritten)
{
    // The second Out.ar adds its constant to every sample the first one wrote.
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        sd::SynthDef first("first");
        first.addUnit("Out", sd::kAudio, {first.constant(kBus), AddSignal(first, Signal::Audio(SignalA))}, 0);
        sd::SynthDef second("second");
        second.addUnit("Out", sd::kAudio, {second.constant(kBus), second.constant(0.5f)}, 0);
        ASSERT_TRUE(world.Start(first, 100));
        ASSERT_TRUE(world.Start(second, 101));
        world.RunBlock();
        world.RunBlock();
        std::vector<float> expected = Block(SignalA, 1, blockLength);
        for (float& x : expected)
            x += 0.5f;
        ExpectBitEqual(world.AudioBus(kBus), expected, "a + 0.5");
    }
}

TEST(BusWriterTest, OneSignalOnSeveralChannelsIsAddedToEachOrCopied)
{
    // Out.ar(kBus, [s, s, s]) after a synth that wrote some of those buses: each channel goes by
    // its own bus's stamp, so a written bus gets s added and one not yet written this block gets
    // s, whichever of its neighbours were written.
    const auto s = [](int64_t n) { return 0.1f * static_cast<float>(n % 13) - 0.3f; };
    const struct {
        const char* name;
        float firstBus;
        std::vector<float (*)(int64_t)> firstSignals;  // written from firstBus on
    } cases[] = {
        {"the first two written", kBus, {SignalA, SignalB}},
        {"the middle one written", kBus + 1, {SignalB}},
        {"the last two written", kBus + 1, {SignalA, SignalB}},
    };
    for (int blockLength : kBlockLengths) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at block length " + std::to_string(blockLength));
            RigWorld world(blockLength);
            sd::SynthDef first("first");
            std::vector<sd::Input> firstInputs = {first.constant(c.firstBus)};
            for (float (*signal)(int64_t) : c.firstSignals)
                firstInputs.push_back(AddSignal(first, Signal::Audio(signal)));
            first.addUnit("Out", sd::kAudio, firstInputs, 0);
            sd::SynthDef mono("mono");
            const sd::Input one = AddSignal(mono, Signal::Audio(s));
            mono.addUnit("Out", sd::kAudio, {mono.constant(kBus), one, one, one}, 0);
            ASSERT_TRUE(world.Start(first, 100));
            ASSERT_TRUE(world.Start(mono, 101));
            for (int block = 0; block < 2; ++block) {
                world.RunBlock();
                for (int channel = 0; channel < 3; ++channel) {
                    std::vector<float> want = Block(s, block, blockLength);
                    const int firstChannel = static_cast<int>(c.firstBus - kBus);
                    const int earlier = channel - firstChannel;
                    if (earlier >= 0 && earlier < static_cast<int>(c.firstSignals.size())) {
                        const std::vector<float> before = Block(c.firstSignals[static_cast<size_t>(earlier)], block, blockLength);
                        for (size_t j = 0; j < want.size(); ++j)
                            want[j] = before[j] + want[j];
                    }
                    ExpectBitEqual(world.AudioBus(kBus + channel), want,
                                   "bus " + std::to_string(channel));
                }
            }
        }
    }
}

TEST(BusReaderTest, ControlInReadsWithoutStampsAndOutOfRangeChannelsReadZero)
{
    RigWorld world(40);
    world.Perform("/c_set", {0, 7.f, 4095, 9.f});
    const Capture& read = StartReader(world, 200, "In", sd::kControl, 4095.f, 2);
    world.RunBlock();
    // Channel 0 (bus 4095) is in range but the two-channel range does not fit: it reads through
    // the fresh unit's base, bus 0. Channel 1 (bus 4096) does not exist.
    EXPECT_EQ(read.outputs[0], (std::vector<float>{7.f}));
    EXPECT_EQ(read.outputs[1], (std::vector<float>{0.f}));
}

TEST(BusReaderTest, LagInSmoothsSixteenChannelsAndZeroesTheRest)
{
    const float lag = 0.05f;
    for (int blockLength : {1, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        std::vector<osc_test::Arg> setArgs = {100, 20};
        for (int i = 0; i < 20; ++i)
            setArgs.push_back(static_cast<float>(i + 1));
        world.Perform("/c_setn", setArgs);
        sd::SynthDef def("lagin");
        const int unit = def.addUnit("LagIn", sd::kControl, {def.constant(100.f), def.constant(lag)}, 20);
        const int still = def.addUnit("LagIn", sd::kControl, {def.constant(100.f), def.constant(0.f)}, 1);
        std::vector<sd::Input> outs;
        for (int i = 0; i < 20; ++i)
            outs.push_back(sd::output(unit, i));
        outs.push_back(sd::output(still, 0));
        const Capture& read = AddCapture(def, outs, sd::kControl, blockLength);
        ASSERT_TRUE(world.Start(def, 100));
        world.RunBlock();
        world.Perform("/c_set", {100, -4.f});
        for (int b = 0; b < 5; ++b)
            world.RunBlock();

        const double controlRate = kSampleRate / blockLength;
        const auto c = static_cast<float>(std::exp(std::log(0.001) / (lag * controlRate)));
        std::vector<float> expected;
        float y = 1.f;  // the constructor takes the bus value as it is
        expected.push_back((y - 1.f) * c + 1.f);
        y = expected.back();
        for (int b = 0; b < 5; ++b) {
            y = (y - -4.f) * c + -4.f;
            expected.push_back(y);
        }
        // The coefficient is exp in double rounded to float, the steps the same float operations.
        ExpectBitEqual(read.outputs[0], expected, "y' = (y - z) c + z");
        EXPECT_EQ(read.first[5], 6.f);
        for (int i = 16; i < 20; ++i)
            ExpectBitEqual(read.outputs[static_cast<size_t>(i)], std::vector<float>(6, 0.f), "channels 16 and up");
        ExpectBitEqual(read.outputs[20], std::vector<float>{1.f, -4.f, -4.f, -4.f, -4.f, -4.f}, "a lag of 0 follows at once");
    }
}

TEST(BusReaderTest, InTrigReportsOnlyWritesOfTheCurrentBlock)
{
    RigWorld world(64);
    // Synth 1 writes bus 5 at control rate in blocks where its input is non-zero... here always,
    // so InTrig in a later synth sees it every block; bus 6 is set by a command on arrival,
    // before the block starts, which InTrig never reports.
    ASSERT_TRUE(world.Start(Writer("k", "Out", sd::kControl, 5.f, Signal::ControlValues({3.f, 4.f})), 100));
    const Capture& read = StartReader(world, 200, "InTrig", sd::kControl, 5.f, 2);
    world.RunBlock();
    world.Perform("/c_set", {6, 9.f});
    world.RunBlock();
    world.Perform("/n_free", {100});
    world.RunBlock();
    EXPECT_EQ(read.outputs[0], (std::vector<float>{3.f, 4.f, 0.f}));
    EXPECT_EQ(read.outputs[1], (std::vector<float>{0.f, 0.f, 0.f}));
}

TEST(BusUnitsTest, WritersHoldANonAudioSignalAcrossTheBlock)
{
    // Out.ar fed by a constant reads its one value, never a block beyond it.
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        sd::SynthDef def("held");
        def.addUnit("Out", sd::kAudio, {def.constant(kBus), def.constant(0.5f)}, 0);
        def.addUnit("ReplaceOut", sd::kAudio, {def.constant(kBus + 1), def.constant(0.25f)}, 0);
        ASSERT_TRUE(world.Start(def, 100));
        world.RunBlock();
        ExpectBitEqual(world.AudioBus(kBus), std::vector<float>(static_cast<size_t>(blockLength), 0.5f), "Out");
        ExpectBitEqual(world.AudioBus(kBus + 1), std::vector<float>(static_cast<size_t>(blockLength), 0.25f),
                       "ReplaceOut");
    }
}

TEST(BusUnitsTest, SharedControlsAreAbsentSoSharedInIsSilent)
{
    RigWorld world(64);
    const Capture out = RunUnit(world, {"SharedIn", sd::kControl, {Signal::Scalar(0.f)}, 2}, 3);
    EXPECT_EQ(out.outputs[0], (std::vector<float>{0.f, 0.f, 0.f}));
    sd::SynthDef def("sharedout");
    def.addUnit("SharedOut", sd::kControl, {def.constant(0.f), def.constant(1.f)}, 0);
    ASSERT_TRUE(world.Start(def, 101));
    world.RunBlock();  // nothing to write to, and nothing written
}

TEST(BusUnitsTest, AnUpsampledSynthReadsEachBusSampleTwiceAndWritesEverySecondSample)
{
    // World block 64, synth block 64 upsampled by 2: two sub-blocks of 64 synth samples, each
    // covering 32 World samples.
    RigWorld world(64);
    ASSERT_TRUE(world.Start(Writer("src", "Out", sd::kAudio, kBus, Signal::Audio(SignalA)), 100));
    sd::SynthDef up("up");
    up.blockSize = 64;
    up.resampleFactor = 2.f;
    const int in = up.addUnit("In", sd::kAudio, {up.constant(kBus)}, 1);
    up.addUnit("Out", sd::kAudio, {up.constant(kBus + 1), sd::output(in)}, 0);
    Capture& read = AddCapture(up, {sd::output(in)}, sd::kAudio, 64);
    ASSERT_TRUE(world.Define(up, 3));
    ASSERT_EQ(world.Perform("/s_new", {"up", 101, 1, 0}), 0);
    world.RunBlock();
    ASSERT_EQ(read.outputs[0].size(), 128u);
    for (int j = 0; j < 128; ++j)
        EXPECT_EQ(read.outputs[0][static_cast<size_t>(j)], SignalA(j / 2)) << j;
    // Writing takes every second synth sample back: the bus copy equals the source.
    ExpectBitEqual(world.AudioBus(kBus + 1), Block(SignalA, 0, 64), "round trip through the upsampled synth");
}

}  // namespace
}  // namespace unit_rig
