#include "auralith-midi/JackMidiBackend.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "auralith-midi/MidiWatcher.h"

namespace auralith_midi::device {

namespace {

// JACK writes its own diagnostics to standard error; a server that is not running is an
// expected state here, not an error to print.
void quiet(const char*) {}

void silenceJack() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
  });
}

jack_client_t* openClient(const std::string& name) {
  silenceJack();
  jack_status_t status{};
  return jack_client_open(name.c_str(), JackNoStartServer, &status);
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
  explicit JackClient(jack_client_t* client) : client_(client) {
    sem_init(&arrived_, 0, 0);
    jack_set_process_callback(client_, &JackClient::process, this);
    jack_on_shutdown(client_, &JackClient::shutdown, this);
    delivery_ = std::thread([this] { deliver(); });
    jack_activate(client_);
  }
  ~JackClient() override {
    jack_deactivate(client_);
    stop_.store(true);
    sem_post(&arrived_);
    delivery_.join();
    jack_client_close(client_);
    for (InPort* p : ins_) freeIn(p);
    for (OutPort* p : outs_) freeOut(p);
    sem_destroy(&arrived_);
  }

  bool alive() const override { return alive_.load(); }

  std::optional<std::vector<Endpoint>> sources() override { return list(JackPortIsOutput); }
  std::optional<std::vector<Endpoint>> destinations() override { return list(JackPortIsInput); }

  std::unique_ptr<InputConnection> connectSource(const Endpoint& source, const std::string& portName,
                                                 PacketFn onPacket) override {
    if (!alive()) return nullptr;
    jack_port_t* port = jack_port_register(client_, uniquePortName(portName).c_str(),
                                           JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port == nullptr) return nullptr;
    auto* in = new InPort{port, jack_ringbuffer_create(kRingBytes), std::move(onPacket)};
    {
      std::lock_guard lock(portsMutex_);
      ins_.push_back(in);
    }
    if (jack_connect(client_, source.key.c_str(), jack_port_name(port)) != 0) {
      JackInput drop(*this, in);
      return nullptr;
    }
    return std::make_unique<JackInput>(*this, in);
  }

  std::unique_ptr<OutputConnection> openDestination(const Endpoint& destination,
                                                    const std::string& portName) override {
    if (!alive()) return nullptr;
    jack_port_t* port = jack_port_register(client_, uniquePortName(portName).c_str(),
                                           JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (port == nullptr) return nullptr;
    auto* out = new OutPort{port, jack_ringbuffer_create(kRingBytes)};
    {
      std::lock_guard lock(portsMutex_);
      outs_.push_back(out);
    }
    if (jack_connect(client_, jack_port_name(port), destination.key.c_str()) != 0) {
      JackOutput drop(*this, out);
      return nullptr;
    }
    return std::make_unique<JackOutput>(*this, out);
  }

  void closeIn(InPort* in) {
    {
      std::lock_guard delivery(deliveryMutex_);
      std::lock_guard lock(portsMutex_);
      std::erase(ins_, in);
    }
    jack_port_unregister(client_, in->port);
    freeIn(in);
  }

  void closeOut(OutPort* out) {
    {
      std::lock_guard lock(portsMutex_);
      std::erase(outs_, out);
    }
    jack_port_unregister(client_, out->port);
    freeOut(out);
  }

  void queue(OutPort* out, std::span<const uint8_t> bytes) {
    const Record r{static_cast<uint32_t>(bytes.size()), 0};
    if (bytes.empty() || jack_ringbuffer_write_space(out->ring) < sizeof r + bytes.size()) return;
    jack_ringbuffer_write(out->ring, reinterpret_cast<const char*>(&r), sizeof r);
    jack_ringbuffer_write(out->ring, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

 private:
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

  std::optional<std::vector<Endpoint>> list(unsigned long flags) {
    if (!alive()) return std::nullopt;
    std::vector<Endpoint> endpoints;
    const char** names = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    if (names == nullptr) return endpoints;
    for (const char** n = names; *n != nullptr; ++n) endpoints.push_back({*n, *n});
    jack_free(names);
    return endpoints;
  }

  // JACK's process thread: moves received events into each input's ring and queued sends out.
  // A cycle in which a port is being added or removed skips its work rather than wait.
  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackClient*>(arg);
    std::unique_lock lock(self->portsMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return 0;
    // Events of this cycle's buffer arrived during the last period: an event at offset t was
    // received (frames - t + framesSinceStart) frames ago, on the same clock as every other
    // timestamp of the bridge.
    const uint64_t now = hostNanosNow();
    const jack_nframes_t sinceStart = jack_frames_since_cycle_start(self->client_);
    const double nanosPerFrame = 1e9 / static_cast<double>(jack_get_sample_rate(self->client_));
    bool received = false;
    for (InPort* in : self->ins_) {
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
    for (OutPort* out : self->outs_) {
      void* buffer = jack_port_get_buffer(out->port, frames);
      jack_midi_clear_buffer(buffer);
      Record r;
      while (jack_ringbuffer_read_space(out->ring) >= sizeof r) {
        jack_ringbuffer_peek(out->ring, reinterpret_cast<char*>(&r), sizeof r);
        if (jack_ringbuffer_read_space(out->ring) < sizeof r + r.length) break;
        jack_midi_data_t* slot = jack_midi_event_reserve(buffer, 0, r.length);
        if (slot == nullptr) break;  // the cycle's buffer is full: the rest waits a cycle
        jack_ringbuffer_read_advance(out->ring, sizeof r);
        jack_ringbuffer_read(out->ring, reinterpret_cast<char*>(slot), r.length);
      }
    }
    if (received) sem_post(&self->arrived_);
    return 0;
  }

  static void shutdown(void* arg) { static_cast<JackClient*>(arg)->alive_.store(false); }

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
      std::lock_guard delivery(deliveryMutex_);
      std::vector<InPort*> ins;
      {
        std::lock_guard lock(portsMutex_);
        ins = ins_;
      }
      for (InPort* in : ins) {
        Record r;
        while (jack_ringbuffer_read_space(in->ring) >= sizeof r) {
          jack_ringbuffer_read(in->ring, reinterpret_cast<char*>(&r), sizeof r);
          bytes.resize(r.length);
          jack_ringbuffer_read(in->ring, reinterpret_cast<char*>(bytes.data()), r.length);
          if (in->onPacket) in->onPacket(bytes, r.hostNanos);
        }
      }
    }
  }

  jack_client_t* client_;
  std::atomic<bool> alive_{true};
  std::atomic<bool> stop_{false};
  std::mutex portsMutex_;     // the port lists; the process thread only tries it
  std::mutex deliveryMutex_;  // held while packets are handed out, so a closed input gets none
  std::vector<InPort*> ins_;
  std::vector<OutPort*> outs_;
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
  ~JackWatch() override {
    jack_deactivate(client_);
    jack_client_close(client_);
  }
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
  static void portRegistered(jack_port_id_t, int, void* arg) { static_cast<JackWatch*>(arg)->notice(); }
  static void portRenamed(jack_port_id_t, const char*, const char*, void* arg) {
    static_cast<JackWatch*>(arg)->notice();
  }
  static void clientRegistered(const char*, int, void* arg) { static_cast<JackWatch*>(arg)->notice(); }
  static void serverGone(void* arg) { static_cast<JackWatch*>(arg)->notice(); }

  jack_client_t* client_;
  std::function<void()> onNotification_;
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t notices_ = 0;
  uint64_t seen_ = 0;
};

class JackMidiBackend : public Backend {
 public:
  std::unique_ptr<Client> createClient(const std::string& name) override {
    jack_client_t* client = openClient(name);
    if (client == nullptr) return nullptr;
    return std::make_unique<JackClient>(client);
  }
  std::unique_ptr<Watch> createWatch(const std::string& name,
                                     std::function<void()> onNotification) override {
    jack_client_t* client = openClient(name);
    if (client == nullptr) return nullptr;
    return std::make_unique<JackWatch>(client, std::move(onNotification));
  }
};

}  // namespace

std::shared_ptr<Backend> makeJackMidiBackend() { return std::make_shared<JackMidiBackend>(); }

}  // namespace auralith_midi::device
