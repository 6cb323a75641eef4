/*
 * Turns datagrams arriving on the bound port into calls of the ingest function, and sends replies
 * and broadcasts back out. On the way in, onDatagram interns the sender's host and port into a
 * caller id; on the way out, send and the subscribe calls resolve that id through the same origin
 * table. The categories share one set of helpers for adding, removing and broadcasting, each with
 * its own target list. Receiving and sending use separate handles, so stop ends receiving while
 * sending stays possible until destruction.
 */
#include "UdpTransport.h"

#include <algorithm>
#include <cstdio>

#include "auralith-osc-net/al_osc.h"

namespace {

// Fills the callback slot of al_osc_create; received datagrams come in through onDatagram instead.
void cueEmitNoop(void*, int, const uint8_t*, uint32_t) {}

// Borrows the string's storage, so the pointer holds only while the string lives unchanged. The
// length has to be passed along separately.
const uint8_t* bytesOf(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

UdpOscTransport::UdpOscTransport() : osc_(al_osc_create(nullptr, cueEmitNoop)) {}

UdpOscTransport::~UdpOscTransport() {
  // The ingress holds this object as its callback context, so it goes before the members do.
  stop();
  al_osc_destroy(osc_);
}

void UdpOscTransport::start() {
  // A second start would overwrite the handle and leave the first ingress with nobody to stop it.
  if (ingress_ != nullptr) return;
  ingress_ = al_osc_ingress_start_with_src(this, onDatagram, port, bytesOf(bindHost),
                                           static_cast<uint32_t>(bindHost.size()));
  if (ingress_ == nullptr) std::fprintf(stderr, "[osc] failed to bind control port %d\n", port);
}

void UdpOscTransport::stop() {
  if (ingress_ == nullptr) return;
  al_osc_ingress_stop(ingress_);
  // Clearing the handle makes a repeated stop do nothing and lets start bind again.
  ingress_ = nullptr;
}

void UdpOscTransport::onDatagram(void* ctx, const uint8_t* host, uint32_t hostLen, int port,
                                 const uint8_t* data, uint32_t len) {
  auto* self = static_cast<UdpOscTransport*>(ctx);
  const std::string origin(reinterpret_cast<const char*>(host), hostLen);
  // Interned before ingest runs, so the handler can already answer or subscribe the sender by its
  // id.
  const uint32_t callerId = self->origins.intern(origin, port);
  if (self->ingest) self->ingest(data, len, callerId);
}

// The result tells whether the id resolved, not whether a datagram went out: sendTo reports
// nothing back.
bool UdpOscTransport::send(uint32_t callerId, const uint8_t* data, uint32_t len, bool) {
  std::string host;
  int targetPort = 0;
  if (!origins.resolve(callerId, host, targetPort)) return false;
  sendTo(host, targetPort, data, len);
  return true;
}

void UdpOscTransport::sendTo(const std::string& host, int targetPort, const uint8_t* data,
                             uint32_t len) {
  if (osc_ == nullptr || host.empty() || targetPort < 1) return;
  al_osc_send(osc_, bytesOf(host), static_cast<uint32_t>(host.size()), targetPort, data, len);
}

void UdpOscTransport::broadcast(const TargetList& list, const uint8_t* data, uint32_t len) {
  if (osc_ == nullptr) return;
  for (const Target& target : list) sendTo(target.host, target.port, data, len);
}

bool UdpOscTransport::addTarget(TargetList& list, const std::string& host, int targetPort) {
  if (targetPort < 1 || host.empty()) return false;
  const bool present = std::any_of(list.begin(), list.end(), [&](const Target& t) {
    return t.port == targetPort && t.host == host;
  });
  // Leaving before the eviction below means that subscribing again neither pushes another target
  // out nor renews the caller's place in the order.
  if (present) return false;
  // With 32 targets held, the front one goes and the new one joins at the back, so the size stays
  // 32.
  if (list.size() >= kMaxTargets) list.erase(list.begin());
  list.push_back(Target{host, targetPort});
  return true;
}

void UdpOscTransport::removeTarget(TargetList& list, const std::string& host, int targetPort) {
  std::erase_if(list, [&](const Target& t) { return t.port == targetPort && t.host == host; });
}

// A known caller that is already listed gives true with `added` false; an unknown id gives false
// for both.
bool UdpOscTransport::subscribeCallerTo(TargetList& list, uint32_t callerId, bool* added) {
  std::string host;
  int targetPort = 0;
  *added = false;
  if (!origins.resolve(callerId, host, targetPort)) return false;
  if (targetPort >= 1) *added = addTarget(list, host, targetPort);
  return true;
}

void UdpOscTransport::unsubscribeCallerFrom(TargetList& list, uint32_t callerId) {
  std::string host;
  int targetPort = 0;
  if (origins.resolve(callerId, host, targetPort)) removeTarget(list, host, targetPort);
}

// Has to follow each change of notifyTargets, or other threads keep reading the old answer.
void UdpOscTransport::noteNotifyTargets() {
  hasNotify_.store(!notifyTargets.empty(), std::memory_order_release);
}

bool UdpOscTransport::hasNotifySubscribers() const {
  return hasNotify_.load(std::memory_order_acquire);
}

bool UdpOscTransport::reachesByNotify(uint32_t callerId) const {
  std::string host;
  int targetPort = 0;
  if (!origins.resolve(callerId, host, targetPort)) return false;
  // Compares host and port rather than ids, so a target added by subscribeNotifyPort counts for a
  // caller with that same origin.
  return std::any_of(notifyTargets.begin(), notifyTargets.end(), [&](const Target& t) {
    return t.port == targetPort && t.host == host;
  });
}

// False covers both an unknown id and a caller that was already subscribed.
bool UdpOscTransport::subscribeNotify(uint32_t callerId) {
  bool added = false;
  subscribeCallerTo(notifyTargets, callerId, &added);
  noteNotifyTargets();
  return added;
}

void UdpOscTransport::subscribeNotifyPort(int localPort) {
  addTarget(notifyTargets, "127.0.0.1", localPort);
  noteNotifyTargets();
}

void UdpOscTransport::unsubscribeNotify(uint32_t callerId) {
  unsubscribeCallerFrom(notifyTargets, callerId);
  noteNotifyTargets();
}

void UdpOscTransport::clearNotify() {
  notifyTargets.clear();
  noteNotifyTargets();
}

void UdpOscTransport::broadcastNotify(const uint8_t* data, uint32_t len) {
  broadcast(notifyTargets, data, len);
}

// Unlike notify, the other categories answer whether the caller is known, not whether it was new.
bool UdpOscTransport::subscribeLink(uint32_t callerId) {
  // Left unset because subscribeCallerTo writes it before anything else; the value is not used
  // here.
  bool added;
  return subscribeCallerTo(linkTargets, callerId, &added);
}
void UdpOscTransport::unsubscribeLink(uint32_t callerId) {
  unsubscribeCallerFrom(linkTargets, callerId);
}
void UdpOscTransport::broadcastLink(const uint8_t* data, uint32_t len) {
  broadcast(linkTargets, data, len);
}

bool UdpOscTransport::subscribeMidi(uint32_t callerId) {
  bool added;
  return subscribeCallerTo(midiTargets, callerId, &added);
}
void UdpOscTransport::unsubscribeMidi(uint32_t callerId) {
  unsubscribeCallerFrom(midiTargets, callerId);
}
void UdpOscTransport::broadcastMidi(const uint8_t* data, uint32_t len) {
  broadcast(midiTargets, data, len);
}

bool UdpOscTransport::subscribeGamepad(uint32_t callerId) {
  bool added;
  return subscribeCallerTo(gamepadTargets, callerId, &added);
}
void UdpOscTransport::unsubscribeGamepad(uint32_t callerId) {
  unsubscribeCallerFrom(gamepadTargets, callerId);
}
void UdpOscTransport::broadcastGamepad(const uint8_t* data, uint32_t len) {
  broadcast(gamepadTargets, data, len);
}

bool UdpOscTransport::subscribeOsc(uint32_t callerId) {
  bool added;
  return subscribeCallerTo(oscTargets, callerId, &added);
}
void UdpOscTransport::unsubscribeOsc(uint32_t callerId) {
  unsubscribeCallerFrom(oscTargets, callerId);
}
void UdpOscTransport::broadcastOsc(const uint8_t* data, uint32_t len) {
  broadcast(oscTargets, data, len);
}
