/*
 * Turns the readings of the connected controllers into a list of changes. A poll brings the
 * system's view up to date, on every 25th count matches pads_ and the shared registry against the
 * controllers present, then quantises each pad's inputs and reports those that differ from the
 * stored state. pads_ and pollCount_ have no lock, so all polls must come from one thread; the
 * registry is shared and is touched here only under registryMutex_.
 */
#include "auralith-gamepad/GamepadPoller.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "auralith-midi/MidiIo.h"
#include "osc-codec/normalize.h"

namespace auralith_gamepad::gc {

namespace {

constexpr size_t kMaxButtons = 64;
constexpr size_t kMaxAxes = 16;
constexpr uint32_t kRefreshEvery = 25;

float roundedSteps(float scaled) { return std::round(scaled) / 127.0f; }

}  // namespace

float quantiseButton(float value) {
  return roundedSteps(std::min(1.0f, std::max(0.0f, value)) * 127.0f);
}

float quantiseAxis(float value) {
  const float v = std::min(1.0f, std::max(-1.0f, value));
  const float a = std::fabs(v);
  if (a < 0.08f) return 0.0f;
  // Rescaling makes the output start from 0 at the edge of the dead zone instead of jumping to
  // 0.08. For -0.31, s is 0.23 / 0.92 = 0.25, 31.75 rounds to 32, and the result is -32/127.
  const float s = std::min(1.0f, (a - 0.08f) / 0.92f);
  return roundedSteps(std::copysign(s * 127.0f, v));
}

std::vector<Out> GamepadIo::poll(std::chrono::milliseconds period) {
  std::this_thread::sleep_for(period);
  return pollOnce();
}

std::string GamepadIo::uniqueName(const std::string& base) const {
  auto taken = [&](const std::string& name) {
    return std::any_of(pads_.begin(), pads_.end(), [&](const Pad& p) { return p.name == name; });
  };
  if (!taken(base)) return base;
  // With "pad" and "pad_2" taken the result is "pad_3". Names of removed pads are free again.
  for (int n = 2;; ++n) {
    std::string candidate = base + "_" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

bool GamepadIo::refreshControllers() {
  const std::vector<std::shared_ptr<Controller>> now = system_.controllers();
  std::vector<std::string> gone;
  for (const Pad& pad : pads_) {
    // Pads are matched by object identity, so a system that handed out a new object for the same
    // controller would make its pad go and come back with fresh state.
    if (std::find(now.begin(), now.end(), pad.controller) == now.end()) gone.push_back(pad.name);
  }
  std::vector<std::shared_ptr<Controller>> added;
  for (const auto& c : now) {
    const bool known = std::any_of(pads_.begin(), pads_.end(), [&](const Pad& p) { return p.controller == c; });
    if (!known) added.push_back(c);
  }
  if (gone.empty() && added.empty()) return false;

  std::lock_guard lock(registryMutex_);
  // Removal comes before naming, so a controller that was unplugged and found again can get its
  // old name back.
  std::erase_if(pads_, [&](const Pad& p) { return std::find(gone.begin(), gone.end(), p.name) != gone.end(); });
  std::erase_if(registry_.devices, [&](const io::Device& d) {
    return std::find(gone.begin(), gone.end(), d.name) != gone.end();
  });
  for (const auto& c : added) {
    const std::string vendor = c->vendorName().value_or("controller");
    const std::string base = auralith_osc::normalize::osc_safe_name(
        auralith_midi::device::cutUtf8(vendor, schema::kMaxDeviceNameBytes));
    Pad pad;
    pad.name = uniqueName(base);
    pad.buttons = c->buttons();
    pad.axes = c->axes();
    pad.controller = c;
    // The registry entry copies the name, so it has to be made before the pad is moved from.
    registry_.devices.push_back({pad.name, registry_.allEnabled});
    pads_.push_back(std::move(pad));
  }
  return true;
}

uint32_t GamepadIo::skipIdlePolls() {
  if (!pads_.empty()) return 0;
  // After the first poll the count is 1, so 24 polls are skipped and the next one, at 25, lists.
  // At a multiple of 25 the outer remainder turns 25 into 0.
  const uint32_t idle = (kRefreshEvery - pollCount_ % kRefreshEvery) % kRefreshEvery;
  pollCount_ += idle;
  return idle;
}

std::vector<Out> GamepadIo::pollOnce() {
  std::vector<Out> out;
  const bool listing = pollCount_ % kRefreshEvery == 0;
  // Bringing the system's view up to date scans for devices; with no pad there is nothing to
  // read until the list is looked at again.
  if (listing || !pads_.empty()) system_.update();
  // A default Out is a Devices result; it goes first so that the host hears of a new pad before
  // its inputs.
  if (listing && refreshControllers()) out.push_back(Out{});
  ++pollCount_;

  for (Pad& pad : pads_) {
    std::vector<Out> changes;
    for (int index : pad.buttons) {
      const ButtonReading r = pad.controller->button(index);
      // The upper bound also limits how far the resize below can grow the state.
      if (!std::isfinite(r.value) || index < 0 || static_cast<size_t>(index) >= kMaxButtons) continue;
      const float q = quantiseButton(r.value);
      if (pad.state.buttons.size() <= static_cast<size_t>(index)) pad.state.buttons.resize(index + 1);
      ButtonReading& stored = pad.state.buttons[index];
      if (stored.pressed != r.pressed || stored.value != q) {
        stored = {r.pressed, q};
        changes.push_back({Out::Kind::Button, pad.name, state::button_name(index), r.pressed, q});
      }
    }
    for (int index : pad.axes) {
      const float v = pad.controller->axis(index);
      if (!std::isfinite(v) || index < 0 || static_cast<size_t>(index) >= kMaxAxes) continue;
      const float q = quantiseAxis(v);
      if (pad.state.axes.size() <= static_cast<size_t>(index)) pad.state.axes.resize(index + 1, 0.0f);
      if (pad.state.axes[index] != q) {
        pad.state.axes[index] = q;
        changes.push_back({Out::Kind::Axis, pad.name, state::axis_name(index), false, q});
      }
    }
    if (changes.empty()) continue;
    std::lock_guard lock(registryMutex_);
    const auto entry = std::find_if(registry_.devices.begin(), registry_.devices.end(),
                                    [&](const io::Device& d) { return d.name == pad.name; });
    // The stored state has already moved on, so changes made while a device is disabled are
    // dropped and not replayed when it is enabled.
    if (entry == registry_.devices.end() || !entry->enabled) continue;
    out.insert(out.end(), changes.begin(), changes.end());
  }
  return out;
}

}  // namespace auralith_gamepad::gc
