#pragma once
// A JACK server of its own for a test: `jackd -n NAME -r -d dummy -r 48000 -p 128`, started
// and stopped by the test, and a JACK client with one MIDI output and one MIDI input port that
// plays a MIDI device on it.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace al_test {

class JackServer {
 public:
  JackServer();
  ~JackServer();
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  // Starts the server under a name no other running test uses and waits until it takes a client;
  // false, with why on standard error (and what jackd said), when it ended first or did not come
  // up within `timeout`: a bound for a loaded machine, not a pace the tests rely on.
  // A stopped server starts again under the same name.
  bool start(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));
  // From the next start on, JACK's client time-out (-t): how long a cycle waits for a late
  // client. 5000 ms by default: on a loaded machine half a second lets a client's opening time out.
  void setClientTimeout(int milliseconds) { clientTimeoutMs_ = milliseconds; }
  // From the next start on, the rate the server runs at (48000 by default).
  void setSampleRate(int rate) { sampleRate_ = rate; }
  // Sends `signal` (SIGKILL: the server dies without telling its clients) and waits for the
  // exit, killing it after 5 s when another signal did not end it.
  void stop(int signal = SIGTERM);
  // Halts the server where it is (SIGSTOP), as a JACK server that hangs does, and lets it go on.
  void suspend();
  void resume();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int slotLock_ = -1;
  int clientTimeoutMs_ = 5000;
  int sampleRate_ = 48000;
  pid_t pid_ = -1;
};

// One JACK client named `clientName` on the server `serverName`, with the MIDI ports
// "<client>:<outPort>" (a source for others) and "<client>:<inPort>" (a destination).
class JackMidiPeer {
 public:
  JackMidiPeer(const std::string& serverName, const std::string& clientName,
               const std::string& outPort = "out", const std::string& inPort = "in");
  ~JackMidiPeer();
  JackMidiPeer(const JackMidiPeer&) = delete;
  JackMidiPeer& operator=(const JackMidiPeer&) = delete;

  bool ok() const;
  // Waits until its input (or output) port is connected: JACK makes a connection another client
  // asks for at its next graph change, which a loaded machine holds up for a while.
  bool waitConnected(bool input, std::chrono::milliseconds timeout) const;
  // Its server has gone: the client is left to libjack, which frees every client of a gone
  // server at the next opening in the process; touching it after that would use freed memory.
  void abandon();
  // Queued and written in the next process cycle, one MIDI event per call.
  void send(std::vector<uint8_t> bytes);
  // `count` events of `bytes`, `framesApart` frames apart on JACK's frame clock from the next
  // process cycle on, so that their spacing does not depend on how the sending thread runs.
  void sendEvery(std::vector<uint8_t> bytes, int count, uint32_t framesApart);
  std::vector<std::vector<uint8_t>> received() const;
  // Waits until at least `count` events have been received.
  bool waitForReceived(size_t count, std::chrono::milliseconds timeout) const;
  // Cycles in which the server found a client late (each loses input and repeats output), and
  // cycles this client missed on JACK's frame clock.
  int xruns() const;
  // No late or missed cycle from `from` until `to`: waits until the server's late notices of
  // cycles up to `to` have arrived, which on a loaded machine takes tens of milliseconds.
  bool cyclesOnTimeBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const;
  // Adds one more MIDI output port (a hot-plugged source).
  bool addOutputPort(const std::string& name);
  void removeOutputPort(const std::string& name);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace al_test
