// FFT, IFFT and FFTTrigger in real synths: frames against a direct DFT of the latest windowed
// samples, the resynthesis against the overlap-add of the windowed input, the chain signal's
// timing, the constructor's checks and messages, and buffers replaced under running units.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/synth/plugins/SpectralRig.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::fft_ugens_test {
namespace {

using namespace spectral_test;
// Named here, it comes before the other test files' own Samples in a shared unity batch.
using spectral_test::Samples;

constexpr int kBuf = 3;

// A test signal: a sum of two sines and a slow ramp, so that every frame differs.
float Input(int64_t n)
{
    const double t = static_cast<double>(n);
    return static_cast<float>(0.6 * std::sin(0.031 * t) + 0.3 * std::sin(0.4 * t + 1.0) + 1e-4 * t);
}

struct Chain {
    float hop = 0.5f;
    float windowType = 0.f;
    Signal active = Signal::Scalar(1.f);
    float windowSize = 0.f;
    bool withIFFT = true;
    float ifftWindowType = 0.f;
    float ifftWindowSize = 0.f;
    std::function<float(int64_t)> input = Input;
};

// FFT (control rate) on buffer kBuf, then IFFT (audio rate) of its chain; the capture records the
// chain (output 0) and, with an IFFT, its sound (output 1) at audio rate.
Capture& StartChain(RigWorld& world, const Chain& c, int32_t node = 1000)
{
    sd::SynthDef def("chain" + std::to_string(node));
    const sd::Input signal = AddSignal(def, Signal::Audio(c.input));
    const sd::Input active = AddSignal(def, c.active);
    const int fft = def.addUnit("FFT", sd::kControl,
                                {def.constant(kBuf), signal, def.constant(c.hop), def.constant(c.windowType), active,
                                 def.constant(c.windowSize)});
    std::vector<sd::Input> captured = {sd::output(fft)};
    if (c.withIFFT) {
        const int ifft = def.addUnit("IFFT", sd::kAudio,
                                     {sd::output(fft), def.constant(c.ifftWindowType), def.constant(c.ifftWindowSize)});
        captured.push_back(sd::output(ifft));
    }
    Capture& capture = AddCapture(def, captured, sd::kAudio, world.blockLength());
    EXPECT_TRUE(world.Start(def, node));
    return capture;
}

// The windowed last w input samples before sample t (zeros before the start), in double precision.
std::vector<double> WindowedBefore(const std::function<float(int64_t)>& x, int64_t t, size_t w, int type)
{
    std::vector<double> out(w);
    for (size_t j = 0; j < w; ++j) {
        const int64_t n = t - static_cast<int64_t>(w) + static_cast<int64_t>(j);
        out[j] = n < 0 ? 0.0 : x(n) * WindowAt(type, w, j);
    }
    return out;
}

struct FrameCase {
    int fullSize;
    int windowSize;  // 0: the buffer's size
    float hop;
    int windowType;
};

TEST(FFT, EachFrameIsTheDFTOfTheLatestWindowedSamplesZeroPaddedToTheBuffer)
{
    const FrameCase cases[] = {
        {1024, 0, 0.5f, 0}, {1024, 0, 0.25f, 1}, {512, 0, 1.f, -1}, {2048, 1024, 0.5f, -1}, {256, 128, 1.f, 1},
    };
    for (const FrameCase& c : cases) {
        for (int blockLength : {1, 64, 128}) {
            const size_t n = static_cast<size_t>(c.fullSize);
            const size_t w = c.windowSize > 0 ? static_cast<size_t>(c.windowSize) : n;
            const int64_t hop = static_cast<int64_t>(static_cast<float>(w) * c.hop);
            SCOPED_TRACE("N " + std::to_string(n) + ", W " + std::to_string(w) + ", hop " + std::to_string(hop) +
                         ", window " + std::to_string(c.windowType) + ", block " + std::to_string(blockLength));
            RigWorld world(blockLength);
            ASSERT_TRUE(AllocBuffer(world, kBuf, c.fullSize));
            Chain chain;
            chain.hop = c.hop;
            chain.windowType = static_cast<float>(c.windowType);
            chain.windowSize = static_cast<float>(c.windowSize);
            chain.withIFFT = false;
            Capture& out = StartChain(world, chain);
            EXPECT_EQ(out.first[0], kBuf) << "the constructor outputs the buffer number";

            int frames = 0;
            const int64_t total = 3 * static_cast<int64_t>(w) + hop;
            for (int64_t t = blockLength; t <= total; t += blockLength) {
                world.RunBlock();
                const float chainValue = out.outputs[0].back();
                const bool frameTime = t % hop == 0;
                ASSERT_EQ(chainValue, frameTime ? static_cast<float>(kBuf) : -1.f) << "after sample " << t;
                if (!frameTime)
                    continue;
                ++frames;
                const std::vector<double> windowed = WindowedBefore(Input, t, w, c.windowType);
                const std::vector<double> expected = PackedDFT(windowed, n);
                // Frames hold the roundings of a single-precision transform, 2 eps log2 n times the
                // input's norm as the engine's own tests find, and those of the rounded window and
                // twiddle tables, which move each bin by a few eps of itself: the sines here put
                // nearly all their energy into a few large bins, so 4 eps of the largest bin.
                double largest = 0;
                for (double v : expected)
                    largest = std::max(largest, std::abs(v));
                const double tolerance = 2.0 * std::log2(static_cast<double>(n)) * kEps * Norm(windowed) + 4.0 * kEps * largest;
                ASSERT_LE(WorstDistance(Samples(world, kBuf), expected), tolerance) << "frame after " << t;
                EXPECT_EQ(Buffer(world, kBuf).coord, 1) << "complex form";
            }
            EXPECT_GE(frames, 3);
            EXPECT_TRUE(world.TakeLog().empty());
        }
    }
}

// sum over frames at times T of w_fft(j) w_ifft(j) x[T - W + j], played from T - b on: the sound
// that IFFT of untouched frames must give.
std::vector<double> OverlapAdd(const std::function<float(int64_t)>& x, size_t w, int64_t hop, int fftWindow,
                               int ifftWindow, int blockLength, int64_t length)
{
    std::vector<double> out(static_cast<size_t>(length), 0.0);
    for (int64_t t = hop; t - blockLength < length; t += hop) {
        for (size_t j = 0; j < w; ++j) {
            const int64_t at = t - blockLength + static_cast<int64_t>(j);
            const int64_t from = t - static_cast<int64_t>(w) + static_cast<int64_t>(j);
            if (at < length && from >= 0)
                out[static_cast<size_t>(at)] += x(from) * WindowAt(fftWindow, w, j) * WindowAt(ifftWindow, w, j);
        }
    }
    return out;
}

TEST(IFFT, UntouchedFramesResynthesiseTheInputDelayedByTheWindowLessOneBlock)
{
    const struct {
        int fullSize;
        float hop;
        int fftWindow;
        int ifftWindow;
    } cases[] = {
        {1024, 1.f, -1, -1},  // rectangular, no overlap: the input itself
        {1024, 0.5f, 0, 0},   // sine on both sides at half overlap: sin^2 + cos^2 = 1
        {512, 0.25f, 1, -1},  // Hann analysis at quarter overlap sums to 2
        {256, 0.5f, -1, 0},
    };
    for (const auto& c : cases) {
        for (int blockLength : {1, 64, 128}) {
            SCOPED_TRACE("N " + std::to_string(c.fullSize) + ", hop " + std::to_string(c.hop) + ", windows " +
                         std::to_string(c.fftWindow) + "/" + std::to_string(c.ifftWindow) + ", block " +
                         std::to_string(blockLength));
            RigWorld world(blockLength);
            ASSERT_TRUE(AllocBuffer(world, kBuf, c.fullSize));
            Chain chain;
            chain.hop = c.hop;
            chain.windowType = static_cast<float>(c.fftWindow);
            chain.ifftWindowType = static_cast<float>(c.ifftWindow);
            Capture& out = StartChain(world, chain);
            const size_t w = static_cast<size_t>(c.fullSize);
            const int64_t length = 4 * static_cast<int64_t>(w);
            for (int64_t t = 0; t < length; t += blockLength)
                world.RunBlock();
            EXPECT_EQ(out.first[1], 0.f);
            const std::vector<double> expected = OverlapAdd(Input, w, static_cast<int64_t>(c.hop * static_cast<float>(w)),
                                                            c.fftWindow, c.ifftWindow, blockLength, length);
            // Each sample sums at most four frames, each off by a forward and an inverse
            // single-precision transform (2 eps log2 n of the frame's norm each, spread over its
            // samples: about 2e-7 for inputs below 1 in size) and by the two window tables'
            // roundings (2 eps); the worst seen is 3e-7.
            ExpectClose(out.outputs[1], std::vector<float>(expected.begin(), expected.end()), 2e-6f,
                        "overlap-add of the windowed input");
            if (c.hop == 1.f && c.fftWindow == -1 && c.ifftWindow == -1) {
                // The plain case spelled out: the input, w - b samples late.
                const int64_t delay = static_cast<int64_t>(w) - blockLength;
                for (int64_t s = delay; s < length; s += 97) {
                    ASSERT_NEAR(out.outputs[1][static_cast<size_t>(s)], Input(s - delay), 2e-6) << s;
                }
            }
        }
    }
}

TEST(IFFT, FallsSilentOnceTheOverlapIsSpentWithoutFrames)
{
    RigWorld world(64);
    ASSERT_TRUE(AllocBuffer(world, kBuf, 512));
    Chain chain;
    chain.hop = 0.5f;
    // Active for the first 16 blocks (four frames), then no more frames.
    std::vector<float> active(16, 1.f);
    active.push_back(0.f);
    chain.active = Signal::ControlValues(active);
    Capture& out = StartChain(world, chain);
    for (int b = 0; b < 40; ++b)
        world.RunBlock();
    const std::vector<float>& sound = out.outputs[1];
    // The last frame came in block 15 (after 1024 samples); its 512 samples run out after block 22.
    bool loud = false;
    for (size_t s = 15 * 64; s < 16 * 64; ++s)
        loud = loud || sound[s] != 0.f;
    EXPECT_TRUE(loud);
    for (size_t s = 23 * 64; s < sound.size(); ++s) {
        ASSERT_EQ(sound[s], 0.f) << s;
    }
    for (size_t b = 16; b < 40; ++b) {
        ASSERT_EQ(out.outputs[0][b * 64], -1.f) << "no chain while inactive, block " << b;
    }
}

TEST(FFT, AnInactiveFFTKeepsShiftingSoItsNextFrameIsFresh)
{
    RigWorld world(64);
    ASSERT_TRUE(AllocBuffer(world, kBuf, 256));
    Chain chain;
    chain.hop = 0.5f;
    chain.windowType = -1.f;
    chain.withIFFT = false;
    // Frames every 2 blocks; inactive for blocks 4 to 11.
    std::vector<float> active = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    chain.active = Signal::ControlValues(active);
    Capture& out = StartChain(world, chain);
    for (int b = 0; b < 14; ++b) {
        world.RunBlock();
        const int64_t t = (b + 1) * 64;
        const bool frameTime = b % 2 == 1;
        const bool on = b < 4 || b >= 12;
        ASSERT_EQ(out.outputs[0].back(), frameTime && on ? static_cast<float>(kBuf) : -1.f) << "block " << b;
        if (b == 13) {
            const std::vector<double> windowed = WindowedBefore(Input, t, 256, -1);
            EXPECT_LE(WorstDistance(Samples(world, kBuf), PackedDFT(windowed, 256)), 1e-4)
                << "the frame holds the latest 256 samples, not the ones before the pause";
        }
    }
}

TEST(FFT, HopsAreCorrectedToWholeBlocksWithAMessage)
{
    const struct {
        float hop;
        int expectedHop;
        const char* message;
    } cases[] = {
        {0.f, 64, "FFT_Ctor: hopsize smaller than SC's block size (0) - automatically corrected.\n"},
        {0.3f, 256, "FFT_Ctor: hopsize (307) not an exact multiple of SC's block size (64) - automatically corrected.\n"},
        {-2.f, 64, "FFT_Ctor: hopsize smaller than SC's block size (0) - automatically corrected.\n"},
        {NAN, 1024, nullptr},
        {5.f, 1024, nullptr},
        {0.5f, 512, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hop);
        RigWorld world(64);
        ASSERT_TRUE(AllocBuffer(world, kBuf, 1024));
        world.TakeLog();
        Chain chain;
        chain.hop = c.hop;
        chain.withIFFT = false;
        Capture& out = StartChain(world, chain);
        int lastFrame = 0;
        for (int b = 1; b <= 40; ++b) {
            world.RunBlock();
            if (out.outputs[0].back() >= 0.f) {
                EXPECT_EQ(b * 64 - lastFrame, c.expectedHop) << "block " << b;
                lastFrame = b * 64;
            }
        }
        EXPECT_GT(lastFrame, 0);
        const std::vector<std::string> log = world.TakeLog();
        EXPECT_EQ(log, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    }
}

// The sum of the 256 values of a window.
double WindowSum(int type)
{
    double sum = 0;
    for (size_t j = 0; j < 256; ++j)
        sum += WindowAt(type, 256, j);
    return sum;
}

TEST(FFT, WindowTypeIsTheSignOfTheTruncatedInput)
{
    // 2 is Hann, -7 rectangular, 0.5 sine: the frame of a constant 1 tells them apart (its DC is
    // the window's sum).
    const struct {
        float type;
        double dc;
    } cases[] = {{2.f, WindowSum(1)}, {-7.f, 256.0}, {0.5f, WindowSum(0)}, {-0.5f, WindowSum(0)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        RigWorld world(64);
        ASSERT_TRUE(AllocBuffer(world, kBuf, 256));
        Chain chain;
        chain.hop = 1.f;
        chain.windowType = c.type;
        chain.withIFFT = false;
        chain.input = [](int64_t) { return 1.f; };
        StartChain(world, chain);
        for (int b = 0; b < 4; ++b)
            world.RunBlock();
        // The sum of 256 window values, each rounded to single precision (6e-8 of at most 1), and
        // the rounding of the running sum (eps of at most 256 per addition).
        EXPECT_NEAR(Samples(world, kBuf)[0], c.dc, 2e-4);
    }
}

struct CtorErrorCase {
    const char* name;
    int frames;         // 0: the buffer is not allocated
    float bufnum;
    float windowSize;
    int blockLength;
    int verbosity;
    const char* message;  // null: none
};

TEST(FFT, ConstructorRefusesBadBuffersAndSizesWithItsMessage)
{
    const CtorErrorCase cases[] = {
        {"no sample memory", 0, kBuf, 0, 64, 0, "FFTBase_Ctor error: Buffer 3 not initialised.\n"},
        {"no such buffer", 1024, 64, 0, 64, 0, "FFTBase_Ctor error: invalid buffer number: 64.\n"},
        {"negative number", 1024, -1, 0, 64, 0, "FFTBase_Ctor error: invalid buffer number: -1.\n"},
        {"no such buffer, quiet", 1024, 64, 0, 64, -1, nullptr},
        {"not initialised, quiet", 0, kBuf, 0, 64, -1, nullptr},
        {"buffer size", 1000, kBuf, 0, 40, -1, "FFTBase_Ctor error: buffer size (1000) not a power of two.\n"},
        {"window size", 1024, kBuf, 96, 1, 0, "FFTBase_Ctor error: audio frame size (96) not a power of two.\n"},
        {"window below 8", 1024, kBuf, 4, 1, 0,
         "FFTBase_Ctor error: audio frame size (4) not a multiple of the block size (1).\n"},
        {"block of 40", 1024, kBuf, 0, 40, 0,
         "FFTBase_Ctor error: audio frame size (1024) not a multiple of the block size (40).\n"},
        {"block of 48", 512, kBuf, 256, 48, 0,
         "FFTBase_Ctor error: audio frame size (256) not a multiple of the block size (48).\n"},
    };
    for (const CtorErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        RigWorld world(c.blockLength);
        if (c.frames > 0) {
            ASSERT_TRUE(AllocBuffer(world, kBuf, c.frames));
        }
        world.world()->mVerbosity = c.verbosity;
        world.TakeLog();
        // FFT alone: its chain is -1 for ever.
        {
            sd::SynthDef def("fftonly");
            const sd::Input signal = AddSignal(def, Signal::Audio(Input));
            const int fft = def.addUnit("FFT", sd::kControl,
                                        {def.constant(c.bufnum), signal, def.constant(0.5f), def.constant(0.f),
                                         def.constant(1.f), def.constant(c.windowSize)});
            Capture& out = AddCapture(def, {sd::output(fft)}, sd::kControl, c.blockLength);
            ASSERT_TRUE(world.Start(def, 1000));
            for (int b = 0; b < 40; ++b)
                world.RunBlock();
            ExpectBitEqual(out.outputs[0], std::vector<float>(40, -1.f), "FFT's chain");
            const std::vector<std::string> log = world.TakeLog();
            EXPECT_EQ(log, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
        }
        // IFFT alone, fed a chain every block: silent for ever, with the same message.
        {
            std::string message = c.message ? c.message : "";
            sd::SynthDef def("ifftonly");
            const int ifft = def.addUnit("IFFT", sd::kAudio,
                                         {def.constant(c.bufnum), def.constant(0.f), def.constant(c.windowSize)});
            Capture& out = AddCapture(def, {sd::output(ifft)}, sd::kAudio, c.blockLength);
            ASSERT_TRUE(world.Start(def, 1001));
            for (int b = 0; b < 10; ++b)
                world.RunBlock();
            ExpectBitEqual(out.outputs[0], std::vector<float>(10 * static_cast<size_t>(c.blockLength), 0.f), "IFFT");
            const std::vector<std::string> log = world.TakeLog();
            EXPECT_EQ(log, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
        }
    }
}

TEST(FFT, SizesBeyondTheEngineAreRefusedAsAllocationFailures)
{
    // 2^19 samples is a power of two but more than the engine transforms.
    RigWorld world(64);
    ASSERT_TRUE(AllocBuffer(world, kBuf, 1 << 19));
    world.TakeLog();
    Chain chain;
    Capture& out = StartChain(world, chain);
    world.RunBlock();
    EXPECT_EQ(out.outputs[0].back(), -1.f);
    EXPECT_EQ(world.TakeLog(),
              (std::vector<std::string>{"FFT_Ctor: alloc failed, increase server's RT memory (e.g. with the -m option)\n",
                                        "IFFT_Ctor: alloc failed, increase server's RT memory (e.g. with the -m option)\n"}));
}

TEST(FFT, ABufferReplacedUnderRunningUnitsIsUsedOnlyThroughItsNewMemory)
{
    for (int newFrames : {512, 1024}) {
        SCOPED_TRACE(newFrames);
        RigWorld world(64);
        ASSERT_TRUE(AllocBuffer(world, kBuf, 512));
        Chain chain;
        chain.hop = 0.5f;
        Capture& out = StartChain(world, chain);
        for (int b = 0; b < 16; ++b)
            world.RunBlock();
        float* old = Buffer(world, kBuf).data;
        ASSERT_TRUE(AllocBuffer(world, kBuf, newFrames));
        ASSERT_NE(Buffer(world, kBuf).data, old);
        // The old block went back to the heap; nothing may write to it from now on. Nothing else
        // allocates while these blocks run, so its contents stay as they are now unless a unit
        // writes through it.
        const std::vector<float> oldContents(old, old + 512);
        for (int b = 0; b < 16; ++b)
            world.RunBlock();
        EXPECT_TRUE(std::equal(oldContents.begin(), oldContents.end(), old)) << "the old block was written";
        const std::vector<float> chainValues(out.outputs[0].end() - 16 * 64, out.outputs[0].end());
        if (newFrames == 512) {
            // Same size: frames go on, through the new block, which IFFT leaves holding the last
            // frame's samples times both (sine) windows.
            EXPECT_NE(std::count(chainValues.begin(), chainValues.end(), static_cast<float>(kBuf)), 0);
            std::vector<double> windowedTwice = WindowedBefore(Input, 32 * 64, 512, 0);
            for (size_t j = 0; j < 512; ++j)
                windowedTwice[j] *= WindowAt(0, 512, j);
            EXPECT_LE(WorstDistance(Samples(world, kBuf), windowedTwice), 2e-6);
        } else {
            // Another size: FFT passes its frames over and IFFT, given none, falls silent.
            EXPECT_EQ(std::count(chainValues.begin(), chainValues.end(), -1.f), 16 * 64);
            const std::vector<float>& sound = out.outputs[1];
            for (size_t s = sound.size() - 8 * 64; s < sound.size(); ++s) {
                ASSERT_EQ(sound[s], 0.f) << s;
            }
            for (float v : Samples(world, kBuf)) {
                ASSERT_EQ(v, 0.f) << "the new block of another size is left alone";
            }
        }
    }
}

TEST(FFTTrigger, MarksTheBufferEveryHopAndSetsItsForm)
{
    const struct {
        float bufnum;
        float hop;
        float polar;
        int period;     // blocks between chain values
        float chain;    // the value output at those blocks
        int coord;      // of buffer kBuf afterwards
        float first;    // the constructor's output
    } cases[] = {
        {kBuf, 0.5f, 1.f, 8, kBuf, 2, kBuf},
        {kBuf, 0.5f, 0.999f, 8, kBuf, 1, kBuf},
        {kBuf, 0.25f, 0.f, 4, kBuf, 1, kBuf},
        {kBuf, 0.f, 0.f, 1, kBuf, 1, kBuf},
        // A number that selects no buffer uses buffer 0 and outputs 0 at its frame times.
        {64, 0.5f, 1.f, 1, 0.f, 0, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bufnum) + " hop " + std::to_string(c.hop) + " polar " + std::to_string(c.polar));
        RigWorld world(64);
        ASSERT_TRUE(AllocBuffer(world, kBuf, 1024));
        ASSERT_TRUE(AllocBuffer(world, 0, 64));
        const Capture out = RunUnit(world,
                                    {"FFTTrigger", sd::kControl,
                                     {Signal::Scalar(c.bufnum), Signal::Scalar(c.hop), Signal::Scalar(c.polar)}},
                                    32);
        EXPECT_EQ(out.first[0], c.first);
        for (size_t b = 0; b < 32; ++b) {
            ASSERT_EQ(out.outputs[0][b], (b + 1) % static_cast<size_t>(c.period) == 0 ? c.chain : -1.f) << "block " << b;
        }
        EXPECT_EQ(Buffer(world, kBuf).coord, c.coord);
    }
}

}  // namespace
}  // namespace unit_rig::fft_ugens_test
