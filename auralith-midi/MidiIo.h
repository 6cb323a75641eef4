// The device side of the MIDI bridge: the listed input and output ports under unique OSC-safe
// names, the open connections, and sends to open outputs. Not thread-safe: the bridge keeps it
// behind its `io` mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auralith-midi/MidiBackend.h"
#include "auralith-midi/PacketSplitter.h"
#include "osc-codec/normalize.h"

namespace auralith_midi::device {

using auralith_osc::normalize::PortInfo;

// Names the bridge publishes to the MIDI system; an endpoint whose display name contains one
// of them is the bridge's own and is never listed.
inline constexpr char kInputPortName[] = "auralith-midi-in";
inline constexpr char kOutputPortName[] = "auralith-midi-out";
inline constexpr char kWatcherClientName[] = "auralith-midi-hotswap";

// Display names longer than this are cut (at a character boundary) when they are read, so that
// a port list and every notification naming a port stay within one packet, and so do the
// clock's timeline list and its 2048-byte reply, whose rows name eight clock ports at most.
inline constexpr size_t kMaxDisplayNameBytes = 64;

// Every message an open input receives: (unique name, display name, timestamp in host
// microseconds, message bytes). Runs on the backend's delivery thread.
using InputHandler = std::function<void(const std::string& name, const std::string& displayName,
                                        uint64_t timestampMicros, std::span<const uint8_t> message)>;

enum class Side { Input, Output };

struct PortState {
  std::string name;
  bool enabled = false;
  bool operator==(const PortState&) const = default;
};

struct PortLists {
  std::vector<PortState> inputs;
  std::vector<PortState> outputs;
  bool operator==(const PortLists&) const = default;
};

// `text` cut to at most `maxBytes` without splitting a UTF-8 sequence.
std::string cutUtf8(std::string_view text, size_t maxBytes);

// `names` made unique and OSC-safe, then without the bridge's own endpoints (the unique names
// are given before that filter, so a removed entry can leave a gap in a numbered series).
std::vector<PortInfo> listedPorts(const std::vector<std::string>& names);

class MidiIo {
 public:
  MidiIo(std::shared_ptr<Backend> backend, std::string appName, InputHandler handler);
  ~MidiIo();
  MidiIo(const MidiIo&) = delete;
  MidiIo& operator=(const MidiIo&) = delete;

  // Lists both sides again, closes the connections of vanished ports and re-applies the
  // enable-all flags. A side that cannot be listed keeps its list.
  void refresh();
  PortLists port_lists() const;
  void enable_all(Side side, bool on);
  // True when the port is open afterwards.
  bool enable(Side side, const std::string& name);
  void disable(Side side, const std::string& name);
  // One message to the open output of that name, or to every open output for "*".
  void send(std::string_view port, std::span<const uint8_t> bytes);

  const std::vector<PortInfo>& inputs() const { return inList_; }
  const std::vector<PortInfo>& outputs() const { return outList_; }
  bool allInputs() const { return allIn_; }
  bool allOutputs() const { return allOut_; }

 private:
  struct InputEntry {
    std::unique_ptr<InputConnection> connection;
  };
  // The one client used for every listing and connection; made again only when the system
  // behind it has gone.
  Client* client();
  // Endpoints of one side as the system lists them now, with their unique names (no filter).
  bool listSide(Client& client, Side side, std::vector<Endpoint>& endpoints,
                std::vector<PortInfo>& ports);
  bool enableInput(const std::string& name);
  bool enableOutput(const std::string& name);

  std::shared_ptr<Backend> backend_;
  std::string appName_;
  InputHandler handler_;
  std::unique_ptr<Client> client_;  // declared before the connections: they go first
  std::vector<PortInfo> inList_;
  std::vector<PortInfo> outList_;
  std::unordered_map<std::string, std::unique_ptr<InputConnection>> inConns_;
  std::unordered_map<std::string, std::unique_ptr<OutputConnection>> outConns_;
  bool allIn_ = false;
  bool allOut_ = false;
};

}  // namespace auralith_midi::device
