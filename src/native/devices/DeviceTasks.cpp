// The device-task worker, the swap gate's bounded acquisition and the debounced switch
// scheduler.

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "native/AuralithEngine.h"

namespace {

constexpr auto kDebounceStep = std::chrono::milliseconds(100);
constexpr auto kDebounceQuiet = std::chrono::milliseconds(500);
constexpr int kBusyRetries = 30;
constexpr const char* kSwitchReplaced = "replaced by a later switch request";

}  // namespace

void AuralithEngine::postDeviceTask(std::function<void()> task) {
    if (!task) return;
    {
        const std::lock_guard<std::mutex> lock(deviceTaskMutex);
        if (deviceTaskStop.load()) return;
        deviceTasks.push_back(std::move(task));
        if (!deviceTaskThread.joinable()) deviceTaskThread = std::thread([this] { deviceTaskLoop(); });
    }
    deviceTaskWake.notify_one();
}

void AuralithEngine::deviceTaskLoop() {
    std::unique_lock<std::mutex> lock(deviceTaskMutex);
    for (;;) {
        deviceTaskWake.wait(lock, [this] { return deviceTaskStop.load() || !deviceTasks.empty(); });
        if (deviceTasks.empty()) {  // stopped, and everything queued before has run
            deviceTasksEnded = true;
            deviceTaskWake.notify_all();
            return;
        }
        std::function<void()> task = std::move(deviceTasks.front());
        deviceTasks.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            // A task that throws must not take the worker, and every later task, with it.
            std::fprintf(stderr, "[device-setup] device task failed: %s\n", e.what());
            std::fflush(stderr);
        } catch (...) {
            std::fputs("[device-setup] device task failed\n", stderr);
            std::fflush(stderr);
        }
        task = nullptr;
        lock.lock();
    }
}

bool AuralithEngine::stopDeviceTasks(std::chrono::milliseconds limit) {
    switchCancelled.store(true);
    {
        const std::lock_guard<std::mutex> lock(deviceTaskMutex);
        deviceTaskStop.store(true);
    }
    deviceTaskWake.notify_all();
    if (!deviceTaskThread.joinable() || deviceTaskThread.get_id() == std::this_thread::get_id()) return true;
    {
        // A task inside a device that does not answer (a stopped JACK server) does not return.
        std::unique_lock<std::mutex> lock(deviceTaskMutex);
        if (!deviceTaskWake.wait_for(lock, limit, [this] { return deviceTasksEnded; })) {
            lock.unlock();
            deviceTaskThread.detach();
            return false;
        }
    }
    deviceTaskThread.join();
    return true;
}

bool AuralithEngine::tryAcquireSwapGate(std::unique_lock<std::recursive_mutex>& lock, int attempts,
                                        int sleepMs) {
    if (lock.owns_lock()) lock.unlock();
    lock = std::unique_lock<std::recursive_mutex>(swapGate, std::defer_lock);
    if (attempts < 1) return false;
    for (int i = 0; i < attempts; ++i) {
        if (lock.try_lock()) return true;
        if (sleepMs >= 1) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    }
    return false;
}

std::string AuralithEngine::scheduleDeviceSwitch(const std::string& out, const std::string& in,
                                                 double sampleRate, int bufferSize) {
    if (headless) return kNoDeviceInHeadlessMode;
    std::optional<PendingSwitch> replaced;
    {
        const std::lock_guard<std::mutex> lock(pendingSwitchMutex);
        if (pendingSwitchValid) replaced = pendingSwitch;
        pendingSwitch = PendingSwitch{out, in, sampleRate, bufferSize};
        pendingSwitchTime = std::chrono::steady_clock::now();
        pendingSwitchValid = true;
    }
    if (!switchTaskQueued.exchange(true)) postDeviceTask([this] { executePendingSwitch(); });
    // Only the last of a quick run of requests is performed; each one before it was answered 1
    // and ends here, so that no client waits for a switch that will not come.
    if (replaced) {
        SwapResult result;
        result.outputDevice = replaced->output;
        result.error = kSwitchReplaced;
        sendSwitchDone(result, replaced->output, replaced->input);
    }
    return {};
}

void AuralithEngine::executePendingSwitch() {
    // A request recorded while this task performs its switch is taken on the next round, so no
    // accepted request is lost and each ends in one "switch.done".
    for (;;) {
        PendingSwitch taken;
        bool have = false;
        while (!switchCancelled.load()) {
            std::this_thread::sleep_for(kDebounceStep);
            if (switchCancelled.load()) break;
            const std::lock_guard<std::mutex> lock(pendingSwitchMutex);
            if (!pendingSwitchValid) {
                switchTaskQueued.store(false);
                return;
            }
            if (std::chrono::steady_clock::now() - pendingSwitchTime < kDebounceQuiet) continue;
            taken = pendingSwitch;
            pendingSwitchValid = false;
            have = true;
            break;
        }
        if (!have || switchCancelled.load()) {
            switchTaskQueued.store(false);
            return;
        }
        std::fprintf(stderr, "[device-setup] debounced switch: out='%s' in='%s' sr=%.0f buf=%d\n",
                     taken.output.c_str(), taken.input.c_str(), taken.sampleRate, taken.bufferSize);
        std::fflush(stderr);
        SwapResult result;
        const std::string previousMode = deviceMode();
        if (!taken.output.empty()) storeDeviceMode(taken.output);
        for (int attempt = 1; attempt <= kBusyRetries; ++attempt) {
            result = switchDevice(taken.output, taken.sampleRate, taken.bufferSize, false, taken.input,
                                  SwapOrigin::user);
            if (result.ok) break;
            if (result.error == "swap already in progress" && attempt < kBusyRetries &&
                !switchCancelled.load()) {
                std::this_thread::sleep_for(kDebounceStep);
                continue;
            }
            std::fprintf(stderr, "[device-setup] debounced switch failed after %d attempts: %s\n", attempt,
                         result.error.c_str());
            std::fflush(stderr);
            break;
        }
        // The pin belongs to the device that did not open: the previous mode stays in force.
        if (!result.ok) storeDeviceMode(previousMode);
        sendSwitchDone(result, taken.output, taken.input);
        const std::lock_guard<std::mutex> lock(pendingSwitchMutex);
        if (!pendingSwitchValid || switchCancelled.load()) {
            switchTaskQueued.store(false);
            return;
        }
    }
}
