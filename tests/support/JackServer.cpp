#include "tests/support/JackServer.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "tests/support/ChildEnvironment.h"

namespace al_test {

namespace {

void quiet(const char*) {}

jack_client_t* openOn(const std::string& server, const std::string& client) {
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  jack_status_t status{};
  return jack_client_open(client.c_str(),
                          static_cast<jack_options_t>(JackNoStartServer | JackServerName |
                                                      JackUseExactName),
                          &status, server.c_str());
}

// libjack keeps one registry of servers per machine with room for eight, and frees the entry of
// a server that died without unregistering (killed, or orphaned by a test that timed out) only
// when a server of the same name starts. Unique names would let such entries pile up until no
// JACK server starts at all on the machine, so tests take their names from a small pool: a name
// is held through a lock file for the life of its JackServer, and a dead server's entry is
// reclaimed the next time its name is used. Six leave room for servers that are not ours.
constexpr int kNameSlots = 6;

int claimNameSlot(std::string& name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (;;) {
    for (int slot = 0; slot < kNameSlots; ++slot) {
      const std::string lockPath = "/tmp/al-test-jack-" + std::to_string(getuid()) + "-" + std::to_string(slot) + ".lock";
      const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        name = "al-test-" + std::to_string(slot);
        return fd;
      }
      close(fd);
    }
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Every slot held for minutes: something is stuck; a unique name still lets this test run.
  static std::atomic<int> counter{0};
  name = "al-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  return -1;
}

}  // namespace

JackServer::JackServer() { slotLock_ = claimNameSlot(name_); }

JackServer::~JackServer() {
  stop();
  if (slotLock_ >= 0) close(slotLock_);
}

bool JackServer::start(std::chrono::milliseconds timeout) {
  std::vector<std::string> args{"jackd", "-n", name_, "-r", "-t", std::to_string(clientTimeoutMs_),
                                "-d", "dummy", "-r", std::to_string(sampleRate_), "-p", "128"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* const jackd = access("/usr/bin/jackd", X_OK) == 0 ? "/usr/bin/jackd" : "/usr/local/bin/jackd";
  // The server stays in the test's session (tests/tools/stay_in_session.cpp says why).
  std::vector<std::string> environment =
      environmentWith({appendedToInherited("LD_PRELOAD", AL_STAY_IN_SESSION)});
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // jackd's own words, kept to say why it did not come up; each start writes the file anew.
  const std::string logPath = "/tmp/al-test-jack-" + std::to_string(getuid()) + "-" + name_ + ".log";
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    pid_ = -1;
    if (log >= 0) close(log);
    std::fprintf(stderr, "[test harness] jackd -n %s not started: fork failed\n", name_.c_str());
    return false;
  }
  if (pid_ == 0) {
    // The server stops (and unregisters its name) when the test process ends, however it ends,
    // so a test killed on a timeout leaves no server holding its name. Only async-signal-safe
    // calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    const int out = log >= 0 ? log : open("/dev/null", O_WRONLY);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execve(jackd, argv.data(), envp.data());
    _exit(127);
  }
  if (log >= 0) close(log);
  // Ready when it takes a client. On a loaded machine that can take many seconds, so the bound is
  // generous; a jackd that ends meanwhile has failed, and is told at once.
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + timeout;
  std::string failure;
  for (;;) {
    if (jack_client_t* probe = openOn(name_, "al-test-probe")) {
      jack_client_close(probe);
      return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure = WIFEXITED(status) ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                                  : "it ended by signal " + std::to_string(WTERMSIG(status));
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      failure = "it took no client within " + std::to_string(timeout.count()) + " ms";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::string said;
  if (std::FILE* in = std::fopen(logPath.c_str(), "r")) {
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) said.append(chunk, got);
    std::fclose(in);
  }
  // The end of what it said is where it says why.
  constexpr size_t kSaidShown = 4000;
  if (said.size() > kSaidShown) said = "..." + said.substr(said.size() - kSaidShown);
  std::fprintf(stderr, "[test harness] jackd -n %s did not start: %s (after %lld ms); it said:\n%s\n", name_.c_str(),
               failure.c_str(), static_cast<long long>(waited.count()), said.c_str());
  return false;
}

void JackServer::suspend() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void JackServer::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void JackServer::stop(int signal) {
  if (pid_ <= 0) return;
  resume();  // a halted server would not take the signal
  kill(pid_, signal);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

struct JackMidiPeer::State {
  jack_client_t* client = nullptr;
  jack_port_t* out = nullptr;
  jack_port_t* in = nullptr;
  std::vector<jack_port_t*> extraOuts;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::vector<uint8_t>> toSend;
  // Events spaced on the frame clock (sendEvery): the next one's frame, 0 until the first
  // cycle after the request has placed it.
  std::vector<uint8_t> repeated;
  int repeatsLeft = 0;
  uint32_t framesApart = 0;
  jack_nframes_t nextRepeatFrame = 0;
  bool repeatPlaced = false;
  std::atomic<int> xruns{0};
  std::atomic<bool> abandoned{false};  // left to libjack (abandon): not closed
  std::vector<std::chrono::steady_clock::time_point> lateCycles;  // under mutex
  jack_nframes_t lastCycleStart = 0;
  bool anyCycle = false;
  void noteLateCycle() {
    xruns.fetch_add(1);
    lateCycles.push_back(std::chrono::steady_clock::now());
  }
  static int xrun(void* arg) {
    auto* s = static_cast<State*>(arg);
    std::lock_guard lock(s->mutex);
    s->noteLateCycle();
    return 0;
  }
  std::vector<std::vector<uint8_t>> received;

  static int process(jack_nframes_t frames, void* arg) {
    auto* s = static_cast<State*>(arg);
    void* outBuffer = jack_port_get_buffer(s->out, frames);
    jack_midi_clear_buffer(outBuffer);
    void* inBuffer = jack_port_get_buffer(s->in, frames);
    // Test code: a short wait on the lock is acceptable on this thread.
    std::lock_guard lock(s->mutex);
    for (const auto& bytes : s->toSend) jack_midi_event_write(outBuffer, 0, bytes.data(), bytes.size());
    s->toSend.clear();
    const jack_nframes_t cycleStart = jack_last_frame_time(s->client);
    if (s->anyCycle && cycleStart - s->lastCycleStart != frames) s->noteLateCycle();
    s->lastCycleStart = cycleStart;
    s->anyCycle = true;
    if (s->repeatsLeft > 0 && !s->repeatPlaced) {
      s->nextRepeatFrame = cycleStart;
      s->repeatPlaced = true;
    }
    while (s->repeatsLeft > 0) {
      // Negative after a cycle this client missed: the event is late, and goes out at once.
      const auto offset = static_cast<int32_t>(s->nextRepeatFrame - cycleStart);
      if (offset >= static_cast<int32_t>(frames)) break;
      jack_midi_event_write(outBuffer, offset > 0 ? static_cast<jack_nframes_t>(offset) : 0,
                            s->repeated.data(), s->repeated.size());
      s->nextRepeatFrame += s->framesApart;
      --s->repeatsLeft;
    }
    const uint32_t count = jack_midi_get_event_count(inBuffer);
    for (uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, inBuffer, i) == 0) s->received.emplace_back(ev.buffer, ev.buffer + ev.size);
    }
    if (count > 0) s->changed.notify_all();
    for (jack_port_t* p : s->extraOuts) jack_midi_clear_buffer(jack_port_get_buffer(p, frames));
    return 0;
  }
};

JackMidiPeer::JackMidiPeer(const std::string& serverName, const std::string& clientName,
                           const std::string& outPort, const std::string& inPort)
    : state_(std::make_unique<State>()) {
  state_->client = openOn(serverName, clientName);
  if (state_->client == nullptr) return;
  state_->out = jack_port_register(state_->client, outPort.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  state_->in = jack_port_register(state_->client, inPort.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(state_->client, &State::process, state_.get());
  jack_set_xrun_callback(state_->client, &State::xrun, state_.get());
  jack_activate(state_->client);
}

JackMidiPeer::~JackMidiPeer() {
  if (state_->client != nullptr && !state_->abandoned.load()) {
    jack_deactivate(state_->client);
    jack_client_close(state_->client);
  }
}

// The client's handle stays as it is: its process thread may still be reading it.
void JackMidiPeer::abandon() { state_->abandoned.store(true); }

bool JackMidiPeer::waitConnected(bool input, std::chrono::milliseconds timeout) const {
  jack_port_t* port = input ? state_->in : state_->out;
  if (port == nullptr) return false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (jack_port_connected(port) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool JackMidiPeer::ok() const { return state_->client != nullptr && state_->out != nullptr && state_->in != nullptr; }

void JackMidiPeer::send(std::vector<uint8_t> bytes) {
  std::lock_guard lock(state_->mutex);
  state_->toSend.push_back(std::move(bytes));
}

void JackMidiPeer::sendEvery(std::vector<uint8_t> bytes, int count, uint32_t framesApart) {
  std::lock_guard lock(state_->mutex);
  state_->repeated = std::move(bytes);
  state_->repeatsLeft = count;
  state_->framesApart = framesApart;
  state_->repeatPlaced = false;
}

int JackMidiPeer::xruns() const { return state_->xruns.load(); }

bool JackMidiPeer::cyclesOnTimeBetween(std::chrono::steady_clock::time_point from,
                                       std::chrono::steady_clock::time_point to) const {
  // The server tells of a late cycle through its notification thread, behind the cycles
  // themselves; a cycle that began just before `from` still touches what followed it.
  constexpr auto kNoticeDelay = std::chrono::milliseconds(150);
  constexpr auto kCycleBefore = std::chrono::milliseconds(10);
  std::this_thread::sleep_until(to + kNoticeDelay);
  std::lock_guard lock(state_->mutex);
  return std::none_of(state_->lateCycles.begin(), state_->lateCycles.end(),
                      [&](auto t) { return t >= from - kCycleBefore && t <= to + kNoticeDelay; });
}

std::vector<std::vector<uint8_t>> JackMidiPeer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

bool JackMidiPeer::waitForReceived(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->received.size() >= count; });
}

bool JackMidiPeer::addOutputPort(const std::string& name) {
  jack_port_t* p = jack_port_register(state_->client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  if (p == nullptr) return false;
  std::lock_guard lock(state_->mutex);
  state_->extraOuts.push_back(p);
  return true;
}

void JackMidiPeer::removeOutputPort(const std::string& name) {
  jack_port_t* found = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->extraOuts.begin(); it != state_->extraOuts.end(); ++it) {
      if (name == jack_port_short_name(*it)) {
        found = *it;
        state_->extraOuts.erase(it);
        break;
      }
    }
  }
  if (found != nullptr) jack_port_unregister(state_->client, found);
}

}  // namespace al_test
