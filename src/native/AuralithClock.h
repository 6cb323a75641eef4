#pragma once

// The server's tempo, beat and transport clock as far as the engine host needs it today: the two
// records a co-located peer reads from the storage block (clock state and sample clock), the
// frames-to-NTP time source, and the hooks the engine installs for Link's change callbacks. The
// Link session, Link Audio and the MIDI timelines attach behind these same operations; until
// then Link stays off, its metrics and audio hooks do nothing, and its clock is the host's
// monotonic clock.

#include <atomic>
#include <cstdint>
#include <functional>

#include "synth/server/EngineFrames.h"  // g_engine_frames, written here on the audio thread

struct PerformanceMetrics;

// 32 bytes at storage-block offset 0x102120; a peer reads it without a lock.
struct AuralithClockState {
    double bpm;
    double beatOriginNtp;
    double isPlayingAtNtp;
    int32_t isPlaying;
    uint32_t flags;  // bit 0 Link on, bit 1 start/stop sync, bit 2 Link Audio publishing
};
static_assert(sizeof(AuralithClockState) == 32);

// 32 bytes at storage-block offset 0x679660, guarded for readers by its sequence counter.
struct SampleClockRecord {
    uint32_t seq;  // odd while being written
    int32_t sampleRate;
    uint64_t engineFrames;
    double ntpSeconds;
    uint32_t latencyFrames;
    uint32_t reserved;
};
static_assert(sizeof(SampleClockRecord) == 32);

class AuralithClock {
public:
    enum LinkVisibility { Off = 0, LoopbackOnly = 1, Network = 2 };

    AuralithClock();
    ~AuralithClock();
    AuralithClock(const AuralithClock&) = delete;
    AuralithClock& operator=(const AuralithClock&) = delete;

    // ---- binding (main thread) ----
    void bindStateToShm(AuralithClockState* record);
    void bindSampleClockToShm(uint8_t* record);
    AuralithClockState* state() { return activeState_; }
    void stopBackgroundWork() {}

    // ---- tempo and transport ----
    void setBpm(double bpm);
    double getBpm() const { return activeState_->bpm; }
    bool isPlaying() const { return activeState_->isPlaying != 0; }
    void setLinkVisibility(int visibility);
    int getLinkVisibility() const { return linkVisibility_; }

    void setTempoChangedCallback(std::function<void(double)> fn);
    void setNumPeersChangedCallback(std::function<void(std::size_t)> fn);
    void setStartStopChangedCallback(std::function<void(bool, int64_t)> fn);
    bool hasChangeCallbacks() const;

    // ---- time source ----
    void setFreewheelClock(bool on) { freewheel_ = on; }
    // Re-anchors NTP time so that `frames` is now.
    void resetAudioThreadTime(double frames, double sampleRate);
    // NTP seconds of the block starting at `frames`, pulled gently towards the wall clock.
    double updateAudioThreadNTP(double frames, double sampleRate, double unused = 0.0);
    double now() const;
    static double wallNow();

    // ---- audio-thread publishing ----
    void advanceEngineFrames(double frames);
    uint64_t engineFrames() const { return g_engine_frames.load(std::memory_order_relaxed); }
    void publishSampleClock(double frames, double sampleRate, double ntpAtBlockStart,
                            uint32_t latencyFrames);
    void publishClockMetrics(PerformanceMetrics* m, double ntpNow, double quantum);
    void publishLinkMetrics(PerformanceMetrics*, double) {}

    // ---- Link time and Link Audio ----
    int64_t linkClockMicros() const;
    int64_t linkMicrosToNtpMicros(int64_t linkMicros) const;
    uint64_t linkAudioHostMicros(double frames, double sampleRate);
    void drainLinkAudioInputsToBuses(float*, int, int, double, uint64_t) {}
    void publishAudioBlock(const float*, const float*, int, double, uint64_t, double) {}
    void publishAuxSinks(const float*, int, int, double, uint64_t, double) {}

private:
    AuralithClockState ownState_{120.0, 0.0, 0.0, 0, 0};
    AuralithClockState* activeState_ = &ownState_;
    std::atomic<uint32_t>* sampleClockSeq_ = nullptr;
    SampleClockRecord* sampleClock_ = nullptr;

    bool freewheel_ = false;
    double offset_ = 0.0;
    std::atomic<double> lastNtp_{0.0};
    double hostTimeOffset_ = 0.0;
    bool hostTimePrimed_ = false;
    int linkVisibility_ = Off;

    std::function<void(double)> tempoChanged_;
    std::function<void(std::size_t)> peersChanged_;
    std::function<void(bool, int64_t)> startStopChanged_;
};

// The running engine's clock, null when none; set and cleared by the engine host only.
extern std::atomic<AuralithClock*> g_active_auralithclock;
