/*
 * Assigns wire numbers and shared audio buffers to the units of a definition, much as a register
 * allocator does. It counts the readers of each output, then walks the units in calculation order,
 * taking a slot for each audio-rate output and freeing it after its last counted read. The slots
 * created are then checked against the World's limit. Reader counts are added to, not reset, so
 * they must be zero on entry.
 */
#include "synth/server/BufferColoring.h"

#include "synth/server/GraphDef.h"
#include "synth/server/Rate.h"
#include "synth/server/UnitDef.h"
#include "synth/server/World.h"
#include "synth/server/WorldInternals.h"

#include <stdexcept>
#include <vector>

namespace {

constexpr int16_t kAudioRate = 2;
constexpr int16_t kDemandRate = 3;

// Slots handed out so far with the number of readers each still waits for, and the slots free
// again. Counts are 32 bits wide: an output may have more readers than a 16-bit count holds,
// and a count that wrapped would free a slot while readers still need it.
struct BufColorAllocator {
    std::vector<int32_t> refs;
    std::vector<uint32_t> freeSlots;

    BufColorAllocator() {
        refs.reserve(32);
        freeSlots.reserve(32);
    }

    // Prefers the most recently freed slot. With 0 readers nothing releases the slot, so it stays
    // taken for the rest of the plan.
    uint32_t Alloc(int32_t readers) {
        uint32_t slot;
        if (freeSlots.empty()) {
            slot = static_cast<uint32_t>(refs.size());
            refs.push_back(0);
        } else {
            slot = freeSlots.back();
            freeSlots.pop_back();
        }
        refs[slot] = readers;
        return slot;
    }

    void Release(size_t slot) {
        // Catches a slot that was not handed out, and a release beyond the counted readers.
        if (slot >= refs.size() || refs[slot] == 0)
            throw std::runtime_error("buffer coloring error.");
        if (--refs[slot] == 0)
            freeSlots.push_back(static_cast<uint32_t>(slot));
    }
};

// Counts inputs, not units: a unit reading one output through two inputs adds 2. Demand-rate
// readers count too but do not release, so their slot's count stays above 0.
void CountConsumers(GraphDef* def)
{
    for (uint32_t u = 0; u < def->mNumUnitSpecs; ++u) {
        const UnitSpec& unit = def->mUnitSpecs[u];
        for (uint32_t i = 0; i < unit.mNumInputs; ++i) {
            const InputSpec& in = unit.mInputSpec[i];
            if (in.mFromUnitIndex >= 0)
                def->mUnitSpecs[in.mFromUnitIndex].mOutputSpec[in.mFromOutputIndex].mNumConsumers++;
        }
    }
}

void AllocOutputBuffers(UnitSpec& unit, BufColorAllocator& slots, int32_t& wireCounter)
{
    for (uint32_t k = 0; k < unit.mNumOutputs; ++k) {
        OutputSpec& out = unit.mOutputSpec[k];
        // Outputs of any rate get a wire, numbered after the constants: with 3 constants the first
        // output is wire 3.
        out.mWireIndex = wireCounter++;
        if (out.mCalcRate == kAudioRate)
            out.mBufferIndex = slots.Alloc(out.mNumConsumers);
    }
}

void ReleaseInputBuffers(GraphDef* def, UnitSpec& unit, BufColorAllocator& slots)
{
    // Runs backwards so that the first input's slot is freed last and reused first. If inputs 0
    // and 1 are the last readers of slots 4 and 7, 7 is freed, then 4, and the unit's first audio
    // output gets 4.
    for (uint32_t i = unit.mNumInputs; i-- > 0;) {
        InputSpec& in = unit.mInputSpec[i];
        if (in.mFromUnitIndex < 0) {
            in.mWireIndex = in.mFromOutputIndex;
            continue;
        }
        const OutputSpec& from = def->mUnitSpecs[in.mFromUnitIndex].mOutputSpec[in.mFromOutputIndex];
        in.mWireIndex = from.mWireIndex;
        // A demand-rate reader pulls its input whenever it likes, so the buffer stays its own.
        if (from.mCalcRate == kAudioRate && unit.mCalcRate != kDemandRate)
            slots.Release(from.mBufferIndex);
    }
}

} // namespace

void DoBufferColoring(World* world, GraphDef* def)
{
    CountConsumers(def);

    BufColorAllocator slots;
    int32_t wireCounter = static_cast<int32_t>(def->mNumConstants);
    for (uint32_t u = 0; u < def->mNumUnitSpecs; ++u) {
        UnitSpec& unit = def->mUnitSpecs[u];
        // Allocating first keeps the outputs out of the slots this unit still reads; releasing
        // first lets it write over its own inputs.
        if (unit.mUnitDef->mFlags & kUnitDef_CantAliasInputsToOutputs) {
            AllocOutputBuffers(unit, slots, wireCounter);
            ReleaseInputBuffers(def, unit, slots);
        } else {
            ReleaseInputBuffers(def, unit, slots);
            AllocOutputBuffers(unit, slots, wireCounter);
        }
    }

    // A new slot is made only when none is free, so this is the largest number held at once.
    def->mNumWireBufs = static_cast<uint32_t>(slots.refs.size());
    int32_t& maxWireBufs = world->hw->mMaxWireBufs;
    const uint64_t needed = def->mNumWireBufs;
    if (!world->mRunning) {
        if (needed > static_cast<uint64_t>(maxWireBufs))
            maxWireBufs = static_cast<int32_t>(needed);
    } else if (maxWireBufs < 0 || needed > static_cast<uint64_t>(maxWireBufs)) {
        throw std::runtime_error("exceeded number of interconnect buffers.");
    }

    // Turns slot numbers into sample offsets: with a block length of 64, slot 2 becomes 128. This
    // must wait until the loop above is done, since Release takes plain slot numbers.
    const size_t blockLength = static_cast<size_t>(world->mBlockLength);
    for (uint32_t u = 0; u < def->mNumUnitSpecs; ++u) {
        UnitSpec& unit = def->mUnitSpecs[u];
        for (uint32_t k = 0; k < unit.mNumOutputs; ++k) {
            OutputSpec& out = unit.mOutputSpec[k];
            if (out.mCalcRate == kAudioRate)
                out.mBufferIndex *= blockLength;
        }
    }
}
