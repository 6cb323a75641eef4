#pragma once

// What the "/auralith/" control commands ask of the engine host: its state for a new subscriber,
// the devices, drivers and inputs, work for the device-task worker, recording and the clock
// offset. AuralithEngine is the one implementation in the program; the control fuzz target puts
// a stand-in without devices, files or threads in its place, so that the commands' reading of
// what clients send can be driven on its own.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "native/devices/DeviceInfo.h"
#include "native/recording/RecordResult.h"

class ControlledEngine {
public:
    virtual ~ControlledEngine() = default;

    // The answer of every device change of a headless engine, which has no device to change.
    static constexpr const char* kNoDeviceInHeadlessMode = "no audio device in headless mode";

    // "/auralith/statechange" (the current state, "snapshot") to one caller.
    virtual void snapshotStateTo(uint32_t callerId) = 0;
    // Runs `task` on the device-task worker, after the tasks posted before it.
    virtual void postDeviceTask(std::function<void()> task) = 0;

    virtual std::vector<DeviceInfo> listDevices(bool fresh) = 0;
    // "/auralith/devices/list": the devices read afresh, or, when reading them takes longer than a
    // moment (a driver that does not answer), the last ones read; `answer` is called once, on any
    // thread, and must not wait.
    virtual void listDevicesPromptly(std::function<void(const std::vector<DeviceInfo>&)> answer) = 0;
    // "/auralith/drivers/list" alike: the current driver and the drivers that offer an output.
    virtual void listDriversPromptly(
        std::function<void(const std::string& current, const std::vector<std::string>& drivers)> answer) = 0;
    virtual CurrentDeviceInfo currentDevice() = 0;
    // The open device without waiting for a switch or a recovery under way (which may wait on a
    // device that does not answer): as it was last read before it began.
    virtual CurrentDeviceInfo currentDeviceAtOnce() = 0;
    virtual bool isSyntheticDefaultPick(const std::string& name) = 0;
    // Empty when a switch to these may be asked for, else why it is refused (a name no device
    // carries, a rate or buffer size the device does not offer); nothing is scheduled or changed.
    virtual std::string refuseSwitchRequest(const std::string& out, const std::string& in, double sampleRate,
                                            int bufferSize) = 0;
    // Empty when the switch is scheduled, else why it is refused.
    virtual std::string scheduleDeviceSwitch(const std::string& out, const std::string& in, double sampleRate,
                                             int bufferSize) = 0;
    virtual SwapResult enableInputChannels(int count) = 0;
    virtual bool requestAudioRecovery(std::string& reason) = 0;
    virtual void sendDeviceReport() = 0;
    // Empty: follow the system default output; else the pinned output device.
    virtual std::string deviceMode() const = 0;
    // The error text, empty on success.
    virtual std::string setDeviceMode(const std::string& mode) = 0;
    // Follows the system default output, as the mode "system" does; the outcome as a switch's.
    virtual SwapResult followSystemDefault() = 0;
    // "/auralith/devices/switch.done" to the notification subscribers.
    virtual void sendSwitchDone(const SwapResult& result, const std::string& requestedOut,
                                const std::string& requestedIn) = 0;
    virtual void forceDeviceMode(const std::string& mode) = 0;
    virtual std::vector<std::string> listDrivers() = 0;
    virtual std::string currentDriver() = 0;
    virtual SwapResult switchDriver(const std::string& driver) = 0;

    virtual RecordResult startRecording(const std::string& path, const std::string& format, int bitDepth) = 0;
    virtual RecordResult stopRecording() = 0;
    virtual void setClockOffset(double seconds) = 0;
};
