/*
 * Implements the C interface of the MIDI bridge: decoded OSC messages and hot-plug notices become
 * port changes, sends and listings, and the results go out as encoded messages through the
 * callbacks. Work on the ports runs under SharedIo::mutex, as a PortWorker job or, where
 * runHereOrPost allows it, on the calling thread. SharedIo also keeps a copy of the last lists, so
 * a reply can be made while the MIDI system is busy. Creation starts the worker, then the first
 * listing, then the watcher; destruction stops the watcher, then the worker, and closes the ports
 * last.
 */
#include "auralith-midi/MidiBridge.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "auralith-midi/MidiSchema.h"
#include "osc-codec/osc_codec.h"
#include "osc-codec/osc_number.h"
#include "osc-codec/utf8.h"

namespace auralith_midi {

namespace {

// How often creation, waiting for the first listing, looks whether to stop waiting.
constexpr std::chrono::milliseconds kStopLookEvery{20};

std::mutex g_defaultBackendMutex;
std::shared_ptr<device::Backend> g_defaultBackend;

// An injected backend wins; without one the system backend is asked for anew on each call, with
// the mutex still held.
std::shared_ptr<device::Backend> defaultBackend() {
  std::lock_guard lock(g_defaultBackendMutex);
  if (g_defaultBackend) return g_defaultBackend;
  return device::systemBackend();
}

}  // namespace

// Affects bridges created afterwards, since creation reads the default once. A null pointer brings
// the system backend back.
void setDefaultBackend(std::shared_ptr<device::Backend> backend) {
  std::lock_guard lock(g_defaultBackendMutex);
  g_defaultBackend = std::move(backend);
}

// The callback gets a pointer into `bytes`, which callers here pass as a temporary, so a receiver
// must copy what it keeps beyond the call.
void CallbackSet::emitMessage(int32_t kind, const std::vector<uint8_t>& bytes) const {
  if (emit == nullptr || bytes.empty()) return;
  emit(ctx, kind, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Copies valid UTF-8 unchanged and puts U+FFFD in place of each byte that starts no valid
// sequence. `text` must not be null.
std::string lossyUtf8(const char* text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  const size_t length = std::strlen(text);
  std::string out;
  size_t i = 0;
  while (i < length) {
    size_t taken = 0;
    // The shortest valid length is exactly one character, so "\xC3\xA9" fails at n = 1 and is
    // taken at n = 2. A cut-off "\xE2\x82" at the end matches no length, advances one byte at a
    // time and yields two replacement characters.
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

// The caller must hold `mutex`, which guards `io`; knownMutex_ is taken inside it and covers just
// the copy. Once the ports are closed the lists are empty, and the known ones become so too.
device::PortLists SharedIo::takeLists() {
  device::PortLists lists = io ? io->port_lists() : device::PortLists{};
  std::lock_guard lock(knownMutex_);
  known_ = lists;
  return lists;
}

device::PortLists SharedIo::listsNow() {
  std::lock_guard lock(mutex);
  return takeLists();
}

// Takes knownMutex_ alone, so it does not wait for a MIDI call that is holding `mutex`.
device::PortLists SharedIo::knownLists() const {
  std::lock_guard lock(knownMutex_);
  return known_;
}

void refresh_and_broadcast(const CallbackSet& callbacks, SharedIo& shared) {
  device::PortLists before;
  device::PortLists after;
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.io) return;
    before = shared.io->port_lists();
    shared.io->refresh();
    after = shared.takeLists();
  }
  // An unchanged listing is not broadcast. The callback runs after the lock is released, so a slow
  // receiver does not hold up the ports.
  if (before == after) return;
  callbacks.emitMessage(kAlEmitBroadcast, schema::encode_ports("/midi/ports", after));
}

// The job holds its own copy of the callbacks and a share of the ports, not the AlMidi, so the
// watcher can build one without the handle.
PortWorker::Job rescanJob(const CallbackSet& callbacks, std::shared_ptr<SharedIo> io) {
  PortWorker::Job job;
  job.run = [callbacks, io = std::move(io)] { refresh_and_broadcast(callbacks, *io); };
  job.rescan = true;
  return job;
}

bool waitUntilSettled(AlMidi* midi, std::chrono::milliseconds timeout) {
  return midi == nullptr || midi->worker->waitUntilIdle(timeout);
}

}  // namespace auralith_midi

using namespace auralith_midi;

void AlMidi::reply_ports() {
  callbacks.emitMessage(kAlEmitReply, schema::encode_ports("/midi/ports.reply", io->knownLists()));
}

void AlMidi::reply_late(uint32_t caller, const std::vector<uint8_t>& bytes) const {
  // Loaded once, so that the null check and the call see the same function even if
  // al_midi_set_late_reply swaps it in between.
  const AlMidiLateReplyFn reply = late_reply.load();
  if (reply == nullptr || bytes.empty()) return;
  reply(callbacks.ctx, caller, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void AlMidi::send_in_turn(std::string port, std::vector<std::vector<uint8_t>> messages) {
  const std::function<void()> send = [shared = io, port = std::move(port), messages = std::move(messages)] {
    // One lock spans the whole batch, so no other user of the ports gets between its messages.
    std::lock_guard lock(shared->mutex);
    if (!shared->io) return;
    for (const auto& m : messages) shared->io->send(port, m);
  };
  // A send whose turn has not come by then is dropped unanswered, as every send to a port that
  // is not open is: a MIDI message that leaves late plays out of time.
  worker->runHereOrPost(send, PortWorker::Job{send, {}, PortWorker::Clock::now() + kAnswerWithin});
}

// Posts the change and returns; success is told by the broadcast, which goes out even when the
// lists stay the same. The job keeps `this`, so the worker must be stopped before the handle is
// deleted.
void AlMidi::change_in_turn(const std::string& address, uint32_t caller,
                            std::function<void(device::MidiIo&)> change) {
  PortWorker::Job job;
  job.run = [this, change = std::move(change)] {
    device::PortLists lists;
    {
      std::lock_guard lock(io->mutex);
      if (!io->io) return;
      change(*io->io);
      lists = io->takeLists();
    }
    callbacks.emitMessage(kAlEmitBroadcast, schema::encode_ports("/midi/ports", lists));
  };
  // `started` tells two outcomes apart: a change under way still finishes and broadcasts later,
  // while one still queued is refused as not done.
  job.overdue = [this, address, caller](bool started) {
    const std::string waited = std::to_string(kAnswerWithin.count()) + " ms";
    reply_late(caller, auralith_osc::osc::encode_refusal(
                           address, started ? "the MIDI system did not answer within " + waited +
                                                  "; /midi/ports follows when it does"
                                            : "not done: the MIDI system did not answer within " + waited));
  };
  job.deadline = PortWorker::Clock::now() + kAnswerWithin;
  worker->post(std::move(job));
}

// Answers through the ordinary reply when it can run at once, otherwise through the late reply
// addressed to `caller`.
void AlMidi::reply_ports_in_turn(uint32_t caller) {
  const auto here = [this] {
    callbacks.emitMessage(kAlEmitReply, schema::encode_ports("/midi/ports.reply", io->listsNow()));
  };
  PortWorker::Job later;
  later.run = [this, caller] { reply_late(caller, schema::encode_ports("/midi/ports.reply", io->listsNow())); };
  // Its turn has not come: the lists as the bridge last knew them.
  later.overdue = [this, caller](bool started) {
    // A listing already started sends its own reply when it ends, so answering here as well would
    // give the caller two.
    if (!started) reply_late(caller, schema::encode_ports("/midi/ports.reply", io->knownLists()));
  };
  later.deadline = PortWorker::Clock::now() + kAnswerWithin;
  worker->runHereOrPost(here, std::move(later));
}

// Returns null when the worker or the coalescer cannot start its thread. An MIDI system that is
// slow to list does not fail creation; the handle then starts with empty lists.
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
  try {
    midi->worker = std::make_shared<PortWorker>();
  } catch (const std::system_error&) {
    return nullptr;
  }

  // The first listing asks the MIDI system, which may not answer (a stopped JACK server): it runs
  // on the worker, and is waited for only a while. Lists that come after that are broadcast, as a
  // hot-plug's are, so that a subscriber told the empty lists meanwhile hears them; ones that
  // come in time are not, as nobody can have asked yet.
  auto creationGaveUp = std::make_shared<std::atomic<bool>>(false);
  PortWorker::Job firstListing;
  firstListing.run = [callbacks = midi->callbacks, io = midi->io, creationGaveUp] {
    const device::PortLists lists = [&] {
      std::lock_guard lock(io->mutex);
      io->io->refresh();
      return io->takeLists();
    }();
    // Both sides exchange the flag, and the first one decides. If the listing is first it reads
    // false and stays quiet, its lists already being known; if creation gave up first it reads
    // true and broadcasts lists that are not empty.
    if (creationGaveUp->exchange(true) && lists != device::PortLists{}) {
      callbacks.emitMessage(kAlEmitBroadcast, schema::encode_ports("/midi/ports", lists));
    }
  };
  midi->worker->post(std::move(firstListing));
  // In slices when the wait may be cut short.
  const auto giveUpAt = std::chrono::steady_clock::now() + kFirstListingWait;
  const auto slice = options.stopWaiting ? kStopLookEvery : kFirstListingWait;
  bool listed = false;
  while (!listed && !(options.stopWaiting && options.stopWaiting()) && std::chrono::steady_clock::now() < giveUpAt) {
    // Rounded up so that a remainder below a millisecond still waits: 0.4 ms becomes 1 ms, where
    // truncation would give 0 and spin. With 7 ms left and a 20 ms slice the wait is 7 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUpAt - std::chrono::steady_clock::now());
    listed = midi->worker->waitUntilIdle(std::min(left, slice));
  }
  if (!listed) creationGaveUp->exchange(true);

  std::unique_ptr<watcher::Coalescer> coalescer;
  try {
    // Shares the worker and the ports instead of pointing at the handle, which the watcher thread
    // therefore does not need.
    coalescer = std::make_unique<watcher::Coalescer>(
        [callbacks = midi->callbacks, io = midi->io, worker = midi->worker] {
          worker->post(rescanJob(callbacks, io));
        },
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

void al_midi_set_late_reply(AlMidi* midi, AlMidiLateReplyFn reply) {
  if (midi != nullptr) midi->late_reply.store(reply);
}

// The order matters: the watcher posts to the worker, so it is joined first, and queued jobs may
// point at `midi`, so the worker stops before the ports close and the handle is deleted.
void al_midi_destroy(AlMidi* midi) {
  if (midi == nullptr) return;
  midi->watcher_stop->exchange(true);
  if (midi->watcher_thread && midi->watcher_thread->joinable()) midi->watcher_thread->join();
  // The job under way is waited for: it uses the ports closed below.
  midi->worker->stop();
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

// Passes 0 as the caller, which is the number late replies to this message will carry.
void al_midi_handle_osc(AlMidi* midi, const uint8_t* data, uint32_t len) {
  al_midi_handle_osc_from(midi, 0, data, len);
}

void al_midi_handle_osc_from(AlMidi* midi, uint32_t caller, const uint8_t* data, uint32_t len) {
  if (midi == nullptr || data == nullptr) return;
  const auto message = auralith_osc::osc::decode(data, len);
  // Bytes that do not decode as OSC are dropped without a reply.
  if (!message) return;
  midi->execute(*message, caller);
}

// Returns without waiting for the rescan; a broadcast follows if the lists turn out to have
// changed.
void al_midi_refresh(AlMidi* midi) {
  if (midi != nullptr) midi->worker->post(rescanJob(midi->callbacks, midi->io));
}

}  // extern "C"
