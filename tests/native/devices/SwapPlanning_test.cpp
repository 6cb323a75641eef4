// The swap planner and its small rules, as tables of cases.

#include "native/devices/SwapPlanning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace corvel::device;

// The common starting point: Speakers running at 48000 with two outputs and no inputs, under
// CoreAudio. Probed channel counts, output rates and the driver intent keep the defaults of
// SwapSnapshot, so each test sets just what it varies. JACK's "system" is there for moves between
// drivers.
SwapSnapshot wiredSnapshot() {
    SwapSnapshot s;
    s.hasManager = true;
    s.currentDriver = "CoreAudio";
    s.devices = {{"CoreAudio", "Speakers"}, {"CoreAudio", "Interface"}, {"CoreAudio", "Phones"},
                 {"JACK", "system"}};
    s.currentDevice = "Speakers";
    s.wirelessDevices = {"Phones"};
    s.currentSampleRate = 48000;
    s.currentOutputs = 2;
    s.currentInputs = 0;
    s.preferredInputCount = 2;
    s.preferredSampleRate = 48000;
    return s;
}

// A user's request that names devices only: an empty name leaves that side unmentioned, and the
// rate and forceCold keep their defaults until a test sets them.
SwapPlanRequest to(const std::string& out, const std::string& in = "") {
    SwapPlanRequest r;
    r.out = out;
    r.in = in;
    r.isUserRequest = true;
    return r;
}

TEST(SwapPlanning, UnknownTargetsAreRefusedNamingTheScopeDriver) {
    SwapSnapshot s = wiredSnapshot();
    EXPECT_EQ(planSwap(to("Ghost"), s).error, "device 'Ghost' not available on driver 'CoreAudio'");
    EXPECT_EQ(planSwap(to("", "Ghost"), s).error, "device 'Ghost' not available on driver 'CoreAudio'");
    // With no current driver the message still needs a name for the scope, and "(none)" stands in
    // for it.
    s.currentDriver = "";
    EXPECT_EQ(planSwap(to("Ghost"), s).error, "device 'Ghost' not available on driver '(none)'");
    // These two markers are not looked up among the devices, so they pass even where no driver is
    // current.
    EXPECT_EQ(planSwap(to("__system__", "__none__"), s).error, "");
}

TEST(SwapPlanning, RateChoiceCoversWirelessExitSupportedRatesAndMemory) {
    const struct {
        const char* name;
        const char* out;
        double currentRate;
        const char* current;
        std::vector<double> outputRates;
        int remembered;
        // Zero means the plan names no rate. When 48000 is not among {44100, 96000}, the plan
        // takes 44100, which is 3900 away against 48000 for the other.
        double rate;
        bool restore;
        bool unsupported;
        // Cold follows a change of rate, not the naming of one: a remembered 48000 on a device
        // already at 48000 is planned as 48000 and stays warm, while a remembered 96000 is cold.
        bool cold;
    } cases[] = {
        // Leaving a Bluetooth output at 16 kHz for a wired one goes back to the preferred 48 kHz.
        {"wireless exit", "Speakers", 16000, "Phones", {}, 0, 48000, true, false, true},
        {"wireless to wireless", "Phones", 16000, "Phones (2)", {}, 0, 0, false, false, false},
        {"offers the current rate", "Interface", 48000, "Speakers", {44100, 48000}, 0, 0, false,
         false, false},
        {"current rate not offered", "Interface", 48000, "Speakers", {44100, 96000}, 0, 44100,
         false, true, true},
        {"remembered rate", "Interface", 48000, "Speakers", {}, 96000, 96000, false, false, true},
        {"remembered equals current", "Interface", 48000, "Speakers", {}, 48000, 48000, false,
         false, false},
    };
    for (const auto& c : cases) {
        SwapSnapshot s = wiredSnapshot();
        s.currentSampleRate = c.currentRate;
        s.currentDevice = c.current;
        s.outputRates = c.outputRates;
        s.rememberedSampleRate = c.remembered;
        const SwapPlan p = planSwap(to(c.out), s);
        EXPECT_EQ(p.error, "") << c.name;
        EXPECT_EQ(p.sampleRate, c.rate) << c.name;
        EXPECT_EQ(p.restorePreWirelessRate, c.restore) << c.name;
        EXPECT_EQ(p.rateUnsupported, c.unsupported) << c.name;
        EXPECT_EQ(p.cold, c.cold) << c.name;
    }
}

TEST(SwapPlanning, SwitchingInputsOnSizesTheWidthAndIsAlwaysCold) {
    // The preferred count sets the request: -1 asks for 64, 0 asks for 2, and a positive count
    // asks for itself. The probed count then caps it, so 64 against 8 enables 8 and 4 against 2
    // enables 2. A probe of -1 is unknown and caps nothing, so the request of 2 stands.
    const struct {
        int preferred;
        int probed;
        int requested;
        int maxInputs;
        int enable;
    } cases[] = {
        {-1, 8, 64, 8, 8}, {0, -1, 2, -1, 2}, {4, 2, 4, 2, 2}, {1, 8, 1, 8, 1},
    };
    for (const auto& c : cases) {
        // The snapshot has no inputs running, which is what makes naming an input device switch
        // them on.
        SwapSnapshot s = wiredSnapshot();
        s.preferredInputCount = c.preferred;
        s.probedInputChannels = c.probed;
        const SwapPlan p = planSwap(to("", "Interface"), s);
        EXPECT_EQ(p.requestedInputs, c.requested) << c.preferred;
        EXPECT_EQ(p.deviceMaxInputs, c.maxInputs) << c.preferred;
        EXPECT_EQ(p.autoEnableInputs, c.enable) << c.preferred;
        EXPECT_TRUE(p.cold);
    }
    SwapSnapshot running = wiredSnapshot();
    // With two inputs already running the plan gives -1, meaning that it sets no new count.
    running.currentInputs = 2;
    EXPECT_EQ(planSwap(to("", "Interface"), running).autoEnableInputs, -1)
        << "inputs already on keep their count";
    // Turning inputs off gives -1 as well, since there is nothing to enable.
    EXPECT_EQ(planSwap(to("", "__none__"), wiredSnapshot()).autoEnableInputs, -1);
}

TEST(SwapPlanning, ChannelCountsDriverMovesAndForceMakeTheSwitchCold) {
    const struct {
        const char* name;
        const char* out;
        // Compared with the two outputs running: 8 is a change, 2 is not, and -1 means not probed
        // and counts as no change.
        int probedOut;
        // Compared with the inputs running, here none, so a probe of 4 is a change even though the
        // outputs match.
        int probedPairIn;
        // A forced switch is cold by itself, and the plan then leaves channelCountChanged false
        // although 8 outputs differ from 2.
        bool force;
        bool channelsChanged;
        bool crossDriver;
        bool cold;
    } cases[] = {
        {"same shape", "Interface", 2, -1, false, false, false, false},
        {"more outputs", "Interface", 8, -1, false, true, false, true},
        {"inputs differ", "Interface", 2, 4, false, true, false, true},
        {"unprobed", "Interface", -1, -1, false, false, false, false},
        {"forced", "Interface", 8, -1, true, false, false, true},
    };
    for (const auto& c : cases) {
        SwapSnapshot s = wiredSnapshot();
        s.probedOutputChannels = c.probedOut;
        s.probedPairInputChannels = c.probedPairIn;
        SwapPlanRequest r = to(c.out);
        r.forceCold = c.force;
        const SwapPlan p = planSwap(r, s);
        EXPECT_EQ(p.channelCountChanged, c.channelsChanged) << c.name;
        EXPECT_EQ(p.scope.crossDriver, c.crossDriver) << c.name;
        EXPECT_EQ(p.cold, c.cold) << c.name;
    }
    // Names resolve under the current driver; another driver's device needs a driver intent.
    EXPECT_EQ(planSwap(to("system"), wiredSnapshot()).error,
              "device 'system' not available on driver 'CoreAudio'");
    SwapSnapshot intent = wiredSnapshot();
    intent.pendingDriverIntent = "JACK";
    // Two outputs match what is running, so the change of driver is the one thing left that can
    // make this plan cold.
    intent.probedOutputChannels = 2;
    const SwapPlan moved = planSwap(to("system"), intent);
    EXPECT_TRUE(moved.scope.crossDriver);
    EXPECT_EQ(moved.scope.targetDriver, "JACK");
    EXPECT_EQ(moved.scope.targetDevice, "system");
    EXPECT_FALSE(moved.channelCountChanged);
    EXPECT_TRUE(moved.cold) << "a move to another driver is always cold";
}

// The reason clients hear with "restarting" and "running": what the switch changes, in a fixed
// order, not "rate-change" for every cold switch.
TEST(SwapPlanning, AColdSwitchIsAnnouncedWithItsFirstCause) {
    // The rows place several causes against each other. A move to JACK at 44100 is announced as
    // the driver change, and a different rate comes before turning inputs off and before the
    // watchdog's recovery.
    const struct {
        const char* name;
        const char* out;
        const char* in;
        double rate;          // requested
        // Matters even when no rate is requested: the device stays at 48000, so a World at 44100
        // has to change rate and the cause is "rate-change".
        double worldRate;     // the World's, when it is not the device's 48000
        int probedOut;
        bool force;
        // Reported when the forced switch changes no rate: "watchdog" comes back as it is at
        // 48000, and an empty cause becomes "reopen".
        const char* forcedCause;
        const char* intent;   // pending driver intent
        const char* cause;
    } cases[] = {
        {"another driver at another rate", "system", "", 44100, 48000, -1, false, "", "JACK", "driver-change"},
        {"another rate", "Interface", "", 44100, 48000, -1, false, "", "", "rate-change"},
        {"a device at another rate than the World's", "Speakers", "", 0, 44100, -1, true, "", "", "rate-change"},
        {"inputs turned off at another rate", "", "__none__", 44100, 48000, -1, true, "input-change", "",
         "rate-change"},
        {"inputs turned off", "", "__none__", 0, 48000, -1, true, "input-change", "", "input-change"},
        {"inputs switched on", "", "Interface", 0, 48000, -1, false, "", "", "input-change"},
        {"more outputs", "Interface", "", 0, 48000, 8, false, "", "", "channel-count-change"},
        {"a reopen", "Speakers", "", 0, 48000, -1, true, "", "", "reopen"},
        {"the watchdog's recovery", "Speakers", "", 0, 48000, -1, true, "watchdog", "", "watchdog"},
        {"the watchdog's recovery at another rate than the World's", "Speakers", "", 0, 44100, -1, true, "watchdog",
         "", "rate-change"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SwapSnapshot s = wiredSnapshot();
        s.pendingDriverIntent = c.intent;
        s.probedOutputChannels = c.probedOut;
        SwapPlanRequest r = to(c.out, c.in);
        r.sampleRate = c.rate;
        r.forceCold = c.force;
        const SwapPlan p = planSwap(r, s);
        // Both are asserted first because the cause is asked for a switch that will happen and is
        // cold; a refused or warm plan would make the comparison below meaningless.
        ASSERT_EQ(p.error, "");
        ASSERT_TRUE(p.cold);
        EXPECT_EQ(coldSwitchCause(p, s, c.worldRate, c.forcedCause), c.cause);
    }
}

// A rate counts in whole hertz wherever the switch looks at it, as the reply that accepted it
// counted it: 48000.5 asks the device at 48000 for its own rate, which keeps the World, and a
// rate below 1 asks for none.
TEST(SwapPlanning, ARateCountsInWholeHertzInThePlanAsInTheReply) {
    // The fraction is cut off, not rounded. So 48000.9 is 48000, the running rate, and stays warm;
    // 48001.2 is 48001 and goes cold; 0.5 becomes 0, which asks for no rate.
    const struct {
        double requested;
        double planned;
        bool cold;
    } cases[] = {
        {48000.5, 48000, false}, {48000.9, 48000, false}, {48000, 48000, false},
        {44100.7, 44100, true},  {48001.2, 48001, true},  {0.5, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        SwapPlanRequest r = to("Speakers");
        r.sampleRate = c.requested;
        const SwapPlan p = planSwap(r, wiredSnapshot());
        EXPECT_EQ(p.sampleRate, c.planned);
        EXPECT_EQ(p.cold, c.cold);
        // What the reply checks first: a device that offers 48000 (and 44100) offers what is asked
        // whenever the plan keeps the rate.
        if (!c.cold) {
            EXPECT_EQ(refuseUnofferedSetting("D", c.requested, 0, {44100, 48000}, {}), "");
        }
        // A reopen at such a rate is a reopen, not a rate change.
        r.forceCold = true;
        const SwapPlan reopen = planSwap(r, wiredSnapshot());
        EXPECT_EQ(coldSwitchCause(reopen, wiredSnapshot(), 48000, ""), c.cold ? "rate-change" : "reopen");
    }
    EXPECT_TRUE(sameRate(48000.9, 48000));
    // Rounding would make these two equal; cutting off gives 47999 against 48000.
    EXPECT_FALSE(sameRate(47999.9, 48000));
    // The cut goes towards zero; rounding down would give -1.
    EXPECT_EQ(wholeHertz(-0.5), 0);
    // NaN passes through unchanged, and needs isnan because it never compares equal, not even to
    // itself.
    EXPECT_TRUE(std::isnan(wholeHertz(std::numeric_limits<double>::quiet_NaN())));
}

TEST(SwapPlanning, APendingDriverIntentIsFollowedOrAbandoned) {
    // Speakers exist under two drivers, so the name alone cannot settle the scope. Mic is only
    // under CoreAudio and Box only under ASIO.
    const std::vector<DevicePair> pairs = {{"CoreAudio", "Speakers"}, {"CoreAudio", "Mic"},
                                           {"JACK", "Speakers"}, {"ASIO", "Box"}};
    const struct {
        bool user;
        const char* intent;
        const char* out;
        const char* in;
        const char* scope;
        // True when a user's request cannot be met under the intended driver but can under the
        // current one. The same request not made by a user also resolves to CoreAudio, yet leaves
        // the intent standing.
        bool abandon;
    } cases[] = {
        {true, "JACK", "Speakers", "", "JACK", false},
        {true, "JACK", "Speakers", "Mic", "CoreAudio", true},  // JACK lacks the mic, CoreAudio has both
        {false, "JACK", "Speakers", "Mic", "CoreAudio", false},
        {true, "", "Speakers", "", "CoreAudio", false},
        {true, "CoreAudio", "Speakers", "", "CoreAudio", false},
        {true, "ASIO", "Box", "", "ASIO", false},
    };
    for (const auto& c : cases) {
        const auto [scope, abandon] = resolveSwapScope(c.user, c.intent, "CoreAudio", c.out, c.in, pairs);
        EXPECT_EQ(scope, c.scope) << c.intent << " " << c.out << " " << c.in;
        EXPECT_EQ(abandon, c.abandon) << c.intent << " " << c.out << " " << c.in;
    }
    SwapSnapshot s = wiredSnapshot();
    // The default snapshot has no ASIO device, so the plan needs this list to find Box under the
    // pending intent.
    s.devices = pairs;
    s.pendingDriverIntent = "ASIO";
    const SwapPlan asio = planSwap(to("Box"), s);
    EXPECT_TRUE(asio.scope.crossDriver);
    EXPECT_EQ(asio.input, "Box") << "an ASIO device is used full duplex";
}

TEST(SwapPlanning, SmallRulesHoldAtTheirEdges) {
    EXPECT_EQ(validateSwapDeviceNames("Ghost", "", {"A"}), "unknown output device: 'Ghost'");
    EXPECT_EQ(validateSwapDeviceNames("", "Ghost", {"A"}), "unknown input device: 'Ghost'");
    // A name also matches a listed one that carries a number suffix, so "A" is found as "A (2)".
    EXPECT_EQ(validateSwapDeviceNames("A", "B", {"A (2)", "B"}), "");
    EXPECT_EQ(validateSwapDeviceNames("__system__", "__none__", {}), "");
    // Unlike the check above, this one wants a real device: the marker is refused like any unknown
    // name.
    EXPECT_EQ(refuseUnlistedDevice("__system__", false, {"A"}), "unknown output device: '__system__'");
    EXPECT_EQ(refuseUnlistedDevice("A", false, {"A (2)"}), "");

    // Leaving wireless at 16000 goes back to the preferred 48000, but a nonzero last argument
    // wins, as 44100 does next. The result is 0 when there is nothing to restore: 48000.5 already
    // counts as 48000, or the second argument is false.
    EXPECT_EQ(resolveWirelessExitRate(48000, true, 16000, false, 0), 48000);
    EXPECT_EQ(resolveWirelessExitRate(48000, true, 16000, false, 44100), 44100);
    EXPECT_EQ(resolveWirelessExitRate(48000, true, 48000.5, false, 0), 0);
    EXPECT_EQ(resolveWirelessExitRate(48000, false, 16000, false, 0), 0);

    // Gives the offered rate nearest to the current one, or 0 when no change is called for: the
    // current rate is offered (48000.7 counts as 48000), the list is empty, or the current rate is
    // 0.
    EXPECT_EQ(resolveTargetRate({44100, 96000}, 48000), 44100);
    // Both rates lie 3900 away from 48000.
    EXPECT_EQ(resolveTargetRate({44100, 51900}, 48000), 44100) << "a tie goes to the earlier rate";
    EXPECT_EQ(resolveTargetRate({48000.7}, 48000), 0);
    EXPECT_EQ(resolveTargetRate({}, 48000), 0);
    EXPECT_EQ(resolveTargetRate({44100}, 0), 0);

    // The last number is the expected width. When the first is -1, a positive second is used, a
    // second of 0 gives 2, and a second of -1 falls to the third, or to 64 if that is 0. A first
    // of 0 or more is capped by the third alone: 6 against 4 gives 4, 3 stays 3 and 0 stays 0.
    const int widths[][4] = {{-1, 4, 0, 4}, {-1, 0, 0, 2}, {-1, -1, 8, 8}, {-1, -1, 0, 64},
                             {6, 2, 4, 4},  {3, 2, 4, 3},  {0, 2, 4, 0}};
    for (const auto& w : widths) EXPECT_EQ(resolveInputWidth(w[0], w[1], w[2]), w[3]);

    // Rates common to both lists win. With none in common the first list is used, and the second
    // only when the first is empty.
    EXPECT_EQ(usableAggregateRates({44100, 48000}, {48000, 96000}), std::vector<int>({48000}));
    EXPECT_EQ(usableAggregateRates({44100}, {96000}), std::vector<int>({44100}));
    EXPECT_EQ(usableAggregateRates({}, {96000}), std::vector<int>({96000}));
    EXPECT_EQ(usableAggregateRates({44100}, {}), std::vector<int>({44100}));

    // Each row is the size, whether drift compensation is on, and the expected size. When on,
    // positive sizes below 256 are raised to 256; zero and negative sizes pass through, and when
    // off 128 stays.
    const int buffers[][3] = {{128, 1, 256}, {512, 1, 512}, {1, 1, 256}, {255, 1, 256},
                              {0, 1, 0},     {-4, 1, -4},   {128, 0, 128}};
    for (const auto& b : buffers) EXPECT_EQ(clampBufferForDriftComp(b[0], b[1] != 0), b[2]);

    // The last argument wins over the second, and the second over the first. Values below 1 count
    // as absent, so 0.5 and 0.9 leave 48000.
    EXPECT_EQ(resolveAggregateRate(48000, 44100, 0), 44100);
    EXPECT_EQ(resolveAggregateRate(48000, 44100, 96000), 96000);
    EXPECT_EQ(resolveAggregateRate(48000, 0.5, 0.9), 48000);
}


// A rate compares as whole hertz; a list that is not known refuses nothing, except a rate that
// is not a number, which no device offers.
TEST(SwapPlanning, ARateOrBufferSizeIsRefusedOnlyWhenTheDeviceIsKnownNotToOfferIt) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Zero or negative values ask for nothing and are never refused. Fractions are cut on both
    // sides, so 48000.4 matches 48000.7, and the message lists 44100.5 as 44100. When rate and
    // buffer are both unoffered, the rate alone is reported.
    const struct {
        double rate;
        int buffer;
        std::vector<double> rates;
        std::vector<int> sizes;
        // Null means that some refusal is expected but its exact text is not checked.
        const char* error;
    } cases[] = {
        {0, 0, {48000}, {128}, ""},
        {-1, -1, {48000}, {128}, ""},
        {48000.4, 128, {48000.7}, {128, 256}, ""},
        {44100, 512, {}, {}, ""},
        {44100, 0, {48000}, {}, "device 'D' does not offer 44100 Hz (offers 48000)"},
        {0, 512, {}, {128}, "device 'D' does not offer buffers of 512 frames (offers 128)"},
        {96000, 512, {48000, 44100.5}, {128}, "device 'D' does not offer 96000 Hz (offers 48000, 44100)"},
        {nan, 0, {}, {}, "device 'D' does not offer nan Hz"},
        {inf, 0, {48000}, {}, "device 'D' does not offer inf Hz (offers 48000)"},
        {1e300, 0, {48000}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string error = refuseUnofferedSetting("D", c.rate, c.buffer, c.rates, c.sizes);
        if (c.error == nullptr) {
            EXPECT_NE(error, "") << "a rate beyond every integer type is compared without overflow";
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

}  // namespace

