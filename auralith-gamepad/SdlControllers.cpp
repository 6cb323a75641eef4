// Game controllers through SDL2's game-controller API. Every call is made on the poller thread,
// which starts SDL's game-controller subsystem.
#include <SDL2/SDL.h>

#include <cstdlib>
#include <map>

#include "auralith-gamepad/GamepadPoller.h"

namespace auralith_gamepad::gc {

namespace {

// Indexes of the button table and the SDL inputs behind them. Triggers are analogue axes in
// SDL and buttons here.
struct ButtonSource {
  int index;
  SDL_GameControllerButton button;  // SDL_CONTROLLER_BUTTON_INVALID for a trigger
  // Read only when button is SDL_CONTROLLER_BUTTON_INVALID.
  SDL_GameControllerAxis trigger;
  // A required input is listed even if this controller's mapping lacks it; it then simply reads as
  // released. The others are listed only when SDL reports them.
  bool required;
};

// The index values must agree with the order of kButtonNames, since the poller turns an index into
// a name through that table.
constexpr ButtonSource kButtons[] = {
    {0, SDL_CONTROLLER_BUTTON_A, SDL_CONTROLLER_AXIS_INVALID, true},
    {1, SDL_CONTROLLER_BUTTON_B, SDL_CONTROLLER_AXIS_INVALID, true},
    {2, SDL_CONTROLLER_BUTTON_X, SDL_CONTROLLER_AXIS_INVALID, true},
    {3, SDL_CONTROLLER_BUTTON_Y, SDL_CONTROLLER_AXIS_INVALID, true},
    {4, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_AXIS_INVALID, true},
    {5, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, SDL_CONTROLLER_AXIS_INVALID, true},
    {6, SDL_CONTROLLER_BUTTON_INVALID, SDL_CONTROLLER_AXIS_TRIGGERLEFT, true},
    {7, SDL_CONTROLLER_BUTTON_INVALID, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, true},
    {8, SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_AXIS_INVALID, false},
    {9, SDL_CONTROLLER_BUTTON_START, SDL_CONTROLLER_AXIS_INVALID, true},
    {10, SDL_CONTROLLER_BUTTON_LEFTSTICK, SDL_CONTROLLER_AXIS_INVALID, false},
    {11, SDL_CONTROLLER_BUTTON_RIGHTSTICK, SDL_CONTROLLER_AXIS_INVALID, false},
    {12, SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_AXIS_INVALID, true},
    {13, SDL_CONTROLLER_BUTTON_DPAD_DOWN, SDL_CONTROLLER_AXIS_INVALID, true},
    {14, SDL_CONTROLLER_BUTTON_DPAD_LEFT, SDL_CONTROLLER_AXIS_INVALID, true},
    {15, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, SDL_CONTROLLER_AXIS_INVALID, true},
    {16, SDL_CONTROLLER_BUTTON_GUIDE, SDL_CONTROLLER_AXIS_INVALID, false},
};

// Axis index, SDL axis, and whether SDL's direction is reversed (SDL's y grows downwards).
struct AxisSource {
  int index;
  SDL_GameControllerAxis axis;
  bool flip;
};

constexpr AxisSource kAxes[] = {
    {0, SDL_CONTROLLER_AXIS_LEFTX, false},
    {1, SDL_CONTROLLER_AXIS_LEFTY, true},
    {2, SDL_CONTROLLER_AXIS_RIGHTX, false},
    {3, SDL_CONTROLLER_AXIS_RIGHTY, true},
};

// A trigger counts as pressed beyond the same dead zone the sticks have.
constexpr float kTriggerPressed = 0.08f;

// Sint16 reaches -32768, which divided by 32767 would fall just below -1, so both lowest values
// give exactly -1.
float unit(Sint16 raw) { return raw <= -32767 ? -1.0f : static_cast<float>(raw) / 32767.0f; }

// Owns one open SDL controller and answers by table index, looking up the SDL input in kButtons or
// kAxes. The readings are those of SDL's last update, so update has to run before a round of
// reads.
class SdlController : public Controller {
 public:
  explicit SdlController(SDL_GameController* gc) : gc_(gc) {}
  // Runs when the last shared pointer goes. A pad holds one too, so an unplugged controller stays
  // open until the poller drops its pad.
  ~SdlController() override { SDL_GameControllerClose(gc_); }

  std::optional<std::string> vendorName() const override {
    const char* name = SDL_GameControllerName(gc_);
    if (name == nullptr || *name == '\0') return std::nullopt;
    return std::string(name);
  }
  std::vector<int> buttons() const override {
    std::vector<int> indexes;
    for (const ButtonSource& b : kButtons) {
      const bool has = b.button != SDL_CONTROLLER_BUTTON_INVALID
                           ? SDL_GameControllerHasButton(gc_, b.button) == SDL_TRUE
                           : SDL_GameControllerHasAxis(gc_, b.trigger) == SDL_TRUE;
      if (has || b.required) indexes.push_back(b.index);
    }
    return indexes;
  }
  std::vector<int> axes() const override {
    std::vector<int> indexes;
    for (const AxisSource& a : kAxes) indexes.push_back(a.index);
    return indexes;
  }
  ButtonReading button(int index) override {
    for (const ButtonSource& b : kButtons) {
      if (b.index != index) continue;
      if (b.button == SDL_CONTROLLER_BUTTON_INVALID) {
        const float v = std::max(0.0f, unit(SDL_GameControllerGetAxis(gc_, b.trigger)));
        // The value is passed on even below the threshold. With 0.08 * 32767 = 2621.36, a raw 2621
        // is not pressed and 2622 is, while both carry their small value.
        return {v > kTriggerPressed, v};
      }
      const bool pressed = SDL_GameControllerGetButton(gc_, b.button) != 0;
      return {pressed, pressed ? 1.0f : 0.0f};
    }
    // An index outside the table reads as released, not as an error.
    return {};
  }
  float axis(int index) override {
    for (const AxisSource& a : kAxes) {
      if (a.index != index) continue;
      const float v = unit(SDL_GameControllerGetAxis(gc_, a.axis));
      return a.flip ? -v : v;
    }
    return 0.0f;
  }

 private:
  SDL_GameController* gc_;
};

// Keeps the set of open controllers between listings, keyed by SDL's instance id, and owns the
// subsystem that makeSdlControllerSystem started.
class SdlControllerSystem : public ControllerSystem {
 public:
  ~SdlControllerSystem() override {
    // Members are destroyed only after this body, so without the clear the controllers would be
    // closed after the subsystem had already been shut down.
    open_.clear();
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }
  void update() override {
    SDL_GameControllerUpdate();
    // Nothing here reads SDL's event queue; keep it from filling.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  std::vector<std::shared_ptr<Controller>> controllers() override {
    std::map<SDL_JoystickID, std::shared_ptr<Controller>> now;
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) {
      // SDL counts all joysticks here, including ones with no game-controller mapping.
      if (SDL_IsGameController(i) != SDL_TRUE) continue;
      // The loop index can refer to another device once something is plugged in or out; the
      // instance id stays with one connection, so it serves as the key.
      const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
      if (id < 0) continue;
      const auto known = open_.find(id);
      if (known != open_.end()) {
        // Hands back the same object, because the poller recognises its pads by comparing these
        // pointers.
        now.emplace(id, known->second);
        continue;
      }
      // A controller that fails to open is left out of the map, so the next listing tries it
      // again.
      if (SDL_GameController* gc = SDL_GameControllerOpen(i)) {
        now.emplace(id, std::make_shared<SdlController>(gc));
      }
    }
    // Replacing the map drops this class's hold on controllers that are no longer present.
    open_ = now;
    std::vector<std::shared_ptr<Controller>> list;
    // The map is ordered by instance id, so controllers found together are added, and numbered on
    // equal names, in that order.
    for (auto& [id, c] : open_) list.push_back(c);
    return list;
  }

 private:
  std::map<SDL_JoystickID, std::shared_ptr<Controller>> open_;
};

}  // namespace

std::unique_ptr<ControllerSystem> makeSdlControllerSystem() {
  // Controller input keeps arriving while another application has the focus; no window,
  // video or audio device is ever opened.
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  // SDL could otherwise turn an interrupt or terminate signal into a quit event, which update
  // would flush away. Both hints are set before the subsystem starts so that they apply to its
  // start.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return nullptr;
  return std::make_unique<SdlControllerSystem>();
}

}  // namespace auralith_gamepad::gc
