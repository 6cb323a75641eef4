// The device report: the drivers, the devices each offers, the open device and what may be
// switched to, pushed to notification subscribers as four messages; and the same facts as a
// compact block on standard error for a host that reads it.

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "native/devices/AggregateDeviceHelper.h"
#include "native/AuralithEngine.h"
#include "native/devices/DeviceSelectionPolicy.h"
#include "native/devices/SwapPlanning.h"
#include "osc-codec/osc_codec.h"
#include "synth/common/AlLog.h"

namespace osc = auralith_osc::osc;

namespace {

// Gathers one snapshot of the device list, the open device and the mode under the swap gate, then
// turns it into lists a client can offer. selectReportedDevices filters the list,
// annotateDriverOutputs labels each driver's names, and rates and buffer sizes are narrowed to
// what the devices in use share. The device table is encoded first and the other messages are
// assembled as argument vectors, so broadcasting starts once all of them are built.
// printDeviceList writes its text block first, then runs the report. The limits here are per
// message, checked against the encoded size.
constexpr size_t kDeviceTableBytes = 8192;
constexpr size_t kDevicesBytes = 8192;
constexpr size_t kInputDevicesBytes = 2048;
constexpr size_t kInfoBytes = 4096;
constexpr const char* kSystemDefault = "System Default";

// One driver's section of the device table. Annotation i describes name i of the same direction,
// so an insertion into a name list needs a matching one in its annotations.
struct DriverGroup {
    std::string driver;
    std::vector<std::string> outputs;
    std::vector<std::string> inputs;
    std::vector<std::string> outputAnnotations;
    std::vector<std::string> inputAnnotations;
};

// Finds the group by a linear search and appends it on first sight, so groups keep the order in
// which drivers first appear. The reference points into the vector and the next append may
// invalidate it: use it at once, as the callers do, and do not hold it across another call.
DriverGroup& groupFor(std::vector<DriverGroup>& groups, const std::string& driver) {
    for (DriverGroup& g : groups) {
        if (g.driver == driver) return g;
    }
    groups.push_back(DriverGroup{driver, {}, {}, {}, {}});
    return groups.back();
}

// Reads the code as four characters, highest byte first: 0x75736220 gives 0x75, 0x73, 0x62, 0x20,
// which is "usb " with its trailing space. Zero has no characters to show and becomes "?".
std::string transportText(uint32_t type) {
    if (type == 0) return "?";
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) text.push_back(static_cast<char>((type >> shift) & 0xFF));
    return text;
}

// Cuts the fraction so that rates held as doubles compare as whole hertz: 44100.0 and 44100.4 both
// give 44100. It does not round, so 47999.9 gives 47999. The value must fit an int.
int truncated(double value) { return static_cast<int>(value); }

}  // namespace

void AuralithEngine::sendDeviceReport() {
    // Tested before the gate is taken, so without subscribers the call neither waits for a switch
    // nor lists devices.
    if (!egress.hasSubscribers()) return;
    // Listing the drivers may wait on one that does not answer (a JACK server that is stopped) for
    // as long as it likes, with the gate held, at the end of a switch or a recovery among others:
    // it says that it waits on the device meanwhile.
    const std::lock_guard<std::recursive_mutex> gate(swapGate);
    const std::vector<DeviceInfo> list = listDevices(false);
    const CurrentDeviceInfo cur = currentDevice();
    const std::string mode = deviceMode();

    std::vector<std::string> knownBad;
    if (!cur.outputName.empty()) {
        for (const DeviceInfo& d : list) {
            if (d.inputChannels > 0 && isInputKnownBadFor(cur.outputName, d.name)) knownBad.push_back(d.name);
        }
    }
    const corvel::device::DeviceListSelection sel = corvel::device::selectReportedDevices(
        list, cur.outputName, cur.inputName, cur.typeName, knownBad);

    std::vector<DriverGroup> groups;
    // Grouped from the full selection, not the unique one: a device offered by two drivers has to
    // appear under both. Outputs go first, so a driver with inputs alone comes after those with
    // outputs.
    for (const DeviceInfo& d : sel.outputs) groupFor(groups, d.typeName).outputs.push_back(d.name);
    for (const DeviceInfo& d : sel.inputs) groupFor(groups, d.typeName).inputs.push_back(d.name);
    for (DriverGroup& g : groups) {
        const auto out = corvel::device::annotateDriverOutputs(g.driver, g.outputs, "", kSystemDefault, "");
        g.outputAnnotations = out.annotations;
        if (out.addSynthetic) {
            // The synthetic entry goes to the front of both vectors, which keeps names and
            // annotations in step.
            g.outputs.insert(g.outputs.begin(), out.syntheticName);
            g.outputAnnotations.insert(g.outputAnnotations.begin(), out.syntheticAnnotation);
        }
        // Just the annotations are taken for inputs; a synthetic default is added to outputs
        // alone.
        g.inputAnnotations =
            corvel::device::annotateDriverOutputs(g.driver, g.inputs, "", kSystemDefault, "").annotations;
    }

    std::fprintf(stderr, "[device-list] outputs=%zu inputs=%zu currentIn='%s' currentOut='%s'\n",
                 sel.uniqueOutputs.size(), sel.uniqueInputs.size(), cur.inputName.c_str(),
                 cur.outputName.c_str());
    std::fflush(stderr);
    if (sel.inputsPending) {
        std::fputs("[device-list] skipping: currentIn set but inputDevices list empty (transient "
                   "enumeration, probably mid-swap)\n",
                   stderr);
        std::fflush(stderr);
        // None of the four messages goes out, so subscribers keep the previous report instead of
        // seeing the inputs vanish for a moment.
        return;
    }

    const std::string driver = currentDriver();
    const std::string intent = pendingDriverIntent;

    // The table is flat, so each variable part is preceded by its count. After the three leading
    // values a driver contributes its name, an output count, name and annotation pairs, an input
    // count and its pairs: two outputs and one input make 1 + 1 + 4 + 1 + 2 = 9 arguments.
    std::vector<osc::OscArg> table = {osc::String{driver}, osc::String{intent},
                                      osc::Int{static_cast<int32_t>(groups.size())}};
    for (const DriverGroup& g : groups) {
        table.emplace_back(osc::String{g.driver});
        table.emplace_back(osc::Int{static_cast<int32_t>(g.outputs.size())});
        for (size_t i = 0; i < g.outputs.size(); ++i) {
            table.emplace_back(osc::String{g.outputs[i]});
            table.emplace_back(osc::String{i < g.outputAnnotations.size() ? g.outputAnnotations[i] : ""});
        }
        table.emplace_back(osc::Int{static_cast<int32_t>(g.inputs.size())});
        for (size_t i = 0; i < g.inputs.size(); ++i) {
            table.emplace_back(osc::String{g.inputs[i]});
            table.emplace_back(osc::String{i < g.inputAnnotations.size() ? g.inputAnnotations[i] : ""});
        }
    }
    std::vector<uint8_t> tablePacket = osc::encode("/auralith/device-table", table);
    if (tablePacket.size() > kDeviceTableBytes) {
        al_log("device-table dropped: exceeds %d bytes", static_cast<int>(kDeviceTableBytes));
        // An empty packet marks the table as dropped; the broadcast further down tests for it.
        tablePacket.clear();
    }

    const int rate = truncated(cur.sampleRate);
    // No count is sent here: after the mode and current output come N names, the rate, N flags and
    // N drivers, so the integer rate ends the names and the total is 3 + 3N. Two devices give 9
    // arguments. The three runs must walk uniqueOutputs in the same order, as position alone ties
    // them together.
    std::vector<osc::OscArg> devices = {osc::String{mode.empty() ? "system" : mode},
                                        osc::String{cur.outputName}};
    for (const DeviceInfo& d : sel.uniqueOutputs) devices.emplace_back(osc::String{d.name});
    devices.emplace_back(osc::Int{rate});
    for (const DeviceInfo& d : sel.uniqueOutputs) {
        // The flag is 1 when the device lists the rate now open, compared in whole hertz.
        const bool offers = std::any_of(d.sampleRates.begin(), d.sampleRates.end(),
                                        [&](double r) { return truncated(r) == rate; });
        devices.emplace_back(osc::Int{offers ? 1 : 0});
    }
    for (const DeviceInfo& d : sel.uniqueOutputs) devices.emplace_back(osc::String{d.typeName});

    // This message does carry its count, followed by all the names and then all the drivers in the
    // same order: 2 + 2N arguments.
    std::vector<osc::OscArg> inputs = {osc::String{cur.inputName},
                                       osc::Int{static_cast<int32_t>(sel.uniqueInputs.size())}};
    for (const DeviceInfo& d : sel.uniqueInputs) inputs.emplace_back(osc::String{d.name});
    for (const DeviceInfo& d : sel.uniqueInputs) inputs.emplace_back(osc::String{d.typeName});

    // Offered rates: the open device's, narrowed to what the devices in use share.
    const auto listed = [&](const std::string& name) -> const DeviceInfo* {
        // Matches the exact name and returns the first entry, whichever driver it belongs to. The
        // pointer is into list, which outlives its uses here.
        for (const DeviceInfo& d : list) {
            if (d.name == name) return &d;
        }
        return nullptr;
    };
    std::vector<double> rates = cur.sampleRates;
    const bool aggregateInUse = !aggregateOutputDevice.empty();
    if (aggregateInUse) {
        std::vector<int> outRates, inRates;
        // An aggregate is judged by the two devices it joins. One that is not listed leaves its
        // rate list empty.
        if (const DeviceInfo* d = listed(aggregateOutputDevice)) {
            for (double r : d->sampleRates) outRates.push_back(truncated(r));
        }
        if (const DeviceInfo* d = listed(aggregateInputDevice)) {
            for (double r : d->sampleRates) inRates.push_back(truncated(r));
        }
        const std::vector<int> usable = corvel::device::usableAggregateRates(outRates, inRates);
        // With no usable rate the open device's own list stays, so a client is not left without a
        // choice.
        if (!usable.empty()) rates.assign(usable.begin(), usable.end());
    } else if (!cur.inputName.empty()) {
        if (const DeviceInfo* in = listed(cur.inputName)) {
            std::vector<double> kept;
            // Keeps the output side's order and values: 44100, 48000 and 96000 against an input
            // offering 44100 and 48000 leaves 44100 and 48000. An empty intersection is ignored
            // below.
            for (double r : rates) {
                if (std::any_of(in->sampleRates.begin(), in->sampleRates.end(),
                                [&](double x) { return truncated(x) == truncated(r); })) {
                    kept.push_back(r);
                }
            }
            if (!kept.empty()) rates = kept;
        }
    }

    std::vector<int32_t> sizes = cur.bufferSizes;
    // For an aggregate the sizes are not compared with the input device's; the allowed list below
    // is what narrows them.
    if (!aggregateInUse && !cur.inputName.empty()) {
        if (const DeviceInfo* in = listed(cur.inputName)) {
            std::vector<int32_t> kept;
            for (int32_t s : sizes) {
                if (std::find(in->bufferSizes.begin(), in->bufferSizes.end(), s) != in->bufferSizes.end()) {
                    kept.push_back(s);
                }
            }
            if (!kept.empty()) sizes = kept;
        }
    }
    const bool drift = aggregateInUse && AggregateDeviceHelper::driftCompensationEnabled();
    // Drift compensation raises the smallest size offered to 256: 64, 128, 256 and 512 become 256
    // and 512. Without it the list starts at 16.
    const std::vector<int32_t> allowed = drift ? std::vector<int32_t>{256, 512, 1024, 2048}
                                               : std::vector<int32_t>{16, 32, 64, 128, 256, 512, 1024, 2048};
    {
        std::vector<int32_t> kept;
        for (int32_t s : sizes) {
            if (std::find(allowed.begin(), allowed.end(), s) != allowed.end()) kept.push_back(s);
        }
        if (!kept.empty()) sizes = kept;
    }
    // The size in use is reported even if the filters removed it, so a client can show it as
    // selected: an open size of 480 is put in front of the others. Zero means no known size and is
    // not added.
    if (cur.bufferSize > 0 && std::find(sizes.begin(), sizes.end(), cur.bufferSize) == sizes.end()) {
        sizes.insert(sizes.begin(), cur.bufferSize);
    }

    const int outputsShown = cur.outputChannels > 0 ? cur.outputChannels : cur.activeOutputChannels;
    // No active input counts as input off, whatever the device has: 2 channels with 0 active shows
    // 0. Outputs have no such case and fall back to the active count when the total is unknown.
    const int inputsShown = cur.activeInputChannels == 0 ? 0
                            : cur.inputChannels > 0      ? cur.inputChannels
                                                         : cur.activeInputChannels;
    // Latency is in samples: 256 at 48000 Hz is 256 / 48000 * 1000, printed as 5.3 ms. The test
    // avoids dividing by zero when no rate is known.
    const double outMs = cur.sampleRate > 0 ? cur.outputLatency / cur.sampleRate * 1000.0 : 0.0;
    const double inMs = cur.sampleRate > 0 ? cur.inputLatency / cur.sampleRate * 1000.0 : 0.0;
    char summary[1024];
    if (!cur.inputName.empty() && inputsShown > 0) {
        std::snprintf(summary, sizeof summary,
                      "Output:      %s (%d ch)\nInput:       %s (%d ch)\nDriver:      %s\nSample Rate: "
                      "%.0f Hz\nBuffer Size: %d samples\nLatency:     %.1f / %.1f ms (out/in)",
                      cur.outputName.c_str(), outputsShown, cur.inputName.c_str(), inputsShown,
                      driver.c_str(), cur.sampleRate, cur.bufferSize, outMs, inMs);
    } else {
        std::snprintf(summary, sizeof summary,
                      "Output:      %s (%d ch)\nDriver:      %s\nSample Rate: %.0f Hz\nBuffer Size: "
                      "%d samples\nLatency:     %.1f ms",
                      cur.outputName.c_str(), outputsShown, driver.c_str(), cur.sampleRate,
                      cur.bufferSize, outMs);
    }
    const std::vector<std::string> drivers = listDrivers();
    // Rates, sizes and drivers each follow their own count; the fixed values after them can
    // therefore be found only by walking past all three lists. Adding a value in the middle shifts
    // everything behind it.
    std::vector<osc::OscArg> info = {osc::String{summary}, osc::Int{rate}, osc::Int{cur.bufferSize},
                                     osc::Int{static_cast<int32_t>(rates.size())}};
    for (double r : rates) info.emplace_back(osc::Int{truncated(r)});
    info.emplace_back(osc::Int{static_cast<int32_t>(sizes.size())});
    for (int32_t s : sizes) info.emplace_back(osc::Int{s});
    info.emplace_back(osc::Int{static_cast<int32_t>(drivers.size())});
    for (const std::string& d : drivers) info.emplace_back(osc::String{d});
    info.emplace_back(osc::String{driver});
    info.emplace_back(osc::Int{outputsShown});
    info.emplace_back(osc::Int{inputsShown});
    info.emplace_back(osc::Int{cur.outputLatency});
    info.emplace_back(osc::String{intent});

    // A message that outgrows its buffer is dropped with a line, like the device table; the
    // others still go out.
    const auto send = [this](const char* address, const std::vector<osc::OscArg>& args, size_t limit) {
        const std::vector<uint8_t> packet = osc::encode(address, args);
        if (packet.size() > limit) {
            // Skips the ten characters of "/auralith/", so the log names just the message, such as
            // "devices".
            al_log("%s dropped: exceeds %d bytes", address + 10, static_cast<int>(limit));
            return;
        }
        egress.broadcast(SubscriptionCategory::Notify, packet.data(), static_cast<uint32_t>(packet.size()));
    };
    if (!tablePacket.empty()) {
        egress.broadcast(SubscriptionCategory::Notify, tablePacket.data(),
                         static_cast<uint32_t>(tablePacket.size()));
    }
    send("/auralith/devices", devices, kDevicesBytes);
    send("/auralith/input-devices", inputs, kInputDevicesBytes);
    send("/auralith/info", info, kInfoBytes);
}

// Without a device manager neither the block nor the report is produced. switchDevice calls this
// with the gate already held, which works because the gate is recursive.
void AuralithEngine::printDeviceList() {
    if (!deviceManager) return;
    {
        const std::lock_guard<std::recursive_mutex> gate(swapGate);
        const std::vector<DeviceInfo> list = listDevices(false);
        const CurrentDeviceInfo cur = currentDevice();
        // The block is collected in one string and written by a single call, so the host gets its
        // start mark, entries and end mark together.
        std::string block = "[audio-devices-start]\n";
        char line[2048];
        for (const DeviceInfo& d : list) {
            std::snprintf(line, sizeof line, "[audio-device-entry] %s|%s|%d|%d|%s\n", d.name.c_str(),
                          d.typeName.c_str(), d.outputChannels, d.inputChannels,
                          transportText(d.transportType).c_str());
            block += line;
        }
        // Channel counts here are the active ones of the open device, unlike the entries above,
        // which give what each device has.
        std::snprintf(line, sizeof line, "[audio-device-current] %s|%s|%.0f|%d|%d|%d\n",
                      cur.outputName.c_str(), cur.typeName.c_str(), cur.sampleRate, cur.bufferSize,
                      cur.activeOutputChannels, cur.activeInputChannels);
        block += line;
        const std::string mode = deviceMode();
        block += "[audio-device-mode] " + (mode.empty() ? std::string("system") : mode) + "\n";
        block += "[audio-devices-end]\n";
        std::fputs(block.c_str(), stderr);
        std::fflush(stderr);
    }
    sendDeviceReport();
}
