// The single way out for OSC. Any thread frames an outbound message onto the NRT egress lane with
// a route number; the ring reader drains that lane and the OUT ring and hands every record to
// dispatchEgress, which delivers it through the command transport, or gives log lines to the
// engine's debug sink. A message that finds the lane full waits for room rather than be lost
// (frame says where and how long).
//
// "/auralith/buffer/freed" carries a heap address that the engine frees. It is believed only on
// the route that the core's buffer-free path alone writes (BufferFreed, caller 0): a client or a
// SynthDef can put that address on a reply or a notification, but never choose a route.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "IOscTransport.h"

class RingReader;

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
    // A notice of the World (caller 0), for each of its subscribers of the last WorldSubscribers.
    WorldNotice = 9,
    // The caller ids of the World's subscribers (caller 0), for the notices after it.
    WorldSubscribers = 10,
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

  // The ring reader that empties the lane (the engine's gateway), set before either runs. Without
  // one, nothing waits for room.
  void setLaneReader(RingReader* reader) { laneReader_ = reader; }
  // Hands every record the lane holds to dispatchEgress, in order: the lane reader's task.
  void drainLane();

  // How long a message waits for room in the lane. The lane is emptied by the gateway, which a
  // cold device switch parks for as long as the switch runs (opening a device may take seconds).
  static constexpr std::chrono::seconds kLaneWaitLimit{10};

  // What a thread does with a message that finds the lane full. Wait: every thread that holds
  // nothing a control command on the gateway may wait for. Drop: a thread that may hold such a
  // thing (a MIDI input thread holds its port's delivery, which closing the port waits for; the
  // cue server's thread is joined when the cue port changes), since waiting there could hold the
  // gateway, and so the lane, still.
  enum class IfLaneFull { Wait, Drop };

  // Framing onto the NRT egress lane, from any thread but the audio thread. A message that finds
  // the lane full is not lost: on the lane reader's own thread, which must not wait for its own
  // passes, the lane is sent out there and then; on another thread that may wait, the message
  // waits for room behind the messages already waiting, in the order they came, as long as the
  // reader runs and at most kLaneWaitLimit. What still finds no room (and a message longer than
  // 8188 bytes) is dropped, counted in `messagesDropped` and logged. True when it was framed.
  bool frame(uint32_t route, uint32_t callerId, const uint8_t* data, uint32_t len,
             IfLaneFull ifFull = IfLaneFull::Wait);
  bool reply(uint32_t callerId, const uint8_t* data, uint32_t len, IfLaneFull ifFull = IfLaneFull::Wait);
  bool sendToCaller(uint32_t callerId, const uint8_t* data, uint32_t len);
  // To the category's subscribers, on the category's route with caller 0.
  bool broadcast(SubscriptionCategory category, const uint8_t* data, uint32_t len,
                 IfLaneFull ifFull = IfLaneFull::Wait);
  // Messages waiting for room in the lane now.
  uint32_t messagesWaitingForRoom() const { return laneWaiters_.load(std::memory_order_acquire); }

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

  // Sends of the World's notices so far, one for each subscriber a notice went to: the gateway
  // bounds a pass's work by them. Ring-reader thread.
  uint64_t worldNoticeSends() const { return worldNoticeSends_; }

  // Delivers one drained record; ring-reader thread only.
  void dispatchEgress(uint32_t callerId, uint32_t route, const uint8_t* data, uint32_t len);
  void deliverDebug(const char* text, size_t len);
  void deliverBroadcastNotify(const uint8_t* data, uint32_t len);

  IOscTransport* transport() const { return transport_; }

 private:
  bool frameStateChange(uint32_t route, uint32_t callerId, std::string_view state,
                        std::string_view reason);
  // The lane reader's own message: it empties the lane first, unless it is emptying it already.
  bool frameOnLaneReader(uint32_t route, uint32_t callerId, const uint8_t* data, uint32_t len);
  // Waits its turn behind the messages already waiting, then for room.
  bool frameWhenLaneHasRoom(uint32_t route, uint32_t callerId, const uint8_t* data, uint32_t len);

  // The World's subscribers, as the last WorldSubscribers record named them. Ring-reader thread.
  std::vector<uint32_t> worldSubscribers_;
  uint64_t worldNoticeSends_ = 0;
  IOscTransport* transport_ = nullptr;
  const DebugSink* debugSink_ = nullptr;
  RingReader* laneReader_ = nullptr;
  // Messages waiting for room in the lane. While any waits, a new one takes its place behind
  // them even if there is room, so that none overtakes one that came before it.
  std::atomic<uint32_t> laneWaiters_{0};
  std::mutex laneQueueLock_;
  std::condition_variable laneTurn_;
  uint64_t nextLaneTicket_ = 0;    // under laneQueueLock_
  uint64_t servedLaneTicket_ = 0;  // under laneQueueLock_: the waiting message whose turn it is
};
