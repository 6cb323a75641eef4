#include "OscEgress.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "lanes/NrtEgressLane.h"
#include "lanes/OutNotices.h"
#include "synth/common/OscPacketBuilder.h"
#include "workers/RingReader.h"

#include "SharedWord.h"
#include "StorageBlock.h"
#include "StorageLayout.h"

static_assert(OscEgress::BufferFreed == kEgressRouteBufferFreed, "the core writes buffer-freed notices on this route");
static_assert(OscEgress::WorldNotice == kEgressRouteWorldNotice &&
                  OscEgress::WorldSubscribers == kEgressRouteWorldSubscribers,
              "the audio thread writes the World's notices on these routes");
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

// Set while this thread hands the lane's records out: a message framed meanwhile (by a
// transport's callback) must not start another drain of the lane inside this one.
thread_local bool tl_drainingLane = false;

// The address of a message for the log: up to its terminator, at most 63 printable characters.
std::string addressOf(const uint8_t* data, uint32_t len) {
  std::string address;
  for (uint32_t i = 0; i < len && i < 63 && data[i] >= 0x20 && data[i] < 0x7F; ++i) {
    address += static_cast<char>(data[i]);
  }
  return address;
}

// The last resort: counted with the dropped messages and told on the log, never in silence.
void dropFromLane(uint32_t route, uint32_t callerId, const uint8_t* data, uint32_t len, const char* why) {
  if (memory_initialized.load(std::memory_order_acquire) && metrics != nullptr) {
    SharedWord_Add(metrics->messagesDropped, 1);
  }
  static const char* const kSubscribers[] = {"notify", "link", "midi", "gamepad", "osc"};
  const std::string address = addressOf(data, len);
  if (route == OscEgress::Reply || route == OscEgress::SendToCaller) {
    std::fprintf(stderr, "[auralith] an answer to caller %u (%s) was dropped: %s\n", callerId, address.c_str(), why);
  } else {
    const bool named = route >= OscEgress::NotifyTargets && route <= OscEgress::OscNotify;
    std::fprintf(stderr, "[auralith] a notice to the %s subscribers (%s) was dropped: %s\n",
                 kSubscribers[named ? route - OscEgress::NotifyTargets : 0], address.c_str(), why);
  }
}

}  // namespace

void OscEgress::init(IOscTransport* transport, const DebugSink* debugSink) {
  transport_ = transport;
  debugSink_ = debugSink;
}

bool OscEgress::frame(uint32_t route, uint32_t callerId, const uint8_t* data, uint32_t len,
                      IfLaneFull ifFull) {
  const bool onReader = laneReader_ != nullptr && laneReader_->onReaderThread();
  // Behind messages already waiting, never beside them: the reader's own never waits for them.
  if ((onReader || laneWaiters_.load(std::memory_order_acquire) == 0) &&
      al_egress_nrt_write(route, callerId, data, len)) {
    return true;
  }
  // Nothing to send, or no lane yet: refused as it always was.
  if (data == nullptr || len == 0 || !memory_initialized.load(std::memory_order_acquire)) return false;
  if (len > kNrtMaxPayload) {
    char why[64];
    std::snprintf(why, sizeof why, "%u bytes, more than the reply lane takes (%u)", len, kNrtMaxPayload);
    dropFromLane(route, callerId, data, len, why);
    return false;
  }
  if (onReader) return frameOnLaneReader(route, callerId, data, len);
  if (laneReader_ == nullptr || !laneReader_->isRunning()) {
    // Nothing will make room: a message after the gateway has stopped (the server stops).
    dropFromLane(route, callerId, data, len, "the reply lane is full and nothing empties it");
    return false;
  }
  if (ifFull == IfLaneFull::Drop) {
    dropFromLane(route, callerId, data, len, "the reply lane is full and this thread may not wait for it");
    return false;
  }
  return frameWhenLaneHasRoom(route, callerId, data, len);
}

bool OscEgress::frameOnLaneReader(uint32_t route, uint32_t callerId, const uint8_t* data, uint32_t len) {
  // The reader cannot wait for its own passes: it sends out what the lane holds, which comes
  // before this message, and then frames it. Other threads may fill what it freed meanwhile; a
  // few rounds outlast them.
  for (int round = 0; round < 4 && !tl_drainingLane; ++round) {
    drainLane();
    if (al_egress_nrt_write(route, callerId, data, len)) return true;
  }
  dropFromLane(route, callerId, data, len, "the reply lane stayed full while its reader emptied it");
  return false;
}

bool OscEgress::frameWhenLaneHasRoom(uint32_t route, uint32_t callerId, const uint8_t* data, uint32_t len) {
  laneWaiters_.fetch_add(1, std::memory_order_acq_rel);
  const auto deadline = std::chrono::steady_clock::now() + kLaneWaitLimit;
  std::unique_lock<std::mutex> queue(laneQueueLock_);
  // Every message before this one has been framed or given up, each within its own limit, which
  // ends before this one's.
  const uint64_t ticket = nextLaneTicket_++;
  laneTurn_.wait(queue, [&] { return servedLaneTicket_ == ticket; });
  queue.unlock();
  bool written = false;
  char why[64];
  std::snprintf(why, sizeof why, "the reply lane stayed full for %lld s",
                static_cast<long long>(kLaneWaitLimit.count()));
  for (;;) {
    if (al_egress_nrt_write(route, callerId, data, len)) {
      written = true;
      break;
    }
    if (!laneReader_->isRunning()) {
      std::snprintf(why, sizeof why, "the reply lane is full and nothing empties it");
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // While no audio thread rings the gateway (no device, a stalled one), the waiter does.
    laneReader_->wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  queue.lock();
  ++servedLaneTicket_;
  queue.unlock();
  laneTurn_.notify_all();
  laneWaiters_.fetch_sub(1, std::memory_order_acq_rel);
  if (!written) dropFromLane(route, callerId, data, len, why);
  return written;
}

void OscEgress::drainLane() {
  const bool outer = !tl_drainingLane;
  tl_drainingLane = true;
  al_egress_nrt_drain(
      [](void* user, uint32_t callerId, uint32_t route, const uint8_t* data, uint32_t len, uint32_t) {
        static_cast<OscEgress*>(user)->dispatchEgress(callerId, route, data, len);
      },
      this);
  if (outer) tl_drainingLane = false;
}

bool OscEgress::reply(uint32_t callerId, const uint8_t* data, uint32_t len, IfLaneFull ifFull) {
  return frame(Reply, callerId, data, len, ifFull);
}
bool OscEgress::sendToCaller(uint32_t callerId, const uint8_t* data, uint32_t len) {
  return frame(SendToCaller, callerId, data, len);
}
bool OscEgress::broadcast(SubscriptionCategory category, const uint8_t* data, uint32_t len,
                          IfLaneFull ifFull) {
  return frame(routeOf(category), 0, data, len, ifFull);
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
  // The subscribers of the World's notices that follow it in the ring, named by the audio thread.
  if (route == WorldSubscribers) {
    worldSubscribers_.resize(len / sizeof(uint32_t));
    if (!worldSubscribers_.empty()) {
      std::memcpy(worldSubscribers_.data(), data, worldSubscribers_.size() * sizeof(uint32_t));
    }
    return;
  }
  // The same message on any other route came from a reply or notification whose address a
  // client or a SynthDef chose: it frees nothing and, like the real one, reaches no client.
  if (isBufferFreed(data, len)) return;
  if (transport_ == nullptr) return;
  switch (route) {
    case Reply: transport_->send(callerId, data, len, false); break;
    case SendToCaller: transport_->send(callerId, data, len, true); break;
    case WorldNotice: {
      worldNoticeSends_ += worldSubscribers_.size();
      // A subscriber that cannot take it yet loses it alone, and keeps the room for its answers.
      uint32_t gaveWay = 0;
      // Caller 0 stands for the subscribers of the server's own notices, as a reply to it does.
      for (const uint32_t subscriber : worldSubscribers_) {
        if (subscriber == 0) {
          transport_->broadcast(SubscriptionCategory::Notify, data, len);
        } else if (transport_->sendNotice(subscriber, data, len) ==
                   IOscTransport::NoticeOffer::GaveWay) {
          ++gaveWay;
        }
      }
      al_egress_notices_gave_way(gaveWay);
      break;
    }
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
