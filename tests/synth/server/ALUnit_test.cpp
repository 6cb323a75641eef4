/*
 * Tests units written as C++ classes by driving them through the plain unit interface. The fixture
 * registers the classes once under names; each test looks a definition up, places a record for it
 * in PlacedUnit, calls mCtor and then, where it needs a block, mCalcFunc. The results are read
 * from the output buffer and, by casting the Unit pointer back to its class, from the members the
 * calc functions leave behind. The constructor has to run first, since it installs the calc
 * function and initialises the members.
 */
#include "synth/server/ALUnit.h"

#include "synth/server/InterfaceTable.h"
#include "synth/server/SIMD_Unit.h"
#include "synth/server/UnitDef.h"
#include "tests/synth/server/TestUnits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A class unit whose variants note which one ran: output = 2 * input 0 + variant.
template <bool Unrolled>
class Doubler : public SIMD_Unit {
public:
    Doubler()
    {
        // Set before the calc function is chosen, because choosing it already computes one sample;
        // with the gain still 0 that sample would lose its input term.
        mGain = 2.f;
        if constexpr (Unrolled)
            set_unrolled_calc_function<Doubler, &Doubler::next<2>, &Doubler::next<1>, &Doubler::next<0>>();
        else
            set_vector_calc_function<Doubler, &Doubler::next<1>, &Doubler::next<0>>();
    }

    template <int Variant>
    void next(int n)
    {
        mLastVariant = Variant;
        mLastCount = n;
        ++mCalls;
        // Reads only sample 0 of the input, which is all PlacedUnit provides. With input 1 the
        // variants 0, 1 and 2 give 2, 3 and 4, so the output alone tells which one ran.
        for (int i = 0; i < n; ++i)
            mOutBuf[0][i] = mGain * mInBuf[0][0] + static_cast<float>(Variant);
    }

    float mGain = 0.f;
    int mLastVariant = -1;
    int mLastCount = 0;
    int mCalls = 0;
};

// Kept outside the unit so that it can still be read once the unit has been destroyed.
int gDestroyed = 0;

class Counter : public ALUnit {
public:
    Counter() { set_calc_function<Counter, &Counter::next>(); }
    ~Counter() { ++gDestroyed; }
    void next(int n)
    {
        for (int i = 0; i < n; ++i)
            mOutBuf[0][i] = static_cast<float>(++mTicks);
    }
    int mTicks = 0;
};

// A unit laid out the way a synth lays it out: the record of the registered size in memory of its
// own (so the sanitizer sees any write past it), with the fields Unit_New sets.
class PlacedUnit {
public:
    // The output starts at -1, a value neither test class produces here, so samples left unwritten
    // can be told apart.
    PlacedUnit(const UnitDef* def, int blockLength, float input)
        : mMemory(std::calloc(1, def->mAllocSize)), mIn(1, input), mOut(static_cast<size_t>(blockLength), -1.f)
    {
        mInBufs[0] = mIn.data();
        mOutBufs[0] = mOut.data();
        unit = static_cast<Unit*>(mMemory);
        unit->mUnitDef = const_cast<UnitDef*>(def);
        unit->mNumInputs = 1;
        unit->mNumOutputs = 1;
        unit->mCalcRate = 2;
        unit->mSpecialIndex = 7;
        unit->mParentIndex = 3;
        unit->mInBuf = mInBufs;
        unit->mOutBuf = mOutBufs;
        unit->mBlockLength = blockLength;
    }
    // Releases the memory without running the unit's destructor; a test that wants it run calls
    // mDtor while this object is alive.
    ~PlacedUnit() { std::free(mMemory); }
    // A copy would hold pointers into the original's arrays and free the same record twice.
    PlacedUnit(const PlacedUnit&) = delete;
    PlacedUnit& operator=(const PlacedUnit&) = delete;

    Unit* unit;
    std::vector<float>& out() { return mOut; }

private:
    void* mMemory;
    std::vector<float> mIn;
    std::vector<float> mOut;
    float* mInBufs[1];
    float* mOutBufs[1];
};

class ClassUnitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        al_test::RegisterTestUnits();
        InterfaceTable* ft = &gInterfaceTable;
        ft->fDefineUnit("UnrolledDoubler", sizeof(Doubler<true>), detail::constructClass<Doubler<true>>, nullptr, 0);
        ft->fDefineUnit("VectorDoubler", sizeof(Doubler<false>), detail::constructClass<Doubler<false>>, nullptr, 0);
        ft->fDefineUnit("Counter", sizeof(Counter), detail::constructClass<Counter>, detail::destroyClass<Counter>, 0);
    }
};

TEST_F(ClassUnitTest, TheCalcFunctionFollowsTheBlockLength)
{
    struct Case {
        int blockLength;
        int unrolledVariant;
        int vectorVariant;
    };
    // Length 64 picks variant 2 only in the unrolled form; other multiples of 16, 128 included,
    // pick variant 1; the rest, such as 100 = 6 * 16 + 4, fall to the plain loop.
    const Case cases[] = {
        {1, 0, 0}, {16, 1, 1}, {32, 1, 1}, {48, 1, 1}, {64, 2, 1}, {100, 0, 0}, {128, 1, 1}, {63, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockLength);
        PlacedUnit unrolled(GetUnitDef("UnrolledDoubler"), c.blockLength, 1.f);
        unrolled.unit->mUnitDef->mCtor(unrolled.unit);
        // Replaces the variant noted during construction, which is 0 at every length.
        unrolled.unit->mCalcFunc(unrolled.unit, c.blockLength);
        EXPECT_EQ(static_cast<Doubler<true>*>(unrolled.unit)->mLastVariant, c.unrolledVariant);
        EXPECT_EQ(unrolled.out().back(), 2.f + static_cast<float>(c.unrolledVariant));

        PlacedUnit vector(GetUnitDef("VectorDoubler"), c.blockLength, 1.f);
        vector.unit->mUnitDef->mCtor(vector.unit);
        vector.unit->mCalcFunc(vector.unit, c.blockLength);
        EXPECT_EQ(static_cast<Doubler<false>*>(vector.unit)->mLastVariant, c.vectorVariant);
    }
}

TEST_F(ClassUnitTest, ConstructionWritesOnlyTheFirstOutputSampleWithThePlainLoop)
{
    for (int blockLength : {1, 48, 64}) {
        SCOPED_TRACE(blockLength);
        PlacedUnit placed(GetUnitDef("UnrolledDoubler"), blockLength, 3.f);
        placed.unit->mUnitDef->mCtor(placed.unit);
        auto* self = static_cast<Doubler<true>*>(placed.unit);
        EXPECT_EQ(self->mCalls, 1);
        EXPECT_EQ(self->mLastCount, 1);
        // 2 * 3 + 0: the plain loop ran even at length 64, where variant 2 would have given 8.
        EXPECT_EQ(placed.out()[0], 6.f);
        if (blockLength > 1) {
            EXPECT_EQ(placed.out()[1], -1.f);
        }
    }
}

TEST_F(ClassUnitTest, ConstructionKeepsTheFieldsTheSynthSet)
{
    PlacedUnit placed(GetUnitDef("UnrolledDoubler"), 64, 1.f);
    // Copied before construction, which runs over the same memory and could reset fields already
    // filled in.
    const Unit before = *placed.unit;
    placed.unit->mUnitDef->mCtor(placed.unit);
    const Unit& after = *placed.unit;
    EXPECT_EQ(after.mUnitDef, before.mUnitDef);
    EXPECT_EQ(after.mNumInputs, before.mNumInputs);
    EXPECT_EQ(after.mNumOutputs, before.mNumOutputs);
    EXPECT_EQ(after.mCalcRate, before.mCalcRate);
    EXPECT_EQ(after.mSpecialIndex, before.mSpecialIndex);
    EXPECT_EQ(after.mParentIndex, before.mParentIndex);
    EXPECT_EQ(after.mInBuf, before.mInBuf);
    EXPECT_EQ(after.mOutBuf, before.mOutBuf);
    EXPECT_EQ(after.mBlockLength, before.mBlockLength);
    EXPECT_EQ(static_cast<Doubler<true>*>(placed.unit)->mGain, 2.f);
}

TEST_F(ClassUnitTest, AMemberCalcFunctionRunsOnTheUnitAndTheDestructorRunsInPlace)
{
    const UnitDef* def = GetUnitDef("Counter");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->mAllocSize % 8, 0u);
    EXPECT_GE(def->mAllocSize, sizeof(Counter));

    PlacedUnit placed(def, 4, 0.f);
    def->mCtor(placed.unit);
    EXPECT_EQ(placed.out()[0], 1.f);  // the constructor's one sample
    placed.unit->mCalcFunc(placed.unit, 4);
    // The count carries on from the constructor's 1, and the block overwrites sample 0.
    EXPECT_EQ(placed.out(), (std::vector<float>{2.f, 3.f, 4.f, 5.f}));

    gDestroyed = 0;
    def->mDtor(placed.unit);
    EXPECT_EQ(gDestroyed, 1);
}

}  // namespace
