// The swap planner: driver scope, target validation, rate choice, input width and the cold-swap
// decision.

#include "native/devices/SwapPlanning.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvel::device {
namespace {

// An empty name and the two marker names ask for no particular device, so the planner never looks
// them up.
bool reservedName(const std::string& name) {
    return name.empty() || name == "__none__" || name == "__system__";
}

// A reserved name counts as served by whichever driver is asked about, so a request that names
// just an output is judged on that output alone.
bool driverHasDevice(const std::string& driver, const std::string& name,
                     const std::vector<DevicePair>& pairs) {
    if (reservedName(name)) return true;
    return planDeviceSwitch(driver, name, pairs).found;
}

bool listedAsWireless(const std::string& name, const std::vector<std::string>& wireless) {
    if (name.empty()) return false;
    for (const std::string& w : wireless) {
        if (sameDeviceName(name, w)) return true;
    }
    return false;
}

bool knownName(const std::string& name, const std::vector<std::string>& names) {
    for (const std::string& entry : names) {
        // The suffix test takes the listed entry first: the listed name may carry the duplicate
        // suffix, the asked name is the plain one.
        if (entry == name || hasJuceDupSuffix(entry, name)) return true;
    }
    return false;
}

}  // namespace

// A non-empty scope narrows the search to that driver's pairs before the name is matched, so a
// device listed under another driver alone comes back as not found. An empty scope searches the
// pairs of all drivers, and the result then tells which driver the name belongs to.
DeviceSwitchPlan planDeviceSwitch(const std::string& scope, const std::string& name,
                                  const std::vector<DevicePair>& pairs) {
    DeviceLocation location;
    if (!scope.empty()) {
        std::vector<DevicePair> scoped;
        for (const DevicePair& pair : pairs) {
            if (pair.first == scope) scoped.push_back(pair);
        }
        location = locateDevice(name, scoped);
    } else {
        location = locateDevice(name, pairs);
    }
    if (!location.found) return {};
    return {location.driver, location.device, true};
}

std::pair<std::string, bool> resolveSwapScope(bool isUserRequest, const std::string& intent,
                                              const std::string& currentDriver,
                                              const std::string& out, const std::string& in,
                                              const std::vector<DevicePair>& pairs) {
    // An automatic switch, such as a recovery, stays on the current driver and leaves a pending
    // intent standing.
    if (!isUserRequest || intent.empty() || intent == currentDriver) return {currentDriver, false};
    const bool intentServes = driverHasDevice(intent, out, pairs) && driverHasDevice(intent, in, pairs);
    const bool currentServes =
        driverHasDevice(currentDriver, out, pairs) && driverHasDevice(currentDriver, in, pairs);
    // The intent is given up in one case: the current driver has both devices and the intended one
    // lacks at least one. When neither driver serves the request, the intent stays the scope, and
    // the error from resolveSwapTarget then names the intended driver.
    if (currentServes && !intentServes) return {currentDriver, true};
    return {intent, false};
}

std::string resolveSwapTarget(const std::string& target, const std::string& scopeDriver,
                              const std::string& currentDriver,
                              const std::vector<DevicePair>& pairs, SwapScope& scope) {
    // Reserved names pass without touching the scope, so a pending driver intent causes no driver
    // change until a real device is named.
    if (reservedName(target)) return {};
    const DeviceSwitchPlan plan = planDeviceSwitch(scopeDriver, target, pairs);
    if (plan.found) {
        // planSwap resolves the output before the input with the same scope object. The
        // crossDriver test keeps the output's driver and device from being overwritten by the
        // input's.
        if (plan.driver != currentDriver && !scope.crossDriver) {
            scope.crossDriver = true;
            scope.targetDriver = plan.driver;
            scope.targetDevice = plan.device;
        }
        return {};
    }
    return "device '" + target + "' not available on driver '" +
           (scopeDriver.empty() ? std::string("(none)") : scopeDriver) + "'";
}

// The steps build on each other. The names are resolved first, then each rate source is tried only
// while no earlier one has given a rate: the request, the return from a wireless device, the
// nearest supported rate, the remembered rate. The cold decision comes last because it reads what
// all of them left.
SwapPlan planSwap(const SwapPlanRequest& request, const SwapSnapshot& snapshot) {
    SwapPlan plan;
    plan.input = request.in;
    // Truncating before the tests below makes a request for 0.5 Hz count as no rate given, so the
    // fallbacks still apply.
    plan.sampleRate = wholeHertz(request.sampleRate);
    bool cold = request.forceCold;

    if (snapshot.hasManager) {
        const auto [scopeDriver, abandon] =
            resolveSwapScope(request.isUserRequest, snapshot.pendingDriverIntent,
                             snapshot.currentDriver, request.out, request.in, snapshot.devices);
        plan.abandonDriverIntent = abandon;
        plan.error = resolveSwapTarget(request.out, scopeDriver, snapshot.currentDriver,
                                       snapshot.devices, plan.scope);
        // A plan with an error ends here with cold still false and the later fields at their
        // defaults, so the error must be read before anything else in it.
        if (!plan.error.empty()) return plan;
        plan.error = resolveSwapTarget(request.in, scopeDriver, snapshot.currentDriver,
                                       snapshot.devices, plan.scope);
        if (!plan.error.empty()) return plan;
        // An ASIO device is used full duplex: its input follows the output.
        if (plan.scope.crossDriver && plan.scope.targetDriver == "ASIO" && !request.out.empty() &&
            (plan.input.empty() || plan.input == "__none__")) {
            // The filled-in name also reaches the input width step below: with no inputs open now,
            // it switches them on.
            plan.input = plan.scope.targetDevice;
        }
    }

    if (plan.sampleRate <= 0 && snapshot.preferredSampleRate > 0 && snapshot.hasManager) {
        // With no output named, the device mode stands for the target. An empty mode is not listed
        // as wireless, so it counts as a wired target.
        const std::string target = request.out.empty() ? snapshot.deviceMode : request.out;
        const bool currentWireless = listedAsWireless(snapshot.currentDevice, snapshot.wirelessDevices);
        const bool targetWireless = listedAsWireless(target, snapshot.wirelessDevices);
        const double rate =
            resolveWirelessExitRate(snapshot.preferredSampleRate, currentWireless,
                                    snapshot.currentSampleRate, targetWireless, plan.sampleRate);
        // resolveWirelessExitRate hands back the rate it was given when its conditions fail, so a
        // difference means the preferred rate was taken.
        if (rate != plan.sampleRate) {
            plan.sampleRate = rate;
            plan.restorePreWirelessRate = true;
        }
    }

    if (plan.sampleRate <= 0) {
        double rate = resolveTargetRate(snapshot.outputRates, snapshot.currentSampleRate);
        // The input's rates are consulted when the output's list is empty or already has the
        // current rate; a correction for the output wins.
        if (rate == 0) rate = resolveTargetRate(snapshot.inputRates, snapshot.currentSampleRate);
        if (rate != 0) {
            plan.sampleRate = rate;
            plan.rateUnsupported = true;
        }
    }

    if (!plan.input.empty() && plan.input != "__none__" && snapshot.currentInputs == 0) {
        // A positive preference is used as it is, zero means 2 and a negative one 64. The probed
        // channel count then caps it if known: a preference of 8 on a device with 2 inputs opens
        // 2, while requestedInputs still says 8.
        const int width = snapshot.preferredInputCount > 0    ? snapshot.preferredInputCount
                          : snapshot.preferredInputCount == 0 ? 2
                                                              : 64;
        plan.requestedInputs = width;
        plan.deviceMaxInputs = snapshot.probedInputChannels;
        plan.autoEnableInputs = snapshot.probedInputChannels > 0
                                    ? std::min(width, snapshot.probedInputChannels)
                                    : width;
        cold = true;
    }

    if (plan.sampleRate <= 0 && !request.out.empty() && snapshot.rememberedSampleRate > 0) {
        plan.sampleRate = snapshot.rememberedSampleRate;
    }

    // Counts are compared only while nothing above has made the switch cold. A probe of zero or
    // less means the count is not known and does not count as a change.
    if (snapshot.hasManager && !cold) {
        plan.channelCountChanged =
            (snapshot.probedOutputChannels > 0 &&
             snapshot.probedOutputChannels != snapshot.currentOutputs) ||
            (snapshot.probedPairInputChannels > 0 &&
             snapshot.probedPairInputChannels != snapshot.currentInputs);
    }

    // A rate still at zero keeps the device's rate and forces nothing. A planned 48000 against a
    // device at 48000.5 stays hot, since both are 48000 in whole hertz.
    plan.cold = cold || plan.channelCountChanged || plan.scope.crossDriver ||
                (plan.sampleRate > 0 && !sameRate(plan.sampleRate, snapshot.currentSampleRate));
    return plan;
}

std::string coldSwitchCause(const SwapPlan& plan, const SwapSnapshot& snapshot, double worldRate,
                            const std::string& forcedCause) {
    if (plan.scope.crossDriver) return kColdCauseDriverChange;
    // The rate the World is rebuilt at: the planned one, else the device's, which it keeps.
    const double target = plan.sampleRate > 0 ? plan.sampleRate : snapshot.currentSampleRate;
    // Both comparisons are needed. With the World at 48000, the device at 44100 and no planned
    // rate, only this one holds; with 48000 planned instead, only the next one does.
    const bool otherThanWorld = target > 0 && worldRate > 0 && !sameRate(target, worldRate);
    const bool otherThanDevice = plan.sampleRate > 0 && !sameRate(plan.sampleRate, snapshot.currentSampleRate);
    if (otherThanWorld || otherThanDevice) return kColdCauseRateChange;
    if (!forcedCause.empty()) return forcedCause;
    // The field stays at -1 unless planSwap switched inputs on, where the width is at least 1.
    if (plan.autoEnableInputs >= 0) return kColdCauseInputChange;
    if (plan.channelCountChanged) return kColdCauseChannelCountChange;
    return kColdCauseReopen;
}

std::string refuseUnlistedDevice(const std::string& name, bool input, const std::vector<std::string>& names) {
    if (knownName(name, names)) return {};
    return std::string(input ? "unknown input device: '" : "unknown output device: '") + name + "'";
}

std::string validateSwapDeviceNames(const std::string& out, const std::string& in,
                                    const std::vector<std::string>& names) {
    // The exemptions differ by side: "__system__" is let through as an output and "__none__" as an
    // input. The other way round, each is looked up like an ordinary name.
    if (!out.empty() && out != "__system__") {
        if (std::string error = refuseUnlistedDevice(out, false, names); !error.empty()) return error;
    }
    if (!in.empty() && in != "__none__") return refuseUnlistedDevice(in, true, names);
    return {};
}

std::string refuseUnofferedSetting(const std::string& device, double sampleRate, int bufferSize,
                                   const std::vector<double>& rates, const std::vector<int>& sizes) {
    // Rates compare as whole hertz, as the switch compares them. A rate that is not a number is
    // offered by no device, whether or not its rates are known; it would otherwise pass every "is
    // it positive" test as a rate.
    const auto wholeHz = [](double rate) {
        if (!std::isfinite(rate)) return std::string(std::isnan(rate) ? "nan" : "inf");
        char text[64];
        std::snprintf(text, sizeof text, "%.0f", wholeHertz(rate));
        return std::string(text);
    };
    // Written as a negation so that NaN, for which every comparison is false, counts as a rate
    // that was asked for.
    const bool rateAsked = !(wholeHertz(sampleRate) <= 0);
    if (rateAsked && (!std::isfinite(sampleRate) || !rates.empty())) {
        std::string offered;
        bool offers = false;
        for (double r : rates) {
            // Without the finite test, an infinite request would match an infinite entry in the
            // list, as the two compare equal.
            offers |= std::isfinite(sampleRate) && sameRate(r, sampleRate);
            offered += (offered.empty() ? "" : ", ") + wholeHz(r);
        }
        if (!offers) {
            return "device '" + device + "' does not offer " + wholeHz(sampleRate) + " Hz" +
                   (offered.empty() ? "" : " (offers " + offered + ")");
        }
    }
    if (bufferSize > 0 && !sizes.empty() && std::find(sizes.begin(), sizes.end(), bufferSize) == sizes.end()) {
        std::string offered;
        for (int s : sizes) offered += (offered.empty() ? "" : ", ") + std::to_string(s);
        return "device '" + device + "' does not offer buffers of " + std::to_string(bufferSize) + " frames (offers " +
               offered + ")";
    }
    return {};
}

double wholeHertz(double rate) { return std::trunc(rate); }

bool sameRate(double a, double b) { return wholeHertz(a) == wholeHertz(b); }

double resolveWirelessExitRate(int preferred, bool currentWireless, double currentRate,
                               bool targetWireless, double rate) {
    if (rate > 0) return rate;
    // The cast drops the fraction as wholeHertz does, so a device at 48000.5 already counts as
    // running at a preferred 48000.
    if (preferred > 0 && preferred != static_cast<int>(currentRate) && currentWireless &&
        !targetWireless) {
        return static_cast<double>(preferred);
    }
    return rate;
}

// Zero means no correction: the current rate is unknown, the list is empty, or the rate is already
// offered. Otherwise the nearest rate is returned: 44100 against 48000 and 96000 gives 48000.
double resolveTargetRate(const std::vector<double>& rates, double current) {
    if (current <= 0 || rates.empty()) return 0;
    for (double r : rates) {
        if (sameRate(r, current)) return 0;
    }
    double best = rates.front();
    for (double r : rates) {
        // The strict comparison lets the earlier entry win a tie: at 46050, both 44100 and 48000
        // are 1950 away.
        if (std::fabs(r - current) < std::fabs(best - current)) best = r;
    }
    return best;
}

int resolveInputWidth(int requested, int fallback, int cap) {
    // Only a negative request takes the fallback, by the same rule as in planSwap; a request for 0
    // inputs stays 0. A cap of zero or less sets no limit.
    if (requested < 0) requested = fallback > 0 ? fallback : fallback == 0 ? 2 : 64;
    return cap > 0 && requested >= cap ? cap : requested;
}

// An empty list does not restrict the other. Shared rates keep the output's order, and when none
// are shared the output's list is returned whole, so the result is empty only if both lists are.
std::vector<int> usableAggregateRates(const std::vector<int>& outRates,
                                      const std::vector<int>& inRates) {
    if (outRates.empty()) return inRates;
    if (inRates.empty()) return outRates;
    std::vector<int> both;
    for (int r : outRates) {
        if (std::find(inRates.begin(), inRates.end(), r) != inRates.end()) both.push_back(r);
    }
    return both.empty() ? outRates : both;
}

int clampBufferForDriftComp(int size, bool driftCompensation) {
    // With drift compensation on, 128 becomes 256, while 0, negative sizes and anything from 256
    // up pass unchanged.
    return driftCompensation && size >= 1 && size <= 255 ? 256 : size;
}

double resolveAggregateRate(double target, double inRate, double outRate) {
    // The output's rate goes before the input's, and both before the target. The cast makes a rate
    // below 1 Hz count as none.
    if (static_cast<long long>(outRate) > 0) return outRate;
    if (static_cast<long long>(inRate) > 0) return inRate;
    return target;
}

}  // namespace corvel::device
