#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "native/platform/HostClock.h"

class AuralithClock;
class JuceAudioCallback;
class SampleLoader;

// The audio thread when there is no device: a timer thread ("Auralith-Headless") that renders
// the engine in real time against the host clock. Each period of `periodFrames` it renders as
// many engine blocks as the frames due since start need, so the sample clock advances by the
// sample rate per second whatever the period and block lengths are. After a stall of more than
// 8 periods it resumes from the current time instead of racing to catch up. While a recording
// runs, every rendered block goes to the recorder attached to the callback, as the device would
// have played it.
class HeadlessDriver : public juce::Thread {
public:
    static constexpr int64_t kMaxLatePeriods = 8;

    HeadlessDriver();
    ~HeadlessDriver() override;

    void configure(JuceAudioCallback* callback, SampleLoader* loader, int sampleRate,
                   int periodFrames, int numOutputs, int numInputs);
    void setClock(AuralithClock* c) { clock = c; }
    // The time base; the host's monotonic clock unless a test gives another.
    void setHostClock(auralith::platform::HostClock* hostClock) { host = hostClock; }

    static int64_t cappedNextWake(int64_t plannedWake, int64_t now, int64_t period);
    int64_t periodNanos() const;

    // Renders the blocks one period is due, then rings the callback counter once if it rendered any.
    void processPeriod();
    // The timer loop; runs until `shouldExit` says so. `run` calls it with the thread's exit flag.
    void runTimer(const std::function<bool()>& shouldExit);
    void run() override;
    // Stops the timer and returns only once its thread has ended, however long the block it is
    // in takes: the caller goes on to change or free the World that block reads. Logs once when
    // the block is still running after `reportAfterMs`.
    void stopAndWait(int reportAfterMs);

    double framePosition() const { return position; }

    int periodFrames = 128;
    JuceAudioCallback* callback = nullptr;
    SampleLoader* loader = nullptr;
    AuralithClock* clock = nullptr;
    int sampleRate = 48000;
    int numOutputs = 2;
    int numInputs = 0;  // the World's inputs, none of which the driver writes

private:
    void processBlock(int frames);
    // Hands the block just rendered (its active output buses) to the attached recorder, if any.
    void feedRecorder(int frames) noexcept;

    auralith::platform::LinuxHostClock defaultHost;
    auralith::platform::HostClock* host = &defaultHost;
    double position = 0.0;
    int64_t framesDue = 0;
    // One channel pointer per output, sized by configure so the timer thread never allocates.
    std::vector<const float*> recordChannels;
};
