#pragma once

// The server's one tempo, beat and transport clock. It owns the time source (audio frames to NTP
// time), the MIDI clock timelines, the Link session and the Link Audio bridge, and writes the two
// records a co-located peer reads from the storage block: the clock state and the sample clock.
// The engine host builds one, binds it to the storage block, drives it from the audio thread and
// publishes it in g_active_auralithclock. Its members call it back only through interfaces of
// their own: the timelines through MidiTimelines::Host, the Link session through
// LinkSession::Host and the worker's two functions the clock hands it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ClockOperations.h"
#include "ClockRecords.h"
#include "native/clock/LinkAudioBridge.h"
#include "native/clock/LinkSession.h"
#include "native/clock/MidiTimelines.h"
#include "native/clock/TimeSource.h"

#include "synth/server/EngineFrames.h"  // g_engine_frames, written here on the audio thread

struct PerformanceMetrics;

class AuralithClock final : public ClockOperations,
                            public MidiTimelines::Host,
                            public LinkSession::Host {
public:
    enum LinkVisibility { Off = 0, LoopbackOnly = 1, Network = 2 };
    using PeerInfo = ::PeerInfo;
    using TimelineInfo = ::TimelineInfo;
    using LinkAudioChannel = ::LinkAudioChannel;
    using LinkAudioInputStatus = ::LinkAudioInputStatus;
    using ActiveSinkInfo = ::ActiveSinkInfo;

    // `audio` stands behind Link Audio (null: the product's backend, which has no network audio);
    // `wall` replaces the system clock of the time source (null: the system clock).
    explicit AuralithClock(std::unique_ptr<auralith_link::LinkAudioBackend> audio = nullptr,
                           TimeSource::WallClock wall = nullptr);
    ~AuralithClock() override;
    AuralithClock(const AuralithClock&) = delete;
    AuralithClock& operator=(const AuralithClock&) = delete;

    // ---- binding (main thread) ----
    // Both wait for a callback of Link's that is writing the active record, and keep tempo
    // changes out while they copy it.
    void bindStateToShm(AuralithClockState* record);
    // Copies the active record back into the clock's own and makes that active again, so that
    // nothing keeps pointing into a segment that is about to go.
    void unbindStateFromShm();
    void bindSampleClockToShm(uint8_t* record);
    AuralithClockState* state() const override {
        return activeState_.load(std::memory_order_acquire);
    }
    void stopBackgroundWork();

    // ---- audio-thread publishing ----
    void advanceEngineFrames(double frames);
    uint64_t engineFrames() const { return g_engine_frames.load(std::memory_order_relaxed); }
    void publishSampleClock(double frames, double sampleRate, double ntpAtBlockStart,
                            uint32_t latencyFrames);
    void publishClockMetrics(PerformanceMetrics* m, double ntpNow, double quantum);
    void publishLinkMetrics(PerformanceMetrics* m, double quantum);

    // ---- state and beat arithmetic ----
    double getBpm() const override;
    double getBeatOriginNtp() const;
    double getIsPlayingAtNtp() const;
    bool isPlaying() const override;
    double beatAtTime(double ntp, double quantum) const;
    double phaseAtTime(double ntp, double quantum) const;
    double timeAtBeat(double beat, double quantum) const;

    // ---- transport, tempo and Link control ----
    void setBpm(double bpm) override;
    void setIsPlaying(bool playing, double ntpSeconds) override;
    void setStartStopSyncEnabled(bool on) override;
    void setLinkAudioPublish(bool on);
    bool isLinkAudioPublishEnabled() const;
    void setLinkVisibility(int visibility);
    int getLinkVisibility() const;
    void setLinkEnabled(bool on);
    void requestSetLinkEnabledAsync(bool on);
    // From now on Link stays off: every change that would enable it (a visibility, a reset, a
    // request of the Link units) is refused. For programs that must never announce themselves
    // on a network, such as the control fuzz target.
    void keepLinkOff();

    // ---- time source ----
    double now() const override;
    double wallNow() const override;
    double updateAudioThreadNTP(double frames, double sampleRate, double unused = 0.0);
    void resetAudioThreadTime(double frames, double sampleRate);
    void setFreewheelClock(bool on);
    const TimeSource& timeSource() const;

    // ---- Link session ----
    bool isLinkEnabled() const override;
    bool isStartStopSyncEnabled() const override;
    size_t numPeers() const override;
    int64_t linkClockMicros() const override;
    int64_t timeForIsPlayingMicros() const override;
    double beatAtLinkTime(int64_t linkMicros, double quantum) const override;
    double phaseAtLinkTime(int64_t linkMicros, double quantum) const;
    int64_t timeAtBeatLinkMicros(double beat, double quantum) const override;
    void setPeerName(const char* name);
    std::string peerName() const;
    std::vector<PeerInfo> listPeers() const;
    LinkUnitSession* audioThreadLinkAudioPtr();
    bool linkAudioAvailable() const override;
    void setTempoChangedCallback(std::function<void(double)> fn);
    void setNumPeersChangedCallback(std::function<void(std::size_t)> fn);
    void setStartStopChangedCallback(std::function<void(bool, int64_t)> fn);
    // The three listeners above taken away once no callback of Link's runs; false, with them left
    // in place, when one still runs after `wait`.
    bool clearChangeCallbacks(std::chrono::milliseconds wait);

    // ---- MIDI timelines ----
    // Feeding MIDI clock from a MIDI input thread, per received event of port PORT (the timeline
    // "midi:PORT"):
    //   const int slot = clock.claimMidiTimeline(port, displayName);  // -1: no slot, drop it
    //   clock timing byte (0xF8):   clock.midiTimelinePulse(slot, timestampMicros);
    //   start (0xFA):               clock.setMidiTimelineTransport(slot, kMidiStart, 0.0);
    //   continue (0xFB):            clock.setMidiTimelineTransport(slot, kMidiContinue, 0.0);
    //   stop (0xFC):                clock.setMidiTimelineTransport(slot, kMidiStop, 0.0);
    //   song position (0xF2):       clock.setMidiTimelineTransport(slot, kMidiSongPosition,
    //                                                              sixteenths / 4.0);  // beats
    // Claiming returns the port's slot when it has one (reviving it when stale), else takes a
    // free or the stalest slot; it is cheap enough to call per event. Timestamps are the MIDI
    // input's own microseconds (any monotonic clock: the first pulse fixes its offset to Link
    // time). All three are thread-safe and never block for long; a new or revived slot, a stale
    // one and a tempo change of 1 bpm or more call the timelines-changed function, outside the
    // timelines' lock.
    enum MidiTransport { kMidiStart = 0, kMidiContinue = 1, kMidiStop = 2, kMidiSongPosition = 3 };
    int claimMidiTimeline(const char* port, const char* displayName);
    void midiTimelinePulse(int slot, uint64_t hostMicros);
    void setMidiTimelineTransport(int slot, int type, double value) override;

    void freeMidiTimeline(int slot);
    int resolveTimeline(const char* segment) const override;
    int resolveOrClaimTimeline(const char* segment) override;
    void setMidiTimelineTempo(int slot, double bpm) override;
    void tickMidiStaleness();
    double timelineBpm(int slot) const override;
    bool timelineIsPlaying(int slot) const override;
    bool timelineIsAnchored(int slot) const override;
    int64_t timelineTimeForIsPlayingMicros(int slot) const override;
    double timelineBeatAtLinkTime(int slot, int64_t t, double quantum) const override;
    double timelinePhaseAtLinkTime(int slot, int64_t t, double quantum) const override;
    int64_t timelineTimeAtBeatLinkMicros(int slot, double beat, double quantum) const override;
    std::vector<TimelineInfo> listTimelines() const override;
    void setTimelinesChangedCallback(std::function<void()> fn);

    // ---- Link Audio ----
    std::vector<LinkAudioChannel> listLinkAudioChannels();
    bool addLinkAudioInput(const char* peer, const char* channel, uint32_t bus);
    void removeLinkAudioInput(const char* peer, const char* channel);
    void clearLinkAudioInputs();
    bool setLinkAudioInputLatencySeconds(const char* peer, const char* channel, double seconds);
    std::vector<LinkAudioInputStatus> listLinkAudioInputs();
    bool addLinkAudioSink(const char* name, uint32_t bus, uint32_t channels);
    void removeLinkAudioSink(const char* name);
    std::vector<ActiveSinkInfo> listLinkAudioSinks();
    void drainLinkAudioInputsToBuses(float* buses, uint32_t frames, uint32_t numBuses,
                                     uint32_t sampleRate, uint64_t hostMicros);
    bool publishAudioBlock(const float* left, const float* right, size_t frames,
                           uint32_t sampleRate, uint64_t hostMicros, double quantum);
    void publishAuxSinks(const float* buses, uint32_t frames, uint32_t numBuses,
                         uint32_t sampleRate, uint64_t hostMicros, double quantum);

    // ---- computed by the clock ----
    int64_t ntpNowMicros() const override;
    int64_t linkMicrosToNtpMicros(int64_t linkMicros) const override;
    int64_t ntpMicrosToLinkMicros(int64_t ntpMicros) const override;
    uint64_t linkAudioHostMicros(double frames, double sampleRate);

private:
    struct Impl;
    void applyLinkVisibility(int visibility);  // the caller holds the visibility lock
    void moveStateTo(AuralithClockState* record);

    SampleClockRecord* sampleClock_ = nullptr;
    std::unique_ptr<Impl> impl_;
    std::atomic<AuralithClockState*> activeState_{nullptr};
};

// The running engine's clock, null when none; set and cleared by the engine host only.
extern std::atomic<AuralithClock*> g_active_auralithclock;
