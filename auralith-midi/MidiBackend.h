// The one interface between the MIDI bridge and the machine's MIDI system: a client that lists
// sources and destinations and opens connections to them, and a watch that reports hot-plug
// notifications. The Linux system backend is the ALSA sequencer, or JACK MIDI where no sequencer
// exists; tests use FakeMidiBackend.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace auralith_midi::device {

// One source or destination. `key` names it to its backend (stable while it exists); the
// display name is what the bridge lists ("" when the system has none).
struct Endpoint {
  std::string key;
  std::string displayName;
};

// One packet as the system delivers it: the bytes and the host time in nanoseconds
// (CLOCK_MONOTONIC; 0 means "now"). Called on the backend's delivery thread, one packet at a
// time per connection, in arrival order.
using PacketFn = std::function<void(std::span<const uint8_t> bytes, uint64_t hostNanos)>;

// An open input connection; destroying it disconnects the source and disposes the port.
class InputConnection {
 public:
  virtual ~InputConnection() = default;
};

// An open output connection; destroying it disposes the port.
class OutputConnection {
 public:
  virtual ~OutputConnection() = default;
  // One message to the destination. Errors are not reported.
  virtual void send(std::span<const uint8_t> bytes) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // False once the system behind the client has gone (the client must then be replaced).
  virtual bool alive() const { return true; }
  // Sources (readable endpoints) and destinations in the system's order; nothing when the
  // system cannot be asked.
  virtual std::optional<std::vector<Endpoint>> sources() = 0;
  virtual std::optional<std::vector<Endpoint>> destinations() = 0;
  // A port named `portName` connected to the source; null when it cannot be made or connected.
  virtual std::unique_ptr<InputConnection> connectSource(const Endpoint& source,
                                                         const std::string& portName,
                                                         PacketFn onPacket) = 0;
  virtual std::unique_ptr<OutputConnection> openDestination(const Endpoint& destination,
                                                            const std::string& portName) = 0;
  // The client and all its connections are about to be dropped: a system whose ports must not
  // be closed one by one under a running client ends the client here. Connections dropped
  // after this touch the system no more.
  virtual void closeBeforeConnections() {}
};

// The hot-plug notification client.
class Watch {
 public:
  virtual ~Watch() = default;
  // Lets notifications arrive for up to `slice`; false when there was nothing to handle.
  virtual bool runFor(std::chrono::milliseconds slice) = 0;
  // False once the system behind the watch has gone (it must then be replaced).
  virtual bool alive() const { return true; }
};

class Backend {
 public:
  virtual ~Backend() = default;
  // A client named `name`; null when the system refuses one.
  virtual std::unique_ptr<Client> createClient(const std::string& name) = 0;
  // A notification client named `name` that calls `onNotification` once per notification of
  // any kind; null when the system refuses one.
  virtual std::unique_ptr<Watch> createWatch(const std::string& name,
                                             std::function<void()> onNotification) = 0;
};

// The machine's MIDI system: the ALSA sequencer when it can be opened, else JACK MIDI.
std::shared_ptr<Backend> systemBackend();

// Host time for timestamps: CLOCK_MONOTONIC in nanoseconds.
uint64_t hostNanosNow();

}  // namespace auralith_midi::device
