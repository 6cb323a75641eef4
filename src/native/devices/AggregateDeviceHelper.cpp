// Aggregate devices over the device platform: creation with rate alignment, clock master and
// drift compensation, and removal of the aggregates a dead run left behind.

#include "native/devices/AggregateDeviceHelper.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "native/AuralithEngine.h"
#include "native/devices/DeviceTransport.h"
#include "native/devices/SwapPlanning.h"

using auralith::platform::AudioObjectId;
using auralith::platform::DevicePlatform;

namespace AggregateDeviceHelper {

// Every aggregate's unique id starts with this, followed by the process id and a counter.
// cleanupOrphaned recognises this program's aggregates by it, so changing it would leave those
// made under the former prefix unnoticed.
const char* const kAggregateUidPrefix = "org.auralith.server.aggregate";

namespace {

// The wait after each change to a device or aggregate, before the next step relies on that change.
constexpr std::chrono::milliseconds kSettle{100};

// Guards the two ids and two names below. createOrUpdate takes it to retire the old aggregate and
// again to record the new one, not while it builds, so exists() and currentName() need not wait
// out the settling.
std::mutex sMutex;
AudioObjectId sAggregateID = 0;
// The aggregate that createOrUpdate replaced, kept alive until destroyPrevious drops it,
// restorePrevious brings it back, or the next createOrUpdate destroys it. 0 means none, as for
// sAggregateID.
AudioObjectId sPrevAggregateID = 0;
std::string sCurrentName;
std::string sPrevName;  // the name of sPrevAggregateID
std::atomic<int32_t> sAggregateCounter{0};
std::atomic<bool> sDriftCompEnabled{false};

std::mutex sPlatformMutex;
std::shared_ptr<DevicePlatform> sPlatform;

// Hands out a shared reference, so a caller's platform stays alive through a long call even if
// usePlatform replaces it meanwhile.
std::shared_ptr<DevicePlatform> platform() {
    const std::lock_guard<std::mutex> lock(sPlatformMutex);
    return sPlatform;
}

// The attribute lets the compiler check the arguments against the format string.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

void destroyId(DevicePlatform* p, AudioObjectId id) {
    if (p != nullptr && id != 0) p->destroyAggregate(id);
}

// Whether the process that created an aggregate (named in its unique id) still runs. An id
// without a readable owner belongs to no live run of this program.
bool ownerAlive(const std::string& uid) {
    // The uid must already start with this prefix, as cleanupOrphaned checks: substr throws on a
    // shorter one. For "org.auralith.server.aggregate.4321.7" the rest is "4321.7", the dot is at
    // 4 and the owner is process 4321.
    const std::string prefix = std::string(kAggregateUidPrefix) + ".";
    const std::string rest = uid.substr(prefix.size());
    const size_t dot = rest.find('.');
    if (dot == std::string::npos || dot == 0) return false;
    char* end = nullptr;
    const long pid = std::strtol(rest.c_str(), &end, 10);
    // The number has to reach exactly to the dot: "43x1.7" stops at the x and counts as having no
    // readable owner.
    if (end != rest.c_str() + dot || pid <= 0) return false;
    // This process has made no aggregate yet when it cleans up; one with its number is left
    // from an earlier process that had the same number.
    if (pid == static_cast<long>(::getpid())) return false;
    // Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it
    // does but belongs to another user, so its aggregate must stay.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

double nominalRateOr(DevicePlatform& p, AudioObjectId id, bool input, double fallback) {
    const auto rate = p.nominalRate(id, input);
    return rate ? *rate : fallback;
}

}  // namespace

void usePlatform(std::shared_ptr<DevicePlatform> newPlatform) {
    const std::lock_guard<std::mutex> lock(sPlatformMutex);
    sPlatform = std::move(newPlatform);
}

// The match is exact, and the first of several devices with the same name wins. 0 means not found,
// or no platform.
AudioObjectId findDeviceByName(const std::string& name) {
    const auto p = platform();
    if (!p) return 0;
    for (AudioObjectId id : p->devices()) {
        const auto deviceName = p->deviceName(id);
        if (deviceName && *deviceName == name) return id;
    }
    return 0;
}

std::string getDeviceUID(AudioObjectId id) {
    const auto p = platform();
    return p ? p->deviceUid(id) : std::string();
}

uint32_t getTransportType(AudioObjectId id) {
    const auto p = platform();
    if (!p) return 0;
    return p->transportType(id).value_or(0);
}

std::string transportTypeString(uint32_t type) { return corvel::device::transportTypeString(type); }

// Builds the new aggregate beside the one in use, which becomes the previous one: with A current,
// a call that makes B leaves B current and A previous, and a further call destroys A. An empty
// result means no aggregate was made; the former one is then still held as previous, and
// restorePrevious makes it current again.
std::string createOrUpdate(const std::string& outputName, const std::string& inputName,
                           double desiredRate, double* actualRate) {
    const auto p = platform();
    {
        const std::lock_guard<std::mutex> lock(sMutex);
        destroyId(p.get(), sPrevAggregateID);
        sPrevAggregateID = sAggregateID;
        sPrevName = sAggregateID != 0 ? sCurrentName : std::string();
        sAggregateID = 0;
    }
    // Checked only after the hand-over above, so a call with an empty name also retires the
    // current aggregate.
    if (outputName.empty() || inputName.empty() || !p) return {};

    const AudioObjectId outId = findDeviceByName(outputName);
    const AudioObjectId inId = findDeviceByName(inputName);
    if (outId == 0 || inId == 0) {
        logLine("[device-setup] aggregate: couldn't find devices: out='%s' in='%s'\n",
                outputName.c_str(), inputName.c_str());
        return {};
    }
    if (outId == inId) return {};  // one device serves both directions

    const std::string outUid = p->deviceUid(outId);
    const std::string inUid = p->deviceUid(inId);
    if (outUid.empty() || inUid.empty()) {
        logLine("[device-setup] aggregate: couldn't get UIDs\n");
        return {};
    }
    const uint32_t outTransport = p->transportType(outId).value_or(0);
    const uint32_t inTransport = p->transportType(inId).value_or(0);
    logLine("[device-setup] aggregate: out='%s' transport=%s, in='%s' transport=%s\n",
            outputName.c_str(), transportTypeString(outTransport).c_str(), inputName.c_str(),
            transportTypeString(inTransport).c_str());

    // Without a desired rate the input's own rate is taken, and 48000 if that cannot be read. With
    // 0 desired, the input at 44100 and the output at 48000, the target is 44100 and only the
    // output is changed.
    double target = desiredRate;
    if (target <= 0) target = nominalRateOr(*p, inId, true, 0);
    if (target <= 0) target = 48000;
    logLine("[aggregate] pre-aligning sub-devices to %.0f Hz (desired=%.0f)\n", target, desiredRate);
    for (const auto& [id, input] : {std::pair{inId, true}, std::pair{outId, false}}) {
        const auto current = p->nominalRate(id, input);
        // Rates are compared in whole Hz, so a tiny fraction causes no needless change. A rate
        // that cannot be read is set anyway.
        if (current && static_cast<long long>(*current) == static_cast<long long>(target)) continue;
        const int status = p->setNominalRate(id, input, target);
        if (status != 0) logLine("[aggregate] sample rate set err=%d on id=%u\n", status, id);
        p->settle(kSettle);
    }
    // Read again, because a device may have refused the change; a failed set is only logged above.
    // 0 stands for a rate that could not be read.
    const double inRate = nominalRateOr(*p, inId, true, 0);
    const double outRate = nominalRateOr(*p, outId, false, 0);
    const double resolved = corvel::device::resolveAggregateRate(target, inRate, outRate);
    logLine("[aggregate] actual rates: in=%.0f out=%.0f (requested %.0f)%s\n", inRate, outRate, target,
            static_cast<long long>(resolved) == static_cast<long long>(target)
                ? ""
                : " \u2014 sub-device refused; running at device rate");
    // Written before the aggregate exists, so it is also set when a later step fails; the returns
    // above leave it untouched.
    if (actualRate != nullptr) *actualRate = resolved;

    // fetch_add returns the old value, so the first aggregate is number 1. The number goes up even
    // when creation fails, so no uid is reused within a run.
    const int32_t n = sAggregateCounter.fetch_add(1) + 1;
    const std::string uid = (std::string(kAggregateUidPrefix) + "." + std::to_string(::getpid()) +
                             "." + std::to_string(n)).substr(0, 127);
    const std::string name = (std::string(al_app_name()) + "#" + std::to_string(n)).substr(0, 63);

    AudioObjectId aggregate = 0;
    if (const int status = p->createAggregate(uid, name, aggregate); status != 0) {
        logLine("[device-setup] aggregate: creation failed (err %d)\n", status);
        return {};
    }
    p->settle(kSettle);
    // The aggregate is not yet recorded in sAggregateID, so from here on each failing path must
    // destroy it itself; destroy() would not find it.
    if (const int status = p->setAggregateSubDevices(aggregate, {outUid, inUid}); status != 0) {
        logLine("[device-setup] aggregate: failed to set sub-devices (err %d)\n", status);
        p->destroyAggregate(aggregate);
        return {};
    }
    p->settle(kSettle);
    // The input's clock leads, unless it is virtual and the output is a real device.
    const bool outputMaster = inTransport == corvel::device::kTransportVirtual &&
                              outTransport != corvel::device::kTransportVirtual;
    const std::string& masterUid = outputMaster ? outUid : inUid;
    // If the preferred device is refused as master the other is tried, and only when both fail is
    // the aggregate given up.
    if (const int status = p->setAggregateMaster(aggregate, masterUid); status != 0) {
        logLine("[device-setup] aggregate: %s-master failed (err %d), trying %s\n",
                outputMaster ? "output" : "input", status, outputMaster ? "input" : "output");
        const int second = p->setAggregateMaster(aggregate, outputMaster ? inUid : outUid);
        if (second != 0) {
            logLine("[device-setup] aggregate: no master could be set (err %d)\n", second);
            p->destroyAggregate(aggregate);
            return {};
        }
    }
    p->settle(kSettle);

    const auto outDomain = p->clockDomain(outId);
    const auto inDomain = p->clockDomain(inId);
    // Compensation is skipped only when both clock domains are known and equal.
    bool drift = true;
    if (!outDomain || !inDomain) {
        logLine("[device-setup] aggregate: couldn't read clock domains, assuming drift comp needed\n");
    } else if (*outDomain == *inDomain) {
        logLine("[device-setup] aggregate: same clock domain (%u), skipping drift comp\n", *outDomain);
        sDriftCompEnabled.store(false);
        drift = false;
    } else {
        logLine("[device-setup] aggregate: different clock domains (%u vs %u), enabling drift comp\n",
                *outDomain, *inDomain);
    }
    if (drift) {
        sDriftCompEnabled.store(true);
        std::vector<AudioObjectId> subs;
        // The sub-devices may not be listed at once: up to ten tries, 100 ms apart, make the one
        // second named in the log line. If none appear, the aggregate is still kept.
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (p->aggregateSubDevices(aggregate, subs) == 0 && !subs.empty()) break;
            subs.clear();
            p->settle(kSettle);
        }
        if (subs.empty()) {
            logLine("[device-setup] aggregate: drift comp skipped \u2014 no sub-devices exposed after 1s poll\n");
        } else {
            const std::string masterNow = outputMaster ? outUid : inUid;
            for (AudioObjectId sub : subs) {
                const std::string subUid = p->deviceUid(sub);
                if (!subUid.empty() && subUid != masterNow) p->setDriftCompensation(sub, true);
            }
        }
    }
    p->settle(kSettle);
    {
        const std::lock_guard<std::mutex> lock(sMutex);
        // Recorded only once it is fully set up, so exists() stays false during the build.
        sAggregateID = aggregate;
    }
    logLine("[device-setup] aggregate: created '%s' (out=%s, in=%s) id=%u\n", name.c_str(),
            outputName.c_str(), inputName.c_str(), aggregate);
    {
        const std::lock_guard<std::mutex> lock(sMutex);
        sCurrentName = name;
    }
    return name;
}

// Has to run before this process creates its first aggregate: ownerAlive counts this process's own
// number as dead, so a later call would destroy the aggregate in use.
void cleanupOrphaned() {
    const auto p = platform();
    if (!p) return;
    const std::string prefix = std::string(kAggregateUidPrefix) + ".";
    for (AudioObjectId id : p->devices()) {
        const std::string uid = p->deviceUid(id);
        if (uid.empty() || uid.compare(0, prefix.size(), prefix) != 0) continue;
        if (ownerAlive(uid)) continue;  // another server's aggregate in use
        logLine("[device-setup] cleaning up orphaned Auralith aggregate device\n");
        p->destroyAggregate(id);
    }
}

void destroy() {
    const auto p = platform();
    const std::lock_guard<std::mutex> lock(sMutex);
    if (sAggregateID != 0) {
        logLine("[device-setup] aggregate: destroying '%s'\n", sCurrentName.c_str());
        destroyId(p.get(), sAggregateID);
        sAggregateID = 0;
        sCurrentName.clear();
    }
    if (sPrevAggregateID != 0) {
        destroyId(p.get(), sPrevAggregateID);
        sPrevAggregateID = 0;
        sPrevName.clear();
    }
    sDriftCompEnabled.store(false);
}

// Settles a change in favour of the new aggregate. The id is cleared under the lock before the
// device is destroyed, so a second call finds 0 and does nothing.
void destroyPrevious() {
    AudioObjectId previous = 0;
    {
        const std::lock_guard<std::mutex> lock(sMutex);
        previous = sPrevAggregateID;
        sPrevAggregateID = 0;
        sPrevName.clear();
    }
    destroyId(platform().get(), previous);
}

// Undoes the last createOrUpdate: with B current and A previous, A becomes current and B is
// destroyed. After a failed creation there is no B, and A simply returns. With no previous one,
// the current aggregate is destroyed and none remains.
void restorePrevious() {
    AudioObjectId unused = 0;
    {
        const std::lock_guard<std::mutex> lock(sMutex);
        unused = sAggregateID;
        sAggregateID = sPrevAggregateID;
        sCurrentName = sPrevAggregateID != 0 ? sPrevName : std::string();
        sPrevAggregateID = 0;
        sPrevName.clear();
    }
    destroyId(platform().get(), unused);
}

bool exists() {
    const std::lock_guard<std::mutex> lock(sMutex);
    return sAggregateID != 0;
}

std::string currentName() {
    const std::lock_guard<std::mutex> lock(sMutex);
    // The id decides, because a createOrUpdate that fails leaves the old name in sCurrentName.
    return sAggregateID != 0 ? sCurrentName : std::string();
}

bool driftCompensationEnabled() { return sDriftCompEnabled.load(); }

}  // namespace AggregateDeviceHelper
