/*
 * Carries commands and replies over one bound Unix datagram socket, with each caller named by its
 * socket path. onDatagram interns the path into a caller id and passes the bytes to the ingest
 * function; pathOf turns an id back into a path for replies and for the subscriber lists. The same
 * handle receives and sends, so sends fail before a successful start and after a stop.
 * socketMutex_ guards that handle alone; the subscriber lists have no lock and rely on being used
 * from one thread.
 */
#include "UdsDgramTransport.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "auralith-osc-net/AlOscUds.h"

UdsDgramOscTransport::~UdsDgramOscTransport() { stop(); }

bool UdsDgramOscTransport::start() {
  // Held across the whole bind, so two threads starting at once cannot both find the handle null
  // and bind twice.
  std::lock_guard<std::mutex> lock(socketMutex_);
  // Already bound counts as success; a path changed since then takes effect only after a stop and
  // a new start.
  if (uds_ != nullptr) return true;
  uds_ = al_osc_uds_dgram_start(this, onDatagram, reinterpret_cast<const uint8_t*>(path.data()),
                                static_cast<uint32_t>(path.size()));
  if (uds_ == nullptr) {
    std::fprintf(stderr, "[osc] failed to bind UDS dgram socket %s\n", path.c_str());
    return false;
  }
  return true;
}

void UdsDgramOscTransport::stop() {
  // Sends from the reply thread wait until the socket is gone and then find none; the receive
  // thread being joined never takes this lock.
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (uds_ == nullptr) return;
  al_osc_uds_stop(uds_);
  uds_ = nullptr;
}

void UdsDgramOscTransport::onDatagram(void* ctx, const uint8_t* srcPath, uint32_t srcPathLen,
                                      const uint8_t* data, uint32_t len) {
  auto* self = static_cast<UdsDgramOscTransport*>(ctx);
  const uint32_t callerId =
      self->origins.intern(std::string(reinterpret_cast<const char*>(srcPath), srcPathLen), 0);
  if (self->ingest) self->ingest(data, len, callerId);
}

// The result of resolve is not passed on: callers take an empty string as "no address", which
// sendTo and addTarget both refuse.
std::string UdsDgramOscTransport::pathOf(uint32_t callerId) const {
  std::string target;
  int port = 0;
  origins.resolve(callerId, target, port);
  return target;
}

bool UdsDgramOscTransport::sendTo(const std::string& target, const uint8_t* data, uint32_t len) {
  // Taken once per datagram, so a stop can come in between two sends of a broadcast; the remaining
  // sends then return false.
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (uds_ == nullptr || target.empty()) return false;
  return al_osc_uds_dgram_send(uds_, reinterpret_cast<const uint8_t*>(target.data()),
                               static_cast<uint32_t>(target.size()), data, len);
}

bool UdsDgramOscTransport::send(uint32_t callerId, const uint8_t* data, uint32_t len, bool) {
  // An id that does not resolve, and the shared id of path-less senders, give an empty path.
  return sendTo(pathOf(callerId), data, len);
}

void UdsDgramOscTransport::broadcast(const TargetList& list, const uint8_t* data, uint32_t len) {
  // Results are ignored, so a subscriber whose sends fail keeps its place in the list until it is
  // removed or pushed out.
  for (const std::string& target : list) sendTo(target, data, len);
}

bool UdsDgramOscTransport::addTarget(TargetList& list, const std::string& target) {
  // Refusing the empty path keeps unresolved callers out of the list. A duplicate also leaves
  // here, before it could evict another subscriber.
  if (target.empty() || std::find(list.begin(), list.end(), target) != list.end()) return false;
  if (list.size() >= kMaxTargets) list.erase(list.begin());
  list.push_back(target);
  return true;
}

void UdsDgramOscTransport::removeTarget(TargetList& list, const std::string& target) {
  // remove moves the kept paths forward in their old order and erase cuts off the tail. The order
  // matters because addTarget evicts from the front.
  list.erase(std::remove(list.begin(), list.end(), target), list.end());
}

// True only for a path that was newly added; a caller already listed and an id without a path both
// give false. The UDP transport's helper of this name returns whether the id resolved instead.
bool UdsDgramOscTransport::subscribeCallerTo(TargetList& list, uint32_t callerId) {
  return addTarget(list, pathOf(callerId));
}

void UdsDgramOscTransport::unsubscribeCallerFrom(TargetList& list, uint32_t callerId) {
  // An id without a path gives an empty string, which addTarget never lets into a list, so nothing
  // is removed.
  removeTarget(list, pathOf(callerId));
}

// Looks at the list itself, with no atomic mirror as in the UDP transport, so it belongs on the
// thread that changes the lists.
bool UdsDgramOscTransport::hasNotifySubscribers() const { return !notifyTargets.empty(); }
bool UdsDgramOscTransport::reachesByNotify(uint32_t callerId) const {
  const std::string target = pathOf(callerId);
  return !target.empty() && std::find(notifyTargets.begin(), notifyTargets.end(), target) != notifyTargets.end();
}
void UdsDgramOscTransport::clearNotify() { notifyTargets.clear(); }
// Does nothing, because a port number names no Unix socket path to send to.
void UdsDgramOscTransport::subscribeNotifyPort(int) {}

void UdsDgramOscTransport::broadcastNotify(const uint8_t* d, uint32_t n) { broadcast(notifyTargets, d, n); }
void UdsDgramOscTransport::broadcastLink(const uint8_t* d, uint32_t n) { broadcast(linkTargets, d, n); }
void UdsDgramOscTransport::broadcastMidi(const uint8_t* d, uint32_t n) { broadcast(midiTargets, d, n); }
void UdsDgramOscTransport::broadcastGamepad(const uint8_t* d, uint32_t n) { broadcast(gamepadTargets, d, n); }
void UdsDgramOscTransport::broadcastOsc(const uint8_t* d, uint32_t n) { broadcast(oscTargets, d, n); }

bool UdsDgramOscTransport::subscribeNotify(uint32_t id) { return subscribeCallerTo(notifyTargets, id); }
bool UdsDgramOscTransport::subscribeLink(uint32_t id) { return subscribeCallerTo(linkTargets, id); }
bool UdsDgramOscTransport::subscribeMidi(uint32_t id) { return subscribeCallerTo(midiTargets, id); }
bool UdsDgramOscTransport::subscribeGamepad(uint32_t id) { return subscribeCallerTo(gamepadTargets, id); }
bool UdsDgramOscTransport::subscribeOsc(uint32_t id) { return subscribeCallerTo(oscTargets, id); }

void UdsDgramOscTransport::unsubscribeNotify(uint32_t id) { unsubscribeCallerFrom(notifyTargets, id); }
void UdsDgramOscTransport::unsubscribeLink(uint32_t id) { unsubscribeCallerFrom(linkTargets, id); }
void UdsDgramOscTransport::unsubscribeMidi(uint32_t id) { unsubscribeCallerFrom(midiTargets, id); }
void UdsDgramOscTransport::unsubscribeGamepad(uint32_t id) { unsubscribeCallerFrom(gamepadTargets, id); }
void UdsDgramOscTransport::unsubscribeOsc(uint32_t id) { unsubscribeCallerFrom(oscTargets, id); }
