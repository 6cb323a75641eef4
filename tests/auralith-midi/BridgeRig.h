#pragma once
// A MIDI bridge over the fake MIDI system, with everything it emits and calls back recorded.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auralith-midi/FakeMidiBackend.h"
#include "auralith-midi/MidiBridge.h"
#include "tests/support/OscValue.h"

namespace midi_test {

struct Emitted {
  int32_t kind;
  osc_test::Message message;
  uint32_t length;  // encoded bytes
};

struct ClockCall {
  std::string port;
  std::string displayName;
  uint64_t timestamp;
};

struct TransportCall {
  std::string port;
  std::string displayName;
  int32_t type;
  double value;
};

class BridgeRig {
 public:
  // Sources and destinations added to `fake` before construction are there at creation.
  explicit BridgeRig(std::shared_ptr<auralith_midi::device::FakeMidiBackend> fake =
                         std::make_shared<auralith_midi::device::FakeMidiBackend>(),
                     auralith_midi::watcher::Timing timing = {}, const char* appName = "Auralith");
  ~BridgeRig();
  BridgeRig(const BridgeRig&) = delete;
  BridgeRig& operator=(const BridgeRig&) = delete;

  // One command from kCaller, then waits until the bridge's worker has done what it queued.
  void command(const std::string& address, const std::vector<osc_test::Arg>& args = {});
  // The same without waiting for the worker. False when the call itself did not return within
  // 10 s (it waits on the MIDI system): the fake's stall is then lifted to let it end.
  bool send(const std::string& address, const std::vector<osc_test::Arg>& args = {});
  void settle();
  void destroy();
  static constexpr uint32_t kCaller = 77;

  std::vector<Emitted> emitted() const;
  std::vector<ClockCall> clocks() const;
  std::vector<TransportCall> transports() const;
  void clear();
  // Waits until `done` holds for what was emitted so far.
  bool waitUntil(const std::function<bool(const std::vector<Emitted>&)>& done,
                 std::chrono::milliseconds timeout);
  // The ports messages ("/midi/ports" or its reply) emitted so far.
  std::vector<Emitted> portMessages() const;

  std::shared_ptr<auralith_midi::device::FakeMidiBackend> fake;
  AlMidi* midi = nullptr;

 private:
  static void onEmit(void* ctx, int32_t kind, const uint8_t* data, uint32_t len);
  // Recorded as replies (kind 1).
  static void onLateReply(void* ctx, uint32_t caller, const uint8_t* data, uint32_t len);
  static void onClock(void* ctx, const uint8_t* port, uint32_t portLen, const uint8_t* display,
                      uint32_t displayLen, uint64_t timestamp);
  static void onTransport(void* ctx, const uint8_t* port, uint32_t portLen, const uint8_t* display,
                          uint32_t displayLen, int32_t type, double value);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emitted> emitted_;
  std::vector<ClockCall> clocks_;
  std::vector<TransportCall> transports_;
};

// "/midi/ports" payload read back: (name, enabled) pairs of each side.
struct PortsPayload {
  std::vector<std::pair<std::string, int>> inputs;
  std::vector<std::pair<std::string, int>> outputs;
  bool operator==(const PortsPayload&) const = default;
};
PortsPayload readPorts(const osc_test::Message& m);

}  // namespace midi_test
