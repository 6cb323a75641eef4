#pragma once
// The command fixture with helpers for buffer tests: buffers given contents directly, so a test
// of one command does not depend on another, and buffer contents read back.

#include <cstdint>
#include <vector>

#include "synth/server/SndBuf.h"
#include "synth/server/World.h"
#include "tests/synth/server/CommandFixture.h"

namespace al_test {

class BufferFixture : public CommandFixture {
protected:
    // Gives buffer bufnum a new zeroed block in both records, as an installed buffer has, with
    // sample i set to first + i * step.
    SndBuf& MakeBuffer(uint32_t bufnum, int32_t channels, int32_t frames, float first = 0.f, float step = 0.f)
    {
        SndBuf& nrt = world->mBuffersNrt[bufnum];
        EXPECT_EQ(bufAlloc(&nrt, channels, frames, kSampleRate), 0);
        for (int32_t i = 0; i < nrt.samples; ++i)
            nrt.data[i] = first + static_cast<float>(i) * step;
        world->mBuffers[bufnum] = nrt;
        return world->mBuffers[bufnum];
    }

    std::vector<float> Samples(uint32_t bufnum) const
    {
        const SndBuf& buf = world->mBuffers[bufnum];
        if (!buf.data)
            return {};
        return std::vector<float>(buf.data, buf.data + buf.samples);
    }

    uint32_t Writes(uint32_t bufnum) const { return world->mBufferUpdates[bufnum].writes; }
};

}  // namespace al_test
