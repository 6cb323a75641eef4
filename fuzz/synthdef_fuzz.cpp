// libFuzzer target for the SynthDef reader and what follows a definition it accepts: the input is
// a SynthDef file; each definition read is defined, played as a synth (its units constructed and
// run for four blocks, with buffers 0 to 3 holding a few cycles of a sine) and freed again. The
// World's block length follows the input's length (64, 1, 16 or 37 samples), so that the
// one-sample, vector and plain-loop kernels of the units are all reached.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzWorld.h"
#include "osc-codec/osc_codec.h"
#include "synth/server/GraphDef.h"
#include "synth/server/GraphDefLibrary.h"

namespace {

namespace osc = auralith_osc::osc;

void Send(FuzzWorld& bridge, const std::string& address, std::vector<osc::OscArg> args) {
  const std::vector<uint8_t> packet = osc::encode(address, args);
  bridge.Write(packet.data(), packet.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kBlockLengths[] = {64, 1, 16, 37};
  FuzzWorld bridge(kBlockLengths[size % 4]);
  for (int32_t buf = 0; buf < 4; ++buf) {
    Send(bridge, "/b_alloc", {osc::Int{buf}, osc::Int{512 << buf}, osc::Int{1 + buf % 2}});
    Send(bridge, "/b_gen", {osc::Int{buf}, osc::String{"sine1"}, osc::Int{7}, osc::Float{1}, osc::Float{0.5f}});
  }
  bridge.Tick();

  // Copied into a block of exactly its size, so that the reader's every overread is caught.
  const std::vector<char> file(data, data + size);
  GraphDef* list = GraphDef_Recv(bridge.world(), file.data(), file.size(), nullptr, nullptr);
  std::vector<std::string> names;
  for (GraphDef* def = list; def != nullptr; def = def->mNext) {
    names.emplace_back(reinterpret_cast<const char*>(def->mName));
  }
  if (list == nullptr) return 0;
  GraphDef_Define(bridge.world(), list);

  int32_t node = 1000;
  for (size_t i = 0; i < names.size() && i < 8; ++i) {
    Send(bridge, "/s_new", {osc::String{names[i]}, osc::Int{node++}, osc::Int{1}, osc::Int{0}});
  }
  for (int blocks = 0; blocks < 4; ++blocks) bridge.Tick();
  Send(bridge, "/g_freeAll", {osc::Int{0}});
  bridge.Tick();
  return 0;
}
