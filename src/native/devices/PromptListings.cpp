// "/auralith/devices/list" and "/auralith/drivers/list" answered within a moment whatever the
// drivers do. The lists are read afresh on the device-task worker; a reading that has not ended
// within kFreshListingWithin (libjack keeps an opening on a JACK server that is stopped for
// seconds, and a recovery into it keeps the worker as long) leaves the client its answer from the
// last lists read. The reading goes on, and the lists it ends with are the last ones for the next
// client.

#include <chrono>
#include <mutex>
#include <utility>

#include "auralith-midi/JackClients.h"
#include "native/AuralithEngine.h"

namespace jack_clients = auralith_midi::device::jack_clients;

namespace {

// Well within the second in which every command is answered, and long enough for drivers that
// answer to be read afresh on a busy machine.
constexpr std::chrono::milliseconds kFreshListingWithin{750};

}  // namespace

void AuralithEngine::listDevicesPromptly(std::function<void(const std::vector<DeviceInfo>&)> answer) {
    listPromptly([this, answer] { answer(lastDeviceList()); },
                 [this, answer](OwedAnswers::Owed& owed) {
                     const std::vector<DeviceInfo> list = listDevices(true);
                     if (owed.take()) answer(list);
                 });
}

void AuralithEngine::listDriversPromptly(
    std::function<void(const std::string& current, const std::vector<std::string>& drivers)> answer) {
    listPromptly([this, answer] { answer(currentDriverAtOnce(), lastDriverList()); },
                 [this, answer](OwedAnswers::Owed& owed) {
                     const std::vector<std::string> drivers = listDrivers();
                     const std::string current = currentDriver();
                     if (owed.take()) answer(current, drivers);
                 });
}

void AuralithEngine::listPromptly(std::function<void()> fromLastLists,
                                  std::function<void(OwedAnswers::Owed&)> readAfresh) {
    if (!devicesMayBeListedAfresh()) return fromLastLists();
    const std::shared_ptr<OwedAnswers::Owed> owed = listingAnswers.owe(kFreshListingWithin, std::move(fromLastLists));
    postDeviceTask([this, owed, readAfresh = std::move(readAfresh)] {
        const std::lock_guard<std::recursive_mutex> gate(swapGate);
        const WaitingOnDevice waiting(*this);
        readAfresh(*owed);
    });
}

bool AuralithEngine::devicesMayBeListedAfresh() {
    // A reading that could only wait on a driver that does not answer, and end with the last lists,
    // is not begun: once the stop has begun, while libjack does not answer or the clients of a JACK
    // server that has gone are let go, and while the device is rendered for because it stopped
    // calling back (its JACK server is stopped, and would keep the reading until libjack gives up).
    return !stopping.load() && standIn.load() != StandIn::deviceSilent && jack_clients::mayOpen();
}

std::vector<DeviceInfo> AuralithEngine::lastDeviceList() {
    const std::lock_guard<std::mutex> lock(deviceListCacheMutex);
    return deviceListCache;
}

std::vector<std::string> AuralithEngine::lastDriverList() {
    const std::lock_guard<std::mutex> lock(driverListCacheMutex);
    return driverListCache;
}

std::string AuralithEngine::currentDriverAtOnce() {
    const std::unique_lock<std::recursive_mutex> gate(swapGate, std::try_to_lock);
    if (gate.owns_lock()) return currentDriver();
    return currentDeviceAtOnce().typeName;
}
