#pragma once
// Writes SynthDef files ("SCgf", versions 0 to 3) for tests of the reader and of synths.
// Everything the file holds is a public field, written exactly as set, so a test can also
// produce the faulty files a reader must refuse: wrong counts, long names, indices that
// point nowhere, sizes that lie. Only what the byte format cannot express at all (a name
// over 255 bytes, a count beyond its field) is refused, with an exception.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace synthdef_test {

using Bytes = std::vector<char>;

enum Rate : std::int8_t { kScalar = 0, kControl = 1, kAudio = 2, kDemand = 3 };

// Where an input comes from: output `output` of unit `unit`, or, with unit -1, the constant
// whose index is `output`.
struct Input {
  std::int32_t unit = -1;
  std::int32_t output = 0;
};
inline Input output(std::int32_t unit, std::int32_t index = 0) { return {unit, index}; }

struct Unit {
  std::string name;
  std::int8_t rate = kAudio;
  std::int16_t specialIndex = 0;
  std::vector<Input> inputs;
  std::vector<std::int8_t> outputRates;
};

// A name for the controls from `index` up to the next parameter's index.
struct Param {
  std::string name;
  std::int32_t index = 0;
};

struct Variant {
  std::string name;
  std::vector<float> values;  // written as given, normally one per control
};

struct NamedControl {
  std::string name;
  std::vector<float> defaults;  // more than one value makes an array control
};

struct SynthDef {
  std::string name;
  std::vector<float> constants;
  std::vector<float> initialValues;  // one per control
  std::vector<Param> params;
  std::vector<Unit> units;
  std::vector<Variant> variants;  // versions 1 and up

  // Version 3 only: the synth's own block size and upsampling, each either a value or, when
  // negative, taken from the control of the given index.
  std::int32_t blockSize = 0;
  std::int32_t blockSizeControl = 0;
  float resampleFactor = 1.0f;
  std::int32_t resampleControl = 0;

  // Version 3 framing: zero bytes appended inside the definition's size, and a size written
  // in place of the true one.
  std::size_t v3Padding = 0;
  std::optional<std::int32_t> v3Size;

  explicit SynthDef(std::string defName) : name(std::move(defName)) {}

  // The input reading `value`, adding it to the constants unless an identical one is there.
  Input constant(float value);

  // Appends a unit whose outputs all run at its own rate; returns its index.
  int addUnit(std::string unitName, Rate rate, std::vector<Input> inputs = {}, int numOutputs = 1,
              std::int16_t specialIndex = 0);

  // Appends the controls with their names and defaults, and the unit that outputs them
  // ("AudioControl" at audio rate, otherwise "Control", or `unitName` when given, e.g.
  // "TrigControl"); its output k is the k-th new control. Returns the unit's index.
  int addControls(const std::vector<NamedControl>& controls, Rate rate = kControl, std::string unitName = {});
};

struct FileOptions {
  std::optional<std::int16_t> declaredCount;  // the definition count written in the header
};

// The bytes of one file holding `defs` in order. Counts are 16-bit below version 2 and
// 32-bit from it; variants are written from version 1 and the block-size fields and the
// size prefix of each definition from version 3 (also for versions above 3, so a test can
// offer an unknown version with a plausible body).
Bytes writeFile(const std::vector<SynthDef>& defs, std::int32_t version = 2, const FileOptions& options = {});

}  // namespace synthdef_test
