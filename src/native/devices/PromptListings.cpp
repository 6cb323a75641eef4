// "/auralith/devices/list" and "/auralith/drivers/list" answered within a moment whatever the
// drivers do. The lists are read afresh on the device-task worker, one reading for every listing
// of its kind that waits for it; one that has not ended within kFreshListingWithin (libjack keeps
// an opening on a JACK server that is stopped for seconds, and a recovery into it keeps the worker
// as long) leaves the client its answer from the last lists read. The reading goes on, and the
// lists it ends with are the last ones for the next client. It holds no swap gate: whatever waits
// for the gate meanwhile (the stand-in for a silent device, the way back onto it) does not wait
// on the drivers.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "auralith-midi/JackClients.h"
#include "native/AuralithEngine.h"
#include "native/devices/MessageThreadPause.h"

namespace jack_clients = auralith_midi::device::jack_clients;

namespace {

// Well within the second in which every command is answered: a loaded machine takes a good part
// of it to bring the command to its handler and the answer out again (the command waits for the
// stand-in's first block when the device has just fallen silent), and answers given at 0.75 s
// reached their clients after 1.02 to 2.15 s. Long enough for drivers that answer to be read
// afresh on a busy machine, which takes some 50 to 100 ms with two cores taken by other work.
constexpr std::chrono::milliseconds kFreshListingWithin{400};

}  // namespace

void AuralithEngine::listDevicesPromptly(std::function<void(const std::vector<DeviceInfo>&)> answer) {
    listPromptly<std::vector<DeviceInfo>>(
        deviceListReaders, [this] { return lastDeviceList(); }, [this] { return readDeviceList(true); },
        std::move(answer));
}

void AuralithEngine::listDriversPromptly(
    std::function<void(const std::string& current, const std::vector<std::string>& drivers)> answer) {
    listPromptly<DriverListing>(
        driverListReaders, [this] { return lastDriverListing(); },
        [this] {
            std::vector<std::string> drivers = readDriverList();
            return DriverListing{readCurrentDriver(), std::move(drivers)};
        },
        [answer = std::move(answer)](const DriverListing& listing) { answer(listing.current, listing.drivers); });
}

template <typename Lists>
void AuralithEngine::listPromptly(ListingReaders<Lists>& readers, std::function<Lists()> last,
                                  std::function<Lists()> read, typename ListingReaders<Lists>::Answer answer) {
    if (!devicesMayBeListedAfresh()) return answer(last());
    const std::shared_ptr<OwedAnswers::Owed> owed =
        listingAnswers.owe(kFreshListingWithin, [last, answer] { answer(last()); });
    bool postReading = false;
    {
        const std::lock_guard<std::mutex> lock(readers.mutex);
        // Those answered from the last lists meanwhile wait no more.
        std::erase_if(readers.waiting, [](const auto& waiting) { return waiting.first->given(); });
        readers.waiting.emplace_back(owed, std::move(answer));
        postReading = !std::exchange(readers.readingQueued, true);
    }
    if (!postReading) return;
    postDeviceTask([this, &readers, read = std::move(read)] {
        std::vector<std::pair<std::shared_ptr<OwedAnswers::Owed>, typename ListingReaders<Lists>::Answer>> served;
        {
            const std::lock_guard<std::mutex> lock(readers.mutex);
            served.swap(readers.waiting);
            readers.readingQueued = false;
        }
        const MessageThreadPause pause;
        const Lists lists = read();
        for (const auto& [owedAnswer, give] : served) {
            if (owedAnswer->take()) give(lists);
        }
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

AuralithEngine::DriverListing AuralithEngine::lastDriverListing() {
    DriverListing listing;
    {
        // The current driver; while device work holds the gate, the open device's as last read.
        const std::unique_lock<std::recursive_mutex> gate(swapGate, std::try_to_lock);
        listing.current = gate.owns_lock() ? currentDriver() : currentDeviceAtOnce().typeName;
    }
    const std::lock_guard<std::mutex> lock(driverListCacheMutex);
    listing.drivers = driverListCache;
    return listing;
}
