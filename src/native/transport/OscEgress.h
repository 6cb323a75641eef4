// The single way out for OSC. Any thread frames an outbound message onto the NRT egress lane with
// a route number; the ring reader drains that lane and the OUT ring and hands every record to
// dispatchEgress, which delivers it through the command transport, or gives log lines to the
// engine's debug sink.
//
// "/auralith/buffer/freed" carries a heap address that the engine frees. It is believed only on
// the route that the core's buffer-free path alone writes (BufferFreed, caller 0): a client or a
// SynthDef can put that address on a reply or a notification, but never choose a route.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "IOscTransport.h"

class OscEgress {
 public:
  enum Route : uint32_t {
    Reply = 0,          // transport send, unsolicited false
    SendToCaller = 1,   // transport send, unsolicited true
    NotifyTargets = 2,  // and every route without a name of its own
    LinkNotify = 3,
    MidiNotify = 4,
    GamepadNotify = 5,
    OscNotify = 6,
    // The core's "/auralith/buffer/freed" (caller 0), for the egress hook only; never sent out.
    BufferFreed = 7,
    // Every notify subscriber, and the caller as well unless it is one of them: an answer that
    // the subscribers and the client that asked must each hear once.
    NotifyAndCaller = 8,
  };
  static constexpr uint32_t kBufferFreedCaller = 0;

  // The routes NotifyTargets to OscNotify are the categories in their order.
  static constexpr Route routeOf(SubscriptionCategory category) {
    return static_cast<Route>(NotifyTargets + static_cast<uint32_t>(category));
  }

  using DebugSink = std::function<void(const std::string&)>;
  // True when it consumed the packet.
  using Hook = std::function<bool(const uint8_t* data, uint32_t len)>;

  // Packet buffers of the engine's own messages; texts are cut so that they always fit.
  static constexpr size_t kStateChangePacket = 512;
  static constexpr size_t kSetupPacket = 256;
  static constexpr size_t kDebugTextMax = 960;

  void init(IOscTransport* transport, const DebugSink* debugSink);
  // Set by the engine before the ring reader starts; sees only BufferFreed records.
  Hook hook;

  // Framing onto the NRT egress lane, from any thread. False when the lane is full or the
  // message longer than 8188 bytes; the message is then lost.
  bool frame(uint32_t route, uint32_t callerId, const uint8_t* data, uint32_t len);
  bool reply(uint32_t callerId, const uint8_t* data, uint32_t len);
  bool sendToCaller(uint32_t callerId, const uint8_t* data, uint32_t len);
  // To the category's subscribers, on the category's route with caller 0.
  bool broadcast(SubscriptionCategory category, const uint8_t* data, uint32_t len);

  // A "/auralith/debug" line (text cut to 960 bytes) for the debug sink. False when the lane has
  // no room for it; the line is then counted among the lost log lines.
  bool debug(const char* text, size_t len);
  // "/auralith/statechange" state, reason to the notify subscribers; nothing without any.
  bool sendStateChange(std::string_view state, std::string_view reason);
  // "/auralith/setup" sampleRate, bufferSize, generation to the notify subscribers.
  bool sendSetup(int32_t sampleRate, int32_t bufferSize, int32_t generation);
  // "/auralith/statechange" as a reply to one caller, subscribed or not.
  bool sendStateChangeTo(uint32_t callerId, std::string_view state, std::string_view reason);

  // Subscriptions, forwarded to the transport (nothing, or false, without one).
  bool subscribe(SubscriptionCategory category, uint32_t callerId);
  void unsubscribe(SubscriptionCategory category, uint32_t callerId);
  void clearSubscribers();
  void subscribeNotifyPort(int port);
  bool hasSubscribers() const;

  // Delivers one drained record; ring-reader thread only.
  void dispatchEgress(uint32_t callerId, uint32_t route, const uint8_t* data, uint32_t len);
  void deliverDebug(const char* text, size_t len);
  void deliverBroadcastNotify(const uint8_t* data, uint32_t len);

  IOscTransport* transport() const { return transport_; }

 private:
  bool frameStateChange(uint32_t route, uint32_t callerId, std::string_view state,
                        std::string_view reason);

  IOscTransport* transport_ = nullptr;
  const DebugSink* debugSink_ = nullptr;
};
