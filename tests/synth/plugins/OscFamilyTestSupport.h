#pragma once
// What the tests of the oscillator family's units and buffer generators share: buffers filled
// through the buffer commands, their samples read back, and the amplitude of one frequency in a
// stretch of signal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <span>
#include <vector>

#include "synth/server/SndBuf.h"
#include "synth/server/World.h"
#include "tests/synth/plugins/UnitRig.h"

namespace unit_rig {
namespace osc_family_test {

// Allocates World buffer `bufnum` with `frames` frames of `channels` channels and writes `values`
// from sample 0 on, in pieces that each fit one command.
inline void FillBuffer(RigWorld& world, int bufnum, int frames, const std::vector<float>& values, int channels = 1)
{
    ASSERT_EQ(world.Perform("/b_alloc", {bufnum, frames, channels}), 0);
    constexpr size_t kPiece = 4096;
    for (size_t start = 0; start < values.size(); start += kPiece) {
        const size_t count = std::min(kPiece, values.size() - start);
        std::vector<osc_test::Arg> args{bufnum, static_cast<int>(start), static_cast<int>(count)};
        for (size_t i = start; i < start + count; ++i)
            args.emplace_back(values[i]);
        ASSERT_EQ(world.Perform("/b_setn", args), 0);
    }
    world.TakeMessages();
}

// The samples of World buffer `bufnum` as the units see them.
inline std::vector<float> BufferSamples(RigWorld& world, int bufnum)
{
    const SndBuf& buf = world.world()->mBuffers[bufnum];
    if (buf.data == nullptr)
        return {};
    return {buf.data, buf.data + buf.samples};
}

// The complex amplitude of a cosine of `cyclesPerSample` in `signal`: 2/N times the DFT at that
// frequency (the DC term is not doubled). A whole number of cycles over the stretch makes the
// harmonics of a periodic signal exactly orthogonal.
inline std::complex<double> Partial(std::span<const float> signal, double cyclesPerSample)
{
    // The rotating phasor is renewed every 1024 samples so that its rounding cannot build up.
    std::complex<double> sum = 0.0;
    const double w = -2.0 * std::numbers::pi * cyclesPerSample;
    const std::complex<double> step = std::polar(1.0, w);
    std::complex<double> phasor = 1.0;
    for (size_t n = 0; n < signal.size(); ++n) {
        if (n % 1024 == 0)
            phasor = std::polar(1.0, w * static_cast<double>(n));
        sum += static_cast<double>(signal[n]) * phasor;
        phasor *= step;
    }
    const double scale = cyclesPerSample == 0.0 ? 1.0 : 2.0;
    return sum * (scale / static_cast<double>(signal.size()));
}

}  // namespace osc_family_test
}  // namespace unit_rig
