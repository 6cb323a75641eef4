// The process-wide gamepad service behind the handles: the host slot, the device registry and
// the command queue, shared with the polling thread. Lock order: host before registry.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "auralith-gamepad/GamepadPoller.h"
#include "auralith-gamepad/GamepadSchema.h"
#include "auralith-gamepad/al_gamepad.h"

namespace auralith_gamepad::ffi {

struct Host {
  AlEmitFn emit = nullptr;
  void* ctx = nullptr;
};

// Rumble commands for the polling thread (many senders, one receiver).
class CommandQueue {
 public:
  void push(schema::OutCommand command);
  std::vector<schema::OutCommand> takeAll();

 private:
  std::mutex mutex_;
  std::deque<schema::OutCommand> commands_;
};

struct Service {
  std::mutex hostMutex;
  std::optional<Host> host;
  std::mutex registryMutex;
  io::Registry registry;
  CommandQueue commands;
  bool pollerStarted = false;
};

// The service, created (and its poller started) on first use; never destroyed.
Service& global();

// The poller thread's body; `makeSystem` is called on that thread. Exposed for tests that run a
// poller over controllers of their own.
void runPoller(Service& service, std::function<std::unique_ptr<gc::ControllerSystem>()> makeSystem);
// One round of the poller's loop after its poll: the results emitted to the host, the queue
// emptied.
void deliver(Service& service, const std::vector<gc::Out>& results);

}  // namespace auralith_gamepad::ffi

struct AlGamepad {
  AlEmitFn emit = nullptr;
  void* ctx = nullptr;

  void reply_devices();
  void push_devices();
};
