#pragma once
// What the tests of the spectral units share: buffers to hold frames, the windows and the direct
// DFT the frames are held against.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "synth/server/SndBuf.h"
#include "synth/server/World.h"
#include "tests/synth/plugins/UnitRig.h"

namespace spectral_test {

using unit_rig::RigWorld;

// Half an ulp of 1 in single precision.
inline constexpr double kEps = 1.0 / (1 << 24);

// World buffer `bufnum` with `frames` frames of `channels` channels, zeroed, through "/b_alloc".
inline bool AllocBuffer(RigWorld& world, int bufnum, int frames, int channels = 1)
{
    world.Perform("/b_alloc", {bufnum, frames, channels});
    for (const std::string& line : world.TakeMessages())
        if (line.rfind("/done \"/b_alloc\"", 0) == 0)
            return true;
    return false;
}

inline SndBuf& Buffer(RigWorld& world, int bufnum)
{
    return world.world()->mBuffers[bufnum];
}

inline std::span<float> Samples(RigWorld& world, int bufnum)
{
    SndBuf& buf = Buffer(world, bufnum);
    return {buf.data, static_cast<size_t>(buf.data ? buf.samples : 0)};
}

// A frame written straight into a buffer: its values and its coord.
inline void WriteFrame(RigWorld& world, int bufnum, const std::vector<float>& values, int coord)
{
    std::span<float> data = Samples(world, bufnum);
    ASSERT_EQ(data.size(), values.size()) << "buffer " << bufnum;
    std::copy(values.begin(), values.end(), data.begin());
    Buffer(world, bufnum).coord = coord;
}

inline std::vector<float> ReadFrame(RigWorld& world, int bufnum)
{
    std::span<float> data = Samples(world, bufnum);
    return {data.begin(), data.end()};
}

// The windows of the FFT units, in double precision from the same single-precision steps as the
// engine's tables: -1 rectangular, 0 sine, 1 Hann.
inline double WindowAt(int type, size_t w, size_t j)
{
    constexpr float kPiF = 3.14159265358979323846f;
    if (type == 0)
        return std::sin(static_cast<double>(j) * static_cast<double>(kPiF / static_cast<float>(w)));
    if (type == 1)
        return std::cos(static_cast<double>(j) * static_cast<double>(2.f * kPiF / static_cast<float>(w))) * -0.5 + 0.5;
    return 1.0;
}

// The packed spectrum (DC, Nyquist, then re, im of bins 1 .. n/2 - 1) of x zero-padded to n
// points, by a direct DFT in double precision.
inline std::vector<double> PackedDFT(const std::vector<double>& x, size_t n)
{
    std::vector<double> packed(n);
    for (size_t k = 0; k <= n / 2; ++k) {
        std::complex<double> sum = 0;
        for (size_t j = 0; j < x.size(); ++j) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
            sum += x[j] * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        if (k == 0)
            packed[0] = sum.real();
        else if (k == n / 2)
            packed[1] = sum.real();
        else {
            packed[2 * k] = sum.real();
            packed[2 * k + 1] = sum.imag();
        }
    }
    return packed;
}

inline double Norm(const std::vector<double>& x)
{
    double sum = 0;
    for (double v : x)
        sum += v * v;
    return std::sqrt(sum);
}

// The largest distance between a frame and its reference.
inline double WorstDistance(std::span<const float> actual, const std::vector<double>& expected)
{
    double worst = actual.size() == expected.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < actual.size() && i < expected.size(); ++i)
        worst = std::max(worst, std::abs(actual[i] - expected[i]));
    return worst;
}

}  // namespace spectral_test
