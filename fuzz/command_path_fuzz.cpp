// libFuzzer target for the whole command path: packets go through the IN ring, the IN drain, the
// scheduler and the synthesis route into a real World, block after block, as a transport would
// deliver them. The input is a command stream, each step one byte and its fields:
//   3 (mod 4) <u8 n>                  1 + n % 4 blocks run
//   otherwise an item, packet to the IN ring:
//     0 (mod 3) <u16 n> <bytes>       n % 4096 raw bytes
//     1 (mod 3) <u8 c> <u8 k> <args>  a message to the c-th registered command (so that every
//                                     command name is reachable without guessing its spelling)
//                                     with k % 20 arguments, each a kind byte and its value (an
//                                     envelope of "/b_gen" takes 18 for three stages)
//     2 (mod 3) <u8 delay> <item>     the next item in a bundle due `delay` ms after the start
//                                     (0 and 1: the immediate time tags)
// followed by four more blocks. Each run has a World of its own.

#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "fuzz/FuzzWorld.h"
#include "osc-codec/osc_codec.h"
#include "synth/server/BufGen.h"
#include "synth/server/CommandDispatch.h"

namespace {

namespace osc = auralith_osc::osc;

// Strings that commands look for: definition, control and file names; the names of the buffer
// generators are added as they are registered.
const char* const kWords[] = {"",     "fz",     "fz2",    "freq",       "gate",        "amp",  "out",  "a.wav",
                              "b.aiff", "c.flac", "defs",   "*.scsyndef", "fz.scsyndef", "WAV",  "int16", "float",
                              "x"};

std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (AL_LibCmd* cmd : gCmdArray) {
    if (cmd != nullptr) names.emplace_back(reinterpret_cast<const char*>(cmd->mName));
  }
  return names;
}

std::vector<std::string> Words() {
  std::vector<std::string> words(std::begin(kWords), std::end(kWords));
  for (int32_t i = 0; i < gBufGenLib->mTableSize; ++i) {
    if (gBufGenLib->mItems[i] != nullptr) words.emplace_back(reinterpret_cast<const char*>(gBufGenLib->mItems[i]->mName));
  }
  return words;
}

// Numbers at and beyond the ends of what durations, counts, sizes and indices are read into: a
// random bit pattern almost never is one, and it is the sum or difference of two of them (a
// duration far behind and one far ahead) that overflows.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kExtremeFloats[] = {kInf,   -kInf,  std::numeric_limits<float>::quiet_NaN(),
                                1e30f,  -1e30f, 2e30f,
                                -2e30f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                1e-30f, std::numeric_limits<float>::denorm_min(), -0.0f,
                                1e10f,  -1e10f, 2147483648.0f,
                                -2147483904.0f};
const int32_t kExtremeInts[] = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -1,
                                1 << 30, -(1 << 30), 1 << 24, -2};

osc::OscArg Extreme(FuzzInput& in) {
  const uint8_t pick = in.u8();
  switch (pick % 4) {
    case 0:
    case 1: return osc::Float{kExtremeFloats[(pick / 4) % (sizeof kExtremeFloats / sizeof kExtremeFloats[0])]};
    case 2: return osc::Int{kExtremeInts[(pick / 4) % (sizeof kExtremeInts / sizeof kExtremeInts[0])]};
    default: {
      // The wider types a client may send instead: beyond float and int once narrowed.
      const bool negative = (pick & 4) != 0;
      if (pick & 8) return osc::Long{negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max()};
      return osc::Double{negative ? -1e300 : 1e300};
    }
  }
}

osc::OscArg Arg(FuzzInput& in, const std::vector<std::string>& words) {
  switch (in.u8() % 9) {
    case 0: return osc::Int{static_cast<int8_t>(in.u8())};
    case 1: return osc::Int{in.i32()};
    case 2: return osc::Float{static_cast<float>(static_cast<int8_t>(in.u8())) * 0.5f};
    case 3: return osc::Float{in.f32()};
    case 4: return osc::String{words[in.u8() % words.size()]};
    case 5: return osc::String{in.text(in.u8() % 24)};
    case 6: return osc::Blob{in.bytes(in.u16() % 2048)};
    case 7: return Extreme(in);
    default: return osc::Int{static_cast<int32_t>(in.u16())};
  }
}

std::vector<uint8_t> Bundle(uint64_t timeTag, const std::vector<uint8_t>& element) {
  std::vector<uint8_t> b = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(timeTag >> shift));
  const uint32_t n = static_cast<uint32_t>(element.size());
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(n >> shift));
  b.insert(b.end(), element.begin(), element.end());
  return b;
}

struct Vocabulary {
  std::vector<std::string> commands;
  std::vector<std::string> words;
};

std::vector<uint8_t> Item(FuzzInput& in, const Vocabulary& vocabulary, int depth) {
  switch (in.u8() % 3) {
    case 0: return in.bytes(in.u16() % 4096);
    case 1: {
      const std::string& name = vocabulary.commands[in.u8() % vocabulary.commands.size()];
      std::vector<osc::OscArg> args;
      for (int n = in.u8() % 20; n > 0; --n) args.push_back(Arg(in, vocabulary.words));
      return osc::encode(name, args);
    }
    default: {
      const uint8_t delay = in.u8();
      const uint64_t timeTag = delay < 2 ? delay : FuzzWorld::NtpAfter(delay * 0.001);
      return depth < 3 ? Bundle(timeTag, Item(in, vocabulary, depth + 1)) : Bundle(timeTag, {});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  FuzzWorld bridge;
  // Taken once the first World has registered the commands and generators.
  static const Vocabulary vocabulary{CommandNames(), Words()};
  for (int items = 0; items < 96 && !in.empty(); ++items) {
    if (in.u8() % 4 == 3) {
      for (int blocks = 1 + in.u8() % 4; blocks > 0; --blocks) bridge.Tick();
    } else {
      const std::vector<uint8_t> packet = Item(in, vocabulary, 0);
      bridge.Write(packet.data(), packet.size());
    }
  }
  for (int blocks = 0; blocks < 4; ++blocks) bridge.Tick();
  return 0;
}
