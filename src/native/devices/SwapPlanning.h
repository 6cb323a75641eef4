#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "native/devices/DeviceNames.h"

// What a device switch decides before it touches the hardware: the driver it is bound to,
// whether the named devices exist, the rate when the caller gave none, how many inputs to open
// when inputs are switched on, and whether the World must be rebuilt (cold) or keeps playing
// (hot). The switch gathers a snapshot, `planSwap` turns request and snapshot into a plan.
// Pure functions.
namespace corvel::device {

struct SwapScope {
    bool crossDriver = false;
    std::string targetDriver;
    std::string targetDevice;
};

struct DeviceSwitchPlan {
    std::string driver;
    std::string device;
    bool found = false;
};

struct SwapPlanRequest {
    std::string out;  // empty: keep the current output
    std::string in;   // empty: none asked; "__none__": no input
    double sampleRate = 0.0;
    int32_t bufferSize = 0;  // carried for the caller
    bool forceCold = false;
    bool isUserRequest = false;
};

struct SwapSnapshot {
    bool hasManager = false;
    std::string currentDriver;
    std::string pendingDriverIntent;
    std::string deviceMode;
    std::vector<DevicePair> devices;
    std::string currentDevice;
    std::vector<std::string> wirelessDevices;
    double currentSampleRate = 0.0;
    int32_t currentOutputs = 0;
    int32_t currentInputs = 0;
    int32_t preferredInputCount = 0;
    int32_t preferredSampleRate = 0;
    std::vector<double> outputRates;
    std::vector<double> inputRates;
    int32_t probedInputChannels = -1;
    int32_t probedOutputChannels = -1;
    int32_t probedPairInputChannels = -1;
    int32_t rememberedSampleRate = 0;
};

struct SwapPlan {
    std::string error;
    SwapScope scope;
    bool abandonDriverIntent = false;
    std::string input;
    double sampleRate = 0.0;
    bool restorePreWirelessRate = false;
    bool rateUnsupported = false;
    int32_t autoEnableInputs = -1;
    int32_t requestedInputs = -1;
    int32_t deviceMaxInputs = -1;
    bool channelCountChanged = false;
    bool cold = false;
};

SwapPlan planSwap(const SwapPlanRequest& request, const SwapSnapshot& snapshot);

// Why a cold switch rebuilds the World, the reason "/auralith/statechange" gives with "restarting"
// and again with "running": a client that sees "rate-change" for a reopen at the same rate is
// misled about what it must load again.
inline constexpr const char* kColdCauseDriverChange = "driver-change";
inline constexpr const char* kColdCauseRateChange = "rate-change";
inline constexpr const char* kColdCauseInputChange = "input-change";
inline constexpr const char* kColdCauseChannelCountChange = "channel-count-change";
inline constexpr const char* kColdCauseReopen = "reopen";
// A recovery the watchdog asked for, not a client.
inline constexpr const char* kColdCauseWatchdog = "watchdog";
// The first that holds: another driver; another rate, than the World's (`worldRate`) or than the
// device's; what the caller forced the switch for (`forcedCause`, may be empty); inputs switched on;
// other channel counts. A forced switch that changes none of them reopens the device.
std::string coldSwitchCause(const SwapPlan& plan, const SwapSnapshot& snapshot, double worldRate,
                            const std::string& forcedCause);
// The driver the switch resolves its names under, and whether a pending driver intent is given up.
std::pair<std::string, bool> resolveSwapScope(bool isUserRequest, const std::string& intent,
                                              const std::string& currentDriver,
                                              const std::string& out, const std::string& in,
                                              const std::vector<DevicePair>& pairs);
// Empty when the target is acceptable; the first target that leaves the current driver fixes
// `scope`.
std::string resolveSwapTarget(const std::string& target, const std::string& scopeDriver,
                              const std::string& currentDriver,
                              const std::vector<DevicePair>& pairs, SwapScope& scope);
DeviceSwitchPlan planDeviceSwitch(const std::string& scope, const std::string& name,
                                  const std::vector<DevicePair>& pairs);
// "unknown output device: '<name>'" (or input) unless a listed name is the device's, exactly or
// with the duplicate suffix. No name is reserved here.
std::string refuseUnlistedDevice(const std::string& name, bool input, const std::vector<std::string>& names);
// The first name no listed device carries, "__system__" and "__none__" aside; empty when both are
// known.
std::string validateSwapDeviceNames(const std::string& out, const std::string& in,
                                    const std::vector<std::string>& names);
// Why `device` cannot be asked for this rate (0 or less: keep) or buffer size (0 or less: keep),
// with what it offers; empty when it offers both, or when the list a check needs is empty (not
// known: the device is asked).
std::string refuseUnofferedSetting(const std::string& device, double sampleRate, int bufferSize,
                                   const std::vector<double>& rates, const std::vector<int>& sizes);
// A rate as the switch asks for it and compares it: in whole hertz, a fraction truncated toward
// zero (48000.5 asks for 48000, 0.5 for no rate: the current one is kept), so that the reply that
// accepts a rate, the plan that decides whether it changes, and the device all see the same
// rate. NaN and infinities stay as they are: no device offers them.
double wholeHertz(double rate);
// Whether two rates are the same in whole hertz.
bool sameRate(double a, double b);
double resolveWirelessExitRate(int preferred, bool currentWireless, double currentRate,
                               bool targetWireless, double rate);
double resolveTargetRate(const std::vector<double>& rates, double current);
int resolveInputWidth(int requested, int fallback, int cap);
std::vector<int> usableAggregateRates(const std::vector<int>& outRates,
                                      const std::vector<int>& inRates);
int clampBufferForDriftComp(int size, bool driftCompensation);
double resolveAggregateRate(double target, double inRate, double outRate);

}  // namespace corvel::device
