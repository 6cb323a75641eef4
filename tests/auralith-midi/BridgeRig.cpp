/*
 * Drives a bridge with encoded OSC commands and collects what comes back through its callbacks.
 * The rig passes its own address as the callbacks' context, and each static callback casts it back
 * and appends to a list under one mutex. Tests read copies of those lists, or block in waitUntil,
 * which onEmit wakes. command returns once the worker has settled, while send runs the call on a
 * thread of its own to find out whether it blocks.
 */
#include "tests/auralith-midi/BridgeRig.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"

namespace midi_test {

BridgeRig::BridgeRig(std::shared_ptr<auralith_midi::device::FakeMidiBackend> f,
                     auralith_midi::watcher::Timing timing, const char* appName)
    : fake(std::move(f)) {
  auralith_midi::BridgeOptions options;
  options.backend = fake;
  options.timing = timing;
  midi = al_midi_create_with(options, this, &BridgeRig::onEmit, &BridgeRig::onClock,
                             &BridgeRig::onTransport, appName);
  al_midi_set_late_reply(midi, &BridgeRig::onLateReply);
  // Lets the work queued by creation finish, so a test starts with an idle worker and the first
  // messages already recorded.
  settle();
}

BridgeRig::~BridgeRig() { destroy(); }

void BridgeRig::destroy() {
  al_midi_destroy(midi);
  // The destructor calls destroy again after a test has done so, and must then pass null, not the
  // old pointer.
  midi = nullptr;
}

void BridgeRig::command(const std::string& address, const std::vector<osc_test::Arg>& args) {
  const osc_test::Bytes bytes = osc_test::message(address, args);
  al_midi_handle_osc_from(midi, kCaller, reinterpret_cast<const uint8_t*>(bytes.data()),
                          static_cast<uint32_t>(bytes.size()));
  settle();
}

bool BridgeRig::send(const std::string& address, const std::vector<osc_test::Arg>& args) {
  struct Call {
    std::mutex mutex;
    std::condition_variable done;
    bool returned = false;
  };
  auto call = std::make_shared<Call>();
  const osc_test::Bytes bytes = osc_test::message(address, args);
  // The bytes are captured by value, so the thread has its own copy to encode from.
  std::thread caller([this, call, bytes] {
    al_midi_handle_osc_from(midi, kCaller, reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<uint32_t>(bytes.size()));
    std::lock_guard lock(call->mutex);
    call->returned = true;
    call->done.notify_all();
  });
  bool returned = false;
  {
    std::unique_lock lock(call->mutex);
    returned = call->done.wait_for(lock, std::chrono::seconds(10), [&] { return call->returned; });
  }
  // The stall has to be lifted before the join, or a call held up by it would keep join waiting
  // forever. The result was taken earlier, so it stays false even though the call then completes.
  if (!returned) fake->stall(false);
  caller.join();
  return returned;
}

void BridgeRig::settle() {
  EXPECT_TRUE(auralith_midi::waitUntilSettled(midi, std::chrono::seconds(10))) << "the bridge's worker is still busy";
}

std::vector<Emitted> BridgeRig::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<ClockCall> BridgeRig::clocks() const {
  std::lock_guard lock(mutex_);
  return clocks_;
}

std::vector<TransportCall> BridgeRig::transports() const {
  std::lock_guard lock(mutex_);
  return transports_;
}

void BridgeRig::clear() {
  std::lock_guard lock(mutex_);
  emitted_.clear();
  clocks_.clear();
  transports_.clear();
}

bool BridgeRig::waitUntil(const std::function<bool(const std::vector<Emitted>&)>& done,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition runs with the mutex held, so it must look only at the list it is given: calling
  // emitted() or clear() from it would lock the same mutex twice. Only onEmit notifies, so clock
  // and transport calls do not wake this wait.
  return changed_.wait_for(lock, timeout, [&] { return done(emitted_); });
}

std::vector<Emitted> BridgeRig::portMessages() const {
  std::vector<Emitted> out;
  for (const Emitted& e : emitted()) {
    if (e.message.address == "/midi/ports" || e.message.address == "/midi/ports.reply") out.push_back(e);
  }
  return out;
}

void BridgeRig::onEmit(void* ctx, int32_t kind, const uint8_t* data, uint32_t len) {
  auto* self = static_cast<BridgeRig*>(ctx);
  const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(data), len);
  EXPECT_TRUE(read.ok()) << read.error;
  // EXPECT_TRUE records a failure and carries on, so this return is what keeps unreadable data
  // from being dereferenced below.
  if (!read.ok() || read.message() == nullptr) return;
  {
    std::lock_guard lock(self->mutex_);
    self->emitted_.push_back({kind, *read.message(), len});
  }
  self->changed_.notify_all();
}

void BridgeRig::onLateReply(void* ctx, uint32_t caller, const uint8_t* data, uint32_t len) {
  // A late answer must carry the id that command and send passed in. It is then stored like any
  // other reply, so tests find both in one list.
  EXPECT_EQ(caller, kCaller);
  onEmit(ctx, kAlEmitReply, data, len);
}

void BridgeRig::onClock(void* ctx, const uint8_t* port, uint32_t portLen, const uint8_t* display,
                        uint32_t displayLen, uint64_t timestamp) {
  auto* self = static_cast<BridgeRig*>(ctx);
  std::lock_guard lock(self->mutex_);
  // The names come as pointer and length, so the strings are built from the length and need no
  // terminating zero.
  self->clocks_.push_back({std::string(reinterpret_cast<const char*>(port), portLen),
                           std::string(reinterpret_cast<const char*>(display), displayLen), timestamp});
}

void BridgeRig::onTransport(void* ctx, const uint8_t* port, uint32_t portLen, const uint8_t* display,
                            uint32_t displayLen, int32_t type, double value) {
  auto* self = static_cast<BridgeRig*>(ctx);
  std::lock_guard lock(self->mutex_);
  self->transports_.push_back({std::string(reinterpret_cast<const char*>(port), portLen),
                               std::string(reinterpret_cast<const char*>(display), displayLen), type,
                               value});
}

PortsPayload readPorts(const osc_test::Message& m) {
  PortsPayload p;
  size_t i = 0;
  // Both sides share the index i, so outputs start where inputs ended. For the arguments 1, "A",
  // 1, 0 the first call reads the count, name and flag, and the second reads a count of zero and
  // leaves i at 4.
  auto side = [&](std::vector<std::pair<std::string, int>>& out) {
    const int n = m.args.at(i++).i();
    for (int k = 0; k < n; ++k) {
      // The name is read in its own statement because the order in which two i++ arguments of one
      // call are evaluated is not fixed.
      const std::string name = m.args.at(i++).s();
      out.emplace_back(name, m.args.at(i++).i());
    }
  };
  side(p.inputs);
  side(p.outputs);
  // Arguments left over after both sides mean that a count and its pairs disagree.
  EXPECT_EQ(i, m.args.size()) << m;
  return p;
}

}  // namespace midi_test
