/*
 * Connects the polling thread to the host that receives its messages. The poller loops over
 * waiting, polling and delivering, while the entry points run on the caller's thread and change
 * the host slot, the registry or the command queue of one shared service. Replies and device lists
 * requested through a handle go to the emit function in that handle; the poller's results go to
 * whichever host is in the slot at that moment. Each shared part has its own mutex.
 */
#include "auralith-gamepad/GamepadService.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "osc-codec/osc_codec.h"
#include "osc-codec/osc_number.h"

namespace auralith_gamepad::ffi {

namespace {

constexpr auto kPeriodWithHost = std::chrono::milliseconds(4);
constexpr auto kPeriodWithoutHost = std::chrono::milliseconds(250);

// Returns a copy, so encoding and emitting a device list need not hold the registry lock.
std::vector<io::Device> devicesOf(Service& service) {
  std::lock_guard lock(service.registryMutex);
  return service.registry.devices;
}

void emitTo(AlEmitFn emit, void* ctx, int32_t kind, const std::vector<uint8_t>& bytes) {
  // The bytes belong to the caller's vector, so the pointer is good only during the call.
  if (emit != nullptr && !bytes.empty()) emit(ctx, kind, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace

void CommandQueue::push(schema::OutCommand command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(std::move(command));
}

std::vector<schema::OutCommand> CommandQueue::takeAll() {
  std::lock_guard lock(mutex_);
  std::vector<schema::OutCommand> all(std::make_move_iterator(commands_.begin()),
                                      std::make_move_iterator(commands_.end()));
  // Moving the elements out leaves emptied commands in the deque; they still have to be removed.
  commands_.clear();
  return all;
}

void deliver(Service& service, const std::vector<gc::Out>& results) {
  for (const gc::Out& out : results) {
    // The lock is held through the emit, so once al_gamepad_destroy has cleared the slot the
    // poller no longer calls that host. For the same reason an emit function called from here must
    // not create or destroy a handle: it would wait for a mutex its own thread holds.
    std::lock_guard hostLock(service.hostMutex);
    // Results without a host are dropped; the poller has already stored the new state, so they do
    // not come again later.
    if (!service.host) continue;
    std::vector<uint8_t> bytes;
    switch (out.kind) {
      case gc::Out::Kind::Button:
        bytes = schema::encode_button(out.device, out.input, out.pressed, out.value);
        break;
      case gc::Out::Kind::Axis: bytes = schema::encode_axis(out.device, out.input, out.value); break;
      case gc::Out::Kind::Devices:
        // The list is read now, not at poll time, so it includes enable changes made since. This
        // takes the registry lock inside the host lock.
        bytes = schema::encode_devices("/gamepad/devices", devicesOf(service));
        break;
    }
    emitTo(service.host->emit, service.host->ctx, kAlEmitBroadcast, bytes);
  }
  // Nothing here drives controller haptics: rumble commands end with the poll.
  service.commands.takeAll();
}

void runPoller(Service& service, std::function<std::unique_ptr<gc::ControllerSystem>()> makeSystem) {
  // Thread names hold 15 bytes here, too few for "auralith-gamepad".
  pthread_setname_np(pthread_self(), "al-gamepad");
  std::unique_ptr<gc::ControllerSystem> system = makeSystem();
  if (!system) return;  // commands are still taken; nothing is reported
  gc::GamepadIo io(*system, service.registry, service.registryMutex);
  for (;;) {
    bool attached = false;
    {
      std::lock_guard lock(service.hostMutex);
      attached = service.host.has_value();
    }
    // With a host the period is short; while no controller is connected, the polls until the
    // next look at the controller list would find nothing, and waking for each of them is most
    // of an idle server's cost: one sleep covers them and the listing poll's own period.
    const auto wait = attached ? kPeriodWithHost * (1 + io.skipIdlePolls()) : kPeriodWithoutHost;
    // The wait happens inside poll, with no lock held. With a host and no controller, a count of 1
    // skips 24 polls, giving 4 ms * 25 = 100 ms between listings; without a host nothing is
    // skipped and 25 polls of 250 ms take 6.25 s.
    deliver(service, io.poll(wait));
  }
}

Service& global() {
  // The static's initialiser runs once even if several threads arrive together. The detached
  // thread keeps using the object, which is why it is never freed.
  static Service* service = [] {
    auto* s = new Service;
    try {
      std::thread([s] { runPoller(*s, gc::makeSdlControllerSystem); }).detach();
      s->pollerStarted = true;
    } catch (const std::system_error&) {
      // Without a poller the service still takes commands.
    }
    return s;
  }();
  return *service;
}

}  // namespace auralith_gamepad::ffi

using namespace auralith_gamepad;

void AlGamepad::reply_devices() {
  ffi::emitTo(emit, ctx, kAlEmitReply, schema::encode_devices("/gamepad/devices.reply", ffi::devicesOf(ffi::global())));
}

void AlGamepad::push_devices() {
  ffi::emitTo(emit, ctx, kAlEmitBroadcast, schema::encode_devices("/gamepad/devices", ffi::devicesOf(ffi::global())));
}

extern "C" {

AlGamepad* al_gamepad_create(void* ctx, AlEmitFn emit) {
  ffi::Service& service = ffi::global();
  {
    std::lock_guard lock(service.hostMutex);
    service.host = ffi::Host{emit, ctx};
  }
  return new AlGamepad{emit, ctx};
}

void al_gamepad_destroy(AlGamepad* gamepad) {
  if (gamepad == nullptr) return;
  ffi::Service& service = ffi::global();
  {
    std::lock_guard lock(service.hostMutex);
    // A handle whose host was since replaced by one with another ctx leaves the newer host
    // attached.
    if (service.host && service.host->ctx == gamepad->ctx) service.host.reset();
  }
  service.commands.push(schema::RumbleStop{"*"});
  delete gamepad;
}

void al_gamepad_emit_devices(AlGamepad* gamepad) {
  if (gamepad != nullptr) gamepad->reply_devices();
}

void al_gamepad_handle_osc(AlGamepad* gamepad, const uint8_t* data, uint32_t len) {
  if (gamepad == nullptr || data == nullptr) return;
  const auto message = auralith_osc::osc::decode(data, len);
  if (!message) return;
  // This has to come before parse, which drops a mistyped argument without a reason to send back.
  if (const auto reason = schema::refusal(message->address, message->args)) {
    ffi::emitTo(gamepad->emit, gamepad->ctx, kAlEmitReply, auralith_osc::osc::encode_refusal(message->address, *reason));
    return;
  }
  const auto command = schema::parse(message->address, message->args);
  if (!command) return;
  ffi::Service& service = ffi::global();
  if (const auto* enable = std::get_if<schema::Enable>(&*command)) {
    bool changed = false;
    {
      std::lock_guard lock(service.registryMutex);
      io::Registry& r = service.registry;
      if (enable->device == "*") {
        // Both the flag for future devices and each present device count as a change: with
        // allEnabled already on, "*" on still reports a change if one device had been switched
        // off. The comparisons must precede the assignments.
        changed = r.allEnabled != enable->on;
        r.allEnabled = enable->on;
        for (io::Device& d : r.devices) {
          changed = changed || d.enabled != enable->on;
          d.enabled = enable->on;
        }
      } else {
        for (io::Device& d : r.devices) {
          if (d.name != enable->device) continue;
          changed = d.enabled != enable->on;
          d.enabled = enable->on;
          // Names are unique in the registry, so the first match is the only one. An unknown name
          // changes nothing and nothing is sent.
          break;
        }
      }
    }
    // Sent after the registry lock is released, because push_devices takes that lock again to copy
    // the list.
    if (changed) gamepad->push_devices();
  } else if (std::holds_alternative<schema::Devices>(*command)) {
    gamepad->reply_devices();
  } else if (std::holds_alternative<schema::Refresh>(*command)) {
    // Sends the registry as it stands; the poller's next look at the controllers is not brought
    // forward.
    gamepad->push_devices();
  } else if (std::holds_alternative<schema::Rumble>(*command) ||
             std::holds_alternative<schema::RumbleStop>(*command)) {
    service.commands.push(*command);
  }
}

}  // extern "C"
