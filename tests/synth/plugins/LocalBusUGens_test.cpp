// OffsetOut placing a synth's signal at its sample offset, and LocalIn/LocalOut feedback inside a
// synth.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "synth/server/World.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::local_bus_ugens_test {
namespace {

// Drives bus-writing and local-bus units inside small synths, one block at a time, and compares
// what lands on the bus or in a capture bit for bit with values worked out from the sample index.
// A test builds a definition around the ramp from Source, starts it in a fresh RigWorld, runs
// three blocks (two in the channel-count test) and checks the result. Anything that depends on the
// sample offset has to be set up before the synth starts, because the offset is back at 0 by the
// time blocks run.
constexpr int kBus = 20;

// Sample n of the test signal is n + 1, so no sample is 0 and no two are equal: silence, a shift
// by one sample or a repeated block all show up as wrong values. These small whole numbers and
// their sums are exact in float, which is what permits bit-exact comparison.
float Source(int64_t n)
{
    return 1.f + static_cast<float>(n);
}

// Starts a synth of `def` as a time-tagged command performed `offset` samples into a block does.
void StartAtOffset(RigWorld& world, const sd::SynthDef& def, int32_t node, int offset)
{
    // The offset must be in place while the synth is being started and cleared afterwards, or
    // later starts in the same world would inherit it. The check in between is non-fatal, so the
    // reset also happens when the start fails.
    world.world()->mSampleOffset = offset;
    EXPECT_TRUE(world.Start(def, node));
    world.world()->mSampleOffset = 0;
}

sd::SynthDef OffsetWriter(const char* writer)
{
    // The writer's name is part of the definition's name, so Out and OffsetOut versions can live
    // in one world without sharing a name.
    sd::SynthDef def(std::string("offset_") + writer);
    def.addUnit(writer, sd::kAudio, {def.constant(kBus), AddSignal(def, Signal::Audio(Source))}, 0);
    return def;
}

TEST(OffsetOutTest, SignalStartsAtTheSynthsSampleOffsetAndCarriesIntoTheNextBlock)
{
    RigWorld world(64);
    StartAtOffset(world, OffsetWriter("OffsetOut"), 100, 10);
    std::vector<float> bus;
    for (int block = 0; block < 3; ++block) {
        world.RunBlock();
        bus.insert(bus.end(), world.AudioBus(kBus).begin(), world.AudioBus(kBus).end());
    }
    std::vector<float> expected(10, 0.f);  // nobody wrote before the synth's first sample
    // Three blocks hold 192 samples. With 10 of them silent, the synth's samples 0 to 181 reach
    // the bus and 182 to 191 are still held back.
    for (int n = 0; n < 3 * 64 - 10; ++n)
        expected.push_back(Source(n));
    ExpectBitEqual(bus, expected, "the signal delayed by 10 samples across block boundaries");

    // Freed by a command between blocks: its last 10 samples go to the start of the block just
    // finished, added to what is there.
    const std::vector<float> before(world.AudioBus(kBus).begin(), world.AudioBus(kBus).end());
    // The copy above has to precede this command, which changes the same bus. For j = 0 the bus
    // held Source(118) = 119 and the held-back Source(182) = 183 is added, giving 302.
    world.Perform("/n_free", {100});
    for (int j = 0; j < 10; ++j)
        EXPECT_EQ(world.AudioBus(kBus)[static_cast<size_t>(j)], before[static_cast<size_t>(j)] + Source(3 * 64 - 10 + j));
}

TEST(OffsetOutTest, OffsetZeroBehavesAsOut)
{
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        ASSERT_TRUE(world.Start(OffsetWriter("Out"), 100));
        StartAtOffset(world, OffsetWriter("OffsetOut"), 101, 0);
        for (int block = 0; block < 3; ++block) {
            world.RunBlock();
            std::vector<float> expected;
            for (int j = 0; j < blockLength; ++j)
                expected.push_back(Source(static_cast<int64_t>(block) * blockLength + j) * 2.f);
            // Both synths produce the same ramp, so an overwrite would give half the expected
            // value and a delay would break the doubling. At length 64, block 1 starts with 2 *
            // Source(64) = 130.
            ExpectBitEqual(world.AudioBus(kBus), expected, "Out plus OffsetOut at offset 0 add");
        }
    }
}

struct LocalCase {
    const char* name;
    bool inFirst;     // LocalIn before LocalOut in the synth
    int delayBlocks;  // 1: feedback one block late; 0: the same block
};

TEST(LocalBusTest, LocalInReadsWhatLocalOutWroteThisOrThePreviousTick)
{
    const std::vector<LocalCase> cases = {
        {"LocalIn first: a one-block delay loop", true, 1},
        {"LocalIn after LocalOut: the same block", false, 0},
    };
    for (int blockLength : kBlockLengths) {
        for (const LocalCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at block length " + std::to_string(blockLength));
            RigWorld world(blockLength);
            sd::SynthDef def("local");
            const sd::Input source = AddSignal(def, Signal::Audio(Source));
            // Exactly one of the two branches below sets this index; which one decides whether
            // LocalIn is added, and so runs, before or after LocalOut.
            int in = -1;
            if (c.inFirst)
                in = def.addUnit("LocalIn", sd::kAudio, {def.constant(0.5f)}, 1);
            def.addUnit("LocalOut", sd::kAudio, {source}, 0);
            if (!c.inFirst)
                in = def.addUnit("LocalIn", sd::kAudio, {def.constant(0.5f)}, 1);
            const Capture& out = AddCapture(def, {sd::output(in)}, sd::kAudio, blockLength);
            ASSERT_TRUE(world.Start(def, 100));
            for (int block = 0; block < 3; ++block)
                world.RunBlock();
            // With LocalIn first at length 64, block 0 is all 0.5 and block 1 starts with
            // Source(0) = 1. With LocalOut first, block 0 already starts with 1.
            std::vector<float> expected;
            for (int block = 0; block < 3; ++block)
                for (int j = 0; j < blockLength; ++j)
                    expected.push_back(block - c.delayBlocks < 0
                                           ? 0.5f
                                           : Source(static_cast<int64_t>(block - c.delayBlocks) * blockLength + j));
            ExpectBitEqual(out.outputs[0], expected, c.name);
            // Holds for both orders: even when LocalOut comes first, the constructor's sample is
            // taken before it has written a block.
            EXPECT_EQ(out.first[0], 0.5f) << "before anything is written, the default";
        }
    }
}

TEST(LocalBusTest, OneLocalInPerRateAndMatchingChannelCounts)
{
    RigWorld world(64);
    sd::SynthDef def("locals");
    const sd::Input source = AddSignal(def, Signal::Audio(Source));
    // The three defaults differ (0.5, 0.25 and 3), so a captured value tells which LocalIn it came
    // from.
    const int ar = def.addUnit("LocalIn", sd::kAudio, {def.constant(0.5f)}, 1);
    const int second = def.addUnit("LocalIn", sd::kAudio, {def.constant(0.25f)}, 1);
    const int kr = def.addUnit("LocalIn", sd::kControl, {def.constant(3.f)}, 1);
    def.addUnit("LocalOut", sd::kAudio, {source}, 0);
    def.addUnit("LocalOut", sd::kControl, {def.constant(7.f), def.constant(8.f)}, 0);  // two channels: ignored
    const Capture& out =
        AddCapture(def, {sd::output(ar), sd::output(second), sd::output(kr)}, sd::kAudio, world.blockLength());
    ASSERT_TRUE(world.Start(def, 100));
    world.RunBlock();
    world.RunBlock();
    // Index 64 opens the second block, where LocalIn, placed before LocalOut, sees the first
    // sample of the previous block.
    EXPECT_EQ(out.outputs[0][64], Source(0)) << "the first LocalIn.ar is the synth's";
    // Silence means 0 here, not the unit's own default of 0.25.
    ExpectBitEqual(out.outputs[1], std::vector<float>(128, 0.f), "a second LocalIn.ar is silent");
    // The default of 3 survives both blocks; a partial write of the first channel would show as 7.
    ExpectBitEqual(out.outputs[2], std::vector<float>(128, 3.f), "LocalOut.kr with the wrong channel count writes nothing");
}

}  // namespace
}  // namespace unit_rig::local_bus_ugens_test

namespace unit_rig::local_bus_ugens_test {
namespace {

struct SubBlockWriterCase {
    const char* writer;
    int offset;          // the synth's sample offset
    bool busWrittenFirst;  // an ordinary synth writes the constant 100 first
    // A plain function pointer, which Source and lambdas without captures both convert to.
    float (*expected)(int64_t worldSample);  // the bus over the first three World blocks
};

// Writers in a synth with its own block size of 16 in World blocks of 64 write their four
// sub-blocks one after the other into the World block.
TEST(SubBlockWriterTest, WritersFillTheWorldBlockSubBlockBySubBlock)
{
    // The constant 100 separates adding from replacing: at sample 12, Out gives 100 + 13 = 113,
    // ReplaceOut gives 13, and OffsetOut at offset 10 gives 100 + Source(2) = 103.
    const std::vector<SubBlockWriterCase> cases = {
        {"Out", 0, true, [](int64_t n) { return 100.f + Source(n); }},
        {"Out", 0, false, Source},
        {"ReplaceOut", 0, true, Source},
        {"OffsetOut", 10, false, [](int64_t n) { return n < 10 ? 0.f : Source(n - 10); }},
        {"OffsetOut", 10, true, [](int64_t n) { return 100.f + (n < 10 ? 0.f : Source(n - 10)); }},
    };
    for (const SubBlockWriterCase& c : cases) {
        SCOPED_TRACE(std::string(c.writer) + (c.busWrittenFirst ? " after a writer" : "") + " offset " +
                     std::to_string(c.offset));
        RigWorld world(64);
        if (c.busWrittenFirst) {
            sd::SynthDef first("first");
            first.addUnit("Out", sd::kAudio, {first.constant(kBus), AddSignal(first, Signal::Audio([](int64_t) { return 100.f; }))}, 0);
            ASSERT_TRUE(world.Start(first, 99));
        }
        sd::SynthDef def = OffsetWriter(c.writer);
        def.name = "small";
        def.blockSize = 16;
        // Set only after the constant writer has started, so the offset applies to the synth under
        // test alone.
        world.world()->mSampleOffset = c.offset;
        ASSERT_TRUE(world.Define(def, 3));
        // Add action 1 puts the synth at the tail of group 0, after node 99. ReplaceOut depends on
        // that order: run earlier, its output would have the 100 added on top.
        ASSERT_EQ(world.Perform("/s_new", {"small", 100, 1, 0}), 0);
        world.world()->mSampleOffset = 0;
        std::vector<float> bus, expected;
        for (int block = 0; block < 3; ++block) {
            world.RunBlock();
            bus.insert(bus.end(), world.AudioBus(kBus).begin(), world.AudioBus(kBus).end());
        }
        for (int n = 0; n < 192; ++n)
            expected.push_back(c.expected(n));
        ExpectBitEqual(bus, expected, c.writer);
    }
}

}  // namespace
}  // namespace unit_rig::local_bus_ugens_test
