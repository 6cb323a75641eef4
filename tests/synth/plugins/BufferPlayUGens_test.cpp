// PlayBuf, BufRd, BufWr and RecordBuf: playing, reading and writing buffers whose contents give
// closed-form answers (ramps read back as their phase), their ends, triggers and done actions, and
// inputs that would lead outside a buffer.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/synth/plugins/BufferRig.h"

namespace unit_rig {
namespace {

constexpr int32_t kNode = 1000;

// PlayBuf inputs: bufnum, rate, trigger, startPos, loop, doneAction.
UnitUnderTest PlayBufUnit(float bufnum, Signal rate, Signal trigger, float startPos, float loop, float doneAction,
                          int channels = 1)
{
    return {"PlayBuf",
            sd::kAudio,
            {Signal::Scalar(bufnum), std::move(rate), std::move(trigger), Signal::Scalar(startPos),
             Signal::Scalar(loop), Signal::Scalar(doneAction)},
            channels};
}

TEST(PlayBuf, PlaysToTheEndHoldsTheLastFrameAndIsDone)
{
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        AllocFilled(world, 0, 4, 1, {10.f, 20.f, 30.f, 40.f});
        const Capture out = RunUnit(world, PlayBufUnit(0, Signal::Scalar(1.f), Signal::Scalar(0.f), 0, 0, 0), 130);
        std::vector<float> expected(130, 40.f);
        expected[0] = 10.f;
        expected[1] = 20.f;
        expected[2] = 30.f;
        // Whole frames: the cubic reading at fraction 0 is the frame itself.
        ExpectBitEqual(out.outputs[0], expected, "the frames, then the last one held");
        EXPECT_EQ(FindUnit(world, kNode, "PlayBuf")->mDone, 1);
    }
}

TEST(PlayBuf, DoneActionRunsAtTheEndOfTheBlockThatRanOff)
{
    RigWorld world(64);
    AllocFilled(world, 0, 4, 1, {10.f, 20.f, 30.f, 40.f});
    const Capture out = RunUnit(world, PlayBufUnit(0, Signal::Scalar(1.f), Signal::Scalar(0.f), 0, 0, 2), 640);
    EXPECT_TRUE(out.synthEnded);
    EXPECT_EQ(out.outputs[0].size(), 64u) << "freed after its first block";
}

TEST(PlayBuf, LoopsAndReadsTheRampAtItsPhaseForEveryRate)
{
    // A ramp buffer read cubically is the phase itself away from the loop point, where the last
    // frame neighbours the first. Frames below 2^10 and fractions of 1/2 or 1/4 are exact in
    // every step of the interpolation.
    constexpr int kFrames = 1000;
    struct Case {
        const char* what;
        Signal rate;
        float start;
        std::vector<double> phases;  // expected phase of the first samples
    };
    const std::vector<Case> cases = {
        {"rate 1", Signal::Scalar(1.f), 3.f, {3, 4, 5, 6}},
        {"rate 2", Signal::Scalar(2.f), 0.f, {0, 2, 4, 6}},
        {"rate 0.25 audio", Signal::Audio([](int64_t) { return 0.25f; }), 7.f, {7, 7.25, 7.5, 7.75, 8}},
        {"rate -1 across the start", Signal::Control([](int64_t) { return -1.f; }), 2.f, {2, 1, 0, 999, 998, 997}},
        // At block length 1 this phase is exactly -1 at the start of a block, which is not a start
        // position of -1 (the end of the buffer) but one frame before the start.
        {"rate -1 audio across the start", Signal::Audio([](int64_t) { return -1.f; }), 1.f, {1, 0, 999, 998}},
    };
    for (const Case& c : cases) {
        for (int blockLength : {1, 48, 64}) {
            SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            AllocFilled(world, 1, kFrames, 1, Ramp(kFrames));
            const Capture out = RunUnit(world, PlayBufUnit(1, c.rate, Signal::Scalar(0.f), c.start, 1, 0), 8);
            for (size_t k = 0; k < c.phases.size(); ++k)
                EXPECT_EQ(out.outputs[0][k], static_cast<float>(c.phases[k])) << "sample " << k;
        }
    }
    // Across the loop point the ramp jumps: 999 to 0.
    RigWorld world(64);
    AllocFilled(world, 1, kFrames, 1, Ramp(kFrames));
    const Capture out = RunUnit(world, PlayBufUnit(1, Signal::Scalar(1.f), Signal::Scalar(0.f), 997, 1, 0), 5);
    ExpectBitEqual(out.outputs[0], std::vector<float>{997.f, 998.f, 999.f, 0.f, 1.f}, "after 999 comes frame 0");
}

TEST(PlayBuf, ATriggerJumpsToTheStartPositionAtItsSample)
{
    RigWorld world(64);
    AllocFilled(world, 0, 100, 1, Ramp(100));
    // Rising from 0 to 1 at sample 5: phase 50 at sample 5.
    const Signal trigger = Signal::Audio([](int64_t n) { return n >= 5 ? 1.f : 0.f; });
    const Capture out = RunUnit(world, PlayBufUnit(0, Signal::Scalar(1.f), trigger, 50, 0, 0), 10);
    ExpectBitEqual(out.outputs[0], std::vector<float>{50.f, 51.f, 52.f, 53.f, 54.f, 50.f, 51.f, 52.f, 53.f, 54.f},
                   "the start position again from the rising sample");
}

TEST(PlayBuf, AControlRateTriggerRestartsAFinishedPlayer)
{
    // Not looping: the trigger clears the done flag and plays from the start position again.
    RigWorld world(64);
    AllocFilled(world, 0, 100, 1, Ramp(100));
    Capture& played = StartUnit(world, PlayBufUnit(0, Signal::Scalar(1.f), Signal::ControlValues({0.f, 0.f, 1.f}), 90, 0, 0));
    world.RunBlock();
    EXPECT_EQ(FindUnit(world, kNode, "PlayBuf")->mDone, 1);
    world.RunBlock();
    world.RunBlock();
    EXPECT_EQ(played.outputs[0][128], 90.f) << "restarted at the start position";
    EXPECT_EQ(played.outputs[0][130], 92.f);
    EXPECT_EQ(FindUnit(world, kNode, "PlayBuf")->mDone, 1) << "and ran off the end again in the same block";
}

TEST(PlayBuf, StartPositionMinusOneWithAnAudioRate)
{
    // Only the player with an audio-rate rate and a control-rate trigger reads -1 as "from the
    // end": a looping one wraps to frame 0, a non-looping one holds the last frame.
    constexpr int kFrames = 10;
    const struct {
        const char* what;
        bool audioRate;
        bool audioTrigger;
        float loop;
        float first;
        bool done;
    } cases[] = {
        {"audio rate, looping", true, false, 1, 0.f, false},
        {"audio rate, not looping", true, false, 0, 9.f, true},
        {"control rate, looping", false, false, 1, 9.f, false},
        {"control rate, not looping", false, false, 0, 0.f, true},
        {"audio rate and trigger, looping", true, true, 1, 9.f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RigWorld world(64);
        AllocFilled(world, 0, kFrames, 1, Ramp(kFrames));
        const Signal rate = c.audioRate ? Signal::Audio([](int64_t) { return 0.f; }) : Signal::Scalar(0.f);
        const Signal trigger = c.audioTrigger ? Signal::Audio([](int64_t) { return 0.f; }) : Signal::ControlValues({0.f});
        const Capture out = RunUnit(world, PlayBufUnit(0, rate, trigger, -1, c.loop, 0), 4);
        EXPECT_EQ(out.outputs[0][0], c.first);
        EXPECT_EQ(FindUnit(world, kNode, "PlayBuf")->mDone, c.done ? 1 : 0);
    }
}

TEST(PlayBuf, AudioRateRateReachesWorldBuffersOnly)
{
    // Buffer 0 holds 5s, the synth's local buffer (number 64, after the World's 64) holds 7s.
    RigWorld world(64);
    AllocFilled(world, 0, 8, 1, std::vector<float>(8, 5.f));
    sd::SynthDef def("local-play");
    def.addUnit("MaxLocalBufs", sd::kControl, {def.constant(1.f)}, 0);
    const int local = def.addUnit("LocalBuf", sd::kControl, {def.constant(1.f), def.constant(8.f)});
    std::vector<sd::Input> set = {sd::output(local), def.constant(0.f), def.constant(8.f)};
    for (int i = 0; i < 8; ++i)
        set.push_back(def.constant(7.f));
    def.addUnit("SetBuf", sd::kControl, set);
    const sd::Input rateAudio = AddSignal(def, Signal::Audio([](int64_t) { return 1.f; }));
    std::vector<sd::Input> common = {def.constant(0.f), def.constant(0.f), def.constant(1.f), def.constant(0.f)};
    const auto player = [&](sd::Input rate) {
        std::vector<sd::Input> inputs = {sd::output(local), rate};
        inputs.insert(inputs.end(), common.begin(), common.end());
        return def.addUnit("PlayBuf", sd::kAudio, inputs);
    };
    const int audioPlayer = player(rateAudio);
    const int controlPlayer = player(def.constant(1.f));
    Capture& out = AddCapture(def, {sd::output(audioPlayer), sd::output(controlPlayer)}, sd::kAudio, 64);
    ASSERT_TRUE(world.Start(def, kNode));
    world.RunBlock();
    ExpectBitEqual(out.outputs[0], std::vector<float>(64, 5.f), "audio rate: World buffer 0");
    ExpectBitEqual(out.outputs[1], std::vector<float>(64, 7.f), "control rate: the local buffer");
}

TEST(BufferReaders, ChannelMismatchAndMissingDataAreReportedOnce)
{
    RigWorld world(64);
    AllocFilled(world, 0, 64, 1, Ramp(64));
    world.TakeLog();
    Capture stereo = RunUnit(world, PlayBufUnit(0, Signal::Scalar(1.f), Signal::Scalar(0.f), 0, 1, 0, 2), 192);
    ExpectBitEqual(std::span(stereo.outputs[0]).subspan(0, 64), Ramp(64), "the buffer's channel on output 0");
    ExpectBitEqual(stereo.outputs[1], std::vector<float>(192, 0.f), "silence on output 1");
    EXPECT_EQ(world.TakeLog(),
              std::vector<std::string>{"Buffer UGen channel mismatch: expected 2, yet buffer has 1 channels\n"});
    world.Perform("/n_free", {kNode});

    // Buffer 9 has no sample memory: BufRd says so once (its constructor reads one sample).
    const Capture empty = RunUnit(world, {"BufRd", sd::kAudio, {Signal::Scalar(9.f), Signal::Scalar(0.f),
                                                                Signal::Scalar(1.f), Signal::Scalar(2.f)}},
                                  256, kNode + 1);
    ExpectBitEqual(empty.outputs[0], std::vector<float>(256, 0.f), "silence");
    EXPECT_EQ(world.TakeLog(), std::vector<std::string>{"Buffer UGen: no buffer data\n"});
}

struct BufRdCase {
    float interpolation;
    float loop;
    float phase;
    float expected;
};

TEST(BufRd, InterpolationsAreExactOnRamps)
{
    // A 4-frame ramp [0, 1, 2, 3]. Linear and cubic interpolation of a ramp is the ramp; at the
    // ends the neighbours are the other end's frames (looping) or the end frame itself.
    const BufRdCase cases[] = {
        {1, 0, 2.75f, 2.f},   {2, 0, 2.5f, 2.5f},  {2, 0, 3.5f, 3.f},   {2, 1, 3.5f, 1.5f},
        {4, 0, 1.25f, 1.25f}, {4, 0, 0.5f, 0.5f - 0.0625f}, {2, 1, -0.5f, 1.5f},   {1, 1, 5.f, 1.f},
        {2, 0, -3.f, 0.f},    {4, 1, 4.f, 0.f},
    };
    for (const BufRdCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "interpolation " << c.interpolation << ", loop " << c.loop << ", phase "
                                        << c.phase);
        RigWorld world(64);
        AllocFilled(world, 0, 4, 1, {0.f, 1.f, 2.f, 3.f});
        const Capture out = RunUnit(world, {"BufRd", sd::kAudio, {Signal::Scalar(0.f), Signal::AudioValues({c.phase}),
                                                                  Signal::Scalar(c.loop), Signal::Scalar(c.interpolation)}},
                                    64);
        EXPECT_EQ(out.outputs[0][1], c.expected);
    }
}

TEST(BufRd, ReadsStereoFramesAtAnAudioPhase)
{
    for (int blockLength : kBlockLengths) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        std::vector<float> frames;
        for (int f = 0; f < 256; ++f) {
            frames.push_back(static_cast<float>(f));
            frames.push_back(static_cast<float>(-f));
        }
        AllocFilled(world, 2, 256, 2, frames);
        const Signal phase = Signal::Audio([](int64_t n) { return 10.f + 0.5f * static_cast<float>(n % 200); });
        const Capture out = RunUnit(world, {"BufRd", sd::kAudio, {Signal::Scalar(2.f), phase, Signal::Scalar(1.f),
                                                                  Signal::Scalar(2.f)}, 2},
                                    300);
        std::vector<float> left;
        std::vector<float> right;
        for (int n = 0; n < 300; ++n) {
            left.push_back(phase.at(n));
            right.push_back(-phase.at(n));
        }
        ExpectBitEqual(out.outputs[0], left, "the ramp at the phase");
        ExpectBitEqual(out.outputs[1], right, "the negative ramp at the phase");
    }
}

TEST(BufWr, WritesEachSignalAtThePhase)
{
    for (int blockLength : {1, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        AllocFilled(world, 3, 100, 2, {});
        // Phase n (frames 0..99, then wrapping), signals n and -n.
        const Signal phase = Signal::Audio([](int64_t n) { return static_cast<float>(n); });
        const Signal left = Signal::Audio([](int64_t n) { return static_cast<float>(n) + 0.5f; });
        const Signal right = Signal::Audio([](int64_t n) { return -static_cast<float>(n); });
        RunUnit(world, {"BufWr", sd::kAudio, {Signal::Scalar(3.f), phase, Signal::Scalar(1.f), left, right}, 0}, 128);
        std::vector<float> expected;
        for (int f = 0; f < 100; ++f) {
            const int n = f < 28 ? f + 100 : f;  // frames 0..27 were written again by samples 100..127
            expected.push_back(static_cast<float>(n) + 0.5f);
            expected.push_back(-static_cast<float>(n));
        }
        EXPECT_EQ(BufferSamples(world, 3), expected);
    }
}

TEST(BufWr, RefusesTooFewChannelsOnceAndHoldsOutOfRangePhasesAtTheEnds)
{
    RigWorld world(64);
    AllocFilled(world, 3, 10, 1, {});
    world.TakeLog();
    const Signal one = Signal::Audio([](int64_t) { return 1.f; });
    RunUnit(world, {"BufWr", sd::kAudio, {Signal::Scalar(3.f), Signal::Scalar(0.f), Signal::Scalar(0.f), one, one}, 0},
            192);
    EXPECT_EQ(BufferSamples(world, 3), std::vector<float>(10, 0.f)) << "nothing written";
    EXPECT_EQ(world.TakeLog(),
              std::vector<std::string>{"Buffer UGen channel mismatch: expected 2, yet buffer has 1 channels\n"});
    world.Perform("/n_free", {kNode});

    // Not looping: phases beyond either end write at the end frame and mark the unit done; a
    // phase that is not a number writes nothing.
    const Signal phase = Signal::AudioValues({-5.f, 50.f, NAN, INFINITY, -INFINITY, 4.f});
    const Signal value = Signal::AudioValues({1.f, 2.f, 3.f, 4.f, 5.f, 6.f});
    RunUnit(world, {"BufWr", sd::kAudio, {Signal::Scalar(3.f), phase, Signal::Scalar(0.f), value}, 0}, 6, kNode + 1);
    EXPECT_EQ(BufferSamples(world, 3), (std::vector<float>{5.f, 0.f, 0.f, 0.f, 6.f, 0.f, 0.f, 0.f, 0.f, 4.f}));
    EXPECT_EQ(FindUnit(world, kNode + 1, "BufWr")->mDone, 1);
}

// RecordBuf inputs: bufnum, offset, recLevel, preLevel, run, loop, trigger, doneAction, signals.
UnitUnderTest RecordBufUnit(float bufnum, float offset, Signal rec, Signal pre, Signal run, float loop, Signal trigger,
                            float doneAction, std::vector<Signal> signals)
{
    UnitUnderTest unit{"RecordBuf",
                       sd::kAudio,
                       {Signal::Scalar(bufnum), Signal::Scalar(offset), std::move(rec), std::move(pre), std::move(run),
                        Signal::Scalar(loop), std::move(trigger), Signal::Scalar(doneAction)},
                       0};
    unit.inputs.insert(unit.inputs.end(), signals.begin(), signals.end());
    return unit;
}

const Signal kCount = Signal::Audio([](int64_t n) { return static_cast<float>(n + 1); });

TEST(RecordBuf, StopsAtTheEndOfItsBufferAndRunsItsDoneAction)
{
    // 100 frames at block 64: 64 frames, then 36 and the done action (free the synth).
    RigWorld world(64);
    AllocFilled(world, 0, 100, 1, {});
    const Capture out = RunUnit(world, RecordBufUnit(0, 0, Signal::Scalar(1), Signal::Scalar(0), Signal::Scalar(1), 0,
                                                     Signal::Scalar(0), 2, {kCount}),
                                640);
    EXPECT_TRUE(out.synthEnded);
    std::vector<float> expected;
    for (int n = 0; n < 100; ++n)
        expected.push_back(static_cast<float>(n + 1));
    EXPECT_EQ(BufferSamples(world, 0), expected);
}

TEST(RecordBuf, LoopsForwardAndBackward)
{
    for (int blockLength : {1, 40, 64}) {
        SCOPED_TRACE(blockLength);
        RigWorld world(blockLength);
        AllocFilled(world, 0, 50, 1, {});
        // Whole blocks run: the sample counts below are rounded up to them.
        const auto whole = [&](int n) { return (n + blockLength - 1) / blockLength * blockLength; };
        // Backward from frame 0: frame 0 first, then 49, 48, ...
        RunUnit(world, RecordBufUnit(0, 0, Signal::Scalar(1), Signal::Scalar(0), Signal::Scalar(-1), 1,
                                     Signal::Scalar(0), 0, {kCount}),
                120);
        std::vector<float> expected(50);
        for (int n = 0; n < whole(120); ++n)
            expected[static_cast<size_t>((50 - n % 50) % 50)] = static_cast<float>(n + 1);
        EXPECT_EQ(BufferSamples(world, 0), expected);
        world.Perform("/n_free", {kNode});

        // Forward, stereo, from frame 10.
        AllocFilled(world, 1, 30, 2, {});
        const Signal negative = Signal::Audio([](int64_t n) { return -static_cast<float>(n + 1); });
        RunUnit(world, RecordBufUnit(1, 10, Signal::Scalar(1), Signal::Scalar(0), Signal::Scalar(1), 1,
                                     Signal::Scalar(0), 0, {kCount, negative}),
                70, kNode + 1);
        std::vector<float> stereo(60);
        for (int n = 0; n < whole(70); ++n) {
            const size_t frame = static_cast<size_t>((10 + n) % 30);
            stereo[2 * frame] = static_cast<float>(n + 1);
            stereo[2 * frame + 1] = -static_cast<float>(n + 1);
        }
        EXPECT_EQ(BufferSamples(world, 1), stereo);
    }
}

TEST(RecordBuf, MixesWithTheOldContentsAtThePreLevel)
{
    RigWorld world(64);
    AllocFilled(world, 0, 64, 1, std::vector<float>(64, 4.f));
    // Constant levels: new = input + 0.5 old.
    RunUnit(world, RecordBufUnit(0, 0, Signal::Scalar(1), Signal::Scalar(0.5f), Signal::Scalar(1), 0, Signal::Scalar(0),
                                 0, {kCount}),
            64);
    std::vector<float> expected;
    for (int n = 0; n < 64; ++n)
        expected.push_back(static_cast<float>(n + 1) + 2.f);
    EXPECT_EQ(BufferSamples(world, 0), expected);
    world.Perform("/n_free", {kNode});

    // A record level moving from 1 to 0 in the second block ramps frame by frame: 1 - k / 64.
    AllocFilled(world, 1, 128, 1, std::vector<float>(128, 4.f));
    RunUnit(world, RecordBufUnit(1, 0, Signal::ControlValues({1.f, 0.f}), Signal::Scalar(0.f), Signal::Scalar(1), 0,
                                 Signal::Scalar(0), 0, {Signal::Audio([](int64_t) { return 1.f; })}),
            128, kNode + 1);
    const std::vector<float> ramped = BufferSamples(world, 1);
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(ramped[static_cast<size_t>(k)], 1.f);
        // The level is stepped by float(1/64) per frame: exact binary fractions.
        EXPECT_EQ(ramped[static_cast<size_t>(64 + k)], 1.f - static_cast<float>(k) / 64.f) << k;
    }
}

TEST(RecordBuf, ATriggerRestartsAtTheOffsetAndChannelMismatchIsReportedOnce)
{
    RigWorld world(64);
    AllocFilled(world, 0, 100, 1, {});
    // Not looping, the trigger in block 2 starts the recording again from frame 20.
    Capture& out = StartUnit(world, RecordBufUnit(0, 20, Signal::Scalar(1), Signal::Scalar(0), Signal::Scalar(1), 0,
                                                  Signal::ControlValues({0.f, 0.f, 1.f}), 0, {kCount}));
    (void)out;
    for (int b = 0; b < 3; ++b)
        world.RunBlock();
    const std::vector<float> samples = BufferSamples(world, 0);
    EXPECT_EQ(samples[20], 129.f) << "the third block's first sample at the offset";
    EXPECT_EQ(samples[99], 80.f) << "the first pass ended at the last frame";
    world.Perform("/n_free", {kNode});

    world.TakeLog();
    RunUnit(world, RecordBufUnit(0, 0, Signal::Scalar(1), Signal::Scalar(0), Signal::Scalar(1), 1, Signal::Scalar(0), 0,
                                 {kCount, kCount}),
            192, kNode + 1);
    EXPECT_EQ(world.TakeLog(), std::vector<std::string>{
                                   "buffer-writing UGen channel mismatch: numInputs 2, yet buffer has 1 channels\n"});
}

TEST(BufferUnits, NoInputLeadsOutsideTheBuffer)
{
    // Under the address sanitizer every read or write outside a buffer fails the run. Buffers of
    // one and two frames have fewer frames than the cubic reading's neighbours.
    const std::vector<Signal> phases = {
        Signal::AudioValues({0.f, 0.5f, 1.5f, -0.5f, 3.f, NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 2.5f}),
        Signal::ControlValues({NAN, 1e30f, -1e30f})};
    for (const int frames : {1, 2, 5}) {
        for (const float loop : {0.f, 1.f}) {
            SCOPED_TRACE(testing::Message() << frames << " frames, loop " << loop);
            RigWorld world(64);
            AllocFilled(world, 0, frames, 1, std::vector<float>(static_cast<size_t>(frames), 1.f));
            int32_t node = kNode;
            for (const Signal& phase : phases) {
                for (const float interpolation : {1.f, 2.f, 4.f}) {
                    const Capture out = RunUnit(world, {"BufRd", sd::kAudio, {Signal::Scalar(0.f), phase,
                                                                              Signal::Scalar(loop),
                                                                              Signal::Scalar(interpolation)}},
                                                704, ++node);
                    ExpectFinite(out);
                    world.Perform("/n_free", {node});
                }
                RunUnit(world, PlayBufUnit(0, phase, phase, 0.5f, loop, 0), 704, ++node);
                world.Perform("/n_free", {node});
                RunUnit(world, {"BufWr", sd::kAudio, {Signal::Scalar(0.f), phase, Signal::Scalar(loop), phase}, 0}, 704,
                        ++node);
                world.Perform("/n_free", {node});
            }
            // Recording from before the buffer's start or backward from its end.
            for (const float offset : {-3.f, -1e30f, 1e30f, static_cast<float>(frames)}) {
                for (const float run : {1.f, -1.f}) {
                    RunUnit(world, RecordBufUnit(0, offset, Signal::Scalar(1), Signal::Scalar(0.5f), Signal::Scalar(run),
                                                 loop, Signal::Scalar(0), 0, {kCount}),
                            256, ++node);
                    world.Perform("/n_free", {node});
                }
            }
        }
    }
    // A negative offset skips the frames before the buffer: 3 frames early, the buffer gets the
    // fourth sample on.
    RigWorld world(64);
    AllocFilled(world, 0, 5, 1, {});
    RunUnit(world, RecordBufUnit(0, -3, Signal::Scalar(1), Signal::Scalar(0), Signal::Scalar(1), 0, Signal::Scalar(0), 0,
                                 {kCount}),
            64);
    EXPECT_EQ(BufferSamples(world, 0), (std::vector<float>{4.f, 5.f, 6.f, 7.f, 8.f}));
}

}  // namespace
}  // namespace unit_rig
