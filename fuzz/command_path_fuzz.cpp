// libFuzzer target for the whole command path: packets go through the IN ring, the IN drain, the
// scheduler and the synthesis route into a real World, block after block, as a transport would
// deliver them. The input is a command stream, each step one byte and its fields:
//   3 (mod 4) <u8 n>                  1 + n % 4 blocks run
//   otherwise an item, packet to the IN ring:
//     0 (mod 3) <u16 n> <bytes>       n % 4096 raw bytes
//     1 (mod 3) <u8 c> <u8 k> <args>  a message to the c-th registered command (so that every
//                                     command name is reachable without guessing its spelling)
//                                     with k % 10 arguments, each a kind byte and its value
//     2 (mod 3) <u8 delay> <item>     the next item in a bundle due `delay` ms after the start
//                                     (0 and 1: the immediate time tags)
// followed by four more blocks. Each run has a World of its own.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "fuzz/FuzzWorld.h"
#include "osc-codec/osc_codec.h"
#include "synth/server/CommandDispatch.h"

namespace {

namespace osc = auralith_osc::osc;

// Strings that commands look for: definition, control, generator and file names.
const char* const kWords[] = {"",      "fz",     "fz2",      "freq",  "gate",  "amp",     "out",
                              "sine1", "sine2",  "sine3",    "cheby", "copy",  "normalize",
                              "wnormalize", "cantorFill", "a.wav", "b.aiff", "c.flac", "defs",
                              "*.scsyndef", "fz.scsyndef", "WAV", "int16", "float", "x"};

std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (AL_LibCmd* cmd : gCmdArray) {
    if (cmd != nullptr) names.emplace_back(reinterpret_cast<const char*>(cmd->mName));
  }
  return names;
}

osc::OscArg Arg(FuzzInput& in) {
  switch (in.u8() % 8) {
    case 0: return osc::Int{static_cast<int8_t>(in.u8())};
    case 1: return osc::Int{in.i32()};
    case 2: return osc::Float{static_cast<float>(static_cast<int8_t>(in.u8())) * 0.5f};
    case 3: return osc::Float{in.f32()};
    case 4: return osc::String{kWords[in.u8() % (sizeof kWords / sizeof kWords[0])]};
    case 5: return osc::String{in.text(in.u8() % 24)};
    case 6: return osc::Blob{in.bytes(in.u16() % 2048)};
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

std::vector<uint8_t> Item(FuzzInput& in, const std::vector<std::string>& names, int depth) {
  switch (in.u8() % 3) {
    case 0: return in.bytes(in.u16() % 4096);
    case 1: {
      const std::string& name = names[in.u8() % names.size()];
      std::vector<osc::OscArg> args;
      for (int n = in.u8() % 10; n > 0; --n) args.push_back(Arg(in));
      return osc::encode(name, args);
    }
    default: {
      const uint8_t delay = in.u8();
      const uint64_t timeTag = delay < 2 ? delay : FuzzWorld::NtpAfter(delay * 0.001);
      return depth < 3 ? Bundle(timeTag, Item(in, names, depth + 1)) : Bundle(timeTag, {});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  FuzzWorld bridge;
  static const std::vector<std::string> names = CommandNames();
  for (int items = 0; items < 96 && !in.empty(); ++items) {
    if (in.u8() % 4 == 3) {
      for (int blocks = 1 + in.u8() % 4; blocks > 0; --blocks) bridge.Tick();
    } else {
      const std::vector<uint8_t> packet = Item(in, names, 0);
      bridge.Write(packet.data(), packet.size());
    }
  }
  for (int blocks = 0; blocks < 4; ++blocks) bridge.Tick();
  return 0;
}
