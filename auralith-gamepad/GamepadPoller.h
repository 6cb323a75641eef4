// The gamepad poller: finds the game controllers the system knows, keeps the device registry in
// step with them, and reads their buttons and thumbsticks into quantised changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auralith-gamepad/GamepadSchema.h"

namespace auralith_gamepad::gc {

struct ButtonReading {
  bool pressed = false;
  float value = 0;
};

// One connected controller; the same object for as long as it stays connected.
class Controller {
 public:
  virtual ~Controller() = default;
  // The product name the system reports, when it has one.
  virtual std::optional<std::string> vendorName() const = 0;
  // The indexes (of the fixed button and axis tables) of the inputs it has; nothing at all
  // when it has no gamepad profile.
  virtual std::vector<int> buttons() const = 0;
  virtual std::vector<int> axes() const = 0;
  virtual ButtonReading button(int index) = 0;
  virtual float axis(int index) = 0;  // -1 .. 1, up and right positive
};

class ControllerSystem {
 public:
  virtual ~ControllerSystem() = default;
  // Brings the system's view of the controllers and their inputs up to date.
  virtual void update() = 0;
  virtual std::vector<std::shared_ptr<Controller>> controllers() = 0;
};

// SDL2's game-controller API; null when SDL cannot start its game-controller subsystem.
std::unique_ptr<ControllerSystem> makeSdlControllerSystem();

struct PadState {
  std::vector<ButtonReading> buttons;  // by button index, grown on demand (indexes below 64)
  std::vector<float> axes;             // by axis index (indexes below 16)
};

struct Pad {
  std::string name;
  PadState state;
  std::vector<int> buttons;
  std::vector<int> axes;
  std::shared_ptr<Controller> controller;
};

struct Out {
  enum class Kind { Button, Axis, Devices };
  Kind kind = Kind::Devices;
  std::string device;
  std::string input;
  bool pressed = false;
  float value = 0;
};

// Nearest integer with halves away from zero, over 127 steps: 0.5 gives 64/127.
float quantiseButton(float value);
// Dead zone below 0.08, the rest rescaled to 0..1 with the sign kept, then 127 steps.
float quantiseAxis(float value);

class GamepadIo {
 public:
  GamepadIo(ControllerSystem& system, io::Registry& registry, std::mutex& registryMutex)
      : system_(system), registry_(registry), registryMutex_(registryMutex) {}

  // Sleeps for the period, then polls once.
  std::vector<Out> poll(std::chrono::milliseconds period);
  // One poll: the controller list every 25th time, then every pad's inputs.
  std::vector<Out> pollOnce();
  // With no controller known, the polls before the next look at the controller list would read
  // nothing: counts them as done and returns how many, so the caller sleeps through them in one
  // wait. 0 while any controller is known.
  uint32_t skipIdlePolls();

  const std::vector<Pad>& pads() const { return pads_; }

 private:
  bool refreshControllers();
  std::string uniqueName(const std::string& base) const;

  ControllerSystem& system_;
  io::Registry& registry_;
  std::mutex& registryMutex_;
  std::vector<Pad> pads_;
  uint32_t pollCount_ = 0;
};

}  // namespace auralith_gamepad::gc
