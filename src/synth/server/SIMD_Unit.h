#pragma once

// Base of class units with vector kernels: the constructor picks, once, the variant that suits the
// block length, so the per-block path never branches on it. Variant 2 is unrolled for exactly 64
// samples, variant 1 (or `true`) is vector code for a multiple of 16 samples, variant 0 (or
// `false`) is a plain loop for any count.

#include "synth/server/ALUnit.h"

class SIMD_Unit : public ALUnit {
public:
    static constexpr int kUnrolledLength = 64;
    static constexpr int kVectorGranule = 16;

    static bool isUnrolledLength(int blockLength) { return blockLength == kUnrolledLength; }
    static bool isVectorLength(int blockLength) { return blockLength % kVectorGranule == 0; }

    // 64 samples: F64; a multiple of 16: FVector; anything else: FScalar. The first output sample
    // comes from the plain loop over one sample, since the other variants assume a whole block.
    template <class T, void (T::*F64)(int), void (T::*FVector)(int), void (T::*FScalar)(int)>
    void set_unrolled_calc_function()
    {
        if (isUnrolledLength(mBlockLength))
            mCalcFunc = &run_member_function<T, F64>;
        else if (isVectorLength(mBlockLength))
            mCalcFunc = &run_member_function<T, FVector>;
        else
            mCalcFunc = &run_member_function<T, FScalar>;
        (static_cast<T*>(this)->*FScalar)(1);
    }

    // A multiple of 16: FVector; anything else: FScalar; first output sample as above.
    template <class T, void (T::*FVector)(int), void (T::*FScalar)(int)>
    void set_vector_calc_function()
    {
        if (isVectorLength(mBlockLength))
            mCalcFunc = &run_member_function<T, FVector>;
        else
            mCalcFunc = &run_member_function<T, FScalar>;
        (static_cast<T*>(this)->*FScalar)(1);
    }
};
