#pragma once

#include "synth/server/NameKey.h"

#include <bit>
#include <cstdint>

// A combined Tausworthe generator (L'Ecuyer's taus88). Synths draw their noise from one of the
// World's generators, so the step must be cheap and allocation-free.
struct RandGen {
    uint32_t s1;
    uint32_t s2;
    uint32_t s3;

    // Each component degenerates when its significant bits are all zero (below 2, 8 and 16), so
    // such states are replaced by the constant the seed was mixed with.
    void init(uint32_t seed)
    {
        const uint32_t h = static_cast<uint32_t>(IntHash(static_cast<int32_t>(seed)));
        s1 = h ^ 1243598713u;
        if (s1 < 2)
            s1 = 1243598713u;
        s2 = h ^ 3093459404u;
        if (s2 < 8)
            s2 = 3093459404u;
        s3 = h ^ 1821928721u;
        if (s3 < 16)
            s3 = 1821928721u;
    }

    uint32_t next()
    {
        s1 = ((s1 & 0xFFFFFFFEu) << 12) ^ (((s1 << 13) ^ s1) >> 19);
        s2 = ((s2 & 0xFFFFFFF8u) << 4) ^ (((s2 << 2) ^ s2) >> 25);
        s3 = ((s3 & 0xFFFFFFF0u) << 17) ^ (((s3 << 3) ^ s3) >> 11);
        return s1 ^ s2 ^ s3;
    }

    // [0, 1): the top 23 bits as the mantissa of a float in [1, 2), minus 1.
    float frand() { return std::bit_cast<float>((next() >> 9) | 0x3F800000u) - 1.f; }

    // [-1, 1): the top 23 bits as the mantissa of a float in [2, 4), minus 3.
    float frand2() { return std::bit_cast<float>((next() >> 9) | 0x40000000u) - 3.f; }
};
