#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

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
// sleeps in a poll of the message loop's descriptors until a message arrives or the slice ends, so
// an idle server does not wake between slices; the messages are then handled under the message
// gate (setMessageGate).
class LinuxRunLoop final : public RunLoop {
public:
    void runFor(std::chrono::milliseconds slice) override;
};

// JUCE changes the audio devices and their manager on the message thread by itself (a JACK
// device's port and shutdown notices, the manager's notice of a change of its device list); every
// other use of them holds the engine's swap gate, which this is. So the main loop handles JUCE's
// messages only while it holds that gate, taken without waiting (the main thread never waits for
// device work, which may wait on a server that does not answer), and while no hold of messages
// (holdMessages) is held. Without a gate, only the holds count.
void setMessageGate(std::recursive_mutex* gate);
// Takes `gate` away, if it is the one set.
void clearMessageGate(std::recursive_mutex* gate);

// For device work on devices the gate does not cover (a device manager set aside to close by
// itself): no message is handled from here until the matching releaseMessages, waiting at most
// `timeout` for a message being handled. Whether none is. Never on the message thread itself.
bool holdMessages(std::chrono::milliseconds timeout);
void releaseMessages();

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
