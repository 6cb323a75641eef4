// PreparePartConv's spectra against a direct DFT of each partition, PartConv against a direct
// convolution at every block length the partitions allow, their refusals and messages, and a
// spectral buffer replaced under a running PartConv.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/synth/plugins/SpectralRig.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig::partitioned_convolution_test {
namespace {

using namespace spectral_test;

constexpr int kIR = 4;
constexpr int kSpectra = 5;

std::vector<float> Noise(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    std::vector<float> x(n);
    for (float& v : x)
        v = dist(gen);
    return x;
}

// The impulse response in buffer kIR, its spectra in buffer kSpectra (sized for them).
std::vector<float> PrepareImpulseResponse(RigWorld& world, const std::vector<float>& ir, int fftSize)
{
    const int half = fftSize / 2;
    const int partitions = (static_cast<int>(ir.size()) + half - 1) / half;
    EXPECT_TRUE(AllocBuffer(world, kIR, static_cast<int>(ir.size())));
    std::copy(ir.begin(), ir.end(), Samples(world, kIR).begin());
    EXPECT_TRUE(AllocBuffer(world, kSpectra, partitions * fftSize));
    world.Perform("/b_gen", {kSpectra, "PreparePartConv", kIR, fftSize});
    EXPECT_EQ(world.TakeMessages(), (std::vector<std::string>{"/done \"/b_gen\" " + std::to_string(kSpectra)}));
    return ir;
}

TEST(PreparePartConv, StoresTheSpectrumOfEachZeroPaddedPartition)
{
    const struct {
        int frames;
        int fftSize;
    } cases[] = {
        {128, 256},   // exactly one partition
        {129, 256},   // a second partition of one sample
        {1000, 256},  // the last partition padded
        {2048, 1024},
        {4, 8},       // the smallest transform
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("R " + std::to_string(c.frames) + ", F " + std::to_string(c.fftSize));
        RigWorld world(64);
        const std::vector<float> ir = PrepareImpulseResponse(world, Noise(static_cast<size_t>(c.frames), 3), c.fftSize);
        const size_t half = static_cast<size_t>(c.fftSize) / 2;
        const size_t partitions = (ir.size() + half - 1) / half;
        const std::span<float> spectra = Samples(world, kSpectra);
        ASSERT_EQ(spectra.size(), partitions * static_cast<size_t>(c.fftSize));
        for (size_t p = 0; p < partitions; ++p) {
            std::vector<double> part;
            for (size_t j = p * half; j < std::min(ir.size(), (p + 1) * half); ++j)
                part.push_back(ir[j]);
            // One single-precision transform: 2 eps log2 F times the partition's norm.
            const double tolerance = 2.0 * kEps * std::log2(static_cast<double>(c.fftSize)) * Norm(part);
            const std::span<float> spectrum = spectra.subspan(p * static_cast<size_t>(c.fftSize), static_cast<size_t>(c.fftSize));
            EXPECT_LE(WorstDistance(spectrum, PackedDFT(part, static_cast<size_t>(c.fftSize))), tolerance) << "partition " << p;
        }
    }
}

TEST(PreparePartConv, RefusesSizesItCannotTransformAndBuffersTooSmallWithAFail)
{
    const struct {
        int fftSize;
        int destinationSamples;  // 0: not allocated
        const char* reply;
    } cases[] = {
        {0, 1024, "/fail \"/b_gen\" \"PreparePartConv: fftsize 0 is not a power of two from 8 to 262144\""},
        {1, 1024, "/fail \"/b_gen\" \"PreparePartConv: fftsize 1 is not a power of two from 8 to 262144\""},
        {4, 1024, "/fail \"/b_gen\" \"PreparePartConv: fftsize 4 is not a power of two from 8 to 262144\""},
        {-256, 1024, "/fail \"/b_gen\" \"PreparePartConv: fftsize -256 is not a power of two from 8 to 262144\""},
        {384, 1024, "/fail \"/b_gen\" \"PreparePartConv: fftsize 384 is not a power of two from 8 to 262144\""},
        {524288, 1024, "/fail \"/b_gen\" \"PreparePartConv: fftsize 524288 is not a power of two from 8 to 262144\""},
        // 300 frames in partitions of 128 need 3 spectra of 256.
        {256, 700, "/fail \"/b_gen\" \"PreparePartConv: the buffer holds 700 samples, the spectra of 3 partitions need 768\""},
        {256, 0, "/fail \"/b_gen\" \"PreparePartConv: the buffer holds 0 samples, the spectra of 3 partitions need 768\""},
        {256, 768, "/done \"/b_gen\" 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fftSize);
        RigWorld world(64);
        ASSERT_TRUE(AllocBuffer(world, kIR, 300));
        std::fill(Samples(world, kIR).begin(), Samples(world, kIR).end(), 0.5f);
        if (c.destinationSamples > 0) {
            ASSERT_TRUE(AllocBuffer(world, kSpectra, c.destinationSamples));
        }
        const float* before = Buffer(world, kSpectra).data;
        world.Perform("/b_gen", {kSpectra, "PreparePartConv", kIR, c.fftSize});
        EXPECT_EQ(world.TakeMessages(), std::vector<std::string>{c.reply});
        EXPECT_EQ(Buffer(world, kSpectra).data, before);
        if (std::string(c.reply).rfind("/fail", 0) == 0) {
            for (float v : Samples(world, kSpectra)) {
                ASSERT_EQ(v, 0.f) << "a refused buffer is left as it was";
            }
        }
    }
}

// y[t] = sum ir[k] x[t - delay - k], in double precision.
std::vector<double> Convolved(const std::vector<float>& x, const std::vector<float>& ir, int64_t delay)
{
    std::vector<double> y(x.size(), 0.0);
    for (int64_t t = 0; t < static_cast<int64_t>(x.size()); ++t) {
        double sum = 0;
        for (int64_t k = 0; k < static_cast<int64_t>(ir.size()); ++k) {
            const int64_t n = t - delay - k;
            if (n >= 0)
                sum += static_cast<double>(ir[static_cast<size_t>(k)]) * x[static_cast<size_t>(n)];
        }
        y[static_cast<size_t>(t)] = sum;
    }
    return y;
}

// PartConv(input, F, kSpectra) at audio rate, captured.
Capture& StartPartConv(RigWorld& world, const Signal& input, float fftSize, float spectra = kSpectra)
{
    sd::SynthDef def("partconv");
    const int unit = def.addUnit("PartConv", sd::kAudio,
                                 {AddSignal(def, input), def.constant(fftSize), def.constant(spectra)});
    Capture& out = AddCapture(def, {sd::output(unit)}, sd::kAudio, world.blockLength());
    EXPECT_TRUE(world.Start(def, 1000));
    return out;
}

TEST(PartConv, EqualsTheDirectConvolutionDelayedByAPartitionLessABlock)
{
    const struct {
        int fftSize;
        int irFrames;
        int blockLength;
    } cases[] = {
        {512, 2000, 64},   // 8 partitions over 3 spare blocks
        {512, 2000, 128},  // one spare block takes all but the first
        {256, 1000, 1},    // 127 spare blocks, most with nothing to do
        {2048, 6500, 64},  // 7 partitions over 15 spare blocks
        {1024, 512, 64},   // one partition: no spare-block work
        {256, 129, 64},    // a partition of one sample
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("F " + std::to_string(c.fftSize) + ", R " + std::to_string(c.irFrames) + ", block " +
                     std::to_string(c.blockLength));
        RigWorld world(c.blockLength);
        const std::vector<float> ir = PrepareImpulseResponse(world, Noise(static_cast<size_t>(c.irFrames), 5), c.fftSize);
        const std::vector<float> x = Noise(static_cast<size_t>(c.irFrames + 3 * c.fftSize), 9);
        Capture& out = StartPartConv(world, Signal::AudioValues(x), static_cast<float>(c.fftSize));
        for (size_t t = 0; t < x.size(); t += static_cast<size_t>(c.blockLength))
            world.RunBlock();
        out.outputs[0].resize(x.size());
        EXPECT_TRUE(world.TakeLog().empty());
        const std::vector<double> expected = Convolved(x, ir, c.fftSize / 2 - c.blockLength);
        // The outputs reach about 25 here (noise through up to 6500 taps of noise). Each passes a
        // forward and an inverse transform of F points and sums the products of P partitions in
        // single precision: a few eps log2 F of the output's size, 2 * 6e-8 * 11 * 25 = 3.3e-5;
        // the worst seen is 1.2e-5.
        ExpectClose(out.outputs[0], std::vector<float>(expected.begin(), expected.end()), 1e-4f,
                    "direct convolution");
    }
}

TEST(PartConv, AUnitImpulseResponseReproducesTheInput)
{
    RigWorld world(64);
    std::vector<float> ir(1, 1.f);
    PrepareImpulseResponse(world, ir, 1024);
    const auto input = [](int64_t n) { return static_cast<float>(std::sin(0.01 * static_cast<double>(n))); };
    Capture& out = StartPartConv(world, Signal::Audio(input), 1024);
    for (int b = 0; b < 64; ++b)
        world.RunBlock();
    const int64_t delay = 512 - 64;
    // A forward and an inverse transform of 1024 points of a signal below 1: 2e-6 with room.
    for (int64_t s = 0; s < 64 * 64; ++s) {
        ASSERT_NEAR(out.outputs[0][static_cast<size_t>(s)], s < delay ? 0.f : input(s - delay), 2e-6) << s;
    }
}

TEST(PartConv, RefusesWhatItCannotAmortiseWithItsMessageAndStaysSilent)
{
    const struct {
        const char* name;
        float fftSize;
        float spectra;
        int spectraSamples;  // 0: not allocated
        int blockLength;
        const char* message;
    } cases[] = {
        {"no spare blocks", 128, kSpectra, 256, 64, "PartConv Error: no spareblocks, amortisation not possible! \n"},
        {"size not dividing", 256, kSpectra, 700, 64,
         "PartConv Error: fftsize doesn't divide spectral data buffer size or spectral data buffer size is zero\n"},
        {"partition not a multiple of the block", 256, kSpectra, 512, 48,
         "PartConv Error: block size doesn't divide partition size\n"},
        {"no such buffer", 256, 64, 512, 64, "PartConv Error: Invalid Spectral data bufnum 64 \n"},
        {"negative buffer number", 256, -3, 512, 64, "PartConv Error: Invalid Spectral data bufnum -3 \n"},
        {"not allocated", 256, kSpectra, 0, 64, "PartConv Error: Spectral data buffer not allocated \n"},
        {"size not a power of two", 384, kSpectra, 768, 64,
         "PartConv_Ctor: alloc failed, increase server's RT memory (e.g. with the -m option)\n"},
        {"size zero", 0, kSpectra, 768, 64,
         "PartConv_Ctor: alloc failed, increase server's RT memory (e.g. with the -m option)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RigWorld world(c.blockLength);
        if (c.spectraSamples > 0) {
            ASSERT_TRUE(AllocBuffer(world, kSpectra, c.spectraSamples));
        }
        world.TakeLog();
        Capture& out = StartPartConv(world, Signal::Audio([](int64_t) { return 1.f; }), c.fftSize, c.spectra);
        for (int b = 0; b < 20; ++b)
            world.RunBlock();
        ExpectBitEqual(out.outputs[0], std::vector<float>(20 * static_cast<size_t>(c.blockLength), 0.f), "silence");
        EXPECT_EQ(world.TakeLog(), std::vector<std::string>{c.message});
    }
}

TEST(PartConv, ASpectralBufferReplacedWhileRunningIsReadOnlyThroughItsNewMemory)
{
    for (const bool sameSize : {true, false}) {
        SCOPED_TRACE(sameSize ? "same size" : "another size");
        RigWorld world(64);
        PrepareImpulseResponse(world, Noise(600, 1), 512);
        Capture& out = StartPartConv(world, Signal::Audio([](int64_t) { return 0.25f; }), 512);
        for (int b = 0; b < 20; ++b)
            world.RunBlock();
        // The new block is zeroed: from the next transform on, nothing more is added.
        ASSERT_TRUE(AllocBuffer(world, kSpectra, sameSize ? 3 * 512 : 4 * 512));
        world.TakeLog();
        for (int b = 0; b < 40; ++b)
            world.RunBlock();
        const std::vector<float>& sound = out.outputs[0];
        for (size_t s = sound.size() - 16 * 64; s < sound.size(); ++s) {
            ASSERT_EQ(sound[s], 0.f) << s;
        }
        EXPECT_EQ(world.TakeLog(), sameSize ? std::vector<std::string>{}
                                            : std::vector<std::string>{"PartConv Error: spectral data buffer changed size \n"});
    }
}

}  // namespace
}  // namespace unit_rig::partitioned_convolution_test
