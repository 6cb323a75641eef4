// The boot device policy: driver choice, -H matching, the wired fallback and input pairing.

#include "native/devices/BootDevicePolicy.h"

#include <gtest/gtest.h>

#include "native/devices/DeviceTransport.h"

namespace {

using namespace corvel::device;
using Names = std::vector<std::string>;

// Builds an enumeration entry whose direction flags follow from its channel counts, so a flag
// can't disagree with a count: 2 outs and 1 in give a device that is both output and input, 0 ins
// one that can't record. The pairing rows that expect a wired device leave `transport` at 0.
DeviceInfo device(const std::string& name, int outs, int ins, uint32_t transport = 0) {
    DeviceInfo d;
    d.name = name;
    d.typeName = "CoreAudio";
    d.outputChannels = outs;
    d.inputChannels = ins;
    d.isOutput = outs > 0;
    d.isInput = ins > 0;
    d.transportType = transport;
    return d;
}

TEST(BootDevicePolicy, DriverRequestsMatchExactlyThenByCaseWhenOnlyOneDriverFits) {
    // ASIO is in the list because it alone has a further condition: it is taken when the output is
    // named explicitly and refused otherwise. "asio" gets the probing message, not the unavailable
    // one, so the match by case comes before that refusal.
    const Names drivers = {"ALSA", "JACK", "ASIO"};
    // The drivers are listed in the order they were passed in, each in brackets; the Pulse row
    // puts the quoted request in front of this text.
    const std::string unavailable =
        "is not available \u2014 keeping the platform default. Available drivers: [ALSA] [JACK] [ASIO]";
    const struct {
        const char* requested;
        Names drivers;
        bool explicitOutput;
        // Empty means no driver is chosen and the platform default stays.
        const char* driver;
        std::string messagePart;
    } cases[] = {
        {"", drivers, false, "", ""},
        {"JACK", drivers, false, "JACK", ""},
        {"jack", drivers, false, "JACK", ""},
        {"Pulse", drivers, false, "", "'Pulse' " + unavailable},
        {"ASIO", drivers, true, "ASIO", ""},
        {"asio", drivers, false, "", "has no default device and probing one can hang"},
        // Two drivers differ from the request only in case: no match.
        {"jack", {"Jack", "JACK"}, false, "", "Available drivers: [Jack] [JACK]"},
        {"Jack", {"Jack", "JACK"}, false, "Jack", ""},
    };
    for (const auto& c : cases) {
        const BootDriverChoice choice = resolveBootDriver(c.requested, c.drivers, c.explicitOutput);
        EXPECT_EQ(choice.driver, c.driver) << c.requested;
        // An empty part needs its own check: find("") succeeds in any string, so the other branch
        // would let an unexpected message through.
        if (c.messagePart.empty()) {
            EXPECT_EQ(choice.message, "") << c.requested;
        } else {
            EXPECT_NE(choice.message.find(c.messagePart), std::string::npos) << choice.message;
        }
    }
}

// The request is compared without regard to case, and the result joins driver and device as
// "driver : device". With no hint, or one naming no listed driver, the first fitting pair in list
// order wins. "jack desk" fits only the second pair, one word coming from the driver and the other
// from the device name.
TEST(BootDevicePolicy, HardwareMatchPrefersTheHintedDriver) {
    const std::vector<DevicePair> pairs = {{"ALSA", "Desk 2"}, {"JACK", "Desk 2 long name"}};
    EXPECT_EQ(resolveBootHardwareMatch("desk 2", "JACK", pairs), "JACK : Desk 2 long name");
    EXPECT_EQ(resolveBootHardwareMatch("desk 2", "", pairs), "ALSA : Desk 2");
    EXPECT_EQ(resolveBootHardwareMatch("desk 2", "Nope", pairs), "ALSA : Desk 2");
    EXPECT_EQ(resolveBootHardwareMatch("jack desk", "ALSA", pairs), "JACK : Desk 2 long name")
        << "a hint that matches nothing falls back to every driver";
    // An empty request chooses nothing, although empty text is contained in every name.
    EXPECT_EQ(resolveBootHardwareMatch("", "", pairs), "");
    EXPECT_EQ(resolveBootHardwareMatch("studio", "", pairs), "");
}

TEST(BootDevicePolicy, AWirelessDefaultFallsBackToTheFirstOtherWiredDevice) {
    const struct {
        bool defaultWireless;
        Names names;
        // Runs parallel to `names` by index. One flag for two names gives no fallback, even though
        // the second name might be wired.
        std::vector<bool> wireless;
        const char* fallback;
    } cases[] = {
        {true, {"Phones", "Speakers", "Desk"}, {true, false, false}, "Speakers"},
        {true, {"Phones", "", "Desk"}, {true, false, false}, "Desk"},
        {true, {"Phones", "Air"}, {true, true}, ""},
        {false, {"Phones", "Speakers"}, {true, false}, ""},
        {true, {"Phones", "Speakers"}, {true}, ""},
        {true, {}, {}, ""},
        // The default's own name never comes back, even when it is listed as wired elsewhere.
        {true, {"Phones", "Phones", "Desk"}, {true, false, false}, "Desk"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(selectBootOutputDevice("Phones", c.defaultWireless, c.names, c.wireless), c.fallback);
    }
}

// A request or a system default may be just part of a listed name: "Line" gives "Line (2)".
// Without flags, an unlisted default such as "Nowhere" is returned as it is. With flags, an
// unusable request gives way to the default, and if that is unusable too the result is empty.
// "__none__" chooses as an empty request does.
TEST(BootDevicePolicy, ChoosingTheBootInputFollowsTheFlagTable) {
    const Names names = {"Mic", "Line (2)", "Headset"};
    const struct {
        const char* requested;
        const char* systemDefault;
        std::vector<bool> usable;
        const char* chosen;
    } cases[] = {
        {"", "Nowhere", {}, "Nowhere"},
        {"__none__", "Mic", {}, "Mic"},
        {"Line", "Mic", {}, "Line (2)"},
        {"Ghost", "Nowhere", {}, "Nowhere"},
        {"Line", "Mic", {true, true, false}, "Line (2)"},
        {"Headset", "Mic", {true, true, false}, "Mic"},
        {"Headset", "Headset", {true, true, false}, ""},
        {"", "Line", {true, true, true}, "Line (2)"},
        {"__none__", "Mic", {true, true, true}, "Mic"},
        {"Line", "Mic", {true, true}, "Line (2)"},  // flags that do not match the names count not
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseBootInputDevice(c.requested, c.systemDefault, names, c.usable), c.chosen)
            << c.requested << " / " << c.systemDefault;
    }
}

// A device that is its own input needs no aggregate, so the Bluetooth headset pairs with itself,
// yet is refused with Mic or as the input for Speakers. An explicit output turns pairing off
// without a message.
TEST(BootDevicePolicy, InputPairingChoosesSameDeviceAggregateOrOutputOnly) {
    const std::vector<DeviceInfo> devices = {
        device("Speakers", 2, 0),
        device("Mic", 0, 1),
        device("Headset", 2, 1, kTransportBluetooth),
        device("Interface", 8, 8),
    };
    const struct {
        const char* output;
        bool explicitOutput;
        const char* requested;
        const char* systemDefault;
        std::vector<DeviceInfo> devices;
        // 0 is output only, 1 an aggregate of two devices, 2 one device for both directions.
        // `input` is empty in every row with mode 0.
        int mode;
        const char* input;
        const char* message;
    } cases[] = {
        {"", false, "", "Mic", devices, 0, "", ""},
        {"Speakers", false, "", "Mic", {device("Speakers", 2, 0)}, 0, "",
         "no input devices enumerated \u2014 booting output-only"},
        {"Speakers", false, "", "Mic", devices, 1, "Mic", ""},
        {"Interface", false, "", "Interface", devices, 2, "Interface", ""},
        {"Interface", true, "", "Interface", devices, 0, "", ""},
        {"Headset", false, "", "Headset", devices, 2, "Headset", ""},
        {"Headset", false, "Mic", "Headset", devices, 0, "",
         "'Headset' is not aggregable (wireless or aggregate-class) \u2014 input disabled"},
        {"Speakers", false, "", "Headset", devices, 0, "",
         "no suitable input to pair (wireless/aggregate-class or unenumerated) \u2014 booting "
         "output-only"},
        {"Elsewhere", false, "Mic", "", devices, 0, "",
         "'Elsewhere' not found in the device enumeration \u2014 input disabled"},
    };
    for (const auto& c : cases) {
        const BootInputPairing p =
            planBootInputPairing(c.output, c.explicitOutput, c.requested, c.systemDefault, c.devices);
        EXPECT_EQ(p.mode, c.mode) << c.output << " / " << c.requested;
        EXPECT_EQ(p.input, c.input) << c.output << " / " << c.requested;
        // Compared whole, so a row with an empty message also requires that nothing is reported.
        EXPECT_EQ(p.message, c.message) << c.output << " / " << c.requested;
    }
}

}  // namespace
