#include "OscEgress.h"

#include <cstring>

#include "lanes/NrtEgressLane.h"
#include "synth/common/OscPacketBuilder.h"

#include "StorageLayout.h"

static_assert(OscEgress::BufferFreed == kEgressRouteBufferFreed, "the core writes buffer-freed notices on this route");
static_assert(OscEgress::routeOf(SubscriptionCategory::Notify) == OscEgress::NotifyTargets &&
                  OscEgress::routeOf(SubscriptionCategory::Link) == OscEgress::LinkNotify &&
                  OscEgress::routeOf(SubscriptionCategory::Midi) == OscEgress::MidiNotify &&
                  OscEgress::routeOf(SubscriptionCategory::Gamepad) == OscEgress::GamepadNotify &&
                  OscEgress::routeOf(SubscriptionCategory::Osc) == OscEgress::OscNotify,
              "each category has its own route");

namespace {

constexpr char kDebugAddress[] = "/auralith/debug";
constexpr size_t kDebugAddressChars = sizeof kDebugAddress - 1;
constexpr size_t kDebugTextOffset = 20;  // padded address, then ",s" padded to 4
constexpr char kBufferFreedAddress[] = "/auralith/buffer/freed";  // compared with its terminator
constexpr char kStateChangeAddress[] = "/auralith/statechange";
constexpr char kSetupAddress[] = "/auralith/setup";

const uint8_t* bytesOf(const char* data) { return reinterpret_cast<const uint8_t*>(data); }

// Room an OSC string of `chars` characters takes: the text, its terminator, zeros to 4 bytes.
constexpr size_t paddedString(size_t chars) { return (chars + 4) & ~size_t{3}; }

// The longest start of `text` of at most `maxChars` bytes that does not end inside a UTF-8
// sequence, so that a cut text is still valid for clients that check it.
std::string_view cutText(std::string_view text, size_t maxChars) {
  if (text.size() <= maxChars) return text;
  size_t cut = maxChars;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

bool isBufferFreed(const uint8_t* data, uint32_t len) {
  return len >= sizeof kBufferFreedAddress &&
         std::memcmp(data, kBufferFreedAddress, sizeof kBufferFreedAddress) == 0;
}

}  // namespace

void OscEgress::init(IOscTransport* transport, const DebugSink* debugSink) {
  transport_ = transport;
  debugSink_ = debugSink;
}

bool OscEgress::frame(uint32_t route, uint32_t callerId, const uint8_t* data, uint32_t len) {
  return al_egress_nrt_write(route, callerId, data, len);
}

bool OscEgress::reply(uint32_t callerId, const uint8_t* data, uint32_t len) {
  return frame(Reply, callerId, data, len);
}
bool OscEgress::sendToCaller(uint32_t callerId, const uint8_t* data, uint32_t len) {
  return frame(SendToCaller, callerId, data, len);
}
bool OscEgress::broadcast(SubscriptionCategory category, const uint8_t* data, uint32_t len) {
  return frame(routeOf(category), 0, data, len);
}

bool OscEgress::debug(const char* text, size_t len) {
  if (text == nullptr) len = 0;
  const size_t used = len < kDebugTextMax ? len : kDebugTextMax;
  al_packet<kDebugTextOffset + paddedString(kDebugTextMax)> packet;
  packet.adds(kDebugAddress);
  packet.maketags(2);
  packet.addtag(',');
  packet.addtag('s');
  packet.adds(used == 0 ? "" : text, used);
  // Log lines take the lane only while it keeps room for replies; one that cannot is counted.
  return al_egress_nrt_log_write(packet.data(), packet.size());
}

bool OscEgress::frameStateChange(uint32_t route, uint32_t callerId, std::string_view state,
                                 std::string_view reason) {
  // Address and ",ss" take 28 bytes; the two texts share the rest, the state first. Cutting
  // here means the builder can never run out of room.
  constexpr size_t kTextRoom = kStateChangePacket - paddedString(sizeof kStateChangeAddress - 1) -
                               paddedString(3);
  const std::string_view stateText = cutText(state, kTextRoom - paddedString(0) - 1);
  const std::string_view reasonText =
      cutText(reason, kTextRoom - paddedString(stateText.size()) - 1);
  al_packet<kStateChangePacket> packet;
  packet.adds(kStateChangeAddress);
  packet.maketags(3);
  packet.addtag(',');
  packet.addtag('s');
  packet.addtag('s');
  packet.adds(stateText.data(), stateText.size());
  packet.adds(reasonText.data(), reasonText.size());
  return frame(route, callerId, bytesOf(packet.data()), static_cast<uint32_t>(packet.size()));
}

bool OscEgress::sendStateChange(std::string_view state, std::string_view reason) {
  if (transport_ == nullptr || !transport_->hasNotifySubscribers()) return false;
  return frameStateChange(NotifyTargets, 0, state, reason);
}

bool OscEgress::sendStateChangeTo(uint32_t callerId, std::string_view state,
                                  std::string_view reason) {
  return frameStateChange(Reply, callerId, state, reason);
}

bool OscEgress::sendSetup(int32_t sampleRate, int32_t bufferSize, int32_t generation) {
  if (transport_ == nullptr || !transport_->hasNotifySubscribers()) return false;
  al_packet<kSetupPacket> packet;
  packet.adds(kSetupAddress);
  packet.maketags(4);
  packet.addtag(',');
  for (int i = 0; i < 3; ++i) packet.addtag('i');
  packet.addi(sampleRate);
  packet.addi(bufferSize);
  packet.addi(generation);
  return frame(NotifyTargets, 0, bytesOf(packet.data()), static_cast<uint32_t>(packet.size()));
}

bool OscEgress::subscribe(SubscriptionCategory category, uint32_t callerId) {
  return transport_ != nullptr && transport_->subscribe(category, callerId);
}
void OscEgress::unsubscribe(SubscriptionCategory category, uint32_t callerId) {
  if (transport_ != nullptr) transport_->unsubscribe(category, callerId);
}
void OscEgress::clearSubscribers() {
  if (transport_ != nullptr) transport_->clearNotify();
}
void OscEgress::subscribeNotifyPort(int port) {
  if (transport_ != nullptr) transport_->subscribeNotifyPort(port);
}
bool OscEgress::hasSubscribers() const {
  return transport_ != nullptr && transport_->hasNotifySubscribers();
}

void OscEgress::deliverDebug(const char* text, size_t len) {
  if (debugSink_ != nullptr && *debugSink_) (*debugSink_)(std::string(text, len));
}

void OscEgress::deliverBroadcastNotify(const uint8_t* data, uint32_t len) {
  if (transport_ != nullptr) transport_->broadcast(SubscriptionCategory::Notify, data, len);
}

void OscEgress::dispatchEgress(uint32_t callerId, uint32_t route, const uint8_t* data,
                               uint32_t len) {
  if (data == nullptr) return;
  if (len >= kDebugTextOffset && std::memcmp(data, kDebugAddress, kDebugAddressChars) == 0) {
    const char* text = reinterpret_cast<const char*>(data) + kDebugTextOffset;
    const void* end = std::memchr(text, 0, len - kDebugTextOffset);
    const size_t textLen = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - text)
                                          : len - kDebugTextOffset;
    deliverDebug(text, textLen);
    return;
  }
  // Only the core's buffer-free path writes this route; whatever the hook makes of the record,
  // it holds an engine-heap address and goes to no client.
  if (route == BufferFreed) {
    if (callerId == kBufferFreedCaller && hook) hook(data, len);
    return;
  }
  // The same message on any other route came from a reply or notification whose address a
  // client or a SynthDef chose: it frees nothing and, like the real one, reaches no client.
  if (isBufferFreed(data, len)) return;
  if (transport_ == nullptr) return;
  switch (route) {
    case Reply: transport_->send(callerId, data, len, false); break;
    case SendToCaller: transport_->send(callerId, data, len, true); break;
    case NotifyAndCaller:
      transport_->broadcast(SubscriptionCategory::Notify, data, len);
      if (callerId != 0 && !transport_->reachesByNotify(callerId)) transport_->send(callerId, data, len, false);
      break;
    case LinkNotify:
    case MidiNotify:
    case GamepadNotify:
    case OscNotify:
      transport_->broadcast(static_cast<SubscriptionCategory>(route - NotifyTargets), data, len);
      break;
    default: transport_->broadcast(SubscriptionCategory::Notify, data, len); break;
  }
}
