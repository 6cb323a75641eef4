// The inside of the MIDI bridge handle: the callback set, the shared port state behind the `io`
// mutex, the clock-sync settings behind the `input_state` mutex, the worker that runs whatever
// touches the ports, and the hot-plug threads. The two mutexes are never held together, and
// neither is held while a callback runs. Only the worker holds `io` while it asks the MIDI
// system, so a thread that answers commands never waits for that system (it may not answer).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
#include "auralith-midi/PortWorker.h"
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

  // Caller holds `mutex`: the lists as they are now, kept as the known ones.
  device::PortLists takeLists();
  // The same under `mutex`.
  device::PortLists listsNow();
  // The lists as the last job that touched the ports left them, without waiting for one under
  // way (which may be waiting for a MIDI system that does not answer).
  device::PortLists knownLists() const;

 private:
  mutable std::mutex knownMutex_;
  device::PortLists known_;
};

// How long a command that waits on the MIDI system (behind the jobs before it, or in its own call
// into the system) is waited for before its caller is told: within a second of its sending, as
// every command is answered.
inline constexpr std::chrono::milliseconds kAnswerWithin{500};
// How long creation waits for the first listing; lists that come later are broadcast as a
// hot-plug's are.
inline constexpr std::chrono::milliseconds kFirstListingWait{2000};

// What creation needs beyond the callbacks; tests choose the backend and the timings.
struct BridgeOptions {
  std::shared_ptr<device::Backend> backend;  // null: the default backend (below)
  watcher::Timing timing;
  // Creation waits for the first listing no longer once this says so (empty: never): a program
  // that is to end does not wait on a MIDI system that does not answer.
  std::function<bool()> stopWaiting;
};

// The backend every later al_midi_create uses; null restores the machine's MIDI system.
void setDefaultBackend(std::shared_ptr<device::Backend> backend);

// Every message an open input receives, turned into a notification or a callback.
void handle_input(const CallbackSet& callbacks, InputState& state, const std::string& port,
                  const std::string& displayName, uint64_t timestampMicros,
                  std::span<const uint8_t> message);
// Re-scan under `io`; broadcasts "/midi/ports" only when the lists changed.
void refresh_and_broadcast(const CallbackSet& callbacks, SharedIo& io);
// The re-scan of a hot-plug (or of al_midi_refresh), queued for the worker.
PortWorker::Job rescanJob(const CallbackSet& callbacks, std::shared_ptr<SharedIo> io);

// The application name from UTF-8 with each invalid byte replaced by U+FFFD.
std::string lossyUtf8(const char* text);

}  // namespace auralith_midi

struct AlMidi {
  std::shared_ptr<std::atomic<bool>> watcher_stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::thread> watcher_thread;
  auralith_midi::CallbackSet callbacks;
  std::atomic<AlMidiLateReplyFn> late_reply{nullptr};
  std::shared_ptr<auralith_midi::SharedIo> io;
  std::shared_ptr<auralith_midi::InputState> input_state;
  std::shared_ptr<auralith_midi::PortWorker> worker;

  // "/midi/ports.reply" (kind 1) from the known lists.
  void reply_ports();
  // One decoded "/midi/" command from `caller` (answers that come after the call go to it).
  void execute(const auralith_osc::osc::OscMessage& message, uint32_t caller);

  // In the worker's turn: the messages to the open output `port` ("*": every one), dropped when
  // their turn has not come within kAnswerWithin.
  void send_in_turn(std::string port, std::vector<std::vector<uint8_t>> messages);
  // In the worker's turn: `change`, then "/midi/ports" broadcast. Its caller is told "/fail" when
  // the MIDI system has not answered within kAnswerWithin (dropped if it has not begun by then).
  void change_in_turn(const std::string& address, uint32_t caller,
                      std::function<void(auralith_midi::device::MidiIo&)> change);
  // In the worker's turn: "/midi/ports.reply" to `caller`; from the known lists when its turn
  // has not come within kAnswerWithin.
  void reply_ports_in_turn(uint32_t caller);
  void reply_late(uint32_t caller, const std::vector<uint8_t>& bytes) const;
};

// al_midi_create with options.
AlMidi* al_midi_create_with(const auralith_midi::BridgeOptions& options, void* ctx, AlEmitFn emit,
                            AlMidiClockFn clock, AlMidiTransportFn transport, const char* appName);

namespace auralith_midi {
// Waits until the worker has nothing queued or running (tests); false when `timeout` ran out.
bool waitUntilSettled(AlMidi* midi, std::chrono::milliseconds timeout);
}  // namespace auralith_midi
