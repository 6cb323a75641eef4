#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace auralith::platform {

// The main thread's event loop: where device-list changes and other main-thread callbacks are
// delivered while the server runs.
class RunLoop {
public:
    virtual ~RunLoop() = default;
    // Delivers pending main-thread callbacks for about `slice`, then returns.
    virtual void runFor(std::chrono::milliseconds slice) = 0;
};

// JUCE's message loop when this thread runs it, otherwise a plain sleep of the slice. The thread
// sleeps in the message loop's poll until a message arrives or the slice ends (a timer descriptor
// registered with that poll marks the end), so an idle server does not wake between slices.
class LinuxRunLoop final : public RunLoop {
public:
    LinuxRunLoop();
    ~LinuxRunLoop() override;
    LinuxRunLoop(const LinuxRunLoop&) = delete;
    LinuxRunLoop& operator=(const LinuxRunLoop&) = delete;

    void runFor(std::chrono::milliseconds slice) override;

private:
    int sliceTimer = -1;      // a timerfd, or -1 when the system gave none
    bool registered = false;  // sliceTimer is watched by the current message loop's poll
};

// Short enough that a shutdown request is seen promptly, long enough not to spin.
inline constexpr std::chrono::milliseconds kMainLoopSlice{100};

// Runs `loop` in slices of kMainLoopSlice until `stop` is set; `afterSlice` (if any) is called
// after every slice with the number of slices run so far.
void pumpUntil(RunLoop& loop, const std::atomic<bool>& stop,
               const std::function<void(unsigned slices)>& afterSlice = {});
// Whether a pumpUntil runs now, so that messages posted to the main thread are handled.
bool mainLoopRunning();
// Whether the main loop has been asked to stop (a signal): main-thread work that waits for device
// work gives up then, so that the main thread goes on to stop the server.
bool mainLoopStopRequested();

}  // namespace auralith::platform
