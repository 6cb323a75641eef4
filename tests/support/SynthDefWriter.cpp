/*
 * Builds SynthDef files in memory, for tests that need valid or deliberately faulty ones. A test
 * fills a definition through the helpers that add constants, units and controls, each returning
 * the reference or index that later units use, or sets its fields directly. The file writer then
 * emits the header and the definitions in order through a byte appender that knows the version,
 * since the version decides how wide counts are and which sections exist. Numbers go out with the
 * high byte first.
 */
#include "tests/support/SynthDefWriter.h"

#include <bit>
#include <limits>
#include <stdexcept>

namespace synthdef_test {

namespace {

// Appends to one growing buffer. The version is fixed at construction because `count`,
// `definition` and `sizedDefinition` all depend on it.
class Writer {
 public:
  explicit Writer(std::int32_t version) : version_(version) {}

  Bytes& bytes() { return bytes_; }

  void u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void i16(std::int32_t v) {
    // Takes the signed and the unsigned range together, -32768 to 65535, so -1 and 65535 both come
    // out as the bytes FF FF.
    if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::uint16_t>::max())
      throw std::out_of_range("value does not fit 16 bits: " + std::to_string(v));
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void i32(std::int32_t v) {
    // Unsigned, so that the shifts bring in zeros and the bytes of a negative number are its two's
    // complement: -2 becomes FF FF FF FE.
    const auto u = static_cast<std::uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(u >> shift));
  }
  void f32(float v) { i32(std::bit_cast<std::int32_t>(v)); }

  // Counts and indices are 16-bit in the old versions (negative ones read as version 0).
  void count(std::int64_t v) {
    // The parameter is 64 bits wide so that a container's size is checked before it is narrowed,
    // not after.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
      throw std::out_of_range("count does not fit 32 bits: " + std::to_string(v));
    if (version_ >= 2) {
      i32(static_cast<std::int32_t>(v));
    } else {
      // Stricter than `i16`, which would let 40000 through; read as a signed count, those bytes
      // would be negative.
      if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max())
        throw std::out_of_range("count does not fit 16 bits: " + std::to_string(v));
      i16(static_cast<std::int32_t>(v));
    }
  }

  // One length byte and the text; the reader's limits on length are for the tests to probe.
  void name(const std::string& text) {
    if (text.size() > 255) throw std::length_error("a name holds at most 255 bytes: " + text);
    u8(static_cast<std::uint8_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
  }

  void floats(const std::vector<float>& values) {
    for (float v : values) f32(v);
  }

  void unit(const Unit& u) {
    name(u.name);
    u8(static_cast<std::uint8_t>(u.rate));
    count(static_cast<std::int64_t>(u.inputs.size()));
    count(static_cast<std::int64_t>(u.outputRates.size()));
    // The special index has 16 bits in all versions, so it does not go through `count`.
    i16(u.specialIndex);
    for (const Input& in : u.inputs) {
      count(in.unit);
      count(in.output);
    }
    for (std::int8_t r : u.outputRates) u8(static_cast<std::uint8_t>(r));
  }

  // The fields carry no tags or offsets, so their order here is the format itself: moving one
  // shifts all that a reader finds after it.
  void definition(const SynthDef& def) {
    name(def.name);
    count(static_cast<std::int64_t>(def.constants.size()));
    floats(def.constants);
    count(static_cast<std::int64_t>(def.initialValues.size()));
    floats(def.initialValues);
    count(static_cast<std::int64_t>(def.params.size()));
    for (const Param& p : def.params) {
      name(p.name);
      count(p.index);
    }
    count(static_cast<std::int64_t>(def.units.size()));
    for (const Unit& u : def.units) unit(u);
    if (version_ >= 1) {
      // Unlike the other counts, the number of variants keeps 16 bits from version 2 on as well.
      i16(static_cast<std::int32_t>(def.variants.size()));
      for (const Variant& v : def.variants) {
        name(v.name);
        floats(v.values);
      }
    } else if (!def.variants.empty()) {
      throw std::invalid_argument("version 0 has no variants: " + def.name);
    }
    if (version_ >= 3) {
      i32(def.blockSize);
      i32(def.blockSizeControl);
      f32(def.resampleFactor);
      i32(def.resampleControl);
    }
  }

  // Version 3 puts the definition's size, counting the size field itself, in front of it.
  void sizedDefinition(const SynthDef& def) {
    const std::size_t start = bytes_.size();
    // Holds four bytes for the size, which is known only once the body and its padding are
    // written. A body of 100 bytes with 2 of padding gives 4 + 100 + 2 = 106.
    i32(0);
    definition(def);
    bytes_.insert(bytes_.end(), def.v3Padding, '\0');
    const std::size_t size = bytes_.size() - start;
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
      throw std::length_error("definition too large: " + def.name);
    // A second writer encodes the size in the same byte order, and its four bytes then replace the
    // zeros. `start` is an offset because an iterator would not survive the buffer growing.
    Writer field(version_);
    field.i32(def.v3Size.value_or(static_cast<std::int32_t>(size)));
    std::copy(field.bytes().begin(), field.bytes().end(), bytes_.begin() + static_cast<long>(start));
  }

 private:
  std::int32_t version_;
  Bytes bytes_;
};

}  // namespace

Input SynthDef::constant(float value) {
  for (std::size_t i = 0; i < constants.size(); ++i)
    if (std::bit_cast<std::uint32_t>(constants[i]) == std::bit_cast<std::uint32_t>(value))
      return {-1, static_cast<std::int32_t>(i)};
  constants.push_back(value);
  return {-1, static_cast<std::int32_t>(constants.size() - 1)};
}

int SynthDef::addUnit(std::string unitName, Rate rate, std::vector<Input> inputs, int numOutputs,
                      std::int16_t specialIndex) {
  units.push_back(Unit{std::move(unitName), rate, specialIndex, std::move(inputs),
                       std::vector<std::int8_t>(static_cast<std::size_t>(numOutputs), rate)});
  return static_cast<int>(units.size() - 1);
}

int SynthDef::addControls(const std::vector<NamedControl>& controls, Rate rate, std::string unitName) {
  const auto first = static_cast<std::int32_t>(initialValues.size());
  for (const NamedControl& c : controls) {
    // The size is read before this control's defaults are added, so it is the index of its first
    // value. With 3 values present, controls of 1 and 2 defaults get indices 3 and 4, and the unit
    // gets 3 outputs and special index 3.
    params.push_back(Param{c.name, static_cast<std::int32_t>(initialValues.size())});
    initialValues.insert(initialValues.end(), c.defaults.begin(), c.defaults.end());
  }
  if (first > std::numeric_limits<std::int16_t>::max())
    throw std::out_of_range("the first control's index must fit the special index");
  if (unitName.empty()) unitName = rate == kAudio ? "AudioControl" : "Control";
  return addUnit(std::move(unitName), rate, {}, static_cast<int>(initialValues.size()) - first,
                 static_cast<std::int16_t>(first));
}

Bytes writeFile(const std::vector<SynthDef>& defs, std::int32_t version, const FileOptions& options) {
  Writer w(version);
  for (char c : {'S', 'C', 'g', 'f'}) w.u8(static_cast<std::uint8_t>(c));
  w.i32(version);
  // A declared count goes out as given, even when it disagrees with `defs`, so the limit applies
  // only when the real number is written.
  if (!options.declaredCount && defs.size() > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()))
    throw std::out_of_range("too many definitions for one file");
  w.i16(options.declaredCount.value_or(static_cast<std::int16_t>(defs.size())));
  for (const SynthDef& def : defs) {
    if (version >= 3)
      w.sizedDefinition(def);
    else
      w.definition(def);
  }
  // `bytes()` returns a reference to the writer's member, so without the move the whole buffer
  // would be copied.
  return std::move(w.bytes());
}

}  // namespace synthdef_test
