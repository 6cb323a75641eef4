#pragma once

// The draws random units take from their synth's generator. A kernel copies the generator's words
// into a RandomDraws at its start and stores them back at its end (the destructor), so a block of
// draws works on locals and leaves the same state as drawing one by one.

#include <bit>
#include <cstdint>

#include "synth/server/Graph.h"
#include "synth/server/RandGen.h"
#include "synth/server/Unit.h"

class RandomDraws {
public:
    explicit RandomDraws(Unit* unit) : mSource(unit->mParent->mRandGen), mWords(*mSource) {}
    ~RandomDraws() { *mSource = mWords; }
    RandomDraws(const RandomDraws&) = delete;
    RandomDraws& operator=(const RandomDraws&) = delete;

    uint32_t next() { return mWords.next(); }

    // [0, 1): the top 23 bits as the mantissa of a float in [1, 2), minus 1.
    float uniform() { return std::bit_cast<float>(0x3F800000u | (next() >> 9)) - 1.f; }
    // [-1, 1): a float in [2, 4), minus 3.
    float bipolar() { return std::bit_cast<float>(0x40000000u | (next() >> 9)) - 3.f; }
    // [-0.125, 0.125): a float in [0.25, 0.5), minus 0.375.
    float smallStep() { return std::bit_cast<float>(0x3E800000u | (next() >> 9)) - 0.375f; }
    // -1 or +1, by the top bit.
    float coin() { return std::bit_cast<float>(0x3F800000u | (next() & 0x80000000u)); }
    // [0, 1) in steps of 2^-32.
    double uniformDouble()
    {
        return std::bit_cast<double>(0x4130000000000000ull | static_cast<uint64_t>(next())) - 1048576.0;
    }

private:
    RandGen* mSource;
    RandGen mWords;
};
