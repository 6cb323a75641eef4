#pragma once

// MIDI clock timelines: each MIDI input port that sends clock pulses gets a slot (1..8) with a
// tempo estimate from its pulse intervals, a beat count and a transport; a slot without activity
// for 1.5 s goes stale. Slot 0 everywhere means the Link timeline, whose answers come from the
// host. One primary MIDI slot is what "midi" names.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ClockOperations.h"


class MidiTimelines {
public:
    // What the timelines ask of the clock: Link time, and the Link timeline's answers for slot 0.
    class Host {
    public:
        virtual ~Host() = default;
        virtual int64_t linkClockMicros() const = 0;
        virtual double getBpm() const = 0;
        virtual bool isPlaying() const = 0;
        virtual int64_t timeForIsPlayingMicros() const = 0;
        virtual double beatAtLinkTime(int64_t linkMicros, double quantum) const = 0;
        virtual int64_t timeAtBeatLinkMicros(double beat, double quantum) const = 0;
    };

    static constexpr int kSlots = 8;
    static constexpr int kWindow = 48;
    static constexpr int64_t kStaleMicros = 1'500'000;
    static constexpr double kFreshInterval = 60'000'000.0 / (60.0 * 24.0);  // 60 bpm

    explicit MidiTimelines(Host& host) : host_(host) {}

    int claimMidiTimeline(const char* port, const char* displayName);
    int resolveTimeline(const char* segment) const;
    int resolveOrClaimTimeline(const char* segment);
    void midiTimelinePulse(int slot, uint64_t hostMicros);
    void setMidiTimelineTransport(int slot, int type, double value);
    void setMidiTimelineTempo(int slot, double bpm);
    void freeMidiTimeline(int slot);
    void tickMidiStaleness();

    double timelineBpm(int slot) const;
    bool timelineIsPlaying(int slot) const;
    bool timelineIsAnchored(int slot) const;
    int64_t timelineTimeForIsPlayingMicros(int slot) const;
    double timelineBeatAtLinkTime(int slot, int64_t t, double quantum) const;
    double timelinePhaseAtLinkTime(int slot, int64_t t, double quantum) const;
    int64_t timelineTimeAtBeatLinkMicros(int slot, double beat, double quantum) const;
    std::vector<TimelineInfo> listTimelines() const;
    void setTimelinesChangedCallback(std::function<void()> fn);

    int primarySlot() const;

private:
    struct MidiTimeline {
        bool active = false;
        bool stale = false;
        std::string port;
        std::string displayName;
        int64_t pulses = 0;
        double beatBase = 0.0;
        int64_t hostOffset = 0;
        bool hostOffsetKnown = false;
        std::array<double, kWindow> window{};
        uint32_t windowCount = 0;
        uint32_t windowNext = 0;
        double windowSum = 0.0;
        double windowSumSq = 0.0;
        double interval = kFreshInterval;
        double lastPulseTime = 0.0;
        uint32_t pulseState = 0;
        uint32_t outlierRun = 0;
        int32_t outlierDir = 0;
        bool playing = false;
        bool anchored = false;
        int64_t transportTime = 0;
        int64_t lastActivity = 0;
        int64_t staleSince = 0;
        double lastReportedBpm = 0.0;
    };

    static double tempoOf(const MidiTimeline& s) { return 60'000'000.0 / (s.interval * 24.0); }
    static double beatOf(const MidiTimeline& s, double t) {
        return s.beatBase + static_cast<double>(s.pulses) / 24.0 +
               (t - s.lastPulseTime) / (24.0 * s.interval);
    }
    static void resetEstimator(MidiTimeline& s);
    static void restartWindow(MidiTimeline& s, double d);
    static void feedInterval(MidiTimeline& s, double d);
    // Slot record for 1..8 when active, else null. Caller holds the mutex.
    MidiTimeline* activeSlot(int slot);
    const MidiTimeline* activeSlot(int slot) const;
    void recomputePrimary();
    void notifyChanged();

    Host& host_;
    mutable std::mutex mutex_;
    std::array<MidiTimeline, kSlots> slots_{};
    int primary_ = -1;
    std::function<void()> changed_;
};
