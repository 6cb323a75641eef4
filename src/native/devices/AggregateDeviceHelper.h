#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "native/platform/DevicePlatform.h"

// Aggregate devices: one system device made of the chosen output device and a different input
// device, so that the engine runs both through one device. Process-wide: at most the aggregate
// in use and the one it replaced exist at a time. Every failure is logged and reported as an
// empty name; the caller then opens the output alone.
namespace AggregateDeviceHelper {

// The platform whose aggregates are made and removed; none: no aggregate is ever made.
void usePlatform(std::shared_ptr<auralith::platform::DevicePlatform> platform);

// The new aggregate's name, or empty when none was made. Demotes the aggregate in use to the
// previous one (destroying an older previous one) in every case.
std::string createOrUpdate(const std::string& outputName, const std::string& inputName,
                           double desiredRate, double* actualRate);
// Removes aggregates that an earlier run of this program left behind; an aggregate whose owner
// process still runs is left alone.
void cleanupOrphaned();
void destroy();
void destroyPrevious();
// Undoes the last creation after a switch to it failed: the aggregate made for it (if any) is
// destroyed and the one it replaced is in use again.
void restorePrevious();
bool exists();
std::string currentName();
bool driftCompensationEnabled();

// The unique-id prefix of this program's aggregates ("<prefix>.<owner pid>.<number>").
extern const char* const kAggregateUidPrefix;

// Internal helpers, exposed for the device listing and for tests.
auralith::platform::AudioObjectId findDeviceByName(const std::string& name);
std::string getDeviceUID(auralith::platform::AudioObjectId id);
uint32_t getTransportType(auralith::platform::AudioObjectId id);
std::string transportTypeString(uint32_t type);

}  // namespace AggregateDeviceHelper
