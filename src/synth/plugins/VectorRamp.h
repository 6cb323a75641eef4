#pragma once

// A linear ramp on four single-precision lanes: the vector kernels move a control value across a
// block this way, and their numbers depend on the exact order of the additions.

#include <emmintrin.h>

struct VectorRamp {
    __m128 lanes;  // x, x + s, x + (s + s), (x + (s + s)) + s
    __m128 step;   // (s + s) + (s + s), added to every lane for each further group of four

    static VectorRamp start(float x, float s)
    {
        const float s2 = s + s;
        const float x2 = x + s2;
        return {_mm_setr_ps(x, x + s, x2, x2 + s), _mm_set1_ps(s2 + s2)};
    }

    // The lanes for the current group of four samples; moves on to the next group.
    __m128 next()
    {
        const __m128 current = lanes;
        lanes = _mm_add_ps(lanes, step);
        return current;
    }
};
