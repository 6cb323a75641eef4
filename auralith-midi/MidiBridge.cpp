#include "auralith-midi/MidiBridge.h"

#include <cstring>
#include <system_error>

#include "auralith-midi/MidiSchema.h"
#include "osc-codec/osc_codec.h"
#include "osc-codec/utf8.h"

namespace auralith_midi {

namespace {

std::mutex g_defaultBackendMutex;
std::shared_ptr<device::Backend> g_defaultBackend;

std::shared_ptr<device::Backend> defaultBackend() {
  std::lock_guard lock(g_defaultBackendMutex);
  if (g_defaultBackend) return g_defaultBackend;
  return device::systemBackend();
}

}  // namespace

void setDefaultBackend(std::shared_ptr<device::Backend> backend) {
  std::lock_guard lock(g_defaultBackendMutex);
  g_defaultBackend = std::move(backend);
}

void CallbackSet::emitMessage(int32_t kind, const std::vector<uint8_t>& bytes) const {
  if (emit == nullptr || bytes.empty()) return;
  emit(ctx, kind, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::string lossyUtf8(const char* text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  const size_t length = std::strlen(text);
  std::string out;
  size_t i = 0;
  while (i < length) {
    size_t taken = 0;
    for (size_t n = 1; n <= 4 && i + n <= length; ++n) {
      if (auralith_osc::utf8::is_valid(bytes + i, n)) {
        taken = n;
        break;
      }
    }
    if (taken == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text + i, taken);
      i += taken;
    }
  }
  return out;
}

void refresh_and_broadcast(const CallbackSet& callbacks, SharedIo& shared) {
  device::PortLists before;
  device::PortLists after;
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.io) return;
    before = shared.io->port_lists();
    shared.io->refresh();
    after = shared.io->port_lists();
  }
  if (before == after) return;
  callbacks.emitMessage(kAlEmitBroadcast, schema::encode_ports("/midi/ports", after));
}

}  // namespace auralith_midi

using namespace auralith_midi;

void AlMidi::push_ports() {
  device::PortLists lists;
  {
    std::lock_guard lock(io->mutex);
    lists = io->io->port_lists();
  }
  callbacks.emitMessage(kAlEmitBroadcast, schema::encode_ports("/midi/ports", lists));
}

void AlMidi::reply_ports() {
  device::PortLists lists;
  {
    std::lock_guard lock(io->mutex);
    lists = io->io->port_lists();
  }
  callbacks.emitMessage(kAlEmitReply, schema::encode_ports("/midi/ports.reply", lists));
}

AlMidi* al_midi_create_with(const BridgeOptions& options, void* ctx, AlEmitFn emit,
                            AlMidiClockFn clock, AlMidiTransportFn transport, const char* appName) {
  auto midi = std::make_unique<AlMidi>();
  midi->callbacks = CallbackSet{emit, clock, transport, ctx};
  const std::string name = appName != nullptr ? lossyUtf8(appName) : std::string("Auralith");
  std::shared_ptr<device::Backend> backend = options.backend ? options.backend : defaultBackend();

  midi->input_state = std::make_shared<InputState>();
  device::InputHandler handler = [callbacks = midi->callbacks, state = midi->input_state](
                                     const std::string& port, const std::string& displayName,
                                     uint64_t timestamp, std::span<const uint8_t> message) {
    handle_input(callbacks, *state, port, displayName, timestamp, message);
  };
  midi->io = std::make_shared<SharedIo>();
  midi->io->io = std::make_unique<device::MidiIo>(backend, name, std::move(handler));
  midi->io->io->refresh();

  std::unique_ptr<watcher::Coalescer> coalescer;
  try {
    coalescer = std::make_unique<watcher::Coalescer>(
        [callbacks = midi->callbacks, io = midi->io] { refresh_and_broadcast(callbacks, *io); },
        options.timing);
  } catch (const std::system_error&) {
    return nullptr;  // "spawn al-midi-hotswap thread"
  }
  midi->watcher_thread =
      watcher::startPlatformWatcher(backend, std::move(coalescer), midi->watcher_stop);
  return midi.release();
}

extern "C" {

AlMidi* al_midi_create(void* ctx, AlEmitFn emit, AlMidiClockFn clock, AlMidiTransportFn transport,
                       const char* appName) {
  return al_midi_create_with(BridgeOptions{}, ctx, emit, clock, transport, appName);
}

void al_midi_destroy(AlMidi* midi) {
  if (midi == nullptr) return;
  midi->watcher_stop->exchange(true);
  if (midi->watcher_thread && midi->watcher_thread->joinable()) midi->watcher_thread->join();
  {
    // With the threads gone only the handle holds the ports; closing them here (not whenever
    // the last share goes) keeps every port's disposal before this call returns.
    std::lock_guard lock(midi->io->mutex);
    midi->io->io.reset();
  }
  delete midi;
}

void al_midi_emit_ports(AlMidi* midi) {
  if (midi != nullptr) midi->reply_ports();
}

void al_midi_handle_osc(AlMidi* midi, const uint8_t* data, uint32_t len) {
  if (midi == nullptr || data == nullptr) return;
  const auto message = auralith_osc::osc::decode(data, len);
  if (!message) return;
  midi->execute(*message);
}

void al_midi_refresh(AlMidi* midi) {
  if (midi != nullptr) refresh_and_broadcast(midi->callbacks, *midi->io);
}

}  // extern "C"
