// "/gamepad/" commands as parsed, input names, quantisation and the device list payload.
#include "auralith-gamepad/GamepadSchema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "auralith-gamepad/GamepadPoller.h"
#include "osc-codec/osc_codec.h"

namespace {

namespace osc = auralith_osc::osc;
namespace schema = auralith_gamepad::schema;
using auralith_gamepad::gc::quantiseAxis;
using auralith_gamepad::gc::quantiseButton;

// The name is taken as a string or a symbol and the flag as a float or an int. A wrong type, a
// missing argument and an address that only resembles the command all make parse return an empty
// result.
TEST(GamepadSchema, EnableTakesANameAndANumberButNotABoolean) {
  auto parsed = schema::parse("/gamepad/enable", {osc::String{"pad"}, osc::Float{1.0f}});
  ASSERT_TRUE(parsed);
  // get_if gives null when the variant holds another command, so the assertion below fails where
  // std::get would throw.
  const auto* enable = std::get_if<schema::Enable>(&*parsed);
  ASSERT_NE(enable, nullptr);
  EXPECT_EQ(enable->device, "pad");
  EXPECT_TRUE(enable->on);
  EXPECT_TRUE(schema::parse("/gamepad/enable", {osc::Symbol{"pad"}, osc::Int{0}}));
  EXPECT_FALSE(schema::parse("/gamepad/enable", {osc::String{"pad"}, osc::Bool{true}}));
  EXPECT_FALSE(schema::parse("/gamepad/enable", {osc::Int{1}, osc::Int{1}}));
  EXPECT_FALSE(schema::parse("/gamepad/enable", {osc::String{"pad"}}));
  EXPECT_FALSE(schema::parse("/gamepad/enabled", {osc::String{"pad"}, osc::Int{1}}));
  // A boolean or any other non-number where the flag or a rumble number stands is refused.
  EXPECT_EQ(schema::refusal("/gamepad/enable", {osc::String{"pad"}, osc::Bool{true}}),
            "argument 2 is true, not a number");
  // Arguments are counted from one with the device name first, so argument 4 is the duration. The
  // text "9" is not converted to a number.
  EXPECT_EQ(schema::refusal("/gamepad/out/rumble", {osc::String{"pad"}, osc::Float{1}, osc::Float{1}, osc::String{"9"}}),
            "argument 4 is a string, not a number");
  // parse turns this down as well, but refusal only has a text for an argument that is present
  // with the wrong type.
  EXPECT_EQ(schema::refusal("/gamepad/enable", {osc::String{"pad"}}), std::nullopt) << "absent: no refusal";
  EXPECT_EQ(schema::refusal("/gamepad/enable", {osc::String{"pad"}, osc::Long{1}}), std::nullopt);
}

TEST(GamepadSchema, RumbleClampsItsStrengthsAndNeedsAllFourArguments) {
  // Strengths are limited to 0..1, so 1.5 becomes 1.0 and -0.2 becomes 0.0. One command may mix
  // numeric types.
  auto parsed = schema::parse("/gamepad/out/rumble",
                              {osc::String{"pad"}, osc::Double{1.5}, osc::Float{-0.2f}, osc::Int{100}});
  ASSERT_TRUE(parsed);
  const auto& r = std::get<schema::Rumble>(*parsed);
  EXPECT_EQ(r.low, 1.0f);
  EXPECT_EQ(r.high, 0.0f);
  EXPECT_EQ(r.durationMs, 100);
  auto nan = schema::parse("/gamepad/out/rumble",
                           {osc::String{"pad"}, osc::Float{std::numeric_limits<float>::quiet_NaN()},
                            osc::Long{5}, osc::Int{-3}});
  ASSERT_TRUE(nan);
  // NaN equals nothing, itself included, so this needs isnan. The duration is not limited the way
  // strengths are: -3 comes through as sent.
  EXPECT_TRUE(std::isnan(std::get<schema::Rumble>(*nan).low)) << "a NaN strength stays NaN";
  EXPECT_EQ(std::get<schema::Rumble>(*nan).durationMs, -3);
  EXPECT_FALSE(schema::parse("/gamepad/out/rumble", {osc::String{"pad"}, osc::Float{1}, osc::Float{1}}));
}

TEST(GamepadSchema, InputNamesFallBackToAWordAndTheIndex) {
  using auralith_gamepad::state::axis_name;
  using auralith_gamepad::state::button_name;
  EXPECT_EQ(button_name(0), "south");
  EXPECT_EQ(button_name(9), "start");
  EXPECT_EQ(button_name(16), "mode");
  EXPECT_EQ(button_name(17), "button_17");
  EXPECT_EQ(axis_name(3), "right_y");
  EXPECT_EQ(axis_name(5), "dpad_y");
  EXPECT_EQ(axis_name(6), "axis_6");
}

struct QuantiseCase {
  float in;
  float out;
};

// A button value is limited to 0..1, scaled by 127 and rounded: 0.5 gives 63.5, which goes to 64.
// 0.0039 gives 0.495 and falls to 0, while 0.0040 gives 0.508 and rises to 1.
TEST(GamepadQuantise, ButtonsAndAxesMoveIn127StepsWithHalvesAwayFromZero) {
  // Every expected value is k / 127 computed in float32, as the quantiser computes it.
  const QuantiseCase buttons[] = {{0.5f, 64.0f / 127}, {1.0f, 1.0f}, {1.7f, 1.0f}, {-0.3f, 0.0f},
                                  {0.0039f, 0.0f}, {0.0040f, 1.0f / 127}};
  for (const auto& c : buttons) EXPECT_EQ(quantiseButton(c.in), c.out) << c.in;
  // Small deflections read as rest: 0.05 would otherwise give step 6. 0.54 lands on step 64, not
  // on the 69 that plain scaling gives, which fits a dead zone of 0.08 with the remainder
  // stretched: (0.54 - 0.08) / 0.92 = 0.5.
  const QuantiseCase axes[] = {{0.05f, 0.0f}, {-0.0799f, 0.0f}, {1.0f, 1.0f}, {-1.0f, -1.0f},
                               {-2.0f, -1.0f}, {-0.54f, -64.0f / 127}, {0.54f, 64.0f / 127}};
  for (const auto& c : axes) EXPECT_EQ(quantiseAxis(c.in), c.out) << c.in;
}

TEST(GamepadSchema, DeviceListsCountWhatTheyCarryAndStayWithinOneMessage) {
  std::vector<auralith_gamepad::io::Device> devices{{"pad", true}, {"pad_2", false}};
  const auto bytes = schema::encode_devices("/gamepad/devices", devices);
  const auto decoded = osc::decode(bytes.data(), bytes.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args, (std::vector<osc::OscArg>{osc::Int{2}, osc::String{"pad"}, osc::Int{1},
                                                      osc::String{"pad_2"}, osc::Int{0}}));
  devices.assign(200, {std::string(128, 'p'), true});
  const auto big = schema::encode_devices("/gamepad/devices", devices);
  EXPECT_LE(big.size(), schema::kMaxEmitBytes);
  const auto bigDecoded = osc::decode(big.data(), big.size());
  ASSERT_TRUE(bigDecoded);
  const int count = bigDecoded->args.at(0).get<osc::Int>()->value;
  EXPECT_GT(count, 0);
  // One count plus a name and a flag per device: the count has to match the pairs actually
  // written, even if fewer than the 200 devices fit.
  EXPECT_EQ(bigDecoded->args.size(), 1u + 2u * static_cast<size_t>(count));
}

}  // namespace
