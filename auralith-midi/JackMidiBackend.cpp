#include "auralith-midi/JackMidiBackend.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "auralith-midi/JackClients.h"
#include "auralith-midi/MidiWatcher.h"

namespace auralith_midi::device {

namespace {

// libjack's diagnostics are silenced, but for its word that a client gave up its server (its
// notice channel failed, or its process thread did), after which libjack takes the server for gone
// for the whole process, and its word that the opening under way frees every client of the process:
// their holders must then leave them alone.
void quiet(const char* text) {
  if (text == nullptr) return;
  if (std::strstr(text, "JackSocketClientChannel read fail") != nullptr ||
      std::strstr(text, "JackSocketClientChannel write fail") != nullptr ||
      std::strstr(text, "JackClient::Execute error") != nullptr) {
    jack_clients::clientGaveUpItsServer();
  } else if (std::strstr(text, "clients are still allocated") != nullptr) {
    jack_clients::libraryFreesItsClients();
  }
}

// Bytes kept per port between two process cycles, each way.
constexpr size_t kRingBytes = 1 << 16;

struct Record {
  uint32_t length;
  uint64_t hostNanos;
};

struct InPort {
  jack_port_t* port = nullptr;
  jack_ringbuffer_t* ring = nullptr;
  PacketFn onPacket;
};

struct OutPort {
  jack_port_t* port = nullptr;
  jack_ringbuffer_t* ring = nullptr;
  std::atomic<bool> closing{false};  // set before the port leaves the list
  std::atomic<bool> quiet{false};    // a cycle since `closing` sent all and left the buffer empty
};

// The ports a process cycle serves. A published list is never changed: opening or closing a
// port publishes a new one, so the process thread never waits for, nor skips a cycle because
// of, a change made on another thread.
struct PortList {
  std::vector<InPort*> ins;
  std::vector<OutPort*> outs;
};

class JackClient;

class JackInput : public InputConnection {
 public:
  JackInput(JackClient& client, InPort* port) : client_(client), port_(port) {}
  ~JackInput() override;

 private:
  JackClient& client_;
  InPort* port_;
};

class JackOutput : public OutputConnection {
 public:
  JackOutput(JackClient& client, OutPort* port) : client_(client), port_(port) {}
  ~JackOutput() override;
  void send(std::span<const uint8_t> bytes) override;

 private:
  JackClient& client_;
  OutPort* port_;
};

class JackClient : public Client {
 public:
  JackClient(jack_client_t* client, std::function<void()> duringChange)
      : client_(client), duringChange_(std::move(duringChange)) {
    current_.store(list_.get());
    sem_init(&arrived_, 0, 0);
    jack_set_process_callback(client_, &JackClient::process, this);
    jack_on_shutdown(client_, &JackClient::shutdown, this);
    delivery_ = std::thread([this] { deliver(); });
    jack_activate(client_);
  }
  ~JackClient() override {
    stop_.store(true);
    sem_post(&arrived_);
    delivery_.join();
    closeClient();
    // The client is closed (or freed by libjack): no cycle reads a list or a port any more.
    for (InPort* p : list_->ins) freeIn(p);
    for (OutPort* p : list_->outs) freeOut(p);
    for (InPort* p : keptIns_) freeIn(p);
    for (OutPort* p : keptOuts_) freeOut(p);
    sem_destroy(&arrived_);
  }

  // Once the server has gone the client is only closed: libjack frees every client of the
  // process at the next opening, so nothing else may be done with it (jack_clients::Hold).
  bool alive() const override { return !hold_.lost(); }

  std::optional<std::vector<Endpoint>> sources() override { return list(JackPortIsOutput); }
  std::optional<std::vector<Endpoint>> destinations() override { return list(JackPortIsInput); }

  std::unique_ptr<InputConnection> connectSource(const Endpoint& source, const std::string& portName,
                                                 PacketFn onPacket) override {
    if (!alive()) return nullptr;
    jack_port_t* port = takeSpare(spareIns_);
    if (port == nullptr) {
      withClient([&](jack_client_t* c) {
        port = jack_port_register(c, uniquePortName(portName).c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
      });
    }
    if (port == nullptr) return nullptr;
    auto* in = new InPort{port, jack_ringbuffer_create(kRingBytes), std::move(onPacket)};
    {
      std::lock_guard lock(portsMutex_);
      auto next = std::make_unique<PortList>(*list_);
      next->ins.push_back(in);
      publish(std::move(next));
    }
    int connected = -1;
    withClient([&](jack_client_t* c) { connected = jack_connect(c, source.key.c_str(), jack_port_name(port)); });
    if (connected != 0) {
      JackInput drop(*this, in);
      return nullptr;
    }
    return std::make_unique<JackInput>(*this, in);
  }

  std::unique_ptr<OutputConnection> openDestination(const Endpoint& destination,
                                                    const std::string& portName) override {
    if (!alive()) return nullptr;
    jack_port_t* port = takeSpare(spareOuts_);
    if (port == nullptr) {
      withClient([&](jack_client_t* c) {
        port = jack_port_register(c, uniquePortName(portName).c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
      });
    }
    if (port == nullptr) return nullptr;
    auto* out = new OutPort{port, jack_ringbuffer_create(kRingBytes)};
    {
      std::lock_guard lock(portsMutex_);
      auto next = std::make_unique<PortList>(*list_);
      next->outs.push_back(out);
      publish(std::move(next));
    }
    int connected = -1;
    withClient([&](jack_client_t* c) { connected = jack_connect(c, jack_port_name(port), destination.key.c_str()); });
    if (connected != 0) {
      JackOutput drop(*this, out);
      return nullptr;
    }
    return std::make_unique<JackOutput>(*this, out);
  }

  // libjack walks the client's port list on its notice thread at every latency notice (the
  // server sends them whenever the graph changes, a port closed here among them) while
  // jack_port_unregister erases from that list on the caller's thread, with no lock between the
  // two: closing the ports one by one while the client runs let the notice thread read a freed
  // list node (SIGSEGV). So a port is never unregistered while the client runs: a closed
  // connection's port is only disconnected and kept for the next connection, and at the end the
  // client is closed first, which ends its notice thread before the server removes its ports;
  // the connections dropped afterwards only free their own parts.
  void closeIn(InPort* in) {
    {
      std::lock_guard delivery(deliveryMutex_);
      std::lock_guard lock(portsMutex_);
      auto next = std::make_unique<PortList>(*list_);
      std::erase(next->ins, in);
      if (!publish(std::move(next))) {
        in->onPacket = nullptr;  // delivers nothing more
        keptIns_.push_back(in);
        return;
      }
    }
    keepSpare(spareIns_, in->port);
    freeIn(in);
  }

  void closeBeforeConnections() override {
    std::vector<OutPort*> outs;
    {
      std::lock_guard lock(portsMutex_);
      outs = list_->outs;
    }
    waitUntilSent(outs);
    closeClient();
  }

  void closeOut(OutPort* out) {
    waitUntilSent({out});
    {
      std::lock_guard lock(portsMutex_);
      auto next = std::make_unique<PortList>(*list_);
      std::erase(next->outs, out);
      if (!publish(std::move(next))) {
        keptOuts_.push_back(out);
        return;
      }
    }
    // Its buffer was left empty by its last cycle (waitUntilSent), or is cleared by the first
    // cycle of its next connection before a destination reads it.
    keepSpare(spareOuts_, out->port);
    freeOut(out);
  }

  void queue(OutPort* out, std::span<const uint8_t> bytes) {
    const Record r{static_cast<uint32_t>(bytes.size()), 0};
    if (bytes.empty() || jack_ringbuffer_write_space(out->ring) < sizeof r + bytes.size()) return;
    jack_ringbuffer_write(out->ring, reinterpret_cast<const char*>(&r), sizeof r);
    jack_ringbuffer_write(out->ring, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

 private:
  // Runs `use` with the client unless it has been closed; false then. Every use of the client
  // but the process cycle's goes through here, so none overlaps or follows its closing.
  // Not once the server has gone: the holder then only lets go, and libjack may have freed the
  // client already (jack_clients::libraryFreesItsClients).
  template <class Use>
  bool withClient(Use use) {
    std::lock_guard lock(clientMutex_);
    if (closed_) return false;
    const jack_clients::Hold::Use inUse(hold_);
    if (!inUse) return false;
    use(client_);
    return true;
  }

  // Once its server has gone the client is closed without waiting for its owner to drop it:
  // until then no client may be opened anywhere in the process (jack_clients).
  void closeClient() {
    std::lock_guard lock(clientMutex_);
    if (closed_) return;
    hold_.close(client_);
    closed_ = true;
  }

  // JACK goes on delivering the events of a port's last cycle until the port is gone, so a
  // port leaves the list only after its queued sends are out and one cycle has left its buffer
  // empty. A server that runs no cycles, or a client closed already, is not waited for long.
  void waitUntilSent(const std::vector<OutPort*>& outs) {
    for (OutPort* out : outs) out->closing.store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    const auto sent = [&] {
      return std::all_of(outs.begin(), outs.end(), [](const OutPort* out) { return out->quiet.load(); });
    };
    while (!sent() && alive() && !isClosed() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  bool isClosed() {
    std::lock_guard lock(clientMutex_);
    return closed_;
  }

  // A port kept from a closed connection, disconnected from everything; null when there is none.
  jack_port_t* takeSpare(std::vector<jack_port_t*>& spares) {
    std::lock_guard lock(portsMutex_);
    if (spares.empty()) return nullptr;
    jack_port_t* port = spares.back();
    spares.pop_back();
    return port;
  }
  // Disconnects the port of a closed connection and keeps it for the next one. A client that
  // cannot be asked any more (closed, or its server gone) keeps it only until it is dropped.
  void keepSpare(std::vector<jack_port_t*>& spares, jack_port_t* port) {
    if (!withClient([&](jack_client_t* c) { jack_port_disconnect(c, port); })) return;
    std::lock_guard lock(portsMutex_);
    spares.push_back(port);
  }

  static void freeIn(InPort* in) {
    jack_ringbuffer_free(in->ring);
    delete in;
  }
  static void freeOut(OutPort* out) {
    jack_ringbuffer_free(out->ring);
    delete out;
  }

  std::string uniquePortName(const std::string& base) {
    const int n = ++portCount_;
    return n == 1 ? base : base + "-" + std::to_string(n);
  }

  // Makes `next` the list the process cycles serve, and frees the old one once no cycle reads
  // it any more; true then, and only then may a port left out of `next` be freed or serve
  // another connection. False when the client was closed or lost its server meanwhile: its process thread
  // may then have been ended inside a cycle (libjack cancels it as it frees the client), leaving
  // that cycle's mark for good, so the old list and the ports left out of `next` are kept until
  // the client is dropped. Caller holds portsMutex_.
  bool publish(std::unique_ptr<PortList> next) {
    if (duringChange_) duringChange_();
    const PortList* old = list_.get();
    current_.store(next.get());
    // A cycle that took the old list before the store above may still be reading it; one
    // cycle at most, since every later cycle takes the new list. So may the cycle that was
    // reading a list retired below when it was: the client's process thread goes on where the
    // hold is lost with the server still running (another client's loss), and the ports of the
    // retired list are in the later ones too.
    const auto beingRead = [&](const PortList* list) {
      return list == old || std::any_of(retiredLists_.begin(), retiredLists_.end(),
                                         [&](const auto& retired) { return retired.get() == list; });
    };
    while (beingRead(inCycle_.load())) {
      if (!alive() || isClosed()) {
        retiredLists_.push_back(std::move(list_));
        list_ = std::move(next);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    list_ = std::move(next);
    return true;
  }

  // The process thread's side of publish(): the current list, marked as read by this cycle
  // until leaveList(). Neither waits nor allocates.
  const PortList& enterList() {
    const PortList* list = current_.load();
    inCycle_.store(list);
    // A list published between the load and the mark may already be on its way to being
    // freed (its publisher saw no mark): take the newer one.
    for (const PortList* now = current_.load(); now != list; now = current_.load()) {
      list = now;
      inCycle_.store(list);
    }
    return *list;
  }
  void leaveList() { inCycle_.store(nullptr); }

  std::optional<std::vector<Endpoint>> list(unsigned long flags) {
    if (!alive()) return std::nullopt;
    std::vector<Endpoint> endpoints;
    const char** names = nullptr;
    if (!withClient([&](jack_client_t* c) { names = jack_get_ports(c, nullptr, JACK_DEFAULT_MIDI_TYPE, flags); })) {
      return std::nullopt;
    }
    if (names == nullptr) return endpoints;
    for (const char** n = names; *n != nullptr; ++n) endpoints.push_back({*n, *n});
    jack_free(names);
    return endpoints;
  }

  // JACK's process thread, which the client's closing cancels asynchronously wherever it is: a
  // cycle runs whole, with the cancel held off (one cut inside it would leave its list marked in
  // use, or a ring's bytes half copied).
  static int process(jack_nframes_t frames, void* arg) {
    struct Cycle {
      JackClient* self;
      jack_nframes_t frames;
    } cycle{static_cast<JackClient*>(arg), frames};
    jack_clients::withCancellationHeldOff(
        [](void* c) { static_cast<Cycle*>(c)->self->runCycle(static_cast<Cycle*>(c)->frames); }, &cycle);
    return 0;
  }

  // Moves received events into each input's ring and queued sends out. Every cycle does its work,
  // also while a port is being opened or closed: JACK's buffers hold one cycle's events, so a
  // skipped cycle would lose its input and repeat its output.
  void runCycle(jack_nframes_t frames) {
    const PortList& ports = enterList();
    // Events of this cycle's buffer arrived during the last period: an event at offset t was
    // received (frames - t + framesSinceStart) frames ago, on the same clock as every other
    // timestamp of the bridge.
    const uint64_t now = hostNanosNow();
    const jack_nframes_t sinceStart = jack_frames_since_cycle_start(client_);
    const double nanosPerFrame = 1e9 / static_cast<double>(jack_get_sample_rate(client_));
    bool received = false;
    for (InPort* in : ports.ins) {
      void* buffer = jack_port_get_buffer(in->port, frames);
      const uint32_t count = jack_midi_get_event_count(buffer);
      for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buffer, i) != 0 || ev.size == 0) continue;
        const auto ago = static_cast<uint64_t>((frames - ev.time + sinceStart) * nanosPerFrame);
        const Record r{static_cast<uint32_t>(ev.size), now > ago ? now - ago : 1};
        if (jack_ringbuffer_write_space(in->ring) < sizeof r + ev.size) continue;
        jack_ringbuffer_write(in->ring, reinterpret_cast<const char*>(&r), sizeof r);
        jack_ringbuffer_write(in->ring, reinterpret_cast<const char*>(ev.buffer), ev.size);
        received = true;
      }
    }
    for (OutPort* out : ports.outs) {
      void* buffer = jack_port_get_buffer(out->port, frames);
      jack_midi_clear_buffer(buffer);
      const bool closing = out->closing.load();
      bool wrote = false;
      Record r;
      while (jack_ringbuffer_read_space(out->ring) >= sizeof r) {
        jack_ringbuffer_peek(out->ring, reinterpret_cast<char*>(&r), sizeof r);
        if (jack_ringbuffer_read_space(out->ring) < sizeof r + r.length) break;
        jack_midi_data_t* slot = jack_midi_event_reserve(buffer, 0, r.length);
        if (slot == nullptr) break;  // the cycle's buffer is full: the rest waits a cycle
        jack_ringbuffer_read_advance(out->ring, sizeof r);
        jack_ringbuffer_read(out->ring, reinterpret_cast<char*>(slot), r.length);
        wrote = true;
      }
      if (closing && !wrote && jack_ringbuffer_read_space(out->ring) == 0) out->quiet.store(true);
    }
    leaveList();
    if (received) sem_post(&arrived_);
  }

  static void shutdown(void* arg) { static_cast<JackClient*>(arg)->hold_.serverGone(); }

  // "al-midi-in": hands received packets to their connections, in order, off JACK's thread.
  void deliver() {
    watcher::nameThisThread("al-midi-in");
    std::vector<uint8_t> bytes;
    while (!stop_.load()) {
      timespec until{};
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += 100'000'000;
      if (until.tv_nsec >= 1'000'000'000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000;
      }
      sem_timedwait(&arrived_, &until);
      if (!alive()) closeClient();
      std::lock_guard delivery(deliveryMutex_);
      std::vector<InPort*> ins;
      {
        std::lock_guard lock(portsMutex_);
        ins = list_->ins;
      }
      for (InPort* in : ins) {
        Record r;
        while (jack_ringbuffer_read_space(in->ring) >= sizeof r) {
          // The process thread writes a record's header and its bytes one after the other: one
          // whose bytes are not in yet waits for them (the cycle that writes them says so).
          jack_ringbuffer_peek(in->ring, reinterpret_cast<char*>(&r), sizeof r);
          if (jack_ringbuffer_read_space(in->ring) < sizeof r + r.length) break;
          jack_ringbuffer_read_advance(in->ring, sizeof r);
          bytes.resize(r.length);
          jack_ringbuffer_read(in->ring, reinterpret_cast<char*>(bytes.data()), r.length);
          if (in->onPacket) in->onPacket(bytes, r.hostNanos);
        }
      }
    }
  }

  jack_client_t* client_;
  jack_clients::Hold hold_;
  std::mutex clientMutex_;
  bool closed_ = false;  // under clientMutex_
  std::function<void()> duringChange_;
  std::atomic<bool> stop_{false};
  std::mutex portsMutex_;     // serialises changes of the port list; the process thread never takes it
  std::mutex deliveryMutex_;  // held while packets are handed out, so a closed input gets none
  std::unique_ptr<PortList> list_ = std::make_unique<PortList>();  // the newest list, under portsMutex_
  // Under portsMutex_: lists and ports a cycle of a client that is gone may still have been
  // reading (publish), freed with the client; and the ports of closed connections, registered
  // still, for the next ones.
  std::vector<std::unique_ptr<PortList>> retiredLists_;
  std::vector<InPort*> keptIns_;
  std::vector<OutPort*> keptOuts_;
  std::vector<jack_port_t*> spareIns_;
  std::vector<jack_port_t*> spareOuts_;
  std::atomic<const PortList*> current_{nullptr};  // list_, as the process thread reads it
  std::atomic<const PortList*> inCycle_{nullptr};  // the list a running cycle reads, or null
  int portCount_ = 0;
  sem_t arrived_;
  std::thread delivery_;
};

JackInput::~JackInput() { client_.closeIn(port_); }
JackOutput::~JackOutput() { client_.closeOut(port_); }
void JackOutput::send(std::span<const uint8_t> bytes) { client_.queue(port_, bytes); }

class JackWatch : public Watch {
 public:
  JackWatch(jack_client_t* client, std::function<void()> onNotification)
      : client_(client), onNotification_(std::move(onNotification)) {
    jack_set_port_registration_callback(client_, &JackWatch::portRegistered, this);
    jack_set_port_rename_callback(client_, &JackWatch::portRenamed, this);
    jack_set_client_registration_callback(client_, &JackWatch::clientRegistered, this);
    jack_on_shutdown(client_, &JackWatch::serverGone, this);
    jack_activate(client_);
  }
  ~JackWatch() override { hold_.close(client_); }
  // A watch on a gone server hears nothing more; the watcher replaces it.
  bool alive() const override { return !hold_.lost(); }
  bool runFor(std::chrono::milliseconds slice) override {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, slice, [&] { return notices_ != seen_; });
    const bool handled = notices_ != seen_;
    seen_ = notices_;
    return handled;
  }

 private:
  void notice() {
    onNotification_();
    {
      std::lock_guard lock(mutex_);
      ++notices_;
    }
    cv_.notify_all();
  }
  // On libjack's notice thread, which the watch's closing cancels wherever it is.
  static void noticeHeard(void* arg) {
    jack_clients::withCancellationHeldOff([](void* watch) { static_cast<JackWatch*>(watch)->notice(); }, arg);
  }
  static void portRegistered(jack_port_id_t, int, void* arg) { noticeHeard(arg); }
  static void portRenamed(jack_port_id_t, const char*, const char*, void* arg) { noticeHeard(arg); }
  static void clientRegistered(const char*, int, void* arg) { noticeHeard(arg); }
  static void serverGone(void* arg) {
    static_cast<JackWatch*>(arg)->hold_.serverGone();
    noticeHeard(arg);
  }

  jack_client_t* client_;
  jack_clients::Hold hold_;
  std::function<void()> onNotification_;
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t notices_ = 0;
  uint64_t seen_ = 0;
};

class JackMidiBackend : public Backend {
 public:
  explicit JackMidiBackend(JackMidiOptions options) : options_(std::move(options)) {}
  // Each is made in the turn of its opening, so that its hold counts the client before any
  // other opening could free it.
  std::unique_ptr<Client> createClient(const std::string& name) override {
    std::unique_ptr<Client> made;
    jack_clients::open(name, [&](jack_client_t* client) {
      made = std::make_unique<JackClient>(client, options_.duringPortListChange);
    });
    return made;
  }
  std::unique_ptr<Watch> createWatch(const std::string& name,
                                     std::function<void()> onNotification) override {
    std::unique_ptr<Watch> made;
    jack_clients::open(name, [&](jack_client_t* client) {
      made = std::make_unique<JackWatch>(client, std::move(onNotification));
    });
    return made;
  }

 private:
  JackMidiOptions options_;
};

}  // namespace

void silenceJackDiagnostics() {
  // Set every time: JUCE's JACK device sets libjack's error function to its own as it opens its
  // client, and the one function serves the whole process.
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
}

std::shared_ptr<Backend> makeJackMidiBackend(JackMidiOptions options) {
  return std::make_shared<JackMidiBackend>(std::move(options));
}

}  // namespace auralith_midi::device
