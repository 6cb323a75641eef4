/*
 * Lists, connects and watches MIDI ports through the ALSA sequencer. A client uses one sequencer
 * handle for listing and output, and on the first input connection opens a second one with a
 * thread that reads events and passes their bytes to the callback of the port they arrived on. A
 * watch has a handle of its own, subscribed to the system's announcements, and does its work on
 * the thread that calls runFor. Listing gives each endpoint a "client:port" key, and connecting
 * parses that key again.
 */
#include "auralith-midi/AlsaSeqBackend.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "auralith-midi/MidiWatcher.h"

namespace auralith_midi::device {

namespace {

snd_seq_t* openSequencer(const std::string& clientName) {
  if (access("/dev/snd/seq", F_OK) != 0) return nullptr;  // spares ALSA's error line
  snd_seq_t* seq = nullptr;
  // Non-blocking mode matters to the read loops below: they drain events until the call returns an
  // error, and a blocking handle would hang there once the queue was empty.
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return nullptr;
  snd_seq_set_client_name(seq, clientName.c_str());
  return seq;
}

std::string keyOf(int client, int port) { return std::to_string(client) + ":" + std::to_string(port); }

// Reverses keyOf, so "128:0" gives client 128 and port 0. Both numbers must be present.
bool parseKey(const std::string& key, int& client, int& port) {
  return std::sscanf(key.c_str(), "%d:%d", &client, &port) == 2;
}

// Waits up to `ms` for input on the sequencer's descriptors.
bool waitForInput(snd_seq_t* seq, int ms) {
  const int count = snd_seq_poll_descriptors_count(seq, POLLIN);
  if (count <= 0) return false;
  std::vector<pollfd> fds(static_cast<size_t>(count));
  snd_seq_poll_descriptors(seq, fds.data(), static_cast<unsigned>(count), POLLIN);
  // A timeout and a failed poll both give false; callers treat either as no input yet.
  return poll(fds.data(), fds.size(), ms) > 0;
}

class AlsaInput;

// Input side of a client: its own sequencer handle and the thread that reads its events.
class AlsaInputReader {
 public:
  // Takes ownership of the handle. The thread starts last because run uses decoder_ without a
  // lock.
  explicit AlsaInputReader(snd_seq_t* seq) : seq_(seq) {
    snd_midi_event_new(256, &decoder_);
    // Turns off running status, so each decoded message carries its status byte: two note-ons in a
    // row on one channel both come out as three bytes.
    if (decoder_ != nullptr) snd_midi_event_no_status(decoder_, 1);
    thread_ = std::thread([this] { run(); });
  }
  ~AlsaInputReader() {
    stop_.store(true);
    // The thread uses the decoder and the handle, so it must have ended before either is released.
    // It sees the stop flag after at most about one 100 ms wait, or once the events in hand are
    // drained.
    if (thread_.joinable()) thread_.join();
    if (decoder_ != nullptr) snd_midi_event_free(decoder_);
    snd_seq_close(seq_);
  }
  snd_seq_t* seq() const { return seq_; }
  void add(int port, PacketFn fn) {
    std::lock_guard lock(mutex_);
    handlers_[port] = std::move(fn);
  }
  void remove(int port) {
    std::lock_guard lock(mutex_);  // also waits for a delivery in progress
    handlers_.erase(port);
  }

 private:
  void run() {
    watcher::nameThisThread("al-midi-in");
    std::vector<uint8_t> bytes;
    while (!stop_.load()) {
      // The wait is kept short so that the stop flag is looked at even when no event arrives.
      if (!waitForInput(seq_, 100)) continue;
      snd_seq_event_t* ev = nullptr;
      // Any negative result ends the inner loop, an empty queue included, and the outer loop waits
      // again.
      while (snd_seq_event_input(seq_, &ev) >= 0 && ev != nullptr) {
        bytes.clear();
        if (ev->type == SND_SEQ_EVENT_SYSEX) {
          // The data belongs to the event, so it is copied. Each system exclusive event becomes
          // one packet; a message spread over several events is not joined here.
          const auto* p = static_cast<const uint8_t*>(ev->data.ext.ptr);
          bytes.assign(p, p + ev->data.ext.len);
        } else if (decoder_ != nullptr) {
          uint8_t buffer[16];
          const long n = snd_midi_event_decode(decoder_, buffer, sizeof buffer, ev);
          // Events with no MIDI form, such as subscription notices, decode to no bytes and are
          // skipped below.
          if (n > 0) bytes.assign(buffer, buffer + n);
        }
        if (bytes.empty()) continue;
        // Held during the callback, which is what lets remove wait for a delivery to finish. A
        // callback must therefore not add or remove a connection on this reader.
        std::lock_guard lock(mutex_);
        const auto it = handlers_.find(ev->dest.port);
        // The destination port is our own port, the key under which add stored the callback. The
        // time is taken at delivery, not from the event.
        if (it != handlers_.end()) it->second(bytes, hostNanosNow());
      }
    }
  }

  snd_seq_t* seq_;
  snd_midi_event_t* decoder_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::unordered_map<int, PacketFn> handlers_;
  std::thread thread_;
};

class AlsaInput : public InputConnection {
 public:
  AlsaInput(std::shared_ptr<AlsaInputReader> reader, int port) : reader_(std::move(reader)), port_(port) {}
  ~AlsaInput() override {
    // The callback goes first: after remove returns it is not called again, and only then is the
    // port deleted.
    reader_->remove(port_);
    snd_seq_delete_simple_port(reader_->seq(), port_);
  }

 private:
  // Shared with the client and the other inputs, so the reading thread lives until the last of
  // them is gone.
  std::shared_ptr<AlsaInputReader> reader_;
  int port_;
};

class AlsaOutput : public OutputConnection {
 public:
  AlsaOutput(snd_seq_t* seq, int port) : seq_(seq), port_(port) {}
  ~AlsaOutput() override { snd_seq_delete_simple_port(seq_, port_); }
  void send(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) return;
    snd_midi_event_t* encoder = nullptr;
    // A new encoder for each call means no partial message or running status carries over from an
    // earlier send. Its buffer holds the whole input, so a long system exclusive message can
    // become a single event.
    if (snd_midi_event_new(std::max<size_t>(bytes.size(), 16), &encoder) < 0) return;
    size_t at = 0;
    while (at < bytes.size()) {
      snd_seq_event_t ev;
      snd_seq_ev_clear(&ev);
      // Consumes bytes up to the end of one message: for 90 3C 40 80 3C 00 the first round uses
      // three bytes and sends a note-on, the second sends the note-off.
      const long used = snd_midi_event_encode(encoder, bytes.data() + at,
                                              static_cast<long>(bytes.size() - at), &ev);
      // Without progress the loop would never end, so the rest of the packet is given up.
      if (used <= 0) break;
      at += static_cast<size_t>(used);
      // The bytes used so far do not complete a message. If the packet ends here, nothing is sent
      // for them.
      if (ev.type == SND_SEQ_EVENT_NONE) continue;
      snd_seq_ev_set_source(&ev, port_);
      // Addresses the event to the port's subscribers, here the destination joined in
      // openDestination. Direct mode and direct output bypass the queue and the output buffer, so
      // no drain call is needed.
      snd_seq_ev_set_subs(&ev);
      snd_seq_ev_set_direct(&ev);
      snd_seq_event_output_direct(seq_, &ev);
    }
    snd_midi_event_free(encoder);
  }

 private:
  // Borrowed from the AlsaClient, which closes it, so an output must be destroyed before its
  // client.
  snd_seq_t* seq_;
  int port_;
};

class AlsaClient : public Client {
 public:
  AlsaClient(snd_seq_t* out, std::string name) : out_(out), name_(std::move(name)) {}
  ~AlsaClient() override {
    // Gives up only the client's share of the reader; inputs that still exist keep it running.
    reader_.reset();
    snd_seq_close(out_);
  }

  std::optional<std::vector<Endpoint>> sources() override { return list(true); }
  std::optional<std::vector<Endpoint>> destinations() override { return list(false); }

  std::unique_ptr<InputConnection> connectSource(const Endpoint& source, const std::string& portName,
                                                 PacketFn onPacket) override {
    int client = 0, port = 0;
    if (!parseKey(source.key, client, port)) return nullptr;
    // The second handle and its thread are made on the first input, so a client that only sends
    // never has them.
    if (!reader_) {
      snd_seq_t* in = openSequencer(name_);
      if (in == nullptr) return nullptr;
      reader_ = std::make_shared<AlsaInputReader>(in);
    }
    // The capabilities are seen from the other side: an input port is one that others may write to
    // and subscribe to for writing.
    const int ours = snd_seq_create_simple_port(
        reader_->seq(), portName.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (ours < 0) return nullptr;
    // Registered before the subscription exists, so that the first event already finds its
    // callback. If connecting fails, callback and port are taken back.
    reader_->add(ours, std::move(onPacket));
    if (snd_seq_connect_from(reader_->seq(), ours, client, port) < 0) {
      reader_->remove(ours);
      snd_seq_delete_simple_port(reader_->seq(), ours);
      return nullptr;
    }
    return std::make_unique<AlsaInput>(reader_, ours);
  }

  std::unique_ptr<OutputConnection> openDestination(const Endpoint& destination,
                                                    const std::string& portName) override {
    int client = 0, port = 0;
    if (!parseKey(destination.key, client, port)) return nullptr;
    const int ours = snd_seq_create_simple_port(
        out_, portName.c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (ours < 0) return nullptr;
    // A port that could not be joined to its destination is removed again, so a failed attempt
    // leaves nothing behind.
    if (snd_seq_connect_to(out_, ours, client, port) < 0) {
      snd_seq_delete_simple_port(out_, ours);
      return nullptr;
    }
    return std::make_unique<AlsaOutput>(out_, ours);
  }

 private:
  // Walks all clients and their ports on the output handle. The result always holds a list, which
  // is empty when no port qualifies.
  std::optional<std::vector<Endpoint>> list(bool sources) {
    // Both bits are required: a port that can be read but not subscribed to could not be connected
    // later.
    const unsigned wanted = sources ? (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ)
                                    : (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    std::vector<Endpoint> endpoints;
    snd_seq_client_info_t* clientInfo = nullptr;
    snd_seq_port_info_t* portInfo = nullptr;
    snd_seq_client_info_alloca(&clientInfo);
    snd_seq_port_info_alloca(&portInfo);
    // The queries return the next entry after the given number, so -1 starts at the first one. The
    // port number is reset in the same way for each client.
    snd_seq_client_info_set_client(clientInfo, -1);
    while (snd_seq_query_next_client(out_, clientInfo) >= 0) {
      const int client = snd_seq_client_info_get_client(clientInfo);
      // The system client offers the timer and announcement ports, which are not MIDI devices.
      if (client == SND_SEQ_CLIENT_SYSTEM) continue;
      snd_seq_port_info_set_client(portInfo, client);
      snd_seq_port_info_set_port(portInfo, -1);
      while (snd_seq_query_next_port(out_, portInfo) >= 0) {
        const unsigned caps = snd_seq_port_info_get_capability(portInfo);
        // Ports marked as not for export are hidden even when their other capabilities match.
        if ((caps & wanted) != wanted || (caps & SND_SEQ_PORT_CAP_NO_EXPORT) != 0) continue;
        const char* name = snd_seq_port_info_get_name(portInfo);
        endpoints.push_back({keyOf(client, snd_seq_port_info_get_port(portInfo)), name ? name : ""});
      }
    }
    return endpoints;
  }

  snd_seq_t* out_;  // listing and output ports; used only under the bridge's io mutex
  std::string name_;
  std::shared_ptr<AlsaInputReader> reader_;
};

class AlsaWatch : public Watch {
 public:
  AlsaWatch(snd_seq_t* seq, std::function<void()> onNotification)
      : seq_(seq), onNotification_(std::move(onNotification)) {}
  ~AlsaWatch() override { snd_seq_close(seq_); }
  bool runFor(std::chrono::milliseconds slice) override {
    if (!waitForInput(seq_, static_cast<int>(slice.count()))) return false;
    bool handled = false;
    snd_seq_event_t* ev = nullptr;
    while (snd_seq_event_input(seq_, &ev) >= 0 && ev != nullptr) {
      handled = true;
      // Called once per event, whatever the event says, so one runFor can notify several times.
      // The callback runs on the caller's thread.
      onNotification_();
    }
    return handled;
  }

 private:
  snd_seq_t* seq_;
  std::function<void()> onNotification_;
};

class AlsaSeqBackend : public Backend {
 public:
  std::unique_ptr<Client> createClient(const std::string& name) override {
    snd_seq_t* seq = openSequencer(name);
    if (seq == nullptr) return nullptr;
    return std::make_unique<AlsaClient>(seq, name);
  }
  std::unique_ptr<Watch> createWatch(const std::string& name,
                                     std::function<void()> onNotification) override {
    snd_seq_t* seq = openSequencer(name);
    if (seq == nullptr) return nullptr;
    // Write permission lets the announcements in; the no-export mark keeps this internal port out
    // of listings like the one above.
    const int port = snd_seq_create_simple_port(
        seq, name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
        SND_SEQ_PORT_TYPE_APPLICATION);
    // The announcement port reports clients and ports that appear, change or leave. On failure,
    // closing the handle also removes the port, so it needs no separate deletion.
    if (port < 0 || snd_seq_connect_from(seq, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0) {
      snd_seq_close(seq);
      return nullptr;
    }
    return std::make_unique<AlsaWatch>(seq, std::move(onNotification));
  }
};

}  // namespace

// Tests by really opening the sequencer, so the answer holds for this moment only; a later open
// can still fail and has to be checked.
bool alsaSequencerAvailable() {
  snd_seq_t* seq = openSequencer("auralith-probe");
  if (seq == nullptr) return false;
  snd_seq_close(seq);
  return true;
}

std::shared_ptr<Backend> makeAlsaSeqBackend() { return std::make_shared<AlsaSeqBackend>(); }

}  // namespace auralith_midi::device
