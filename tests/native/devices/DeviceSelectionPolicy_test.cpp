// Hot-plug, default-output, recovery and report selection decisions.

#include "native/devices/DeviceSelectionPolicy.h"

#include <gtest/gtest.h>

#include "native/devices/DeviceTransport.h"

namespace {

using namespace corvel::device;
using Names = std::vector<std::string>;

// The default transport of 0 is the unknown type, which counts as neither wireless nor
// non-aggregable, so such a device is not filtered out for its transport.
DeviceInfo device(const std::string& name, const std::string& driver, int outs, int ins,
                  uint32_t transport = 0) {
    DeviceInfo d;
    d.name = name;
    d.typeName = driver;
    d.outputChannels = outs;
    d.inputChannels = ins;
    d.transportType = transport;
    return d;
}

// The driver is part of each string because the same device name can be listed under two drivers;
// comparing the resulting lists checks their order as well.
Names namesOf(const std::vector<DeviceInfo>& list) {
    Names names;
    for (const DeviceInfo& d : list) names.push_back(d.name + "@" + d.typeName);
    return names;
}

// A return of the preferred output is considered first and takes the preferred input along if that
// is listed, so "Ghost" becomes an empty input. Reattaching applies when no output switch is due,
// no input is active and the preferred input is listed. A current "N (2)" already counts as the
// preferred "N", so nothing switches back and forth between the two spellings.
TEST(DeviceSelectionPolicy, HotplugSwitchesBackToAReturningOutputOrReattachesTheInput) {
    const Names listed = {"N (2)", "Mic", "Speakers"};
    const struct {
        const char* prefOut;
        const char* prefIn;
        const char* current;
        int activeInputs;
        bool switchOutput;
        bool reattach;
        const char* output;
        const char* input;
    } cases[] = {
        {"N", "Mic", "Speakers", 0, true, false, "N", "Mic"},  // the preferred spelling, not "N (2)"
        {"N", "Ghost", "Speakers", 0, true, false, "N", ""},
        {"Speakers", "Mic", "Speakers", 2, false, false, "", ""},
        {"Speakers", "Mic", "Speakers", 0, false, true, "", "Mic"},
        {"Gone", "Mic", "Speakers", 0, false, true, "", "Mic"},  // an unlisted output blocks nothing
        {"", "", "Speakers", 0, false, false, "", ""},
        {"N", "", "N (2)", 0, false, false, "", ""},
    };
    for (const auto& c : cases) {
        const HotplugDecision d = decideHotplugAction(c.prefOut, c.prefIn, c.current, c.activeInputs, listed);
        EXPECT_EQ(d.switchOutput, c.switchOutput) << c.prefOut << " / " << c.prefIn;
        EXPECT_EQ(d.reattachInput, c.reattach) << c.prefOut << " / " << c.prefIn;
        EXPECT_EQ(d.output, c.output) << c.prefOut << " / " << c.prefIn;
        EXPECT_EQ(d.input, c.input) << c.prefOut << " / " << c.prefIn;
    }
}

// A default counts as our own when it is the app name followed by "#", as "A#3" is for "A"; "A3"
// and plain "A" are followed. With an empty app name this check does not apply, so "#1" is
// followed. A pinned output, the virtual flag, an empty name or the current device each prevent
// following.
TEST(DeviceSelectionPolicy, ANewDefaultIsFollowedOnlyWhenNothingIsPinnedAndItIsNotOurOwn) {
    const struct {
        const char* newDefault;
        const char* current;
        bool isVirtual;
        const char* app;
        const char* pinned;
        bool follow;
    } cases[] = {
        {"A#3", "Speakers", false, "A", "", false},
        {"A3", "Speakers", false, "A", "", true},
        {"B#3", "Speakers", false, "A", "", true},
        {"A", "Speakers", false, "A", "", true},
        {"Phones", "Speakers", false, "A", "Speakers", false},
        {"Phones", "Speakers", true, "A", "", false},
        {"Speakers", "Speakers", false, "A", "", false},
        {"", "Speakers", false, "A", "", false},
        {"#1", "Speakers", false, "", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shouldFollowDefaultOutputChange(c.newDefault, c.current, c.isVirtual, c.app, c.pinned),
                  c.follow)
            << c.newDefault;
    }
}

// Unlike the hot-plug decision, which keeps the preferred spelling "N", this returns the entry as
// listed, "N (2)". A device that is not listed gives an empty string instead of the request.
TEST(DeviceSelectionPolicy, RecoveryTargetsTheListedSpelling) {
    EXPECT_EQ(selectRecoveryTarget("N", {"A", "N (2)"}), "N (2)");
    EXPECT_EQ(selectRecoveryTarget("N", {"A"}), "");
    EXPECT_EQ(selectRecoveryTarget("", {""}), "");
}

// The full lists keep "Interface" once per driver, while the unique lists keep one entry per name.
// With "JACK" as the current driver its "Interface" displaces the ALSA one and moves ahead of
// "Speakers". "Phones" has an input too, but is left out of both directions for its Bluetooth
// transport.
TEST(DeviceSelectionPolicy, ReportedDevicesLeaveOutWirelessOnesAndKeepOneEntryPerName) {
    const std::vector<DeviceInfo> list = {
        device("Speakers", "ALSA", 2, 0),
        device("Interface", "ALSA", 8, 8),
        device("Phones", "ALSA", 2, 1, kTransportBluetooth),
        device("Interface", "JACK", 8, 8),
        device("Mic", "JACK", 0, 1),
    };
    const DeviceListSelection s = selectReportedDevices(list, "Speakers", "Mic", "JACK", {});
    EXPECT_EQ(namesOf(s.outputs), Names({"Speakers@ALSA", "Interface@ALSA", "Interface@JACK"}));
    EXPECT_EQ(namesOf(s.inputs), Names({"Interface@ALSA", "Interface@JACK", "Mic@JACK"}));
    EXPECT_EQ(namesOf(s.uniqueOutputs), Names({"Interface@JACK", "Speakers@ALSA"}))
        << "the current driver's entries come first";
    EXPECT_EQ(namesOf(s.uniqueInputs), Names({"Interface@JACK", "Mic@JACK"}));
    EXPECT_FALSE(s.inputsPending);

    // The suffixed spelling must find the listed "Phones" as well; otherwise its Bluetooth
    // transport would go unnoticed and inputs would be offered.
    for (const char* out : {"Phones", "Phones (2)"}) {
        const DeviceListSelection wireless = selectReportedDevices(list, out, "Mic", "ALSA", {});
        EXPECT_TRUE(wireless.inputs.empty()) << "a Bluetooth output is combined with no input";
        EXPECT_TRUE(wireless.inputsPending) << "an input still in use makes the listing transient";
    }
    std::vector<DeviceInfo> withAggregate = list;
    withAggregate.push_back(device("Auralith#1", "ALSA", 10, 9, kTransportAggregate));
    // An aggregate as the current output also empties the inputs, although wired ones are listed.
    // No input is in use here, so the empty list is final and not pending.
    EXPECT_TRUE(selectReportedDevices(withAggregate, "Auralith#1", "", "ALSA", {}).inputs.empty());
    EXPECT_FALSE(selectReportedDevices(withAggregate, "Auralith#1", "", "ALSA", {}).inputsPending);
}

// Annotations run parallel to the outputs, one per entry and empty where nothing applies. The
// synthetic entry is added just when no listed output bears the system default's name, whether the
// driver asked about is the current one or not.
TEST(DeviceSelectionPolicy, DriverTablesGetTheSyntheticDefaultUnlessADeviceFollowsIt) {
    const Names outputs = {"Speakers", "System Default", "Box"};
    const DriverTableAnnotation own = annotateDriverOutputs("JACK", outputs, "JACK", "System Default", "Box");
    EXPECT_EQ(own.annotations, Names({"", "follows-default", "exclusive-duplex"}));
    EXPECT_FALSE(own.addSynthetic);

    // An empty current driver is treated like a different one: "JACK" still gets its synthetic
    // default.
    for (const char* current : {"", "ALSA"}) {
        const DriverTableAnnotation other =
            annotateDriverOutputs("JACK", {"Speakers"}, current, "System Default", "");
        EXPECT_EQ(other.annotations, Names({""}));
        EXPECT_TRUE(other.addSynthetic);
        EXPECT_EQ(other.syntheticName, "System Default");
        EXPECT_EQ(other.syntheticAnnotation, "follows-default,synthetic");
    }
    const DriverTableAnnotation none = annotateDriverOutputs("JACK", {"Box"}, "JACK", "System Default", "Box");
    EXPECT_EQ(none.annotations, Names({"exclusive-duplex"}));
    EXPECT_TRUE(none.addSynthetic) << "no device follows the default, so the synthetic one does";
}

}  // namespace
