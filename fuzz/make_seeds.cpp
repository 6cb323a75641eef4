// Writes the seed corpora of the fuzz targets: real SynthDefs from the test writer (one for every
// registered unit type, and a few whole instruments), recorded command streams, well-formed ring,
// plane and stream images, and the inputs that once crashed or hung the server. Each file is laid
// out as its target reads its input (see the comment at the top of each target).
//
//   fuzz_seeds <repository>/fuzz
//
// Files this program writes are named "seed-..."; inputs added by hand (a finding kept as a
// regression case) keep their own names and are never touched here.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "SharedMemorySegment.h"
#include "fuzz/ControlAddresses.h"
#include "fuzz/FuzzWorld.h"
#include "lanes/RingRecords.h"
#include "native/transport/ShmTransport.h"
#include "synth/server/BufGen.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/UnitDef.h"
#include "tests/support/MalformedOsc.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/SynthDefWriter.h"

namespace {

namespace sd = synthdef_test;
using Bytes = std::vector<uint8_t>;

std::filesystem::path gRoot;

void Write(const std::string& corpus, const std::string& name, const Bytes& bytes) {
  const std::filesystem::path dir = gRoot / (corpus + "_corpus");
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / ("seed-" + name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ToBytes(const std::vector<char>& chars) { return Bytes(chars.begin(), chars.end()); }

void PutU8(Bytes* b, uint8_t v) { b->push_back(v); }
void PutU16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(Bytes* b, uint32_t v) {
  PutU16(b, static_cast<uint16_t>(v));
  PutU16(b, static_cast<uint16_t>(v >> 16));
}
void Append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }

// A cursor field that the targets read as exactly `offset` (word-aligned, inside the ring).
void PutCursor(Bytes* b, uint32_t offset) {
  PutU8(b, 1);
  PutU32(b, offset);
}

// ---- SynthDefs ----------------------------------------------------------------------------------

constexpr int kMul = 2;  // BinaryOpUGen's multiply

std::vector<sd::SynthDef> Instruments() {
  std::vector<sd::SynthDef> defs;
  {
    sd::SynthDef d("sine");
    const int c = d.addControls({{"freq", {440}}, {"amp", {0.1f}}, {"out", {0}}});
    const int sine = d.addUnit("SinOsc", sd::kAudio, {sd::output(c, 0), d.constant(0)});
    const int product = d.addUnit("BinaryOpUGen", sd::kAudio, {sd::output(sine), sd::output(c, 1)}, 1, kMul);
    d.addUnit("Out", sd::kAudio, {sd::output(c, 2), sd::output(product)}, 0);
    defs.push_back(d);
  }
  {
    sd::SynthDef d("env");
    const int c = d.addControls({{"freq", {330}}, {"gate", {1}}});
    const int sine = d.addUnit("SinOsc", sd::kAudio, {sd::output(c, 0), d.constant(0)});
    const int env = d.addUnit("EnvGen", sd::kControl,
                              {sd::output(c, 1), d.constant(0.1f), d.constant(0), d.constant(1), d.constant(2),
                               d.constant(0), d.constant(2), d.constant(1), d.constant(-99), d.constant(1),
                               d.constant(0.01f), d.constant(1), d.constant(0), d.constant(0), d.constant(0.05f),
                               d.constant(1), d.constant(0)});
    const int product = d.addUnit("BinaryOpUGen", sd::kAudio, {sd::output(sine), sd::output(env)}, 1, kMul);
    d.addUnit("Out", sd::kAudio, {d.constant(0), sd::output(product)}, 0);
    defs.push_back(d);
  }
  {
    sd::SynthDef d("player");
    const int c = d.addControls({{"buf", {0}}, {"rate", {1}}});
    const int player = d.addUnit(
        "PlayBuf", sd::kAudio,
        {sd::output(c, 0), sd::output(c, 1), d.constant(1), d.constant(0), d.constant(1), d.constant(0)});
    d.addUnit("Out", sd::kAudio, {d.constant(1), sd::output(player)}, 0);
    defs.push_back(d);
  }
  {
    sd::SynthDef d("bus");
    const int c = d.addControls({{"in", {4}}, {"out", {0}}});
    const int in = d.addUnit("In", sd::kControl, {sd::output(c, 0)});
    d.addUnit("ReplaceOut", sd::kControl, {sd::output(c, 1), sd::output(in)}, 0);
    defs.push_back(d);
  }
  return defs;
}

// A definition of one unit of `type` given exactly its stated ports: the first input a sine, the
// others plausible constants; its first output (when it has one) goes to bus 0.
sd::SynthDef OneUnit(const UnitDef* type, sd::Rate rate) {
  const std::string name = reinterpret_cast<const char*>(type->mName);
  sd::SynthDef d("u-" + name);
  static const float kValues[] = {0.5f, 1.0f, 0.0f, 440.0f, 2.0f, 0.1f, 3.0f};
  std::vector<sd::Input> inputs;
  for (uint32_t i = 0; i < type->mMinInputs; ++i) {
    if (i == 0) {
      inputs.push_back(sd::output(d.addUnit("SinOsc", sd::kAudio, {d.constant(220), d.constant(0)})));
    } else {
      inputs.push_back(d.constant(kValues[i % (sizeof kValues / sizeof kValues[0])]));
    }
  }
  const int unit = d.addUnit(name, rate, inputs, static_cast<int>(type->mMinOutputs));
  if (type->mMinOutputs > 0 && rate != sd::kDemand) {
    d.addUnit(rate == sd::kAudio ? "Out" : "ReplaceOut", rate == sd::kAudio ? sd::kAudio : sd::kControl,
              {d.constant(0), sd::output(unit)}, 0);
  }
  return d;
}

void SynthDefSeeds() {
  // Every registered unit type at audio rate.
  for (int32_t i = 0; i < gUnitDefLib->mTableSize; ++i) {
    const UnitDef* type = gUnitDefLib->mItems[i];
    if (type == nullptr) continue;
    const std::string name = reinterpret_cast<const char*>(type->mName);
    Write("synthdef", "unit-" + name, ToBytes(sd::writeFile({OneUnit(type, sd::kAudio)})));
  }
  // Whole instruments in every file version, the last with its own block size and a variant.
  const std::vector<sd::SynthDef> instruments = Instruments();
  for (int version = 0; version <= 3; ++version) {
    Write("synthdef", "instruments-v" + std::to_string(version), ToBytes(sd::writeFile(instruments, version)));
  }
  sd::SynthDef small = instruments[0];
  small.name = "small-block";
  small.blockSize = 16;
  small.variants.push_back({"low", {110, 0.2f, 0}});
  Write("synthdef", "own-block-size-v3", ToBytes(sd::writeFile({small}, 3)));

  // Units declared with fewer ports than their code touches: once a crash at "/s_new", now refused.
  const struct {
    const char* name;
    int inputs, outputs;
  } shortUnits[] = {{"SinOsc", 2, 0}, {"Sum4", 4, 0}, {"Out", 0, 0}, {"MulAdd", 3, 0}, {"PSinGrain", 3, 0}};
  for (const auto& s : shortUnits) {
    sd::SynthDef d(std::string("short-") + s.name);
    std::vector<sd::Input> inputs;
    for (int k = 0; k < s.inputs; ++k) inputs.push_back(d.constant(1));
    d.addUnit(s.name, sd::kAudio, inputs, s.outputs);
    Write("synthdef", std::string("short-") + s.name, ToBytes(sd::writeFile({d})));
  }
}

// ---- command streams ----------------------------------------------------------------------------

// A stream of steps in the format the command-path and control targets share: a packet is step 0,
// a byte (to the command path the item's kind, 0 for raw bytes; to the control target the caller,
// 0 for caller 1), its length and its bytes; blocks are step 3 and their count.
class Stream {
 public:
  // Packets of `maxPacket` bytes or more do not fit a step of the target.
  explicit Stream(size_t maxPacket = 4096) : maxPacket_(maxPacket) {}

  Stream& packet(const std::vector<char>& p, uint8_t caller = 0) {
    if (p.size() >= maxPacket_) {
      std::fprintf(stderr, "fuzz_seeds: a packet of %zu bytes does not fit a stream step\n", p.size());
      std::exit(1);
    }
    PutU8(&bytes_, 0);
    PutU8(&bytes_, caller);
    PutU16(&bytes_, static_cast<uint16_t>(p.size()));
    bytes_.insert(bytes_.end(), p.begin(), p.end());
    return *this;
  }
  Stream& send(std::string_view address, const std::vector<osc_test::Arg>& args = {}) {
    return packet(osc_test::message(address, args));
  }
  Stream& blocks(int n) {  // 1 to 4
    PutU8(&bytes_, 3);
    PutU8(&bytes_, static_cast<uint8_t>(n - 1));
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  size_t maxPacket_;
  Bytes bytes_;
};

osc_test::Blob DefBlob(const std::vector<sd::SynthDef>& defs) {
  const std::vector<char> file = sd::writeFile(defs);
  return osc_test::Blob{osc_test::Bytes(file.begin(), file.end())};
}

// Every registered "/b_gen" generator, one seed each, with pairs of extreme numbers where its
// arguments are read: an envelope whose two stage durations are far behind and far ahead (the
// pair that once overflowed the envelope fill's count and wrote in front of its buffer), and
// every argument extreme, on buffers of one and two channels.
void GeneratorSeeds() {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct {
    osc_test::Arg a;
    osc_test::Arg b;
  } pairs[] = {
      {-1e30f, 2e30f},
      {1e30f, -2e30f},
      {-kInf, kInf},
      {kInf, -kInf},
      {std::numeric_limits<float>::quiet_NaN(), 1.0f},
      {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()},
      {1e300, -1e300},
  };
  for (int32_t i = 0; i < gBufGenLib->mTableSize; ++i) {
    if (gBufGenLib->mItems[i] == nullptr) continue;
    const std::string name = reinterpret_cast<const char*>(gBufGenLib->mItems[i]->mName);
    Stream stream;
    stream.send("/b_alloc", {0, 100, 1}).send("/b_alloc", {1, 50, 2}).send("/b_alloc", {2, 16, 1}).blocks(1);
    for (const auto& [a, b] : pairs) {
      for (const int32_t bufnum : {0, 1}) {
        stream.send("/b_gen", {bufnum, name, 0.0f, 2, -1, -1, 0.75f, a, 1, 0.0f, 0.75f, b, 1, 0.0f})
            .send("/b_gen", {bufnum, name, a, b, a, b, a, b, a, b});
      }
      stream.blocks(1);
    }
    stream.send("/b_free", {0}).send("/b_free", {1}).send("/b_free", {2}).blocks(1);
    Write("command_path", "generator-" + name, stream.bytes());
  }
}

void CommandSeeds() {
  const std::vector<sd::SynthDef> instruments = Instruments();

  Stream nodes;
  nodes.send("/notify", {1})
      .send("/d_recv", {DefBlob(instruments)})
      .blocks(1)
      .send("/g_new", {100, 0, 0})
      .send("/s_new", {"sine", 1000, 0, 100, "freq", 220.0f})
      .send("/s_new", {"env", 1001, 1, 100})
      .send("/s_new", {"env", -1, 0, 0, "freq", 550.0f})
      .blocks(2)
      .send("/n_set", {1000, "freq", 330.0f, "amp", 0.2f})
      .send("/n_setn", {1000, 0, 2, 100.0f, 0.3f})
      .send("/n_fill", {1000, 0, 2, 0.5f})
      .send("/n_map", {1000, "freq", 4})
      .send("/n_run", {1001, 0})
      .send("/n_before", {1001, 1000})
      .send("/n_query", {1000})
      .send("/g_queryTree", {0, 1})
      .send("/g_dumpTree", {0, 1})
      .blocks(2)
      .send("/n_set", {1001, "gate", 0.0f})
      .send("/n_free", {1000})
      .send("/g_freeAll", {100})
      .send("/g_deepFree", {0})
      .send("/sync", {1})
      .blocks(4);
  Write("command_path", "nodes", nodes.bytes());

  Stream buffers;
  buffers.send("/b_alloc", {0, 1024, 1})
      .send("/b_alloc", {1, 512, 2})
      .blocks(1)
      .send("/b_gen", {0, "sine1", 7, 1.0f, 0.5f, 0.25f})
      .send("/b_gen", {1, "cheby", 1, 1.0f, 0.5f})
      .send("/b_set", {0, 3, 0.5f})
      .send("/b_setn", {0, 10, 3, 0.1f, 0.2f, 0.3f})
      .send("/b_fill", {0, 100, 20, 0.5f})
      .send("/b_get", {0, 3})
      .send("/b_getn", {0, 0, 16})
      .send("/b_query", {0, 1})
      .send("/b_zero", {1})
      .send("/b_write", {0, "a.wav", "wav", "float"})
      .send("/b_read", {1, "a.wav", 0, -1, 0, 1})
      .send("/b_allocRead", {1, "a.wav"})
      .send("/b_readChannel", {0, "a.wav", 0, -1, 0, 0, 0})
      .send("/b_close", {1})
      .send("/b_free", {1})
      .blocks(2)
      .send("/d_recv", {DefBlob(instruments)})
      .send("/s_new", {"player", 2000, 0, 0, "buf", 0.0f, "rate", -1.5f})
      .blocks(4);
  Write("command_path", "buffers", buffers.bytes());

  Stream buses;
  buses.send("/c_set", {0, 0.5f, 4, 220.0f})
      .send("/c_setn", {8, 3, 1.0f, 2.0f, 3.0f})
      .send("/c_fill", {16, 8, 0.25f})
      .send("/c_get", {0, 4})
      .send("/c_getn", {8, 3})
      .send("/d_recv", {DefBlob(instruments)})
      .send("/s_new", {"bus", 3000, 0, 0, "in", 4.0f, "out", 5.0f})
      .blocks(2)
      .send("/c_getn", {0, 8})
      .blocks(1);
  Write("command_path", "buses", buses.bytes());

  // Bundles: immediate, due in a few blocks, late, nested.
  Stream timed;
  const uint64_t soon = FuzzWorld::NtpAfter(0.004);
  const uint64_t later = FuzzWorld::NtpAfter(0.02);
  timed.send("/d_recv", {DefBlob(instruments)})
      .packet(osc_test::bundle(1, {osc_test::message("/s_new", {"sine", 1000, 0, 0})}))
      .packet(osc_test::bundle(soon, {osc_test::message("/n_set", {1000, "freq", 880.0f}),
                                      osc_test::message("/c_set", {1, 0.5f})}))
      .packet(osc_test::bundle(later, {osc_test::bundle(later, {osc_test::message("/n_free", {1000})})}))
      .packet(osc_test::bundle(FuzzWorld::NtpAfter(-1.0), {osc_test::message("/status")}))
      .blocks(4)
      .blocks(4)
      .send("/sync", {2});
  Write("command_path", "bundles", timed.bytes());

  // Reproducers of faults found from outside: ranges with negative counts, a sound file left open
  // and replaced, a missing definition file and directory.
  Stream ranges;
  ranges.send("/b_alloc", {0, 256, 1})
      .send("/c_set", {0, 1.0f})
      .send("/d_recv", {DefBlob(instruments)})
      .send("/s_new", {"sine", 1000, 0, 0})
      .blocks(1)
      .send("/b_fill", {0, 100, -1, 0.5f})
      .send("/b_set", {0, -5, 0.5f})
      .send("/b_setn", {0, 250, 100, 0.5f})
      .send("/b_get", {0, 1 << 30})
      .send("/b_getn", {0, 200, -3})
      .send("/c_fill", {10, -1, 0.5f})
      .send("/c_setn", {-1, 2, 0.5f, 0.5f})
      .send("/c_getn", {0x7fffffff, 2})
      .send("/n_fill", {1000, 0, -1, 0.5f})
      .send("/n_setn", {1000, 1, -7, 0.5f})
      .blocks(2);
  Write("command_path", "negative-ranges", ranges.bytes());

  Stream reopen;
  reopen.send("/b_alloc", {0, 512, 1})
      .send("/b_write", {0, "b.wav", "wav", "int16"})
      .blocks(1);
  for (int round = 0; round < 4; ++round) {
    reopen.send("/b_read", {1, "b.wav", 0, -1, 0, 1}).send("/b_allocRead", {1, "b.wav"}).blocks(1);
  }
  reopen.send("/d_load", {"missing.scsyndef"}).send("/d_loadDir", {"defs"}).send("/b_read", {2, "no.wav"}).blocks(2);
  Write("command_path", "files", reopen.bytes());

  // Every command by number with a few small arguments.
  Stream every;
  for (AL_LibCmd* cmd : gCmdArray) {
    if (cmd == nullptr) continue;
    const std::string name = reinterpret_cast<const char*>(cmd->mName);
    if (name == "/quit") continue;
    every.send(name, {0, 1, 2});
  }
  every.blocks(4);
  Write("command_path", "every-command", every.bytes());

  GeneratorSeeds();
}

// ---- rings, plane, stream ------------------------------------------------------------------------

Bytes InRecord(uint32_t sequence, uint32_t caller, const std::vector<char>& payload) {
  Bytes r;
  const uint32_t header[4] = {kRecordMagic, static_cast<uint32_t>(kRingHeaderSize + payload.size()), sequence, caller};
  r.insert(r.end(), reinterpret_cast<const uint8_t*>(header), reinterpret_cast<const uint8_t*>(header) + 16);
  r.insert(r.end(), payload.begin(), payload.end());
  r.resize((r.size() + 3) & ~size_t{3});
  return r;
}

Bytes EgressRecord(uint32_t sequence, uint32_t route, const std::vector<char>& payload) {
  Bytes r;
  const uint32_t header[5] = {kRecordMagic, static_cast<uint32_t>(kEgressHeaderSize + payload.size()), sequence, 7,
                              route};
  r.insert(r.end(), reinterpret_cast<const uint8_t*>(header), reinterpret_cast<const uint8_t*>(header) + 20);
  r.insert(r.end(), payload.begin(), payload.end());
  r.resize((r.size() + 3) & ~size_t{3});
  return r;
}

std::vector<std::vector<char>> SomeCommands() {
  return {osc_test::message("/status"), osc_test::message("/c_set", {0, 0.5f}),
          osc_test::message("/b_alloc", {0, 64, 1}), osc_test::message("/sync", {9}),
          osc_test::bundle(1, {osc_test::message("/c_get", {0})})};
}

void RingSeeds() {
  const std::vector<std::vector<char>> commands = SomeCommands();

  // 0: a ring image holding records, one of them wrapped.
  {
    const uint32_t size = 4u * (8u + 120u);
    Bytes ring(size, 0);
    Bytes records;
    for (uint32_t k = 0; k < commands.size(); ++k) Append(&records, InRecord(k, 1, commands[k]));
    std::memcpy(ring.data() + 64, records.data(), std::min<size_t>(records.size(), size - 64));
    Bytes seed;
    PutU8(&seed, 0);
    PutU16(&seed, 120);
    PutCursor(&seed, static_cast<uint32_t>(64 + records.size()) % size);
    PutCursor(&seed, 64);
    Append(&seed, ring);
    Write("ring", "peek-records", seed);
  }
  // 1: appends and takes that wrap a small ring.
  {
    Bytes seed;
    PutU8(&seed, 1);
    PutU16(&seed, 24);  // 128 bytes
    for (int round = 0; round < 12; ++round) {
      PutU8(&seed, 1);
      PutU16(&seed, static_cast<uint16_t>(5 + 7 * round % 40));
      for (int k = 0; k < 5 + 7 * round % 40; ++k) PutU8(&seed, static_cast<uint8_t>(k));
      if (round % 2 == 1) {
        PutU8(&seed, 0);
        PutU8(&seed, 0);
      }
    }
    Write("ring", "round-trip", seed);
  }
  // 2: the IN ring with commands, and with them wrapped past its end.
  for (const uint32_t at : {0u, kInRingSize - 48u}) {
    Bytes records;
    for (uint32_t k = 0; k < commands.size(); ++k) Append(&records, InRecord(k, 2, commands[k]));
    Bytes seed;
    PutU8(&seed, 2);
    PutCursor(&seed, at);
    PutCursor(&seed, 0);
    PutU8(&seed, 1);  // head after the bytes
    Append(&seed, records);
    Write("ring", at == 0 ? "in-ring" : "in-ring-at-end", seed);
  }
  // 3: the OUT ring and the NRT lane with replies on every route.
  for (const uint8_t nrt : {0, 1}) {
    Bytes records;
    for (uint32_t route = 0; route <= 6; ++route) {
      Append(&records, EgressRecord(route, route, osc_test::message("/done", {"/notify", static_cast<int>(route)})));
    }
    Bytes seed;
    PutU8(&seed, 3);
    PutU8(&seed, nrt);
    PutCursor(&seed, 0);
    PutCursor(&seed, 0);
    PutU8(&seed, 1);
    Append(&seed, records);
    Write("ring", nrt ? "nrt-lane" : "out-ring", seed);
  }
}

void ShmPlaneSeeds() {
  const std::vector<std::vector<char>> commands = SomeCommands();
  Bytes records;
  for (uint32_t k = 0; k < commands.size(); ++k) Append(&records, InRecord(k, 0, commands[k]));
  for (const uint32_t at : {0u, detail_server_shm::kCommandPlaneSize - 32u}) {
    Bytes seed;
    PutCursor(&seed, at);
    PutCursor(&seed, 0);
    PutU8(&seed, 1);
    Append(&seed, records);
    Write("shm_plane", at == 0 ? "commands" : "commands-at-end", seed);
  }
  // A wrap marker where the writer wrapped: the rest goes to offset 0.
  {
    Bytes seed;
    PutCursor(&seed, detail_server_shm::kCommandPlaneSize - 8u);
    PutCursor(&seed, static_cast<uint32_t>(records.size()));
    PutU8(&seed, 0);
    Bytes laid(8, 0);
    const uint32_t marker = kWrapMarker;
    std::memcpy(laid.data(), &marker, 4);
    Append(&laid, records);
    Append(&seed, laid);
    Write("shm_plane", "wrapped", seed);
  }
}

void StreamFrameSeeds() {
  // Frames cut into pieces of every small size, and one frame at the length limit.
  Bytes stream;
  for (const auto& command : SomeCommands()) {
    const uint32_t n = static_cast<uint32_t>(command.size());
    const uint8_t header[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    stream.insert(stream.end(), header, header + 4);
    stream.insert(stream.end(), command.begin(), command.end());
  }
  for (const size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{64}}) {
    Bytes seed;
    for (size_t at = 0; at < stream.size(); at += piece) {
      const size_t n = std::min(piece, stream.size() - at);
      PutU8(&seed, 0);
      PutU8(&seed, static_cast<uint8_t>(n));
      seed.insert(seed.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
    }
    Write("stream_frame", "pieces-of-" + std::to_string(piece), seed);
  }
  {
    Bytes seed = {0, 4, 0x00, 0x04, 0x00, 0x00};  // a frame of exactly 262144 bytes
    PutU8(&seed, 7);
    PutU16(&seed, 0xffff);
    PutU8(&seed, 3);  // 262143 bytes
    PutU8(&seed, 0x2f);
    PutU8(&seed, 0);
    PutU8(&seed, 1);
    PutU8(&seed, 0x2f);
    Write("stream_frame", "largest-frame", seed);
  }
  {
    const Bytes seed = {0, 8, 0x00, 0x04, 0x00, 0x01, 1, 2, 3, 4};  // one byte over the limit
    Write("stream_frame", "too-long", seed);
  }
}

// ---- control commands ---------------------------------------------------------------------------

// The arguments a client gives each control command (none where the command takes none).
std::vector<osc_test::Arg> ControlArguments(const std::string& address) {
  using A = std::vector<osc_test::Arg>;
  const std::string clock = "/clock/";
  if (address.rfind(clock, 0) == 0) {
    std::string command = address.substr(clock.size());
    for (const std::string segment : {"link/", "midi/", "midi:keys/"}) {
      if (command.rfind(segment, 0) == 0) {
        command = command.substr(segment.size());
        break;
      }
    }
    static const std::vector<std::pair<std::string, A>> byCommand = {
        {"tempo/set", {126.5f}},
        {"transport/set", {1}},
        {"rpc/beat_at_time", {3900000000000000LL, 4.0f}},
        {"rpc/phase_at_time", {3900000000000000LL, 4.0f}},
        {"rpc/time_at_beat", {2500000LL, 4.0f}},
        {"rpc/beat_phase_at_time", {3900000000000000LL, 4.0f}},
        {"rpc/beat_phase_now", {4.0f}},
        {"start_stop_sync/set", {1}},
        {"visibility/get", {9}},
        {"audio/publish/set", {1}},
        {"peer_name/set", {"Stage Left"}},
        {"audio/input/add", {"Drums Box", "Kit", 4}},
        {"audio/input/remove", {"Drums Box", "Kit"}},
        {"audio/input/latency/set", {"Drums Box", "Kit", 0.25f}},
        {"audio/sink/add", {"Aux", 4, 2}},
        {"audio/sink/remove", {"Aux"}},
        {"notify/subscribe", {42}},
    };
    for (const auto& [name, args] : byCommand) {
      if (command == name) return args;
    }
    return {7};  // a request id
  }
  static const std::vector<std::pair<std::string, A>> byAddress = {
      {"/auralith/devices/switch", {"Headset", 48000.0f, 256, "__none__"}},
      {"/auralith/devices/report", {0}},
      {"/auralith/devices/mode", {"Speakers"}},
      {"/auralith/drivers/switch", {"JACK"}},
      {"/auralith/inputs/enable", {2}},
      {"/auralith/record/start", {"take.wav", "wav", 24}},
      {"/auralith/clock/offset", {0.015f}},
      {"/midi/notify/subscribe", {5}},
      {"/midi/clock/beat", {"synth", 20.0f}},
      {"/midi/clock/tick", {"synth"}},
      {"/midi/clock/sync", {"keys", 0}},
      {"/midi/out/note_on", {"synth", 0, 60, 100}},
      {"/midi/out/note_off", {"synth", 0, 60, 0}},
      {"/midi/out/poly_pressure", {"synth", 1, 60, 30}},
      {"/midi/out/control_change", {"*", -1, 7, 127}},
      {"/midi/out/program_change", {"synth", 2, 5}},
      {"/midi/out/channel_pressure", {"synth", 3, 40}},
      {"/midi/out/pitch_bend", {"synth", 0, 8192}},
      {"/midi/out/clock", {"synth"}},
      {"/midi/out/start", {"synth"}},
      {"/midi/out/continue", {"synth"}},
      {"/midi/out/stop", {"synth"}},
      {"/midi/out/sysex", {"synth", osc_test::Blob{{'\xF0', 0x7D, 0x01, '\xF7'}}}},
      {"/midi/out/raw", {"synth", 0x90, 64, 90}},
      {"/midi/out/enable", {"synth", 1}},
      {"/midi/in/enable", {"keys", 1}},
      {"/gamepad/notify/subscribe", {7}},
      {"/gamepad/enable", {"pad1", 1}},
      {"/gamepad/out/rumble", {"pad0", 0.5f, 1.0f, 200}},
      {"/gamepad/out/rumble_stop", {"*"}},
      {"/osc/notify/subscribe", {3}},
      {"/osc/send", {"127.0.0.1", 9000.7f, osc_test::Blob{osc_test::message("/cue", {1})}}},
      {"/osc/cue-server/config", {57130, 1, 1}},
      {"/osc/cue-server/cues-on", {0}},
      {"/osc/cue-server/loopback", {true}},
  };
  for (const auto& [name, args] : byAddress) {
    if (address == name) return args;
  }
  return {};
}

constexpr size_t kControlPacketLimit = 2048;

// The name of a seed for `address`: its path with '/' and ':' turned into '-'.
std::string ControlSeedName(const std::string& address) {
  std::string name;
  for (const char c : address.substr(1)) name += c == '/' || c == ':' ? '-' : c;
  return name;
}

void ControlSeeds() {
  // Each address once as a client sends it, after its caller subscribed to the namespace's
  // notifications, and again from another caller.
  for (const std::string& address : control_fuzz::ControlAddresses()) {
    const std::string space = address.substr(0, address.find('/', 1) + 1);
    const std::string subscribe = space == "/auralith/" ? "/auralith/notify" : space + "notify/subscribe";
    Stream stream(kControlPacketLimit);
    stream.packet(osc_test::message(subscribe))
        .packet(osc_test::message(address, ControlArguments(address)))
        .blocks(2)
        .packet(osc_test::message(address, ControlArguments(address)), 1)
        .blocks(4);
    Write("control", ControlSeedName(address), stream.bytes());
  }
  // Every way of breaking a message, under an address of each namespace.
  Stream broken(kControlPacketLimit);
  for (const char* address : {"/clock/link/transport/get", "/clock/audio/input/add", "/auralith/record/start",
                              "/midi/clock/beat", "/midi/out/note_on", "/gamepad/enable", "/osc/send"}) {
    for (const osc_test::Malformed& m : osc_test::malformedMessages(address)) broken.packet(m.packet);
    broken.blocks(1);
  }
  Write("control", "malformed", broken.bytes());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <repository>/fuzz\n");
    return 2;
  }
  gRoot = argv[1];
  // Bringing a World up registers the commands and unit types, which stay registered after it
  // goes (the files are written outside it, where its file sandbox does not apply).
  { FuzzWorld bridge; }
  SynthDefSeeds();
  CommandSeeds();
  RingSeeds();
  ShmPlaneSeeds();
  StreamFrameSeeds();
  ControlSeeds();
  std::printf("seed corpora written under %s\n", gRoot.c_str());
  return 0;
}
