#pragma once

// The clock as the bridge's clock commands and the MIDI clock output reach it. The clock itself
// (tempo, transport, MIDI timelines, the Link session) lives with the engine host above the
// bridge and implements this interface; slot 0 always means the Link timeline, 1..8 the MIDI
// clock timelines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One row of the timeline list: "link" first, then one per active MIDI timeline.
struct TimelineInfo {
    std::string name;
    std::string displayName;
    double bpm = 0.0;
    bool live = false;
    bool stale = false;
    bool primary = false;
};

class ClockOperations {
public:
    virtual ~ClockOperations() = default;

    // NTP seconds of the last audio block (the wall clock before the first one).
    virtual double now() const = 0;
    virtual double wallNow() const = 0;
    virtual int64_t ntpNowMicros() const = 0;
    virtual int64_t linkMicrosToNtpMicros(int64_t linkMicros) const = 0;
    virtual int64_t ntpMicrosToLinkMicros(int64_t ntpMicros) const = 0;

    virtual void setBpm(double bpm) = 0;
    virtual void setIsPlaying(bool playing, double ntpSeconds) = 0;
    virtual void setStartStopSyncEnabled(bool on) = 0;
    virtual bool isStartStopSyncEnabled() const = 0;
    virtual bool isLinkEnabled() const = 0;
    virtual size_t numPeers() const = 0;
    // Whether Link Audio really moves audio between peers here.
    virtual bool linkAudioAvailable() const = 0;

    virtual int resolveTimeline(const char* segment) const = 0;
    virtual int resolveOrClaimTimeline(const char* segment) = 0;
    virtual void setMidiTimelineTempo(int slot, double bpm) = 0;
    virtual void setMidiTimelineTransport(int slot, int type, double value) = 0;
    virtual double timelineBpm(int slot) const = 0;
    virtual bool timelineIsPlaying(int slot) const = 0;
    virtual bool timelineIsAnchored(int slot) const = 0;
    virtual int64_t timelineTimeForIsPlayingMicros(int slot) const = 0;
    virtual double timelineBeatAtLinkTime(int slot, int64_t linkMicros, double quantum) const = 0;
    virtual double timelinePhaseAtLinkTime(int slot, int64_t linkMicros, double quantum) const = 0;
    virtual int64_t timelineTimeAtBeatLinkMicros(int slot, double beat, double quantum) const = 0;
    virtual std::vector<TimelineInfo> listTimelines() const = 0;
};
