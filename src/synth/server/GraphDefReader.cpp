/*
 * Turns SynthDef bytes into a chain of GraphDef records. GraphDefLib_Read checks the header and
 * calls GraphDef_Read for each definition, which takes constants, controls, parameters, units and
 * variants in byte order, each step checking its data against counts stored by earlier ones. One
 * cursor, passed by reference, moves through the readers and is compared with an end pointer
 * before bytes are taken. Bad input throws, and the definitions built so far are freed on the way
 * out, so the caller's list stays as it was.
 */
#include "synth/server/GraphDefReader.h"

#include "synth/common/AlLog.h"
#include "synth/server/BufferColoring.h"
#include "synth/server/Graph.h"
#include "synth/server/GraphDef.h"
#include "synth/server/NameKey.h"
#include "synth/server/UnitDef.h"
#include "synth/server/World.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// GraphDef_Recv empties this before a read and falls back on it when an exception carries no text
// of its own.
char g_lastGraphDefError[kGraphDefErrorSize];

namespace {

constexpr int32_t kScalarRate = 0;
constexpr int32_t kAudioRate = 2;
constexpr int32_t kDemandRate = 3;

[[noreturn]] void TooLittleData()
{
    throw std::runtime_error("too little data");
}

void Need(const char* cursor, const char* end, size_t bytes)
{
    // Comparing the remaining length avoids forming a pointer beyond the data. The cast relies on
    // cursor never being past end, which holds because the readers advance only after this check.
    if (static_cast<size_t>(end - cursor) < bytes)
        TooLittleData();
}

uint32_t ReadBigEndian(const char*& cursor, const char* end, size_t bytes)
{
    Need(cursor, end, bytes);
    uint32_t value = 0;
    // The bytes 01 02 give 258. The cast to uint8_t keeps a byte such as FF from being
    // sign-extended over the bits already gathered; signedness comes from the callers, where FF FF
    // becomes 65535 and then -1 as an int16_t.
    for (size_t i = 0; i < bytes; ++i)
        value = (value << 8) | static_cast<uint8_t>(cursor[i]);
    cursor += bytes;
    return value;
}

int8_t ReadInt8(const char*& cursor, const char* end)
{
    return static_cast<int8_t>(ReadBigEndian(cursor, end, 1));
}

int16_t ReadInt16(const char*& cursor, const char* end)
{
    return static_cast<int16_t>(ReadBigEndian(cursor, end, 2));
}

int32_t ReadInt32(const char*& cursor, const char* end)
{
    return static_cast<int32_t>(ReadBigEndian(cursor, end, 4));
}

float ReadFloat(const char*& cursor, const char* end)
{
    uint32_t bits = ReadBigEndian(cursor, end, 4);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

size_t CountBytes(int32_t version)
{
    // Must agree with readCount, since the minimum item sizes given to CheckedCount are built from
    // it.
    return version >= 2 ? 4 : 2;
}

// A count of items that take at least minItemBytes each must fit in what is left, so that an
// absurd count is refused before anything is allocated for it.
uint32_t CheckedCount(int32_t count, const char* cursor, const char* end, size_t minItemBytes)
{
    if (count < 0) {
        char text[64];
        std::snprintf(text, sizeof text, "invalid count: %d", count);
        throw std::runtime_error(text);
    }
    // The product is taken in 64 bits: 2^30 items of 4 bytes would wrap to 0 in 32 bits and pass
    // the test.
    if (static_cast<uint64_t>(count) * minItemBytes > static_cast<uint64_t>(end - cursor))
        TooLittleData();
    return static_cast<uint32_t>(count);
}

template <class T>
T* CallocArray(size_t count)
{
    if (count == 0)
        return nullptr;
    // Zeroed memory matters for cleanup: when reading stops half-way, the pointers not yet set are
    // null and the counts are 0, so GraphDef_Free can run on the partial record.
    void* memory = std::calloc(count, sizeof(T));
    if (!memory)
        throw std::bad_alloc();
    return static_cast<T*>(memory);
}

float* ReadFloats(const char*& cursor, const char* end, uint32_t count)
{
    Need(cursor, end, static_cast<size_t>(count) * 4);
    float* values = CallocArray<float>(count);
    for (uint32_t i = 0; i < count; ++i)
        values[i] = ReadFloat(cursor, end);
    return values;
}

void ReadNameInto(const char*& cursor, const char* end, int32_t* name, size_t nameBytes, bool limitToShort)
{
    // The length byte is taken as unsigned, 0 to 255. With a 256-byte field, or the limit of 31
    // for a 32-byte one, at least one zero byte is left to end the text.
    const size_t length = static_cast<uint8_t>(ReadInt8(cursor, end));
    if (limitToShort && length >= 32) {
        Need(cursor, end, length);
        std::string message = "name too long (> 31 chars): ";
        message.append(cursor, length);
        throw std::runtime_error(message);
    }
    std::memset(name, 0, nameBytes);
    Need(cursor, end, length);
    std::memcpy(name, cursor, length);
    cursor += length;
}

const char* NameText(const int32_t* name)
{
    return reinterpret_cast<const char*>(name);
}

// Reads the name of a unit with no other checks than the name's own, for the error texts.
[[noreturn]] void RefuseUnit(const UnitSpec* spec, const char* problem, long detail)
{
    char text[160];
    std::snprintf(text, sizeof text, "UGen '%s' %s %ld", NameText(spec->mUnitDef->mName), problem, detail);
    throw std::runtime_error(text);
}

bool IsCalcRate(int32_t rate)
{
    return rate >= kScalarRate && rate <= kDemandRate;
}

// Synths point an output's wire into the wire-buffer space exactly when its unit runs at audio
// rate, while the plan gives a slot exactly to audio-rate outputs; the two must agree.
void CheckRates(const UnitSpec* spec)
{
    if (!IsCalcRate(spec->mCalcRate))
        RefuseUnit(spec, "has an unknown calc rate:", spec->mCalcRate);
    for (uint32_t k = 0; k < spec->mNumOutputs; ++k) {
        const int16_t rate = spec->mOutputSpec[k].mCalcRate;
        // An audio-rate unit (2) with an output of rate 1 is refused, as is the reverse. A unit of
        // rate 1 with an output of rate 0 passes, since neither is audio rate.
        if (!IsCalcRate(rate) || (rate == kAudioRate) != (spec->mCalcRate == kAudioRate))
            RefuseUnit(spec, "has an output rate that does not fit its calc rate, output", k);
    }
}

// A unit given fewer inputs or outputs than its type's code touches would read or write through
// ports it does not have.
void CheckPortCounts(const UnitSpec* spec, uint32_t unitIndex)
{
    const UnitDef* type = spec->mUnitDef;
    if (spec->mNumInputs >= type->mMinInputs && spec->mNumOutputs >= type->mMinOutputs)
        return;
    char text[200];
    std::snprintf(text, sizeof text, "UGen '%s' (unit %u) has %u inputs and %u outputs; it needs at least %u and %u",
                  NameText(type->mName), unitIndex, spec->mNumInputs, spec->mNumOutputs, type->mMinInputs,
                  type->mMinOutputs);
    throw std::runtime_error(text);
}

// An input reads a constant or an output of a unit calculated before its reader.
void CheckInputs(const GraphDef* def, uint32_t unitIndex)
{
    const UnitSpec* spec = &def->mUnitSpecs[unitIndex];
    for (uint32_t i = 0; i < spec->mNumInputs; ++i) {
        const InputSpec& in = spec->mInputSpec[i];
        bool found;
        if (in.mFromUnitIndex == -1) {
            found = in.mFromOutputIndex >= 0 && static_cast<uint32_t>(in.mFromOutputIndex) < def->mNumConstants;
        } else {
            // The order of these tests matters: the unit index must be known to be below unitIndex
            // before mUnitSpecs is indexed with it. That also means the unit has been read
            // already, so its mNumOutputs is valid, and it rules out a unit reading itself.
            found = in.mFromUnitIndex >= 0 && static_cast<uint32_t>(in.mFromUnitIndex) < unitIndex &&
                    in.mFromOutputIndex >= 0 &&
                    static_cast<uint32_t>(in.mFromOutputIndex) < def->mUnitSpecs[in.mFromUnitIndex].mNumOutputs;
        }
        if (!found)
            RefuseUnit(spec, "reads a missing constant or earlier output, input", i);
    }
}

size_t RoundUpTo8(size_t bytes)
{
    // 13 becomes 20 and then 16, while 16 becomes 23 and then 16 again.
    return (bytes + 7) & ~size_t{7};
}

void ReadParamSpecs(GraphDef* def, const char*& cursor, const char* end, int32_t version)
{
    // The smallest parameter is an empty name, one length byte, plus its index.
    const uint32_t count = CheckedCount(readCount(cursor, end, version), cursor, end, 1 + CountBytes(version));
    def->mNumParamSpecs = count;
    if (count == 0) {
        // A definition without parameters still gets an empty table; only mParamSpecs stays null.
        def->mParamSpecTable = new ParamSpecTable(&gMalloc, 4, false);
        return;
    }
    // The capacity is the first power of two that is not below count, so 5 parameters get 8
    // places.
    int32_t capacity = 1;
    while (static_cast<uint32_t>(capacity) < count)
        capacity <<= 1;
    def->mParamSpecTable = new ParamSpecTable(&gMalloc, capacity, false);
    def->mParamSpecs = CallocArray<ParamSpec>(count);

    // Parameters may come in any index order, so pairs of index and file position are sorted while
    // mParamSpecs itself keeps the file order.
    std::vector<std::pair<int32_t, uint32_t>> byIndex;
    byIndex.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        ParamSpec* param = &def->mParamSpecs[i];
        ParamSpec_Read(param, cursor, end, version);
        // A parameter must name a control; beyond them its channel count would turn negative.
        if (param->mIndex < 0 || static_cast<uint32_t>(param->mIndex) >= def->mNumControls) {
            char text[96];
            std::snprintf(text, sizeof text, "parameter '%s' names control %d of %u", NameText(param->mName),
                          param->mIndex, def->mNumControls);
            throw std::runtime_error(text);
        }
        def->mParamSpecTable->Add(param);  // a repeated name keeps the first
        byIndex.emplace_back(param->mIndex, i);
    }
    std::stable_sort(byIndex.begin(), byIndex.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // A parameter reaches up to the next higher index, the last one up to the end of the controls.
    // With 8 controls and indices 4, 0 and 3, the parameters at 0, 3 and 4 get 3, 1 and 4
    // channels.
    for (size_t i = 0; i < byIndex.size(); ++i) {
        const int32_t next = i + 1 < byIndex.size() ? byIndex[i + 1].first : static_cast<int32_t>(def->mNumControls);
        def->mParamSpecs[byIndex[i].second].mNumChannels = next - byIndex[i].first;
    }
}

void ReadUnitSpecs(World* world, GraphDef* def, const char*& cursor, const char* end, int32_t version)
{
    // The smallest unit has an empty name, a rate byte, two counts and the special index: 8 bytes
    // with short counts, 12 with long ones.
    const uint32_t count = CheckedCount(readCount(cursor, end, version), cursor, end, 1 + 1 + 2 * CountBytes(version) + 2);
    def->mUnitSpecs = CallocArray<UnitSpec>(count);
    for (uint32_t u = 0; u < count; ++u) {
        UnitSpec* spec = &def->mUnitSpecs[u];
        // Counted before it is read so that a failure part-way frees what this unit got.
        def->mNumUnitSpecs = u + 1;
        UnitSpec_Read(spec, cursor, end, version);
        // The checks need the unit's ports filled in, and CheckInputs also looks at the units
        // before it, so each unit is checked before the next is read.
        CheckRates(spec);
        CheckPortCounts(spec, u);
        CheckInputs(def, u);
        if (spec->mCalcRate == 1 || spec->mCalcRate == kAudioRate)
            def->mNumCalcUnits++;
        spec->mRateInfo = spec->mCalcRate == kAudioRate ? &world->mFullRate : &world->mControlRate;
        def->mAllocSize += spec->mAllocSize;
        def->mNumWires += spec->mNumOutputs;
    }
}

void SetArraySizes(GraphDef* def)
{
    // The arrays with 4 bytes per control are rounded up, 3 controls taking 16 bytes instead of
    // 12. The other sizes are multiples of 8 already, so each array's size is one.
    const size_t controlFloats = RoundUpTo8(4 * static_cast<size_t>(def->mNumControls));
    def->mWiresAllocSize = 32 * static_cast<size_t>(def->mNumWires);
    def->mUnitsAllocSize = 8 * static_cast<size_t>(def->mNumUnitSpecs);
    def->mCalcUnitsAllocSize = 8 * static_cast<size_t>(def->mNumCalcUnits);
    def->mControlAllocSize = controlFloats;
    def->mMapControlsAllocSize = 8 * static_cast<size_t>(def->mNumControls);
    def->mControlRatesAllocSize = controlFloats;
    def->mAudioBusOffsetsAllocSize = controlFloats;
    // mAllocSize already holds the Graph itself and the units added by ReadUnitSpecs. This
    // completes the sum, so it must run once per definition, after the units are counted.
    def->mAllocSize += def->mWiresAllocSize + def->mUnitsAllocSize + def->mCalcUnitsAllocSize +
                       def->mControlAllocSize + def->mMapControlsAllocSize + def->mControlRatesAllocSize +
                       def->mAudioBusOffsetsAllocSize;
}

void ReadVariants(World* world, GraphDef* def, const char*& cursor, const char* end)
{
    const int32_t count = static_cast<uint16_t>(ReadInt16(cursor, end));
    CheckedCount(count, cursor, end, 1 + 4 * static_cast<size_t>(def->mNumControls));
    def->mVariants = CallocArray<GraphDef>(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        GraphDef_ReadVariant(world, cursor, end, def, &def->mVariants[i]);
        // Counted only after the read succeeded, unlike the units. A variant's control values are
        // its one allocation and its last step, so a variant that failed has nothing to free.
        def->mNumVariants++;
    }
}

struct FreeGraphDef {
    void operator()(GraphDef* def) const { GraphDef_Free(def); }
};

} // namespace

int32_t readCount(const char*& cursor, const char* end, int32_t version)
{
    // The 16-bit form is sign-extended, so an input's unit index stored as FF FF still arrives as
    // -1 and marks a constant.
    return version >= 2 ? ReadInt32(cursor, end) : ReadInt16(cursor, end);
}

void ReadName(const char*& cursor, const char* end, int32_t* name)
{
    ReadNameInto(cursor, end, name, 32, true);
}

void ReadNodeDefName(const char*& cursor, const char* end, int32_t* name)
{
    ReadNameInto(cursor, end, name, 256, false);
}

void ParamSpec_Read(ParamSpec* spec, const char*& cursor, const char* end, int32_t version)
{
    ReadName(cursor, end, spec->mName);
    spec->mIndex = readCount(cursor, end, version);
    spec->mHash = NameHash(spec->mName);
}

void InputSpec_Read(InputSpec* spec, const char*& cursor, const char* end, int32_t version)
{
    spec->mFromUnitIndex = readCount(cursor, end, version);
    spec->mFromOutputIndex = readCount(cursor, end, version);
    spec->mWireIndex = -1;
}

void OutputSpec_Read(OutputSpec* spec, const char*& cursor, const char* end)
{
    spec->mCalcRate = ReadInt8(cursor, end);
    // The -1 values here and in InputSpec_Read stand for not assigned yet; GraphDef_Read runs the
    // buffer coloring once all units are read.
    spec->mWireIndex = -1;
    spec->mBufferIndex = static_cast<size_t>(-1);
    spec->mNumConsumers = 0;
}

void UnitSpec_Read(UnitSpec* spec, const char*& cursor, const char* end, int32_t version)
{
    int32_t name[8];
    ReadName(cursor, end, name);
    spec->mUnitDef = GetUnitDef(name);
    if (!spec->mUnitDef) {
        // RefuseUnit can't report this, because it takes the name from mUnitDef, which is null
        // here.
        std::snprintf(g_lastGraphDefError, sizeof g_lastGraphDefError, "UGen '%s' not installed.", NameText(name));
        al_log("ERROR: UGen '%s' not installed", NameText(name));
        throw std::runtime_error(g_lastGraphDefError);
    }
    spec->mCalcRate = ReadInt8(cursor, end);
    // An item size of 0 makes this a test for negative counts only. The special index lies between
    // the counts and the ports, so whether the ports fit in the data is tested after it is read.
    const uint32_t numInputs = CheckedCount(readCount(cursor, end, version), cursor, end, 0);
    const uint32_t numOutputs = CheckedCount(readCount(cursor, end, version), cursor, end, 0);
    spec->mSpecialIndex = ReadInt16(cursor, end);

    CheckedCount(static_cast<int32_t>(numInputs), cursor, end, 2 * CountBytes(version));
    spec->mInputSpec = CallocArray<InputSpec>(numInputs);
    spec->mNumInputs = numInputs;
    for (uint32_t i = 0; i < numInputs; ++i)
        InputSpec_Read(&spec->mInputSpec[i], cursor, end, version);

    CheckedCount(static_cast<int32_t>(numOutputs), cursor, end, 1);
    spec->mOutputSpec = CallocArray<OutputSpec>(numOutputs);
    spec->mNumOutputs = numOutputs;
    for (uint32_t k = 0; k < numOutputs; ++k)
        OutputSpec_Read(&spec->mOutputSpec[k], cursor, end);

    // Each port adds 16 bytes. With 2 inputs, 1 output and a unit type of 100 bytes the sum is
    // 148, rounded up to 152.
    spec->mAllocSize = RoundUpTo8(spec->mUnitDef->mAllocSize + 16 * (static_cast<size_t>(numInputs) + numOutputs));
}

void GraphDef_ReadVariant(World*, const char*& cursor, const char* end, GraphDef* def, GraphDef* variant)
{
    *variant = *def;
    // The record starts as a copy of the definition and shares its units, constants and
    // parameters. The fields that must differ are reset here.
    variant->mNumVariants = 0;
    variant->mVariants = nullptr;
    variant->mInitialControlValues = nullptr;
    // No reference is counted for being defined, so a count above 0 means that a synth plays this
    // variant, which is what AnyVariantPlays tests.
    variant->mRefCount = 0;
    variant->mNext = nullptr;
    variant->mOriginal = def;
    variant->mBlockSize = 0;
    variant->mBlockSizeControlIndex = 0;
    variant->mResampleFactor = 0.0f;
    variant->mResampleControlIndex = 0;
    // ReadName clears only the first 32 bytes, but the copied definition name may be longer, and
    // its tail would otherwise stay in the field.
    std::memset(variant->mName, 0, sizeof variant->mName);
    ReadName(cursor, end, variant->mName);
    variant->mHash = NameHash(variant->mName);
    variant->mInitialControlValues = ReadFloats(cursor, end, def->mNumControls);
}

GraphDef* GraphDef_Read(World* world, const char*& cursor, const char* end, GraphDef* list, int32_t version)
{
    int32_t name[64];
    ReadNodeDefName(cursor, end, name);

    std::unique_ptr<GraphDef, FreeGraphDef> def(CallocArray<GraphDef>(1));
    // Set before anything can throw: GraphDef_Free returns at once when mOriginal is null, so the
    // deleter would leave a half-read definition unfreed.
    def->mOriginal = def.get();
    def->mAllocSize = sizeof(Graph);
    std::memcpy(def->mName, name, sizeof name);
    def->mHash = NameHash(def->mName);

    def->mNumConstants = CheckedCount(readCount(cursor, end, version), cursor, end, 4);
    def->mConstants = ReadFloats(cursor, end, def->mNumConstants);
    def->mNumWires = def->mNumConstants;

    // Constants and controls come before parameters and units, whose indices are checked against
    // these two counts.
    def->mNumControls = CheckedCount(readCount(cursor, end, version), cursor, end, 4);
    def->mInitialControlValues = ReadFloats(cursor, end, def->mNumControls);

    ReadParamSpecs(def.get(), cursor, end, version);
    ReadUnitSpecs(world, def.get(), cursor, end, version);
    DoBufferColoring(world, def.get());
    SetArraySizes(def.get());

    // A variant copies the whole definition record, so this has to follow the coloring and the
    // size sums. Read any earlier, variants would carry an incomplete mAllocSize.
    if (version >= 1)
        ReadVariants(world, def.get(), cursor, end);

    if (version >= 3) {
        def->mBlockSize = ReadInt32(cursor, end);
        def->mBlockSizeControlIndex = ReadInt32(cursor, end);
        def->mResampleFactor = ReadFloat(cursor, end);
        def->mResampleControlIndex = ReadInt32(cursor, end);
    } else {
        // The block size and both control indices keep the 0 they were allocated with.
        def->mResampleFactor = 1.0f;
    }

    def->mNext = list;
    def->mRefCount = 1;
    return def.release();
}

GraphDef* GraphDefLib_Read(World* world, const char* bytes, size_t size, GraphDef* list)
{
    if (size < 4)
        TooLittleData();
    // Tested before the version bytes are required, so four bytes of something else are called no
    // synthdef, while a lone signature is reported as too little data.
    if (std::memcmp(bytes, "SCgf", 4) != 0)
        throw std::runtime_error("not a synthdef");
    if (size < 8)
        TooLittleData();
    const char* cursor = bytes + 4;
    const char* end = bytes + size;
    const int32_t version = ReadInt32(cursor, end);
    if (version >= 4)
        throw std::runtime_error("version " + std::to_string(version) + " not supported");
    if (size < 10)
        TooLittleData();
    const int16_t count = ReadInt16(cursor, end);

    // With a count of 0 the list comes back unchanged, which GraphDef_Load reports as a file that
    // holds no SynthDef.
    GraphDef* head = list;
    try {
        for (int32_t i = 0; i < count; ++i) {
            if (version == 3) {
                const char* sizeField = cursor;
                const int32_t defSize = ReadInt32(cursor, end);
                // The size counts its own four bytes; anything shorter or longer than the data
                // cannot frame a definition.
                if (defSize < 4 || static_cast<size_t>(defSize) > static_cast<size_t>(end - sizeField))
                    throw std::runtime_error("wrong synthdef size");
                // The definition's own end bounds its reads, so it can't run into the next one.
                // Setting the cursor to it afterwards skips bytes that the reader did not use.
                const char* defEnd = sizeField + defSize;
                head = GraphDef_Read(world, cursor, defEnd, head, version);
                cursor = defEnd;
            } else {
                head = GraphDef_Read(world, cursor, end, head, version);
            }
        }
    } catch (...) {
        // One bad definition discards those read before it from the same bytes. Stopping at list
        // leaves the caller's definitions alone.
        GraphDef_FreeList(head, list);
        throw;
    }
    return head;
}
