// The poller over controllers of the test's own: names, the inputs each profile has, changes
// only, the enable flags, and when the controller list is looked at.
#include "auralith-gamepad/GamepadPoller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace {

using namespace auralith_gamepad;
using gc::Out;

class FakeController : public gc::Controller {
 public:
  explicit FakeController(std::optional<std::string> vendor, std::vector<int> buttons = {0, 1, 6, 9},
                          std::vector<int> axes = {0, 1})
      : vendor_(std::move(vendor)), buttons_(std::move(buttons)), axes_(std::move(axes)) {}
  std::optional<std::string> vendorName() const override { return vendor_; }
  std::vector<int> buttons() const override { return buttons_; }
  std::vector<int> axes() const override { return axes_; }
  // Indexing the map adds a value-initialised entry for an index no test has set, so unset inputs
  // need no preparation.
  gc::ButtonReading button(int index) override { return buttonValues[index]; }
  float axis(int index) override { return axisValues[index]; }

  std::map<int, gc::ButtonReading> buttonValues;
  std::map<int, float> axisValues;

 private:
  std::optional<std::string> vendor_;
  std::vector<int> buttons_;
  std::vector<int> axes_;
};

class FakeSystem : public gc::ControllerSystem {
 public:
  void update() override { ++updates; }
  std::vector<std::shared_ptr<gc::Controller>> controllers() override {
    ++listings;
    // The iterator pair converts each pointer to the base type. Ownership is shared, so a test can
    // go on changing a pad after the poller has received it.
    return {connected.begin(), connected.end()};
  }
  std::vector<std::shared_ptr<FakeController>> connected;
  int updates = 0;
  int listings = 0;
};

// Member order matters: `io` is built from references to the three members above it, so they must
// be declared first, which also means they are destroyed after it.
struct Poller {
  FakeSystem system;
  io::Registry registry;
  std::mutex registryMutex;
  gc::GamepadIo io{system, registry, registryMutex};

  std::vector<Out> poll() { return io.pollOnce(); }
  // Polls until the controller list is read again (every 25th poll).
  std::vector<Out> pollUntilListed() {
    // The count equals `before` on entry, so at least one poll is made. Output from the quiet
    // polls and from the listing poll itself is returned together.
    const int before = system.listings;
    std::vector<Out> all;
    while (system.listings == before) {
      auto out = poll();
      all.insert(all.end(), out.begin(), out.end());
    }
    return all;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& d : registry.devices) n.push_back(d.name);
    return n;
  }
};

// Turns output into strings that compare and print easily. Values are scaled to 127 and rounded,
// with halves going away from zero: 0.5 gives 63.5 and so 64.
std::vector<std::string> describe(const std::vector<Out>& outs) {
  std::vector<std::string> d;
  for (const Out& o : outs) {
    switch (o.kind) {
      case Out::Kind::Devices: d.push_back("devices"); break;
      case Out::Kind::Button:
        d.push_back(o.device + " " + o.input + " " + std::to_string(int(o.pressed)) + " " +
                    std::to_string(int(std::lround(o.value * 127))));
        break;
      case Out::Kind::Axis:
        d.push_back(o.device + " " + o.input + " " + std::to_string(int(std::lround(o.value * 127))));
        break;
    }
  }
  return d;
}

TEST(GamepadPoller, NamesControllersOscSafeAndUniqueAndFreesANameWithItsPad) {
  Poller p;
  auto first = std::make_shared<FakeController>("Pro Pad");
  auto second = std::make_shared<FakeController>("Pro Pad");
  auto anonymous = std::make_shared<FakeController>(std::nullopt);
  p.system.connected = {first, second, anonymous};
  EXPECT_EQ(describe(p.poll()), (std::vector<std::string>{"devices"}));
  EXPECT_EQ(p.names(), (std::vector<std::string>{"pro_pad", "pro_pad_2", "controller"}));

  // The first goes and comes back while the second still holds "pro_pad_2": the plain name is
  // free again.
  p.system.connected = {second, anonymous};
  // This listing has to happen while the first pad is absent, since that is when its name is
  // released. The second pad keeps its suffix instead of moving to the free name.
  EXPECT_EQ(describe(p.pollUntilListed()), (std::vector<std::string>{"devices"}));
  auto back = std::make_shared<FakeController>("Pro Pad");
  p.system.connected = {second, anonymous, back};
  p.pollUntilListed();
  EXPECT_EQ(p.names(), (std::vector<std::string>{"pro_pad_2", "controller", "pro_pad"}));
}

TEST(GamepadPoller, ReportsOnlyChangesButtonsBeforeAxes) {
  Poller p;
  auto pad = std::make_shared<FakeController>("Pad");
  p.system.connected = {pad};
  // Takes in the new pad and drops its "devices" entry, so the next poll shows input changes
  // alone.
  p.poll();
  pad->buttonValues[0] = {true, 1.0f};
  pad->buttonValues[6] = {true, 0.5f};  // a trigger half down
  pad->axisValues[0] = 0.05f;          // inside the dead zone
  // The raw reading would be described as -69 (-0.54 * 127 = -68.58). The expected -64 shows that
  // the poller reshapes an axis value before reporting it.
  pad->axisValues[1] = -0.54f;
  EXPECT_EQ(describe(p.poll()),
            (std::vector<std::string>{"pad south 1 127", "pad left_trigger 1 64", "pad left_y -64"}));
  EXPECT_TRUE(p.poll().empty()) << "a held control sends nothing";
  pad->axisValues[1] = -0.5405f;  // below one step
  EXPECT_TRUE(p.poll().empty());
  pad->buttonValues[0] = {false, 0.0f};
  pad->axisValues[0] = std::numeric_limits<float>::quiet_NaN();  // skipped, state kept
  EXPECT_EQ(describe(p.poll()), (std::vector<std::string>{"pad south 0 0"}));
}

TEST(GamepadPoller, ReadsOnlyTheInputsAProfileHas) {
  Poller p;
  // No select (8) and no mode (16); start is still index 9.
  auto pad = std::make_shared<FakeController>("Pad", std::vector<int>{9}, std::vector<int>{});
  auto bare = std::make_shared<FakeController>("Bare", std::vector<int>{}, std::vector<int>{});
  p.system.connected = {pad, bare};
  p.poll();
  // Indices 8 and 16 are pressed as well but are missing from the pad's button list, so only 9 may
  // show up.
  pad->buttonValues[8] = {true, 1.0f};
  pad->buttonValues[9] = {true, 1.0f};
  pad->buttonValues[16] = {true, 1.0f};
  EXPECT_EQ(describe(p.poll()), (std::vector<std::string>{"pad start 1 127"}));
  EXPECT_EQ(p.names(), (std::vector<std::string>{"pad", "bare"})) << "a pad without inputs is listed";
}

TEST(GamepadPoller, ADisabledDeviceAbsorbsItsChanges) {
  Poller p;
  auto pad = std::make_shared<FakeController>("Pad");
  p.system.connected = {pad};
  p.poll();
  p.registry.devices[0].enabled = false;
  pad->buttonValues[1] = {true, 1.0f};
  EXPECT_TRUE(p.poll().empty());
  p.registry.devices[0].enabled = true;
  EXPECT_TRUE(p.poll().empty()) << "the press was taken in while disabled";
  // The release is reported only because the poller remembers the press it absorbed; had it
  // ignored that press, up to up would be no change.
  pad->buttonValues[1] = {false, 0.0f};
  EXPECT_EQ(describe(p.poll()), (std::vector<std::string>{"pad east 0 0"}));
}

TEST(GamepadPoller, NewDevicesGetTheEnableAllFlagAndTheListIsReadEvery25Polls) {
  Poller p;
  p.poll();
  EXPECT_EQ(p.system.listings, 1);
  // Cleared before the pad is first listed, because the flag is applied when a device is added.
  p.registry.allEnabled = false;
  p.system.connected = {std::make_shared<FakeController>("Pad")};
  // Poll 1 was a listing, so polls 2 to 25 are silent although the pad is already connected, and
  // poll 26 finds it.
  for (int i = 1; i < 25; ++i) EXPECT_TRUE(p.poll().empty()) << i;
  EXPECT_EQ(describe(p.poll()), (std::vector<std::string>{"devices"}));
  EXPECT_EQ(p.system.listings, 2);
  EXPECT_FALSE(p.registry.devices.at(0).enabled);
}

// With no controller the system is only brought up to date for a look at the list, and the polls
// between two looks can be slept through; once a controller is known, every poll reads it.
TEST(GamepadPoller, WithoutControllersOnlyTheListingPollsAskTheSystem) {
  Poller p;
  EXPECT_EQ(p.io.skipIdlePolls(), 0u) << "the first poll looks at the list";
  p.poll();
  // The call also moves the schedule past the polls it reports, which is why asking again gives 0.
  EXPECT_EQ(p.io.skipIdlePolls(), 24u);
  EXPECT_EQ(p.io.skipIdlePolls(), 0u) << "the next poll is a listing one";
  p.system.connected = {std::make_shared<FakeController>("Pad")};
  EXPECT_EQ(describe(p.poll()), (std::vector<std::string>{"devices"}));
  EXPECT_EQ(p.system.listings, 2);
  EXPECT_EQ(p.system.updates, 2) << "the skipped polls did not ask the system";

  EXPECT_EQ(p.io.skipIdlePolls(), 0u) << "a known pad is read every poll";
  for (int i = 0; i < 3; ++i) p.poll();
  // Two updates so far plus one for each of the three polls.
  EXPECT_EQ(p.system.updates, 5);

  // Without a skip, the polls in between read nothing and do not scan either.
  p.system.connected.clear();
  // The removed pad stays known until the next listing, so the idle behaviour can be checked only
  // after it.
  p.pollUntilListed();
  ASSERT_TRUE(p.io.pads().empty());
  const int updates = p.system.updates;
  // Five polls stay well within the 24 between listings, so none of them has a reason to update
  // the system.
  for (int i = 0; i < 5; ++i) p.poll();
  EXPECT_EQ(p.system.updates, updates);
}

}  // namespace
