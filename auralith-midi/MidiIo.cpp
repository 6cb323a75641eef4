/*
 * Keeps the port lists and the open connections of one MIDI client in step with what the system
 * reports. A refresh lists both sides, closes connections whose port is gone and opens the rest
 * where enable-all is set. Opening a port lists its side afresh, finds the endpoint by its unique
 * name and stores the connection under that name. Received packets pass through a per-connection
 * splitter to the handler, while sends look up the open outputs. Connections depend on the client,
 * so they are dropped before it is.
 */
#include "auralith-midi/MidiIo.h"

#include <algorithm>
#include <ctime>

namespace auralith_midi::device {

// Stands in for the timestamp of packets that arrive without one; being monotonic, it does not
// jump when the wall clock is set.
uint64_t hostNanosNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Steps back while the first byte to be dropped is a continuation byte (10xxxxxx), so a character
// is kept whole or left out. With "aé" (61 C3 A9) and a limit of 2, text[2] is A9, so the cut
// moves to 1 and "a" remains. Reading text[cut] is in range because the text is longer than the
// limit.
std::string cutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

namespace {

// Matches anywhere in the name, so an own endpoint is still recognised when its display name has
// other text around the published one.
bool isOwnEndpoint(const std::string& raw) {
  for (const char* own : {kInputPortName, kOutputPortName, kWatcherClientName}) {
    if (raw.find(own) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> displayNames(const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> names;
  names.reserve(endpoints.size());
  for (const Endpoint& e : endpoints) names.push_back(cutUtf8(e.displayName, kMaxDisplayNameBytes));
  return names;
}

// Erasing an entry destroys its connection; the loop goes on from the iterator that erase returns,
// as the old one is no longer valid.
template <class Map>
void closeVanished(Map& conns, const std::vector<PortInfo>& list) {
  for (auto it = conns.begin(); it != conns.end();) {
    const bool listed = std::any_of(list.begin(), list.end(),
                                    [&](const PortInfo& p) { return p.osc_name == it->first; });
    it = listed ? std::next(it) : conns.erase(it);
  }
}

// One connection's receive path: splits its packets into messages for the handler.
struct InputPath {
  // Shared by the packet callback of one connection, so the splitter keeps its state from one
  // packet to the next.
  std::string name;
  std::string displayName;
  InputHandler handler;
  PacketSplitter splitter;
};

}  // namespace

std::vector<PortInfo> listedPorts(const std::vector<std::string>& names) {
  std::vector<PortInfo> ports = auralith_osc::normalize::normalize_ports(names);
  std::erase_if(ports, [](const PortInfo& p) { return isOwnEndpoint(p.raw_name); });
  return ports;
}

MidiIo::MidiIo(std::shared_ptr<Backend> backend, std::string appName, InputHandler handler)
    : backend_(std::move(backend)), appName_(std::move(appName)), handler_(std::move(handler)) {}

// The order matters: the client is told first, while the connections still exist, then they are
// destroyed, and the client goes last.
MidiIo::~MidiIo() {
  if (client_) client_->closeBeforeConnections();
  inConns_.clear();
  outConns_.clear();
  client_.reset();
}

// Returns null when there is no backend or no client could be made, so callers must check. When
// the client has died its connections are dropped with it; a later refresh reopens them only on a
// side with enable-all set.
Client* MidiIo::client() {
  if (client_ && !client_->alive()) {
    inConns_.clear();
    outConns_.clear();
    client_.reset();
  }
  if (!client_ && backend_) client_ = backend_->createClient(appName_);
  return client_.get();
}

// On success ports[i] names endpoints[i], which the enable methods rely on to get from a name to
// its endpoint. On failure both vectors are left as they were.
bool MidiIo::listSide(Client& client, Side side, std::vector<Endpoint>& endpoints,
                      std::vector<PortInfo>& ports) {
  auto listed = side == Side::Input ? client.sources() : client.destinations();
  if (!listed) return false;
  endpoints = std::move(*listed);
  ports = auralith_osc::normalize::normalize_ports(displayNames(endpoints));
  return true;
}

void MidiIo::refresh() {
  if (Client* c = client()) {
    std::vector<Endpoint> endpoints;
    std::vector<PortInfo> ports;
    if (listSide(*c, Side::Input, endpoints, ports)) {
      // Own endpoints are removed only after naming, so a port has the same unique name here as in
      // the unfiltered listing that enableInput searches.
      std::erase_if(ports, [](const PortInfo& p) { return isOwnEndpoint(p.raw_name); });
      inList_ = std::move(ports);
    }
    if (listSide(*c, Side::Output, endpoints, ports)) {
      std::erase_if(ports, [](const PortInfo& p) { return isOwnEndpoint(p.raw_name); });
      outList_ = std::move(ports);
    }
  }
  // Runs even when a listing failed: that side still has its earlier list, so connections to ports
  // on it stay open.
  closeVanished(inConns_, inList_);
  closeVanished(outConns_, outList_);
  if (allIn_) enable_all(Side::Input, true);
  if (allOut_) enable_all(Side::Output, true);
}

PortLists MidiIo::port_lists() const {
  PortLists lists;
  for (const PortInfo& p : inList_) lists.inputs.push_back({p.osc_name, inConns_.contains(p.osc_name)});
  for (const PortInfo& p : outList_) {
    lists.outputs.push_back({p.osc_name, outConns_.contains(p.osc_name)});
  }
  return lists;
}

// The flag outlasts this call: refresh reads it to open ports that appear later. Ports already
// open are left alone, since enable returns early for them.
void MidiIo::enable_all(Side side, bool on) {
  (side == Side::Input ? allIn_ : allOut_) = on;
  std::vector<std::string> names;
  for (const PortInfo& p : side == Side::Input ? inList_ : outList_) names.push_back(p.osc_name);
  for (const std::string& name : names) {
    if (on) {
      enable(side, name);
    } else {
      disable(side, name);
    }
  }
}

bool MidiIo::enable(Side side, const std::string& name) {
  return side == Side::Input ? enableInput(name) : enableOutput(name);
}

void MidiIo::disable(Side side, const std::string& name) {
  if (side == Side::Input) {
    inConns_.erase(name);
  } else {
    outConns_.erase(name);
  }
}

bool MidiIo::enableInput(const std::string& name) {
  if (inConns_.contains(name)) return true;
  Client* c = client();
  if (c == nullptr) return false;
  std::vector<Endpoint> endpoints;
  std::vector<PortInfo> ports;
  // Searches a fresh listing, not `inList_`, because the filtered list no longer lines up with the
  // endpoints and may be out of date.
  if (!listSide(*c, Side::Input, endpoints, ports)) return false;
  const auto found = std::find_if(ports.begin(), ports.end(),
                                  [&](const PortInfo& p) { return p.osc_name == name; });
  if (found == ports.end()) return false;
  const size_t index = static_cast<size_t>(found - ports.begin());
  auto path = std::make_shared<InputPath>(InputPath{name, found->raw_name, handler_, {}});
  PacketFn onPacket = [path](std::span<const uint8_t> bytes, uint64_t hostNanos) {
    // A stamp of 0 means none was given, so the current time is used. Nanoseconds become
    // microseconds: 1,500,000 gives 1500.
    const uint64_t micros = (hostNanos != 0 ? hostNanos : hostNanosNow()) / 1000;
    path->splitter.feed(bytes, micros, [&](std::span<const uint8_t> message, uint64_t at) {
      if (path->handler) path->handler(path->name, path->displayName, at, message);
    });
  };
  auto connection = c->connectSource(endpoints[index], kInputPortName, std::move(onPacket));
  // Nothing is stored on failure, so a name in the map means an open connection, which port_lists
  // reports as enabled.
  if (!connection) return false;
  inConns_.emplace(name, std::move(connection));
  return true;
}

bool MidiIo::enableOutput(const std::string& name) {
  if (outConns_.contains(name)) return true;
  Client* c = client();
  if (c == nullptr) return false;
  std::vector<Endpoint> endpoints;
  std::vector<PortInfo> ports;
  if (!listSide(*c, Side::Output, endpoints, ports)) return false;
  const auto found = std::find_if(ports.begin(), ports.end(),
                                  [&](const PortInfo& p) { return p.osc_name == name; });
  if (found == ports.end()) return false;
  auto connection =
      c->openDestination(endpoints[static_cast<size_t>(found - ports.begin())], kOutputPortName);
  if (!connection) return false;
  outConns_.emplace(name, std::move(connection));
  return true;
}

// Only open outputs are reached: a name without a connection is ignored, and nothing is opened
// here.
void MidiIo::send(std::string_view port, std::span<const uint8_t> bytes) {
  if (port == "*") {
    for (auto& [name, connection] : outConns_) connection->send(bytes);
    return;
  }
  const auto it = outConns_.find(std::string(port));
  if (it != outConns_.end()) it->second->send(bytes);
}

}  // namespace auralith_midi::device
