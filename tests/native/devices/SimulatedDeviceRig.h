/*
 * Runs an AuralithEngine against scripted devices and turns its asynchronous output into something
 * a test can wait for. The constructor hooks the reply and debug callbacks and fills in a small
 * configuration; start() then captures standard error, installs the platform and initialises the
 * engine. The callbacks append messages and lines under one mutex, and the waiting helpers poll
 * those same containers. The destructor stops the engine while the containers still exist.
 */
#pragma once

// An engine on the simulated device layer: a scripted set of devices, everything the engine
// sends collected, and helpers to wait for messages and standard-error lines.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/AuralithEngine.h"
#include "native/devices/DeviceTransport.h"
#include "native/platform/SimulatedDevicePlatform.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"

namespace al_device_test {

using namespace std::chrono_literals;
using auralith::platform::SimulatedDevice;
using auralith::platform::SimulatedDevicePlatform;

inline SimulatedDevice scripted(const std::string& name, int outs, int ins, uint32_t transport,
                                std::vector<double> rates = {44100, 48000}) {
    SimulatedDevice d;
    d.name = name;
    d.outputChannels = outs;
    d.inputChannels = ins;
    d.transportType = transport;
    d.sampleRates = std::move(rates);
    d.nominalRate = 48000;
    for (double r : d.sampleRates) {
        if (r == 48000) d.nominalRate = r;
    }
    if (d.nominalRate != 48000 && !d.sampleRates.empty()) d.nominalRate = d.sampleRates.front();
    return d;
}

// Speakers (built in, the default output), a USB desk interface with 8 inputs and outputs, a
// Bluetooth headset and a USB microphone (the default input).
inline void addStandardDevices(SimulatedDevicePlatform& p) {
    using namespace corvel::device;
    p.addDevice(scripted("Speakers", 2, 0, kTransportBuiltIn));
    p.addDevice(scripted("Desk 2", 8, 8, kTransportUsb, {44100, 48000, 96000}));
    p.addDevice(scripted("Phones", 2, 1, kTransportBluetooth, {16000, 48000}));
    p.addDevice(scripted("Mic", 0, 1, kTransportUsb));
    p.setDefaultOutput("Speakers");
    p.setDefaultInput("Mic");
}

struct SimulatedDeviceRig {
    SimulatedDeviceRig() {
        // A packet that does not parse is dropped silently, so a test waiting for it sees a
        // timeout. Each message of a flattened packet is queued by itself and can be found by its
        // own address.
        engine.replyCallback = [this](const uint8_t* data, uint32_t length) {
            const osc_test::ReadResult r = osc_test::read(reinterpret_cast<const char*>(data), length);
            if (!r.ok()) return;
            const std::lock_guard<std::mutex> lock(mutex);
            for (auto& m : osc_test::flatten(r.packet)) received.push_back(m);
        };
        engine.debugSink = [this](const std::string& line) {
            const std::lock_guard<std::mutex> lock(mutex);
            debugLines.push_back(line);
        };
        config.udpPort = 0;
        config.numBuffers = 64;
        config.maxNodes = 64;
        config.realTimeMemoryKB = 1024;
        config.numAudioBusChannels = 128;
        config.numControlBusChannels = 256;
        config.numInputChannels = 0;
    }
    ~SimulatedDeviceRig() {
        // The callbacks point into this rig, so the engine stops before anything they touch is
        // destroyed. A capture still open is then closed, because GoogleTest allows one
        // standard-error capturer at a time and the next start() would abort.
        engine.shutdown();
        if (capturing) testing::internal::GetCapturedStderr();
    }

    // Starts the engine, with standard error captured until `stderrText` is read.
    void start() {
        testing::internal::CaptureStderr();
        capturing = true;
        engine.setDevicePlatform(platform);
        engine.init(config);
    }
    // The first call ends the capture and keeps the text; later calls return the same text,
    // without anything printed since.
    std::string stderrText() {
        if (capturing) {
            captured += testing::internal::GetCapturedStderr();
            capturing = false;
        }
        return captured;
    }

    void send(const osc_test::Bytes& packet, uint32_t callerId = 1) {
        // A failed ASSERT leaves this helper, not the test that called it.
        ASSERT_TRUE(engine.ingest(reinterpret_cast<const uint8_t*>(packet.data()),
                                  static_cast<uint32_t>(packet.size()), callerId));
    }
    void subscribe(uint32_t callerId = 1) {
        send(osc_test::message("/auralith/notify"), callerId);
        ASSERT_TRUE(waitFor("/auralith/notify.reply"));
    }

    // Takes the oldest match out of the queue, so a second call for the same address gives the
    // next message. One that arrived before the call counts too. A zero timeout returns nullopt
    // without looking.
    std::optional<osc_test::Message> waitFor(const std::string& address,
                                             std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The lock ends before the sleep, so that the callbacks can append between two
                // looks.
                const std::lock_guard<std::mutex> lock(mutex);
                for (size_t i = 0; i < received.size(); ++i) {
                    if (received[i].address == address) {
                        osc_test::Message m = received[i];
                        received.erase(received.begin() + static_cast<long>(i));
                        return m;
                    }
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }
    // Every message with this address received so far, taken out of the queue.
    std::vector<osc_test::Message> takeAll(const std::string& address) {
        const std::lock_guard<std::mutex> lock(mutex);
        std::vector<osc_test::Message> found;
        for (size_t i = 0; i < received.size();) {
            if (received[i].address == address) {
                found.push_back(received[i]);
                received.erase(received.begin() + static_cast<long>(i));
            } else {
                // Step on only when nothing was erased: an erase moves the next message into this
                // index.
                ++i;
            }
        }
        return found;
    }
    // Returns once the device-task worker has run every task posted before: a reading of the
    // devices still under way as a test ends would outlive the engine's stop.
    bool waitForDeviceWork(std::chrono::milliseconds timeout = 30000ms) {
        // The task shares ownership of the promise, because it may still run after the wait here
        // has timed out and returned.
        auto ran = std::make_shared<std::promise<void>>();
        std::future<void> done = ran->get_future();
        engine.postDeviceTask([ran] { ran->set_value(); });
        return done.wait_for(timeout) == std::future_status::ready;
    }
    // Matches any part of a line and removes nothing, so one line can satisfy several calls.
    bool sawDebugLine(const std::string& text, std::chrono::milliseconds timeout = 3000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                for (const auto& line : debugLines) {
                    if (line.find(text) != std::string::npos) return true;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    std::shared_ptr<SimulatedDevicePlatform> platform = std::make_shared<SimulatedDevicePlatform>();
    AuralithEngine::Config config;
    std::mutex mutex;
    std::vector<osc_test::Message> received;
    std::vector<std::string> debugLines;
    // Declared after the mutex and the containers, so it is destroyed before them. The reference
    // below stays valid only while this pointer is not reset.
    std::unique_ptr<AuralithEngine> enginePtr = std::make_unique<AuralithEngine>();
    AuralithEngine& engine = *enginePtr;
    bool capturing = false;
    std::string captured;
};

}  // namespace al_device_test
