/*
 * Pins down, byte for byte, what writeFile emits for synth definitions. The tests fill a SynthDef
 * through addControls, addUnit and constant, or by setting its fields directly, then inspect those
 * fields or serialise the definition for a chosen version and compare the result with hex written
 * out by hand. They share no state. Between them they cover the layouts of versions 0 to 3, how
 * controls and constants are pooled, faulty values passed through unchanged, and values refused
 * with an exception.
 */
#include "tests/support/SynthDefWriter.h"

#include <gtest/gtest.h>

#include "tests/support/HexBytes.h"

namespace synthdef_test {
namespace {

using al_test::fromHex;
using al_test::toHex;

// "t": a control "freq" (440) feeding an audio SinOsc whose second input is the constant 0.5,
// with a variant "lo" (220) from version 1 on and, in version 3, block size 16 and
// upsampling by 2.
SynthDef tinyDef(bool withVariant) {
  SynthDef def("t");
  const int control = def.addControls({{"freq", {440.0f}}});
  // The control is unit 0, so output(control) is written as the pair 0, 0; the constant is written
  // as unit -1 and its index, ffff 0000.
  def.addUnit("SinOsc", kAudio, {output(control), def.constant(0.5f)});
  if (withVariant) def.variants.push_back({"lo", {220.0f}});
  // Set for every version, although only the version 3 bytes carry them (00000010 and 40000000):
  // the earlier versions leave them out without an error.
  def.blockSize = 16;
  def.resampleFactor = 2.0f;
  return def;
}

struct VersionCase {
  std::int32_t version;
  const char* hex;  // worked out by hand from the byte format, field by field
};

// From version 2 on, counts and indices inside a definition widen from 16 to 32 bits, except the
// special index and the variant count. In version 3 the size 00000077 is 119 bytes and includes
// its own four.
TEST(SynthDefWriter, WritesTheExactBytesOfATinyDefinitionInEachVersion) {
  const VersionCase cases[] = {
      {0,
       "53436766 00000000 0001 | 01 74 | 0001 3f000000 | 0001 43dc0000 | 0001 04 66726571 0000 | 0002 |"
       "07 436f6e74726f6c 01 0000 0001 0000 01 |"
       "06 53696e4f7363 02 0002 0001 0000 0000 0000 ffff 0000 02"},
      {1,
       "53436766 00000001 0001 | 01 74 | 0001 3f000000 | 0001 43dc0000 | 0001 04 66726571 0000 | 0002 |"
       "07 436f6e74726f6c 01 0000 0001 0000 01 |"
       "06 53696e4f7363 02 0002 0001 0000 0000 0000 ffff 0000 02 |"
       "0001 02 6c6f 435c0000"},
      {2,
       "53436766 00000002 0001 | 01 74 | 00000001 3f000000 | 00000001 43dc0000 |"
       "00000001 04 66726571 00000000 | 00000002 |"
       "07 436f6e74726f6c 01 00000000 00000001 0000 01 |"
       "06 53696e4f7363 02 00000002 00000001 0000 00000000 00000000 ffffffff 00000000 02 |"
       "0001 02 6c6f 435c0000"},
      {3,
       "53436766 00000003 0001 | 00000077 | 01 74 | 00000001 3f000000 | 00000001 43dc0000 |"
       "00000001 04 66726571 00000000 | 00000002 |"
       "07 436f6e74726f6c 01 00000000 00000001 0000 01 |"
       "06 53696e4f7363 02 00000002 00000001 0000 00000000 00000000 ffffffff 00000000 02 |"
       "0001 02 6c6f 435c0000 | 00000010 00000000 40000000 00000000"},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.version);
    // Version 0 has no place for variants and the writer throws on them, hence the flag. Passing
    // the expected text through fromHex and toHex drops its spaces and bars.
    EXPECT_EQ(toHex(writeFile({tinyDef(c.version >= 1)}, c.version)), toHex(fromHex(c.hex)));
  }
}

TEST(SynthDefWriter, Version3SizesEveryDefinitionAndHonoursPaddingAndFalseSizes) {
  SynthDef empty("u");
  SynthDef padded("v");
  // Padding follows the last field and counts towards the size: 40 + 4 = 44, or 0000002c.
  padded.v3Padding = 4;
  SynthDef lying("w");
  // An explicit size replaces the computed one, here 000003e8, while the definition still takes 40
  // bytes.
  lying.v3Size = 1000;
  // An empty definition is a name, four zero counts, no variants and the four v3 fields:
  // 36 bytes, 40 with its size field.
  const char* expected =
      "53436766 00000003 0003 |"
      "00000028 01 75 00000000 00000000 00000000 00000000 0000 00000000 00000000 3f800000 00000000 |"
      "0000002c 01 76 00000000 00000000 00000000 00000000 0000 00000000 00000000 3f800000 00000000 00000000 |"
      "000003e8 01 77 00000000 00000000 00000000 00000000 0000 00000000 00000000 3f800000 00000000";
  EXPECT_EQ(toHex(writeFile({empty, padded, lying}, 3)), toHex(fromHex(expected)));
}

// A unit's special index is the position of its first value in initialValues. The second call adds
// 3 + 1 values after gate, so its unit has index 1 and four outputs, amp starts at 1 + 3 = 4 and
// t_go at 5.
TEST(SynthDefWriter, ArrayControlsShareOneParameterAndOneUnit) {
  SynthDef def("arrays");
  const int scalar = def.addControls({{"gate", {1.0f}}}, kScalar);
  const int audio = def.addControls({{"pos", {0.1f, 0.2f, 0.3f}}, {"amp", {0.5f}}}, kAudio);
  const int trig = def.addControls({{"t_go", {0.0f}}}, kControl, "TrigControl");

  EXPECT_EQ(def.initialValues, (std::vector<float>{1.0f, 0.1f, 0.2f, 0.3f, 0.5f, 0.0f}));
  // Must stop the test on failure, since the loop below reads four entries.
  ASSERT_EQ(def.params.size(), 4u);
  const std::pair<const char*, int> params[] = {{"gate", 0}, {"pos", 1}, {"amp", 4}, {"t_go", 5}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(def.params[i].name, params[i].first);
    EXPECT_EQ(def.params[i].index, params[i].second);
  }
  const struct {
    int unit;
    const char* name;
    std::int8_t rate;
    std::int16_t special;
    std::size_t outputs;
  } units[] = {{scalar, "Control", kScalar, 0, 1}, {audio, "AudioControl", kAudio, 1, 4}, {trig, "TrigControl", kControl, 5, 1}};
  for (const auto& u : units) {
    SCOPED_TRACE(u.name);
    const Unit& actual = def.units.at(static_cast<std::size_t>(u.unit));
    EXPECT_EQ(actual.name, u.name);
    EXPECT_EQ(actual.rate, u.rate);
    EXPECT_EQ(actual.specialIndex, u.special);
    EXPECT_EQ(actual.outputRates, std::vector<std::int8_t>(u.outputs, u.rate));
    EXPECT_TRUE(actual.inputs.empty());
  }
}

// 0.0f and -0.0f compare equal but differ in the sign bit, so a lookup with == would merge them
// and lose the sign.
TEST(SynthDefWriter, ReusesOnlyBitIdenticalConstants) {
  SynthDef def("c");
  const Input a = def.constant(1.0f);
  const Input b = def.constant(0.0f);
  const Input c = def.constant(-0.0f);
  const Input d = def.constant(1.0f);
  EXPECT_EQ(std::vector<int>({a.output, b.output, c.output, d.output}), std::vector<int>({0, 1, 2, 0}));
  EXPECT_EQ(a.unit, -1);
  EXPECT_EQ(def.constants.size(), 3u);
}

// Faulty files for reader tests: the writer puts down exactly what it is given.
TEST(SynthDefWriter, WritesFaultyFieldsAsGiven) {
  SynthDef def("bad");
  def.initialValues = {1.0f};
  def.params.push_back({std::string(32, 'p'), 7});  // one byte too long; index past the controls
  // The single output takes the unit's rate as well, so 09 appears twice in the bytes.
  def.addUnit("Nowhere", static_cast<Rate>(9), {output(5, 3), Input{-1, 42}});  // no such rate or sources
  def.variants.push_back({"short", {}});  // a variant without its control value
  // Version 4 gets the version 3 layout, and the header claims three definitions though one
  // follows. The size is still the true one: 7d is 125 bytes.
  const Bytes bytes = writeFile({def}, 4, FileOptions{3});

  const char* expected =
      "53436766 00000004 0003 | 0000007d |"
      "03 626164 | 00000000 | 00000001 3f800000 |"
      "00000001 20 7070707070707070707070707070707070707070707070707070707070707070 00000007 |"
      "00000001 07 4e6f7768657265 09 00000002 00000001 0000 00000005 00000003 ffffffff 0000002a 09 |"
      "0001 05 73686f7274 |"
      "00000000 00000000 3f800000 00000000";
  EXPECT_EQ(toHex(bytes), toHex(fromHex(expected)));
}

// A name's length is one byte, so 255 characters is the most it can state.
TEST(SynthDefWriter, RefusesWhatTheFormatCannotHold) {
  SynthDef longName(std::string(256, 'n'));
  EXPECT_THROW(writeFile({longName}, 2), std::length_error);
  EXPECT_NO_THROW(writeFile({SynthDef(std::string(255, 'n'))}, 2));

  SynthDef withVariant("v");
  withVariant.variants.push_back({"x", {}});
  EXPECT_THROW(writeFile({withVariant}, 0), std::invalid_argument);

  SynthDef manyConstants("k");
  // Filled directly, because constant() would fold equal values into one entry. 40000 is refused
  // for the 16-bit count of version 1 and fits the 32-bit count of version 2.
  manyConstants.constants.assign(40000, 0.0f);
  EXPECT_THROW(writeFile({manyConstants}, 1), std::out_of_range);
  EXPECT_NO_THROW(writeFile({manyConstants}, 2));
}

}  // namespace
}  // namespace synthdef_test
