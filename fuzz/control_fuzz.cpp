// libFuzzer target for the control namespaces ("/auralith/", "/clock/", "/midi/", "/gamepad/",
// "/osc/"). Packets take the road a transport gives them: the IN ring, the audio thread's route
// table (control prefixes to the gateway, "/sched/flush" to the scheduler, the rest to a real
// World), then, after each block, a gateway pass in the gateway's order: the OUT ring, the
// forwarded control commands through the engine's own table of control routes, the egress lane. Every message that reaches the transport must
// be one the OSC codec reads back.
//
// Behind the handlers stand the real clock, whose Link is kept off for good (a fuzz run must
// never announce itself on a network), and the real MIDI bridge over the fake MIDI system. The
// engine's devices and recording, the gamepad service and the outbound OSC sockets are stand-ins
// here, so that no device is opened, no file written and no datagram sent.
//
// An input that begins with '/' or '#' is one datagram from caller 1, as it came off the wire
// (a fault found from outside is kept as it was sent). Any other input is a stream of steps, each
// one byte and its fields:
//   3 (mod 4) <u8 n>                                  1 + n % 4 blocks
//   0 (mod 4) <u8 c> <u16 n> <bytes>                  n % 2048 raw bytes from caller 1 + c % 3
//   1 (mod 4) <u8 c> <u8 a> <u8 k> <args>             a message to the a-th control address with
//                                                     k % 8 arguments, each a kind byte and its value
//   2 (mod 4) <u8 c> <u8 a> <u8 t> <tags> <u16 n> <bytes>
//                                                     the a-th address, a tag string of t % 16
//                                                     characters and n % 256 payload bytes as given
// followed by four blocks.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AudioProcessor.h"
#include "OscIngress.h"
#include "Scheduler.h"
#include "SynthRoute.h"
#include "auralith-gamepad/GamepadSchema.h"
#include "auralith-gamepad/al_gamepad.h"
#include "auralith-midi/FakeMidiBackend.h"
#include "auralith-midi/MidiBridge.h"
#include "auralith-osc-net/al_osc.h"
#include "fuzz/ControlAddresses.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/FuzzWorld.h"
#include "lanes/NrtEgressLane.h"
#include "lanes/OutRing.h"
#include "native/clock/AuralithClock.h"
#include "native/transport/CallbackTransport.h"
#include "native/control/ControlRoutes.h"
#include "native/ControlledEngine.h"
#include "native/devices/DeviceTransport.h"
#include "native/control/EngineControl.h"
#include "native/control/GamepadControl.h"
#include "native/control/MidiBridgeControl.h"
#include "native/control/MidiControl.h"
#include "native/clock/MidiTimelines.h"
#include "native/control/OscControl.h"
#include "native/transport/OscEgress.h"
#include "osc-codec/osc_codec.h"
#include "scheduler/MidiClockOut.h"

namespace osc = auralith_osc::osc;

// ---- stand-ins for what the engine host links in ------------------------------------------------

extern "C" const char* al_app_name() { return "Auralith"; }

// The outbound OSC sender: nothing leaves. A send must carry what OscControl promises the
// component: a host, a port of at least 1 and a packet.
extern "C" {
AlOsc* al_osc_create(void*, AlOscEmitFn) {
  static char sender;
  return reinterpret_cast<AlOsc*>(&sender);
}
void al_osc_send(AlOsc*, const uint8_t* host, uint32_t hostLen, int port, const uint8_t* data, uint32_t len) {
  if (host == nullptr || hostLen == 0 || port < 1 || data == nullptr || len == 0) __builtin_trap();
}
void al_osc_configure(AlOsc*, int, bool, bool) {}
void al_osc_destroy(AlOsc*) {}
}

namespace {

// The gamepad service without its polling thread: two devices, commands read by the bridge's own
// schema, the device list answered and broadcast as the service does.
struct GamepadStandIn {
  void* ctx = nullptr;
  AlEmitFn emit = nullptr;
  std::vector<auralith_gamepad::io::Device> devices{{"pad0", true}, {"pad1", false}};

  void emitDevices(int32_t kind) {
    const auto bytes = auralith_gamepad::schema::encode_devices(
        kind == kAlEmitReply ? "/gamepad/devices.reply" : "/gamepad/devices", devices);
    if (!bytes.empty()) emit(ctx, kind, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
};

}  // namespace

extern "C" {
AlGamepad* al_gamepad_create(void* ctx, AlEmitFn emit) {
  return reinterpret_cast<AlGamepad*>(new GamepadStandIn{ctx, emit});
}
void al_gamepad_destroy(AlGamepad* gamepad) { delete reinterpret_cast<GamepadStandIn*>(gamepad); }
void al_gamepad_emit_devices(AlGamepad* gamepad) {
  if (gamepad != nullptr) reinterpret_cast<GamepadStandIn*>(gamepad)->emitDevices(kAlEmitReply);
}
void al_gamepad_handle_osc(AlGamepad* gamepad, const uint8_t* data, uint32_t len) {
  if (gamepad == nullptr || data == nullptr) return;
  auto* pad = reinterpret_cast<GamepadStandIn*>(gamepad);
  const auto message = osc::decode(data, len);
  if (!message) return;
  const auto command = auralith_gamepad::schema::parse(message->address, message->args);
  if (!command) return;
  if (const auto* enable = std::get_if<auralith_gamepad::schema::Enable>(&*command)) {
    for (auto& d : pad->devices) {
      if (enable->device == "*" || enable->device == d.name) d.enabled = enable->on;
    }
    pad->emitDevices(kAlEmitBroadcast);
  } else if (std::holds_alternative<auralith_gamepad::schema::Devices>(*command)) {
    pad->emitDevices(kAlEmitReply);
  } else if (std::holds_alternative<auralith_gamepad::schema::Refresh>(*command)) {
    pad->emitDevices(kAlEmitBroadcast);
  }
}
}

namespace {

// The engine's devices, drivers and recording without devices or files. Device tasks run at
// once, so that their replies belong to the run that asked.
class EngineStandIn final : public ControlledEngine {
 public:
  explicit EngineStandIn(OscEgress& egress) : egress_(egress) {}

  void snapshotStateTo(uint32_t callerId) override { egress_.sendStateChangeTo(callerId, "running", "snapshot"); }
  void postDeviceTask(std::function<void()> task) override {
    if (task) task();
  }
  std::vector<DeviceInfo> listDevices(bool) override {
    DeviceInfo speakers{"Speakers", "ALSA", {44100.0, 48000.0}, {128, 256}, 2, 0, true, false, 0};
    DeviceInfo headset{"Headset", "ALSA", {48000.0}, {}, 2, 1, true, true, corvel::device::kTransportBluetooth};
    return {speakers, headset};
  }
  void listDevicesPromptly(std::function<void(const std::vector<DeviceInfo>&)> answer) override {
    answer(listDevices(true));
  }
  void listDriversPromptly(std::function<void(const std::string&, const std::vector<std::string>&)> answer) override {
    answer(currentDriver(), listDrivers());
  }
  CurrentDeviceInfo currentDevice() override {
    CurrentDeviceInfo d;
    d.outputName = mode_.empty() ? "Speakers" : mode_;
    d.typeName = driver_;
    d.sampleRate = 48000.0;
    d.bufferSize = 128;
    d.activeOutputChannels = 2;
    d.activeInputChannels = inputs_;
    return d;
  }
  CurrentDeviceInfo currentDeviceAtOnce() override { return currentDevice(); }
  bool isSyntheticDefaultPick(const std::string& name) override { return name == "System Default"; }
  std::string refuseSwitchRequest(const std::string& out, const std::string&, double, int) override {
    return out.empty() || out == "Speakers" || out == "Headset" ? std::string() : "unknown output device: '" + out + "'";
  }
  std::string scheduleDeviceSwitch(const std::string&, const std::string&, double, int) override { return {}; }
  SwapResult enableInputChannels(int count) override {
    SwapResult r;
    r.ok = count >= 0 && count <= 2;
    if (r.ok) inputs_ = count;
    else r.error = "the device has 2 inputs";
    return r;
  }
  bool requestAudioRecovery(std::string& reason) override {
    reason = "the device is reopened";
    return true;
  }
  void sendDeviceReport() override {}
  std::string deviceMode() const override { return mode_; }
  std::string setDeviceMode(const std::string& mode) override {
    if (!mode.empty() && mode != "Speakers" && mode != "Headset") return "no device named " + mode;
    mode_ = mode;
    return {};
  }
  SwapResult followSystemDefault() override {
    mode_.clear();
    SwapResult r;
    r.ok = true;
    r.outputDevice = "Speakers";
    r.sampleRate = 48000.0;
    r.bufferSize = 128;
    return r;
  }
  void sendSwitchDone(const SwapResult&, const std::string&, const std::string&) override {}
  void forceDeviceMode(const std::string& mode) override { mode_ = mode; }
  std::vector<std::string> listDrivers() override { return {"ALSA", "JACK"}; }
  std::string currentDriver() override { return driver_; }
  SwapResult switchDriver(const std::string& driver) override {
    SwapResult r;
    r.ok = driver == "ALSA" || driver == "JACK";
    if (r.ok) {
      driver_ = driver;
      r.sampleRate = 48000.0;
      r.bufferSize = 128;
    } else {
      r.error = "no driver named " + driver;
    }
    return r;
  }
  RecordResult startRecording(const std::string& path, const std::string& format, int bitDepth) override {
    if (recording_ || path.empty() || (format != "wav" && format != "flac") || (bitDepth != 16 && bitDepth != 24)) {
      return {false, "", "cannot record to " + path};
    }
    recording_ = true;
    return {true, path, ""};
  }
  RecordResult stopRecording() override {
    if (!recording_) return {false, "", "not recording"};
    recording_ = false;
    return {true, "take.wav", ""};
  }
  void setClockOffset(double) override {}

 private:
  OscEgress& egress_;
  std::string mode_;
  std::string driver_ = "ALSA";
  int inputs_ = 0;
  bool recording_ = false;
};

// Every message leaving through the transport must be one the codec reads back.
void CheckReadable(const uint8_t* data, uint32_t length) {
  if (!osc::decode_packet_depth(data, length, 0)) __builtin_trap();
}

// What lives across runs, since making it takes milliseconds (Link's and the bridge's threads):
// the clock, with its Link kept off from the start, the MIDI bridge over the fake MIDI system,
// and the egress with its transport. Each run puts the clock back as it was.
struct Gateway {
  Gateway() {
    clock.keepLinkOff();
    midiSystem->addSource("Keys");
    midiSystem->addDestination("Synth");
    auralith_midi::setDefaultBackend(midiSystem);
    egress.init(&transport, &debugSink);
  }

  void resetClock() {
    for (int slot = 1; slot <= MidiTimelines::kSlots; ++slot) clock.freeMidiTimeline(slot);
    clock.setBpm(120.0);
    clock.setIsPlaying(false, clock.wallNow());
    clock.setStartStopSyncEnabled(false);
    clock.setLinkAudioPublish(false);
    clock.setPeerName(al_app_name());
    clock.clearLinkAudioInputs();
    for (const auto& sink : clock.listLinkAudioSinks()) clock.removeLinkAudioSink(sink.name.c_str());
  }

  AuralithClock clock;

  CallbackTransport::Output output = CheckReadable;
  CallbackTransport transport{output};
  OscEgress::DebugSink debugSink = [](const std::string&) {};
  OscEgress egress;
  std::shared_ptr<auralith_midi::device::FakeMidiBackend> midiSystem =
      std::make_shared<auralith_midi::device::FakeMidiBackend>();
  MidiControl midiClock;
  MidiBridgeControl midiBridge;
};

void DispatchRecord(void* user, uint32_t callerId, uint32_t route, const uint8_t* data, uint32_t len, uint32_t) {
  static_cast<OscEgress*>(user)->dispatchEgress(callerId, route, data, len);
}

// One run's clock, stand-ins, control handlers and route tables, on the World of the run.
class ControlRun {
 public:
  static constexpr uint32_t kForwardRingBytes = 65536;  // the engine's forward ring
  static constexpr double kBlockSeconds = FuzzWorld::kDefaultBlock / FuzzWorld::kSampleRate;

  explicit ControlRun(Gateway& gateway) : gateway_(gateway), clock_(gateway.clock), engine_(gateway.egress) {
    gateway.resetClock();
    control_.engine = &engine_;
    control_.egress = &gateway.egress;
    control_.clock = &clock_;
    gateway.midiClock.init(&gateway.egress, &clock_);
    gateway.midiBridge.init(&gateway.egress, &clock_, &gateway.midiClock);
    gamepad_.init(&gateway.egress);
    osc_.init(&gateway.egress);
    // Every run starts with the MIDI ports closed and nothing captured.
    for (const char* side : {"/midi/in/enable", "/midi/out/enable"}) {
      const std::vector<osc::OscArg> args = {osc::String{"*"}, osc::Int{0}};
      const auto closeAll = osc::encode(side, args);
      al_midi_handle_osc(gateway.midiBridge.handle(), closeAll.data(), static_cast<uint32_t>(closeAll.size()));
    }
    // The bridge closes them on its worker.
    auralith_midi::waitUntilSettled(gateway.midiBridge.handle(), std::chrono::seconds(10));
    gateway.midiSystem->clearSent();

    rt_.defaultFn = al_synth_default_route;
    for (const char* prefix : {"/auralith/", "/clock/", "/midi/", "/gamepad/", "/osc/"}) {
      rt_.registerRoute(prefix, Forward, this);
    }
    rt_.registerRoute("/sched/flush", FlushScheduled, nullptr);

    registerControlRoutes(nrt_, control_, gateway.midiBridge, gamepad_, osc_);

    g_active_ingress.store(&rt_);
    get_midi_clock_out()->reset();
    g_block_clock_hook.store([](double ntp) { get_midi_clock_out()->generate(ntp); });
    // Blocks follow the clock's own time, so that a beat's ticks fall due within the run.
    ntp_ = clock_.wallNow();
  }

  ~ControlRun() {
    g_block_clock_hook.store(nullptr);
    get_midi_clock_out()->reset();
    g_active_ingress.store(nullptr);
    osc_.shutdown();
    gamepad_.shutdown();
  }

  // One block of the World, then a gateway pass.
  void Block() {
    process_audio(0, 2, ntp_);
    ntp_ += kBlockSeconds;
    al_egress_rt_drain(DispatchRecord, &gateway_.egress);
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> forwarded;
    forwarded.swap(forwarded_);
    forwardedBytes_ = 0;
    for (const auto& [callerId, packet] : forwarded) {
      const DrainCallCtx context{callerId, 0, 0};
      nrt_.ingest(packet.data(), packet.size(), &context);
    }
    al_egress_nrt_drain(DispatchRecord, &gateway_.egress);
  }

 private:
  // The audio thread's hand-over to the gateway: one record per packet, dropped (and still
  // taken) when the ring has no room, as the engine's forward ring does.
  static bool Forward(void* user, const void* ctx, const uint8_t* data, size_t length) {
    auto* run = static_cast<ControlRun*>(user);
    const uint32_t callerId = ctx != nullptr ? static_cast<const DrainCallCtx*>(ctx)->callerId : 0;
    const size_t record = (length + 16 + 3) & ~size_t{3};
    if (run->forwardedBytes_ + record >= kForwardRingBytes) return true;
    run->forwardedBytes_ += record;
    run->forwarded_.emplace_back(callerId, std::vector<uint8_t>(data, data + length));
    return true;
  }
  static bool FlushScheduled(void*, const void*, const uint8_t* data, size_t length) {
    al_sched_flush(data, length);
    return true;
  }

  Gateway& gateway_;
  AuralithClock& clock_;
  EngineStandIn engine_;
  EngineControl control_;
  GamepadControl gamepad_;
  OscControl osc_;
  OscIngress rt_;
  OscIngress nrt_;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> forwarded_;
  size_t forwardedBytes_ = 0;
  double ntp_ = 0.0;
};

// Names that commands look for: ports, devices, drivers, peers, channels, sinks, files, hosts.
const char* const kWords[] = {"",         "*",          "keys",      "synth",    "Keys",     "link",
                              "midi",     "Speakers",   "Headset",   "System Default", "__system__",
                              "__none__", "ALSA",       "JACK",      "take.wav", "wav",      "flac",
                              "127.0.0.1", "::1",       "localhost", "Drums Box", "Kit",   "Aux",
                              "pad0",     "south",      "leftx",     "midi:keys", "x"};

osc::OscArg Arg(FuzzInput& in, int depth) {
  switch (in.u8() % 12) {
    case 0: return osc::Int{static_cast<int8_t>(in.u8())};
    case 1: return osc::Int{in.i32()};
    case 2: return osc::Float{static_cast<float>(static_cast<int8_t>(in.u8())) * 0.5f};
    case 3: return osc::Float{in.f32()};
    case 4: return osc::String{kWords[in.u8() % (sizeof kWords / sizeof kWords[0])]};
    case 5: return osc::String{in.text(in.u8() % 96)};
    case 6: return osc::Blob{in.bytes(in.u16() % 512)};
    case 7: return osc::Long{static_cast<int64_t>(static_cast<uint64_t>(in.u32()) << (in.u8() % 33))};
    case 8: {
      const uint64_t bits = (static_cast<uint64_t>(in.u32()) << 32) | in.u32();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return osc::Double{d};
    }
    case 9: return osc::Symbol{kWords[in.u8() % (sizeof kWords / sizeof kWords[0])]};
    case 10: return osc::Bool{in.u8() % 2 == 1};
    default: {
      osc::Array array;
      if (depth < 3) {
        for (int n = in.u8() % 4; n > 0; --n) array.value.push_back(Arg(in, depth + 1));
      }
      return array;
    }
  }
}

// The a-th address, then a tag string and payload as the input gives them.
std::vector<uint8_t> Damaged(const std::string& address, FuzzInput& in) {
  std::vector<uint8_t> packet(address.begin(), address.end());
  do {
    packet.push_back(0);
  } while (packet.size() % 4 != 0);
  const std::string tags = "," + in.text(in.u8() % 16);
  packet.insert(packet.end(), tags.begin(), tags.end());
  do {
    packet.push_back(0);
  } while (packet.size() % 4 != 0);
  const std::vector<uint8_t> payload = in.bytes(in.u16() % 256);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Gateway& gateway = *new Gateway;  // never destroyed: the MIDI bridge's threads outlive the runs
  FuzzWorld world;
  ControlRun run(gateway);
  const std::vector<std::string>& addresses = control_fuzz::ControlAddresses();

  if (size > 0 && (data[0] == '/' || data[0] == '#')) {
    world.Write(data, size, 1);
  } else {
    FuzzInput in(data, size);
    for (int steps = 0; steps < 96 && !in.empty(); ++steps) {
      const uint8_t step = in.u8() % 4;
      if (step == 3) {
        for (int blocks = 1 + in.u8() % 4; blocks > 0; --blocks) run.Block();
        continue;
      }
      const uint32_t callerId = 1 + in.u8() % 3;
      std::vector<uint8_t> packet;
      if (step == 0) {
        packet = in.bytes(in.u16() % 2048);
      } else if (step == 1) {
        const std::string& address = addresses[in.u8() % addresses.size()];
        std::vector<osc::OscArg> args;
        for (int n = in.u8() % 8; n > 0; --n) args.push_back(Arg(in, 0));
        packet = osc::encode(address, args);
      } else {
        packet = Damaged(addresses[in.u8() % addresses.size()], in);
      }
      world.Write(packet.data(), packet.size(), callerId);
    }
  }
  for (int blocks = 0; blocks < 4; ++blocks) run.Block();
  if (gateway.clock.isLinkEnabled()) __builtin_trap();  // kept off, whatever a run asked
  return 0;
}
