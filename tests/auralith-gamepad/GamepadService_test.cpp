// The process-wide gamepad service with SDL virtual game controllers: controllers reported as
// they come and go, their buttons and axes as notifications, and the "/gamepad/" commands.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "auralith-gamepad/GamepadService.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"

namespace {

using namespace std::chrono_literals;
using osc_test::Message;

// The kind is kept beside the message because waitFor matches both: these tests expect 0 for
// broadcasts and 1 for replies and failures.
struct Emit {
  int32_t kind;
  Message message;
};

// Receives what the service emits and lets the test thread wait for it. emit appends under the
// mutex and wakes waitFor, which moves a cursor through the messages, so a test states its
// expectations in the order they should arrive.
class Host {
 public:
  // The destructor body runs before the members are destroyed, so the mutex and the list still
  // exist while the handle is being destroyed.
  ~Host() { al_gamepad_destroy(handle); }
  // The service gets this object's address as its context, so a Host must not move while it is
  // attached.
  AlGamepad* attach() { return handle = al_gamepad_create(this, &Host::emit); }
  AlGamepad* handle = nullptr;

  static void emit(void* ctx, int32_t kind, const uint8_t* data, uint32_t len) {
    auto* self = static_cast<Host*>(ctx);
    const auto read = osc_test::read(reinterpret_cast<const char*>(data), len);
    // A failed ASSERT returns from emit, so bytes that cannot be read fail the test and are not
    // recorded.
    ASSERT_TRUE(read.ok()) << read.error;
    std::lock_guard lock(self->mutex_);
    self->got_.push_back({kind, *read.message()});
    self->changed_.notify_all();
  }
  // The first message equal to `expected` (after those already taken), within `timeout`.
  bool waitFor(const Message& expected, std::chrono::milliseconds timeout, int32_t kind = 0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      // Messages passed over on the way to a match count as taken too. With A, B, C recorded,
      // waiting for C sets taken_ to 3, and a later wait for A needs a new A. A time-out leaves
      // taken_ where it was.
      for (size_t i = taken_; i < got_.size(); ++i) {
        if (got_[i].message == expected && got_[i].kind == kind) {
          taken_ = i + 1;
          return true;
        }
      }
      return false;
    });
  }
  // A copy of everything recorded, including what waitFor has already taken, so it can be examined
  // without holding the lock.
  std::vector<Emit> all() {
    std::lock_guard lock(mutex_);
    return got_;
  }
  void command(AlGamepad* g, const std::string& address, const std::vector<osc_test::Arg>& args = {}) {
    const auto bytes = osc_test::message(address, args);
    al_gamepad_handle_osc(g, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emit> got_;
  size_t taken_ = 0;
};

// SDL's game-controller subsystem is started by the service's own thread.
void waitForSdl() {
  auralith_gamepad::ffi::global();
  const auto until = std::chrono::steady_clock::now() + 10s;
  // SDL_WasInit only reports the current state, so it is polled, for at most 10 s.
  while (SDL_WasInit(SDL_INIT_GAMECONTROLLER) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(SDL_WasInit(SDL_INIT_GAMECONTROLLER), 0u);
}

// A virtual game controller: buttons a, b, x, y, back, guide, start, ..., axes left x/y,
// right x/y, left and right trigger.
class VirtualPad {
 public:
  // A zero mask declares 15 buttons and leaves their meaning to SDL. Otherwise the mask says which
  // controller buttons exist, and the virtual buttons are numbered through its set bits from the
  // lowest up.
  explicit VirtualPad(const char* name, uint32_t buttonMask = 0) {
    SDL_VirtualJoystickDesc d;
    SDL_zero(d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = 6;
    d.nbuttons = 15;
    if (buttonMask != 0) {
      d.button_mask = buttonMask;
      // The button count has to agree with the mask: 15 bits with two cleared give 13 buttons.
      d.nbuttons = static_cast<Uint16>(__builtin_popcount(buttonMask));
    }
    d.name = name;
    const int index = SDL_JoystickAttachVirtualEx(&d);
    EXPECT_GE(index, 0) << SDL_GetError();
    joystick_ = SDL_JoystickOpen(index);
    EXPECT_NE(joystick_, nullptr) << SDL_GetError();
    // A device index shifts as other joysticks come and go, while the instance id stays with this
    // one, so detach finds the pad by its id.
    id_ = SDL_JoystickInstanceID(joystick_);
  }
  ~VirtualPad() { detach(); }
  void button(int i, bool down) { SDL_JoystickSetVirtualButton(joystick_, i, down ? 1 : 0); }
  void axis(int i, Sint16 v) { SDL_JoystickSetVirtualAxis(joystick_, i, v); }
  void detach() {
    // Makes the destructor do nothing after a test has called detach itself.
    if (joystick_ == nullptr) return;
    SDL_JoystickClose(joystick_);
    joystick_ = nullptr;
    // SDL_JoystickDetachVirtual takes a device index, so the current one is looked up from the
    // instance id.
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
      if (SDL_JoystickGetDeviceInstanceID(i) == id_) SDL_JoystickDetachVirtual(i);
    }
  }

 private:
  SDL_Joystick* joystick_ = nullptr;
  SDL_JoystickID id_ = -1;
};

TEST(GamepadService, AVirtualControllerIsReportedWithItsButtonsAndAxesAndWhenItGoes) {
  Host host;
  AlGamepad* g = host.attach();
  waitForSdl();
  {
    VirtualPad pad("Stage Pad");
    // The list holds the count, then a name and an enabled flag per device. "Stage Pad" is
    // reported in lower case with an underscore.
    ASSERT_TRUE(host.waitFor({"/gamepad/devices", {1, "stage_pad", 1}}, 5s));
    pad.button(0, true);  // a: south
    ASSERT_TRUE(host.waitFor({"/gamepad/in/button", {"stage_pad", "south", 1, 1.0f}}, 2s));
    pad.axis(1, -32768);  // left stick pushed up
    // SDL's vertical axes are negative upwards, while the notification is positive upwards: -32768
    // arrives as 1.0.
    ASSERT_TRUE(host.waitFor({"/gamepad/in/axis", {"stage_pad", "left_y", 1.0f}}, 2s));
    pad.axis(4, 200);  // left trigger half down: SDL reads about 16484 of 32767
    // Triggers are SDL axes but are reported as buttons with a pressed flag and a value: 16484 /
    // 32767 is 0.503, times 127 is 63.9, which rounds to step 64.
    ASSERT_TRUE(host.waitFor({"/gamepad/in/button", {"stage_pad", "left_trigger", 1, 64.0f / 127}}, 2s));
    pad.button(6, true);  // start
    ASSERT_TRUE(host.waitFor({"/gamepad/in/button", {"stage_pad", "start", 1, 1.0f}}, 2s));
    pad.detach();
    ASSERT_TRUE(host.waitFor({"/gamepad/devices", {0}}, 5s));
  }
  (void)g;
}

TEST(GamepadService, ControllersWithoutHomeOrBackNeverReportModeOrSelect) {
  Host host;
  AlGamepad* g = host.attach();
  waitForSdl();
  const uint32_t all = (1u << 15) - 1;
  // Clears bits 4 and 5 of the 15, so start moves down from virtual button 6 to 4.
  const uint32_t noBackNoGuide = all & ~((1u << SDL_CONTROLLER_BUTTON_BACK) | (1u << SDL_CONTROLLER_BUTTON_GUIDE));
  {
    VirtualPad pad("Plain", noBackNoGuide);
    ASSERT_TRUE(host.waitFor({"/gamepad/devices", {1, "plain", 1}}, 5s));
    // With back and guide left out, SDL's virtual button 4 is start.
    pad.button(4, true);
    ASSERT_TRUE(host.waitFor({"/gamepad/in/button", {"plain", "start", 1, 1.0f}}, 2s));
    // Start has arrived by now, so the list holds at least one button message to check. Argument 1
    // is the input's name.
    for (const Emit& e : host.all()) {
      if (e.message.address != "/gamepad/in/button") continue;
      EXPECT_NE(e.message.args.at(1).s(), "mode");
      EXPECT_NE(e.message.args.at(1).s(), "select");
    }
  }
  // The pad was detached at the end of the block. Waiting for the empty list keeps it from
  // appearing in the next test's device lists.
  ASSERT_TRUE(host.waitFor({"/gamepad/devices", {0}}, 5s));
  (void)g;
}

TEST(GamepadService, EnableCommandsBroadcastOnlyChangesAndDeviceQueriesReplyToTheCaller) {
  Host host;
  AlGamepad* g = host.attach();
  waitForSdl();
  {
    VirtualPad a("Duo");
    VirtualPad b("Duo");
    // Two controllers of the same name are told apart by a suffix. waitFor skips a list sent while
    // only the first was connected.
    ASSERT_TRUE(host.waitFor({"/gamepad/devices", {2, "duo", 1, "duo_2", 1}}, 5s));
    host.command(g, "/gamepad/enable", {"*", 0});
    ASSERT_TRUE(host.waitFor({"/gamepad/devices", {2, "duo", 0, "duo_2", 0}}, 1s));
    host.command(g, "/gamepad/enable", {"*", 0});  // nothing changes: nothing is sent
    host.command(g, "/gamepad/enable", {"nobody", 1});
    host.command(g, "/gamepad/enable", {"duo", true});  // no number: refused, nothing changes
    ASSERT_TRUE(host.waitFor({"/fail", {"/gamepad/enable", "argument 2 is true, not a number"}}, 1s, 1));
    host.command(g, "/gamepad/devices/get");
    ASSERT_TRUE(host.waitFor({"/gamepad/devices.reply", {2, "duo", 0, "duo_2", 0}}, 1s, 1));
    const auto all = host.all();
    EXPECT_EQ(all.back().message.address, "/gamepad/devices.reply") << "nothing was broadcast in between";

    host.command(g, "/gamepad/enable", {"duo", 1.0f});
    ASSERT_TRUE(host.waitFor({"/gamepad/devices", {2, "duo", 1, "duo_2", 0}}, 1s));
    host.command(g, "/gamepad/refresh");
    // The same list as before, but the previous wait has taken that one, so only a newly sent
    // message satisfies this.
    ASSERT_TRUE(host.waitFor({"/gamepad/devices", {2, "duo", 1, "duo_2", 0}}, 1s));

    // A controller that connects while "*" is off is listed disabled.
    VirtualPad c("Late");
    // Enabling "duo" by name did not undo the "*" setting, which still decides for newcomers.
    ASSERT_TRUE(host.waitFor({"/gamepad/devices", {3, "duo", 1, "duo_2", 0, "late", 0}}, 5s));
    host.command(g, "/gamepad/enable", {"*", 1});
    ASSERT_TRUE(host.waitFor({"/gamepad/devices", {3, "duo", 1, "duo_2", 1, "late", 1}}, 1s));
  }
  ASSERT_TRUE(host.waitFor({"/gamepad/devices", {0}}, 5s));
  (void)g;
}

TEST(GamepadService, TheLastCreatedHostStaysAttachedWhenAnEarlierOneIsDestroyed) {
  Host first;
  Host second;
  first.attach();
  second.attach();
  waitForSdl();
  al_gamepad_destroy(first.handle);
  // Host's destructor destroys whatever handle it holds, so it must not keep the one just
  // destroyed.
  first.handle = nullptr;
  {
    VirtualPad pad("Solo");
    ASSERT_TRUE(second.waitFor({"/gamepad/devices", {1, "solo", 1}}, 5s));
  }
  ASSERT_TRUE(second.waitFor({"/gamepad/devices", {0}}, 5s));
  // The controller came and went after second had attached, and none of it reached the earlier
  // host.
  EXPECT_TRUE(first.all().empty());
  // The calls below have no result to check: with a null handle they only have to return.
  al_gamepad_emit_devices(nullptr);
  al_gamepad_handle_osc(nullptr, nullptr, 0);
  al_gamepad_destroy(nullptr);
}

}  // namespace
