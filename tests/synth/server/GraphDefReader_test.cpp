/*
 * Builds synth definitions as bytes with the sd builder, passes them through the GraphDef reader
 * and checks the result: parsed fields, error texts for damaged input, and the plan that gives
 * audio outputs their wire buffers. Good input goes through Read or ReadBytes and the GraphDef is
 * inspected; bad input goes through ReadError, whose string is empty when the bytes were accepted.
 * Slots compares the buffer plan with layouts worked out by hand, while CheckPlan recomputes the
 * rules from the unit graph for random definitions. The World matters to the outcome, because its
 * mMaxWireBufs limits a reading while it runs and grows when it doesn't, so tests that need growth
 * call BuildWorld with false before reading.
 */
#include "synth/server/GraphDefReader.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/synth/server/GraphDefTestWorld.h"

namespace al_test {
namespace {

using GraphDefReaderTest = GraphDefTestWorld;

// Everything a synth is built from, in one text, so two readings can be compared whole.
std::string Describe(const GraphDef* def)
{
    // Pointers are followed rather than printed, so two readings at different addresses give equal
    // text. Floats print with the stream's default six significant digits, so a smaller difference
    // would not show.
    std::ostringstream out;
    out << NameOf(def) << " K" << def->mNumConstants << " P" << def->mNumControls << " W" << def->mNumWires
        << " bufs" << def->mNumWireBufs << " calc" << def->mNumCalcUnits << " alloc" << def->mAllocSize;
    for (uint32_t i = 0; i < def->mNumConstants; ++i)
        out << " c" << def->mConstants[i];
    for (uint32_t i = 0; i < def->mNumControls; ++i)
        out << " v" << def->mInitialControlValues[i];
    for (uint32_t i = 0; i < def->mNumParamSpecs; ++i) {
        const ParamSpec& p = def->mParamSpecs[i];
        out << " [" << reinterpret_cast<const char*>(p.mName) << "@" << p.mIndex << "x" << p.mNumChannels << "]";
    }
    // Rates, wire indices, buffer offsets and consumer counts are included, so equal texts also
    // mean equal wiring and equal buffer plans, not just equal file contents.
    for (uint32_t u = 0; u < def->mNumUnitSpecs; ++u) {
        const UnitSpec& s = def->mUnitSpecs[u];
        out << "\n " << reinterpret_cast<const char*>(s.mUnitDef->mName) << " r" << s.mCalcRate << " s"
            << s.mSpecialIndex << " a" << s.mAllocSize << " in";
        for (uint32_t i = 0; i < s.mNumInputs; ++i)
            out << " " << s.mInputSpec[i].mFromUnitIndex << ":" << s.mInputSpec[i].mFromOutputIndex << "=w"
                << s.mInputSpec[i].mWireIndex;
        out << " out";
        for (uint32_t k = 0; k < s.mNumOutputs; ++k)
            out << " r" << s.mOutputSpec[k].mCalcRate << "=w" << s.mOutputSpec[k].mWireIndex << "/b"
                << static_cast<int64_t>(s.mOutputSpec[k].mBufferIndex) << "/n" << s.mOutputSpec[k].mNumConsumers;
    }
    for (uint32_t i = 0; i < def->mNumVariants; ++i) {
        const GraphDef& v = def->mVariants[i];
        // The back pointer is compared with def here because its address can't go into the text; a
        // variant pointing elsewhere prints ORPHAN and breaks the comparison.
        out << "\n variant " << NameOf(&v) << (v.mOriginal == def ? " of def" : " ORPHAN");
        for (uint32_t c = 0; c < v.mNumControls; ++c)
            out << " v" << v.mInitialControlValues[c];
    }
    out << "\n block " << def->mBlockSize << "/" << def->mBlockSizeControlIndex << " resample "
        << def->mResampleFactor << "/" << def->mResampleControlIndex;
    return out.str();
}

// Controls, units of all four rates, a multi-output unit and an audio unit reading both an audio
// output and a constant.
sd::SynthDef Sample(bool withVariant)
{
    sd::SynthDef def("sample");
    // freq takes one control and amp two, so this unit has three outputs: output 0 is freq, and
    // outputs 1 and 2 are amp.
    const int controls = def.addControls({{"freq", {440.f}}, {"amp", {0.1f, 0.2f}}}, sd::kControl, kTestConstUnit);
    const int osc = def.addUnit(kTestConstUnit, sd::kAudio, {sd::output(controls, 0)});
    def.addUnit(kTestConstUnit, sd::kScalar, {def.constant(2.f)});
    def.addUnit(kTestConstUnit, sd::kDemand, {sd::output(controls, 2)});
    // Two outputs and special index 7 give the last unit values that differ from the other units,
    // so a reader that skips or swaps these fields is noticed.
    def.addUnit(kTestConstUnit, sd::kAudio, {sd::output(osc), def.constant(0.5f)}, 2, 7);
    // The variant carries one value for each of the three controls, in control order. It is
    // optional because version 0 is compared without variants.
    if (withVariant)
        def.variants.push_back({"sample.soft", {220.f, 0.01f, 0.02f}});
    return def;
}

// Version 2 serves as the reference: 1 and 3 must describe the same definition with its variant,
// and 0 the same one without. The fields are then checked against numbers counted by hand, since
// agreement alone would also hold if the versions were all misread alike.
TEST_F(GraphDefReaderTest, VersionsOneToThreeReadTheSameDefinition)
{
    GraphDef* v2 = Read(Sample(true), 2);
    ASSERT_NE(v2, nullptr);
    for (int32_t version : {1, 3}) {
        SCOPED_TRACE(version);
        GraphDef* other = Read(Sample(true), version);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(Describe(other), Describe(v2));
    }
    GraphDef* v0 = Read(Sample(false), 0);
    GraphDef* v2plain = Read(Sample(false), 2);
    EXPECT_EQ(Describe(v0), Describe(v2plain));

    // And what they agree on is right.
    EXPECT_EQ(NameOf(v2), "sample");
    EXPECT_EQ(v2->mNumConstants, 2u);
    EXPECT_EQ(v2->mNumControls, 3u);
    // Wires are the constants followed by the outputs of each unit in order: 2 constants, 3
    // controls, 1 each for the audio, scalar and demand units, and 2 for the last, 10 in total.
    EXPECT_EQ(v2->mNumWires, 2u + 3u + 1u + 1u + 1u + 2u);
    EXPECT_EQ(v2->mNumCalcUnits, 3u);  // the control unit and the two audio units
    // Version 2 input ends up with block size 0 and resample factor 1, and the comparison above
    // holds version 3 to the same values when the definition sets neither.
    EXPECT_EQ(v2->mBlockSize, 0);
    EXPECT_EQ(v2->mResampleFactor, 1.0f);
    EXPECT_EQ(v2->mRefCount, 1);
    EXPECT_EQ(v2->mOriginal, v2);
    EXPECT_EQ(v2->mUnitSpecs[4].mSpecialIndex, 7);
    // Only audio-rate units get the full rate info; the control unit and also the scalar and
    // demand units point to the control rate.
    EXPECT_EQ(v2->mUnitSpecs[1].mRateInfo, &world->mFullRate);
    for (int u : {0, 2, 3})
        EXPECT_EQ(v2->mUnitSpecs[u].mRateInfo, &world->mControlRate) << u;
    ASSERT_EQ(v2->mNumVariants, 1u);
    EXPECT_EQ(NameOf(&v2->mVariants[0]), "sample.soft");
    EXPECT_EQ(v2->mVariants[0].mInitialControlValues[0], 220.f);
    EXPECT_EQ(v2->mInitialControlValues[0], 440.f);
}

// Each case spoils one part of the header or of the version 3 size field and expects the exact
// message. The header is 10 bytes: 4 of magic, 4 of version and a 2-byte definition count, high
// byte first.
TEST_F(GraphDefReaderTest, BrokenHeadersGiveTheirErrors)
{
    const sd::Bytes good = sd::writeFile({Chain("h", 1)}, 2);
    const auto prefix = [&](size_t n) { return sd::Bytes(good.begin(), good.begin() + static_cast<long>(n)); };
    // The last byte of the magic is changed and the length kept, so the refusal comes from the
    // content and not from missing data.
    sd::Bytes notSynthDef = good;
    notSynthDef[3] = 'g';
    // Version 3 puts a size in front of each definition. 1000 reaches past the end of the data,
    // and 3 is less than the four bytes the size field itself takes.
    sd::SynthDef oversize = Chain("h", 1);
    oversize.v3Size = 1000;
    sd::SynthDef undersize = Chain("h", 1);
    undersize.v3Size = 3;
    sd::Bytes twoDeclaredOneThere = good;
    // Byte 9 is the low byte of the count, so the file now promises two definitions and holds one;
    // the reader runs out of data at the second.
    twoDeclaredOneThere[9] = 2;

    const struct {
        const char* what;
        sd::Bytes bytes;
        std::string error;
    } cases[] = {
        {"empty", {}, "too little data"},
        {"three bytes", prefix(3), "too little data"},
        {"other magic", notSynthDef, "not a synthdef"},
        {"magic only", prefix(4), "too little data"},
        {"nine header bytes", prefix(9), "too little data"},
        {"version 4", sd::writeFile({Chain("h", 1)}, 4), "version 4 not supported"},
        {"version 1000", sd::writeFile({Chain("h", 1)}, 1000), "version 1000 not supported"},
        {"size past the data", sd::writeFile({oversize}, 3), "wrong synthdef size"},
        {"size below its own field", sd::writeFile({undersize}, 3), "wrong synthdef size"},
        {"count beyond the definitions", twoDeclaredOneThere, "too little data"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadError(c.bytes), c.error) << c.what;

    // A bare header with a count of zero is valid and reads without error.
    sd::Bytes noDefinitions = prefix(10);
    noDefinitions[9] = 0;
    EXPECT_EQ(ReadError(noDefinitions), "");
}

// Cuts start at 10 bytes because shorter ones fall inside the header, which has its own test. The
// loop stops one short of the whole file, the one length that would be accepted.
TEST_F(GraphDefReaderTest, EveryTruncationIsRefusedWithoutReadingPastTheEnd)
{
    for (int32_t version : {1, 2, 3}) {
        const sd::Bytes whole = sd::writeFile({Sample(true)}, version);
        for (size_t n = 10; n < whole.size(); ++n) {
            // An exact-size copy, so that any read past the cut is one past the allocation.
            const std::string error = ReadError(sd::Bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
            // Bytes 10 to 13 hold the version 3 size. A cut inside them leaves the size unreadable
            // and gives the plain shortage error; from 14 on the size is read first and found to
            // exceed the remaining data, before the contents are looked at.
            if (version == 3 && n >= 14)
                EXPECT_EQ(error, "wrong synthdef size") << "v3 cut at " << n;
            else
                EXPECT_EQ(error, "too little data") << "v" << version << " cut at " << n;
        }
    }
}

// Parameter, unit and variant names hold at most 31 characters, and a 32nd is refused with the
// full name in the message. The definition's own name may be longer, up to the 255 that its one
// length byte can express.
TEST_F(GraphDefReaderTest, NamesAreLimitedTo31CharactersExceptTheDefinitionsOwn)
{
    const std::string name31(31, 'p');
    const std::string name32(32, 'p');

    sd::SynthDef params = Chain("params", 1);
    params.initialValues = {1.f, 2.f};
    // The 31-character name comes first and must pass, so the error has to quote the 32-character
    // one; this pins the limit from both sides.
    params.params = {{name31, 0}, {name32, 1}};
    EXPECT_EQ(ReadError(sd::writeFile({params}, 2)), "name too long (> 31 chars): " + name32);

    sd::SynthDef unitName = Chain("unit", 1);
    unitName.units[0].name = std::string(32, 'U');
    EXPECT_EQ(ReadError(sd::writeFile({unitName}, 2)), "name too long (> 31 chars): " + std::string(32, 'U'));

    sd::SynthDef variant = Chain("variant", 1);
    variant.variants = {{name32, {}}};
    EXPECT_EQ(ReadError(sd::writeFile({variant}, 2)), "name too long (> 31 chars): " + name32);

    const std::string longest(255, 'd');
    GraphDef* def = Read(Chain(longest, 1));
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(NameOf(def), longest);
    // The hash has to cover the whole long name and not a part cut to 31 characters, otherwise
    // looking up the definition by name would miss it.
    EXPECT_EQ(def->mHash, NameHash(NameWords(longest).words));
}

// The message must reach three places: the error returned, the stored g_lastGraphDefError and the
// log. The first unit of the chain is registered, so the reader has to get past it and name the
// second.
TEST_F(GraphDefReaderTest, AnUnregisteredUnitIsNamedInTheErrorAndTheLog)
{
    sd::SynthDef def = Chain("missing", 2);
    def.units[1].name = "NoSuchUGen";
    EXPECT_EQ(ReadError(sd::writeFile({def}, 2)), "UGen 'NoSuchUGen' not installed.");
    EXPECT_STREQ(g_lastGraphDefError, "UGen 'NoSuchUGen' not installed.");
    EXPECT_TRUE(Logged("ERROR: UGen 'NoSuchUGen' not installed"));
}

// The minimum applies to inputs and outputs separately and is no maximum: 3 inputs and 2 outputs
// pass for a type that needs 2 and 1, while falling short on either side is refused with both
// counts in the message.
TEST_F(GraphDefReaderTest, AUnitGivenFewerPortsThanItsTypeNeedsIsRefused)
{
    // Unit 1 of a chain is the one under test; its type needs 2 inputs and 1 output.
    const auto withPorts = [](int inputs, int outputs) {
        sd::SynthDef def = Chain("ports", 1);
        std::vector<sd::Input> in;
        // Each input reads its own constant, so every reference is valid and the port count is the
        // only thing that can be wrong.
        for (int i = 0; i < inputs; ++i)
            in.push_back(def.constant(static_cast<float>(i)));
        def.addUnit(kTestPortsUnit, sd::kAudio, in, outputs);
        return def;
    };
    const struct {
        int inputs, outputs;
        std::string error;  // empty: accepted
    } cases[] = {
        {2, 1, ""},
        {3, 2, ""},
        {1, 1, "UGen 'TestPorts' (unit 1) has 1 inputs and 1 outputs; it needs at least 2 and 1"},
        {2, 0, "UGen 'TestPorts' (unit 1) has 2 inputs and 0 outputs; it needs at least 2 and 1"},
        {0, 0, "UGen 'TestPorts' (unit 1) has 0 inputs and 0 outputs; it needs at least 2 and 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inputs) + " inputs, " + std::to_string(c.outputs) + " outputs");
        EXPECT_EQ(ReadError(sd::writeFile({withPorts(c.inputs, c.outputs)}, 2)), c.error);
    }
}

// Each case applies one change to a definition known to be good. An input is a pair of unit and
// output index, where unit -1 selects a constant; anything else must name an output of an earlier
// unit, because units are calculated in order.
TEST_F(GraphDefReaderTest, DamagedReferencesAndRatesAreRefusedBeforeUse)
{
    // Two audio units, the second reading the first; one control named "x".
    const auto base = [] {
        sd::SynthDef def = Chain("damaged", 2);
        def.initialValues = {1.f};
        def.params = {{"x", 0}};
        return def;
    };
    const std::string missing = "reads a missing constant or earlier output";
    const struct {
        const char* what;
        std::function<void(sd::SynthDef&)> damage;
        std::string error;
    } cases[] = {
        {"constant past the constants", [](sd::SynthDef& d) { d.units[0].inputs[0] = {-1, 1}; }, missing},
        {"negative constant", [](sd::SynthDef& d) { d.units[0].inputs[0] = {-1, -1}; }, missing},
        {"a later unit", [](sd::SynthDef& d) { d.units[0].inputs[0] = sd::output(1); }, missing},
        {"the unit itself", [](sd::SynthDef& d) { d.units[1].inputs[0] = sd::output(1); }, missing},
        {"a unit past the units", [](sd::SynthDef& d) { d.units[1].inputs[0] = sd::output(9); }, missing},
        {"unit index -2", [](sd::SynthDef& d) { d.units[1].inputs[0] = {-2, 0}; }, missing},
        {"an output past the outputs", [](sd::SynthDef& d) { d.units[1].inputs[0] = sd::output(0, 1); }, missing},
        {"a negative output", [](sd::SynthDef& d) { d.units[1].inputs[0] = sd::output(0, -1); }, missing},
        {"calc rate 4", [](sd::SynthDef& d) { d.units[1].rate = 4; }, "unknown calc rate: 4"},
        {"calc rate -1", [](sd::SynthDef& d) { d.units[1].rate = -1; }, "unknown calc rate: -1"},
        {"control output of an audio unit", [](sd::SynthDef& d) { d.units[1].outputRates = {sd::kControl}; },
         "output rate"},
        {"audio output of a control unit",
         [](sd::SynthDef& d) {
             d.units[1].rate = sd::kControl;
             d.units[1].outputRates = {sd::kAudio};
         },
         "output rate"},
        {"output rate 9", [](sd::SynthDef& d) { d.units[1].outputRates = {9}; }, "output rate"},
        {"parameter past the controls", [](sd::SynthDef& d) { d.params[0].index = 1; },
         "parameter 'x' names control 1 of 1"},
        {"negative parameter", [](sd::SynthDef& d) { d.params[0].index = -1; },
         "parameter 'x' names control -1 of 1"},
    };
    // The undamaged definition has to be accepted first, or the refusals below could come from
    // something other than the damage.
    ASSERT_EQ(ReadError(sd::writeFile({base()}, 2)), "");
    for (const auto& c : cases) {
        sd::SynthDef def = base();
        c.damage(def);
        // Only part of the message is matched, since the expected strings are fragments such as
        // "output rate".
        EXPECT_NE(ReadError(sd::writeFile({def}, 2)).find(c.error), std::string::npos) << c.what;
    }
}

// Counts are four-byte signed values. Negative ones are reported with their value, so 0xFFFFFFFF
// gives -1, and large ones must be weighed against the remaining bytes. For example, 0x40000000
// controls of four bytes need 2^32 bytes, which would wrap to 0 in 32-bit arithmetic and look as
// if they fit.
TEST_F(GraphDefReaderTest, CountsBeyondTheDataAreRefusedBeforeAnythingIsAllocatedForThem)
{
    // A definition named "n" with no constants, controls or parameters and one unit with one
    // input: header 10, name 2, then the counts at fixed places.
    sd::SynthDef def("n");
    def.addUnit(kTestConstUnit, sd::kAudio, {def.constant(1.f)});
    // With the constants and inputs emptied, no variable data sits between the counts: constants,
    // controls and parameters are counted at 12, 16 and 20, and units at 24.
    def.constants.clear();
    def.units[0].inputs.clear();
    const sd::Bytes whole = sd::writeFile({def}, 2);
    const size_t constantCount = 12;
    const size_t unitCount = constantCount + 12;
    // Past the unit count come the length byte of the unit's name, the name and one byte of rate;
    // then the input count, with the output count four bytes later.
    const size_t inputCount = unitCount + 4 + 1 + std::strlen(kTestConstUnit) + 1;
    // Overwrites four bytes of a copy, high byte first as the format stores them, so the cases
    // don't affect each other.
    const auto patched = [&](size_t at, uint32_t value) {
        sd::Bytes bytes = whole;
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
        return bytes;
    };
    const auto word = [&](size_t at) {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<uint8_t>(whole[at + i]);
        return value;
    };
    // The places are right: one unit, audio rate, no inputs, one output.
    ASSERT_EQ(word(unitCount), 1u);
    ASSERT_EQ(whole[inputCount - 1], sd::kAudio);
    ASSERT_EQ(word(inputCount), 0u);
    ASSERT_EQ(word(inputCount + 4), 1u);
    ASSERT_EQ(ReadError(whole), "");

    const struct {
        const char* what;
        size_t at;
        uint32_t value;
        std::string error;
    } cases[] = {
        {"negative constant count", constantCount, 0xFFFFFFFFu, "invalid count: -1"},
        {"huge constant count", constantCount, 0x7FFFFFFFu, "too little data"},
        {"huge control count", constantCount + 4, 0x40000000u, "too little data"},
        {"huge parameter count", constantCount + 8, 0x10000000u, "too little data"},
        {"negative unit count", unitCount, 0x80000000u, "invalid count: -2147483648"},
        {"huge unit count", unitCount, 0x7FFFFFFFu, "too little data"},
        {"negative input count", inputCount, 0xFFFFFFFEu, "invalid count: -2"},
        {"huge input count", inputCount, 0x20000000u, "too little data"},
        {"huge output count", inputCount + 4, 0x7FFFFFFFu, "too little data"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadError(patched(c.at, c.value)), c.error) << c.what;
}

// The bytes hold two good definitions before the faulty one, so the reader has already built
// something when it fails. It is called directly here because the test has to pass in an existing
// list.
TEST_F(GraphDefReaderTest, AFaultLeavesTheListAsItWasAndFreesWhatTheBytesGave)
{
    GraphDef* earlier = Read(Chain("earlier", 1));
    sd::SynthDef broken = Chain("broken", 1);
    broken.units[0].name = "NoSuchUGen";
    const sd::Bytes bytes = sd::writeFile({Chain("first", 1), Chain("second", 2), broken}, 2);

    EXPECT_THROW(GraphDefLib_Read(world, bytes.data(), bytes.size(), earlier), std::runtime_error);
    // The two good definitions of the faulty bytes are gone (the leak checker would say otherwise)
    // and the list handed in is untouched.
    EXPECT_EQ(NameOf(earlier), "earlier");
    // Had the reader linked its definitions into the caller's list as it went, the failure would
    // leave pointers to freed definitions here.
    EXPECT_EQ(earlier->mNext, nullptr);
}

// A parameter's channel count isn't in the file; it follows from the start of the next higher
// parameter, or from the control count for the last. With 5 controls, freq at 0 and amp at 3, freq
// gets 3 - 0 = 3 and amp 5 - 3 = 2, in whichever order the file lists them.
TEST_F(GraphDefReaderTest, ParametersCoverTheControlsUpToTheNextParameter)
{
    const struct {
        std::vector<sd::Param> params;
    } orders[] = {{{{"freq", 0}, {"amp", 3}}}, {{{"amp", 3}, {"freq", 0}}}};
    for (const auto& order : orders) {
        sd::SynthDef def = Chain("params", 1);
        def.initialValues = {1, 2, 3, 4, 5};
        def.params = order.params;
        GraphDef* read = Read(def);
        ASSERT_NE(read, nullptr);
        ParamSpec* freq = read->mParamSpecTable->Get(NameWords("freq").words);
        ParamSpec* amp = read->mParamSpecTable->Get(NameWords("amp").words);
        ASSERT_TRUE(freq && amp);
        EXPECT_EQ(freq->mIndex, 0);
        EXPECT_EQ(freq->mNumChannels, 3);
        EXPECT_EQ(amp->mIndex, 3);
        EXPECT_EQ(amp->mNumChannels, 2);
        EXPECT_EQ(reinterpret_cast<const char*>(read->mParamSpecs[0].mName),
                  order.params[0].name);  // file order kept
    }

    sd::SynthDef twice = Chain("twice", 1);
    twice.initialValues = {1, 2, 3};
    // Both entries have the same name and the table can return one of them. The first in the file
    // has the higher index, so a rule favouring the lowest index would fail here.
    twice.params = {{"x", 2}, {"x", 0}};
    GraphDef* read = Read(twice);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->mParamSpecTable->Get(NameWords("x").words)->mIndex, 2);  // the first wins

    GraphDef* none = Read(Chain("none", 1));
    EXPECT_EQ(none->mParamSpecs, nullptr);
    // The table exists even without parameters, so a lookup needs no null check on the table and
    // simply finds nothing.
    ASSERT_NE(none->mParamSpecTable, nullptr);
    EXPECT_EQ(none->mParamSpecTable->Get(NameWords("freq").words), nullptr);
}

// Each definition is put in front of those read before it, which reverses the file order.
// Duplicate names are both kept by the reader, and a file without definitions gives an empty list.
TEST_F(GraphDefReaderTest, DefinitionsComeOutNewestFirstAndVersion3SizesFrameThem)
{
    sd::SynthDef padded = Chain("padded", 1);
    // The 13 extra bytes are counted in the definition's size. The reader must go on from where
    // the size says and not from where its parsing stopped, or it would take the padding for the
    // start of "after".
    padded.v3Padding = 13;
    const struct {
        int32_t version;
        std::vector<sd::SynthDef> defs;
        std::vector<std::string> names;  // the list as read, head first
    } cases[] = {
        {2, {Chain("a", 1), Chain("b", 2)}, {"b", "a"}},
        {3, {padded, Chain("after", 2)}, {"after", "padded"}},
        {2, {Chain("same", 1), Chain("same", 3)}, {"same", "same"}},
        {3, {}, {}},
    };
    for (const auto& c : cases) {
        GraphDef* head = ReadBytes(sd::writeFile(c.defs, c.version));
        std::vector<std::string> names;
        for (GraphDef* def = head; def; def = def->mNext)
            names.push_back(NameOf(def));
        EXPECT_EQ(names, c.names);
    }
    // Of the two "same", the head is the one later in the file.
    GraphDef* head = ReadBytes(sd::writeFile({Chain("same", 1), Chain("same", 3)}, 2));
    // Three units identify the later definition, as the names are equal.
    EXPECT_EQ(head->mNumUnitSpecs, 3u);
}

// A variant points to the unit specs and parameter table of its definition and has control values,
// name and hash of its own. Freeing the shared arrays is therefore not a variant's business. Block
// size, resample factor, variant count and reference count stay zero in it, even when the
// definition sets them.
TEST_F(GraphDefReaderTest, AVariantSharesTheUnitsButNotTheOwnBlockSize)
{
    sd::SynthDef def = Chain("own", 2);
    def.initialValues = {1.f, 2.f};
    def.params = {{"a", 0}, {"b", 1}};
    def.blockSize = 16;
    def.resampleFactor = 2.f;
    def.variants = {{"own.x", {5.f, 6.f}}, {"own.y", {7.f, 8.f}}};
    GraphDef* read = Read(def, 3);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->mBlockSize, 16);
    EXPECT_EQ(read->mResampleFactor, 2.f);
    ASSERT_EQ(read->mNumVariants, 2u);

    const GraphDef& y = read->mVariants[1];
    EXPECT_EQ(NameOf(&y), "own.y");
    EXPECT_EQ(y.mHash, NameHash(NameWords("own.y").words));
    EXPECT_EQ(y.mOriginal, read);
    EXPECT_EQ(y.mUnitSpecs, read->mUnitSpecs);
    EXPECT_EQ(y.mParamSpecTable, read->mParamSpecTable);
    EXPECT_EQ(y.mAllocSize, read->mAllocSize);
    EXPECT_EQ(y.mInitialControlValues[0], 7.f);
    EXPECT_EQ(y.mInitialControlValues[1], 8.f);
    EXPECT_EQ(read->mInitialControlValues[0], 1.f);
    EXPECT_EQ(y.mBlockSize, 0);
    EXPECT_EQ(y.mResampleFactor, 0.f);
    EXPECT_EQ(y.mNumVariants, 0u);
    EXPECT_EQ(y.mRefCount, 0);

    sd::SynthDef shortValues = def;
    // A variant has no value count in the file; the reader takes as many values as there are
    // controls. One value for two controls thus runs off the end of the data.
    shortValues.variants = {{"own.z", {5.f}}};
    EXPECT_EQ(ReadError(sd::writeFile({shortValues}, 2)), "too little data");
}

// The passes are 64 divided by the synth's block size, times the resample factor. Block size 16
// with factor 2 gives 64 / 16 * 2 = 8, and 0 stands for the World's own setting in either field. A
// variant holds zeros there, so it runs once where its definition runs 8 times.
TEST_F(GraphDefReaderTest, Version3BlockSizeAndUpsamplingSetTheSynthsPassesPerBlock)
{
    const struct {
        int32_t blockSize;
        float resample;
        bool variant;
        int passes;  // on this World's 64-sample blocks
    } cases[] = {
        {0, 1.f, false, 1}, {16, 1.f, false, 4}, {32, 1.f, false, 2}, {0, 2.f, false, 2},
        {16, 2.f, false, 8}, {16, 2.f, true, 1}, {0, 0.f, false, 1},
    };
    int32_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blockSize << " x" << c.resample << (c.variant ? " variant" : ""));
        sd::SynthDef def = Chain("passes" + std::to_string(id), 1);
        // The chain has a single unit, so the number of calculations in one block equals the
        // number of passes.
        def.blockSize = c.blockSize;
        def.resampleFactor = c.resample;
        def.variants = {{"passes.v" + std::to_string(id), {}}};
        GraphDef* read = Read(def, 3);
        ASSERT_NE(read, nullptr);
        Graph* synth = Start(c.variant ? &read->mVariants[0] : read, id++);
        ASSERT_NE(synth, nullptr);
        // Resetting after the synth has started makes the count cover just the block run next.
        ResetTestUnitEvents();
        RunBlock();
        EXPECT_EQ(TestUnitEventsNow().calculated, c.passes);
        // The synth is removed before the next case, as it would otherwise be calculated in that
        // block too and add to the count.
        Node_Delete(&synth->mNode);
    }
}

// ---- wire-buffer planning ----

std::vector<int64_t> Slots(const GraphDef* def)
{
    // One entry per output, in unit order. Buffer offsets are in samples, so dividing by the
    // 64-sample block gives the slot number; outputs that aren't audio rate (2) have no slot and
    // are listed as -1.
    std::vector<int64_t> slots;
    for (uint32_t u = 0; u < def->mNumUnitSpecs; ++u) {
        const UnitSpec& s = def->mUnitSpecs[u];
        for (uint32_t k = 0; k < s.mNumOutputs; ++k)
            slots.push_back(s.mOutputSpec[k].mCalcRate == 2 ? static_cast<int64_t>(s.mOutputSpec[k].mBufferIndex) / 64 : -1);
    }
    return slots;
}

// A slot is free again after the last reader of its output, and that reader may write into it at
// once unless its type forbids aliasing inputs and outputs. Each case lists the expected slot of
// every output.
TEST_F(GraphDefReaderTest, WireBuffersAreReusedOnceTheirReadersHaveRun)
{
    // src takes slot 0. It is still needed by b when a is placed, so a gets slot 1; b is the last
    // reader and takes over slot 0. The final unit ends both and needs no third.
    const auto fanOut = [] {
        sd::SynthDef def("fan");
        const int src = def.addUnit(kTestConstUnit, sd::kAudio, {def.constant(1.f)});
        const int a = def.addUnit(kTestConstUnit, sd::kAudio, {sd::output(src)});
        const int b = def.addUnit(kTestConstUnit, sd::kAudio, {sd::output(src)});
        def.addUnit(kTestConstUnit, sd::kAudio, {sd::output(a), sd::output(b)});
        return def;
    };
    // Only the middle unit's rate varies. A control-rate reader releases slot 0 for the last unit,
    // but a demand-rate one may read its input later than its place in the order, so slot 0 stays
    // taken and the last unit gets slot 1.
    const auto readerAt = [](sd::Rate rate) {
        sd::SynthDef def("reader");
        const int src = def.addUnit(kTestConstUnit, sd::kAudio, {def.constant(1.f)});
        def.addUnit(kTestConstUnit, rate, {sd::output(src)});
        def.addUnit(kTestConstUnit, sd::kAudio, {def.constant(1.f)});
        return def;
    };
    sd::SynthDef unread("unread");
    unread.addUnit(kTestConstUnit, sd::kAudio, {unread.constant(1.f)});
    unread.addUnit(kTestConstUnit, sd::kAudio, {unread.constant(1.f)});

    const struct {
        const char* what;
        sd::SynthDef def;
        uint32_t wireBufs;
        std::vector<int64_t> slots;
    } cases[] = {
        {"chain", Chain("chain", 5), 1, {0, 0, 0, 0, 0}},
        {"chain that can't alias", Chain("noalias", 5, kTestNoAliasUnit), 2, {0, 1, 0, 1, 0}},
        {"fan out", fanOut(), 2, {0, 1, 0, 1}},
        {"control-rate reader", readerAt(sd::kControl), 1, {0, -1, 0}},
        {"demand-rate reader keeps its input", readerAt(sd::kDemand), 2, {0, -1, 1}},
        {"unread output keeps its slot", unread, 2, {0, 1}},
        {"no units", sd::SynthDef("none"), 0, {}},
    };
    for (const auto& c : cases) {
        GraphDef* def = Read(c.def);
        ASSERT_NE(def, nullptr) << c.what;
        EXPECT_EQ(def->mNumWireBufs, c.wireBufs) << c.what;
        EXPECT_EQ(Slots(def), c.slots) << c.what;
    }
}

// A random definition: units of every rate, some that can't alias, inputs from constants and
// from any output of any earlier unit.
sd::SynthDef RandomDef(uint32_t seed)
{
    // The seed alone drives the choices, so a failing seed shown by the trace can be read again by
    // itself.
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    sd::SynthDef def("random" + std::to_string(seed));
    // Both constants are added up front, so that the constant inputs chosen below, index 0 or 1,
    // always exist.
    def.constant(0.f);
    def.constant(1.f);
    const int units = 1 + pick(40);
    for (int u = 0; u < units; ++u) {
        static const sd::Rate rates[] = {sd::kAudio, sd::kAudio, sd::kAudio, sd::kControl, sd::kScalar, sd::kDemand};
        std::vector<sd::Input> inputs;
        for (int i = pick(4); i > 0; --i) {
            // The first unit has no earlier one to read and gets constants only; later units do so
            // for about a quarter of their inputs.
            if (u == 0 || pick(4) == 0) {
                inputs.push_back({-1, pick(2)});
            } else {
                const int from = pick(u);
                inputs.push_back(sd::output(from, pick(static_cast<int>(def.units[from].outputRates.size()))));
            }
        }
        def.addUnit(pick(3) == 0 ? kTestNoAliasUnit : kTestConstUnit, rates[pick(6)], inputs, 1 + pick(3));
    }
    return def;
}

// The plan is right when no slot is handed to an output while an earlier owner may still be
// read, and it is tight when it uses no more slots than outputs are alive at once.
void CheckPlan(const GraphDef* def)
{
    const uint32_t units = def->mNumUnitSpecs;
    // An audio output with what decides its lifetime: the last unit that reads it, -1 if none
    // does, and whether a demand-rate unit is among its readers.
    struct Out {
        uint32_t unit, index;
        int lastReader = -1;
        bool readOnDemand = false;
    };
    std::vector<Out> audio;
    // Maps unit and output index to a position in audio, or to -1 for outputs of other rates,
    // which take no buffer.
    std::vector<std::vector<int>> audioOf(units);
    for (uint32_t u = 0; u < units; ++u) {
        for (uint32_t k = 0; k < def->mUnitSpecs[u].mNumOutputs; ++k) {
            if (def->mUnitSpecs[u].mOutputSpec[k].mCalcRate == 2) {
                audioOf[u].push_back(static_cast<int>(audio.size()));
                audio.push_back({u, k});
            } else {
                audioOf[u].push_back(-1);
            }
        }
    }
    // Constants occupy the first wires, so with 2 constants the first output is wire 2. The
    // running number is checked against each output and finally against the total wire count.
    int32_t wire = static_cast<int32_t>(def->mNumConstants);
    for (uint32_t u = 0; u < units; ++u) {
        const UnitSpec& s = def->mUnitSpecs[u];
        for (uint32_t k = 0; k < s.mNumOutputs; ++k)
            ASSERT_EQ(s.mOutputSpec[k].mWireIndex, wire++) << "outputs are numbered after the constants in order";
        for (uint32_t i = 0; i < s.mNumInputs; ++i) {
            const InputSpec& in = s.mInputSpec[i];
            if (in.mFromUnitIndex < 0) {
                ASSERT_EQ(in.mWireIndex, in.mFromOutputIndex);
                continue;
            }
            ASSERT_EQ(in.mWireIndex, def->mUnitSpecs[in.mFromUnitIndex].mOutputSpec[in.mFromOutputIndex].mWireIndex);
            const int a = audioOf[in.mFromUnitIndex][in.mFromOutputIndex];
            if (a < 0)
                continue;
            // Every reader is visited, so this ends up as the highest reading unit however many
            // inputs share the output.
            audio[a].lastReader = std::max(audio[a].lastReader, static_cast<int>(u));
            if (s.mCalcRate == 3)
                audio[a].readOnDemand = true;
        }
    }
    ASSERT_EQ(static_cast<uint32_t>(wire), def->mNumWires);

    const auto slotOf = [&](const Out& o) {
        const size_t offset = def->mUnitSpecs[o.unit].mOutputSpec[o.index].mBufferIndex;
        EXPECT_EQ(offset % 64, 0u);
        return offset / 64;
    };
    const auto mayAlias = [&](uint32_t u) { return !(def->mUnitSpecs[u].mUnitDef->mFlags & kUnitDef_CantAliasInputsToOutputs); };
    // Whether output o is still waiting for a reader when unit u places its outputs.
    const auto liveAt = [&](const Out& o, uint32_t u) {
        if (o.unit == u)
            return true;
        if (o.unit > u)
            return false;
        if (o.lastReader < 0 || o.readOnDemand)
            return true;
        return static_cast<uint32_t>(o.lastReader) > u || (static_cast<uint32_t>(o.lastReader) == u && !mayAlias(u));
    };
    size_t peak = 0;
    for (uint32_t u = 0; u < units; ++u) {
        std::set<size_t> used;
        size_t live = 0;
        for (const Out& o : audio) {
            if (!liveAt(o, u))
                continue;
            ++live;
            const size_t slot = slotOf(o);
            EXPECT_LT(slot, def->mNumWireBufs);
            // insert reports false when the slot is already in the set, which means two outputs
            // alive at the same unit would overwrite each other.
            EXPECT_TRUE(used.insert(slot).second) << "two live outputs share slot " << slot << " at unit " << u;
        }
        // Slots are handed out only where audio outputs are placed, so other units don't count
        // towards the peak.
        if (std::any_of(audioOf[u].begin(), audioOf[u].end(), [](int a) { return a >= 0; }))
            peak = std::max(peak, live);
    }
    // Fewer buffers than the peak can't hold the live outputs, and more would be waste, so the
    // plan has to match it exactly.
    EXPECT_EQ(def->mNumWireBufs, peak);
}

TEST_F(GraphDefReaderTest, RandomDefinitionsGetSafeAndTightWireBufferPlans)
{
    BuildWorld(64, false);  // not running: the World's slots grow to fit
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        GraphDef* def = Read(RandomDef(seed));
        ASSERT_NE(def, nullptr);
        CheckPlan(def);
    }
}

// None of the outputs is read, so each unit needs a slot to itself: three units need 3 and exceed
// the limit of 2, while two just fit.
TEST_F(GraphDefReaderTest, ARunningWorldRefusesMoreWireBuffersThanItHasWhileAStoppedOneGrows)
{
    sd::SynthDef three("three");
    for (int i = 0; i < 3; ++i)
        three.addUnit(kTestConstUnit, sd::kAudio, {three.constant(1.f)});

    world->hw->mMaxWireBufs = 2;
    EXPECT_EQ(ReadError(sd::writeFile({three}, 2)), "exceeded number of interconnect buffers.");
    // A refused definition must leave the limit of the running World as it was.
    EXPECT_EQ(world->hw->mMaxWireBufs, 2);
    three.units.pop_back();
    EXPECT_EQ(ReadError(sd::writeFile({three}, 2)), "");

    // This World isn't running, so its limit is lowered again and the third unit put back; the
    // same definition is now accepted and raises the limit to the 3 it needs.
    BuildWorld(64, false);
    world->hw->mMaxWireBufs = 2;
    three.addUnit(kTestConstUnit, sd::kAudio, {three.constant(1.f)});
    EXPECT_EQ(ReadError(sd::writeFile({three}, 2)), "");
    EXPECT_EQ(world->hw->mMaxWireBufs, 3);
}

}  // namespace
}  // namespace al_test
