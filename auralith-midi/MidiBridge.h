// The inside of the MIDI bridge handle: the callback set, the shared port state behind the `io`
// mutex, the clock-sync settings behind the `input_state` mutex, and the hot-plug threads. The
// two mutexes are never held together, and neither is held while a callback runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>

#include "auralith-midi/MidiBackend.h"
#include "auralith-midi/MidiIo.h"
#include "auralith-midi/MidiWatcher.h"
#include "auralith-midi/al_midi.h"
#include "osc-codec/osc_value.h"

namespace auralith_midi {

struct CallbackSet {
  AlEmitFn emit = nullptr;
  AlMidiClockFn clock = nullptr;
  AlMidiTransportFn transport = nullptr;
  void* ctx = nullptr;

  void emitMessage(int32_t kind, const std::vector<uint8_t>& bytes) const;
};

struct InputState {
  std::mutex mutex;
  std::unordered_set<std::string> sync_off;  // ports that feed no clock or transport
};

struct SharedIo {
  std::mutex mutex;
  std::unique_ptr<device::MidiIo> io;
};

// What creation needs beyond the callbacks; tests choose the backend and the timings.
struct BridgeOptions {
  std::shared_ptr<device::Backend> backend;  // null: the default backend (below)
  watcher::Timing timing;
};

// The backend every later al_midi_create uses; null restores the machine's MIDI system.
void setDefaultBackend(std::shared_ptr<device::Backend> backend);

// Every message an open input receives, turned into a notification or a callback.
void handle_input(const CallbackSet& callbacks, InputState& state, const std::string& port,
                  const std::string& displayName, uint64_t timestampMicros,
                  std::span<const uint8_t> message);
// Re-scan under `io`; broadcasts "/midi/ports" only when the lists changed.
void refresh_and_broadcast(const CallbackSet& callbacks, SharedIo& io);

// The application name from UTF-8 with each invalid byte replaced by U+FFFD.
std::string lossyUtf8(const char* text);

}  // namespace auralith_midi

struct AlMidi {
  std::shared_ptr<std::atomic<bool>> watcher_stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::thread> watcher_thread;
  auralith_midi::CallbackSet callbacks;
  std::shared_ptr<auralith_midi::SharedIo> io;
  std::shared_ptr<auralith_midi::InputState> input_state;

  void push_ports();
  void reply_ports();
  // One decoded "/midi/" command.
  void execute(const auralith_osc::osc::OscMessage& message);
};

// al_midi_create with options.
AlMidi* al_midi_create_with(const auralith_midi::BridgeOptions& options, void* ctx, AlEmitFn emit,
                            AlMidiClockFn clock, AlMidiTransportFn transport, const char* appName);
