/*
 * Carries commands and replies over UDP. Each datagram's host and port are interned as a caller id
 * that goes to ingest with the packet, and send resolves that id back to the address. The
 * receiving side exists only between start and stop, while the sending handle lasts as long as the
 * object, so sends do not depend on start.
 */
#include "UdpTransport.h"

#include <cstdio>

#include "auralith-osc-net/al_osc.h"

namespace {

void cueEmitNoop(void*, int, const uint8_t*, uint32_t) {}

const uint8_t* bytesOf(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

// Notify answers whether the caller was new; the other categories whether the caller is known, so
// that a UDP client subscribing to MIDI or gamepad messages again hears the port or device list
// again.
UdpOscTransport::UdpOscTransport()
    : SubscribingTransport(Subscribers::Settings{
          .capacity = kMaxTargets,
          .addressable = [](const Target& t) { return !t.host.empty() && t.port >= 1 && t.port <= 65535; },
          .answers = {SubscribeAnswer::Added, SubscribeAnswer::Known, SubscribeAnswer::Known,
                      SubscribeAnswer::Known, SubscribeAnswer::Known}}),
      osc_(al_osc_create(nullptr, cueEmitNoop)) {}

UdpOscTransport::~UdpOscTransport() {
  // The ingress holds this object as its callback context, so it is stopped before the sending
  // handle and the members go.
  stop();
  al_osc_destroy(osc_);
}

bool UdpOscTransport::start() {
  if (ingress_ != nullptr) return true;
  ingress_ = al_osc_ingress_start_with_src(this, onDatagram, port, bytesOf(bindHost),
                                           static_cast<uint32_t>(bindHost.size()));
  if (ingress_ == nullptr) std::fprintf(stderr, "[osc] failed to bind control port %d\n", port);
  return ingress_ != nullptr;
}

void UdpOscTransport::stop() {
  if (ingress_ == nullptr) return;
  al_osc_ingress_stop(ingress_);
  ingress_ = nullptr;
}

void UdpOscTransport::onDatagram(void* ctx, const uint8_t* host, uint32_t hostLen, int port,
                                 const uint8_t* data, uint32_t len) {
  auto* self = static_cast<UdpOscTransport*>(ctx);
  const std::string origin(reinterpret_cast<const char*>(host), hostLen);
  // Interned before ingest runs, so a reply sent from within ingest can already resolve the id.
  const uint32_t callerId = self->origins.intern(origin, port);
  if (self->ingest) self->ingest(data, len, callerId);
}

std::optional<UdpTarget> UdpOscTransport::clientOf(uint32_t callerId) const {
  Target target;
  if (!origins.resolve(callerId, target.host, target.port)) return std::nullopt;
  return target;
}

bool UdpOscTransport::send(uint32_t callerId, const uint8_t* data, uint32_t len, bool) {
  const std::optional<Target> target = clientOf(callerId);
  if (!target) {
    origins.lostAnswer(callerId, "UDP");
    return false;
  }
  sendToClient(*target, data, len);
  // True means the id named an address and the packet was passed on; sendToClient reports no
  // result.
  return true;
}

void UdpOscTransport::sendToClient(const Target& target, const uint8_t* data, uint32_t len) {
  if (osc_ == nullptr || target.host.empty() || target.port < 1) return;
  al_osc_send(osc_, bytesOf(target.host), static_cast<uint32_t>(target.host.size()), target.port,
              data, len);
}

void UdpOscTransport::subscribeNotifyPort(int localPort) {
  // Goes past clientOf, since a bare port has no caller id. The set's own rules still apply: port
  // 0 or 70000 is not added, a port already listed is not added twice, and a full list drops its
  // oldest subscriber.
  subscribers_.subscribe(SubscriptionCategory::Notify, Target{"127.0.0.1", localPort});
}
