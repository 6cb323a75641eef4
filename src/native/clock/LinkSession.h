#pragma once

// The server's one Ableton Link session. Local tempo and transport changes are committed to Link
// and mirrored, with the changes that arrive from peers, into the clock state; beat, phase and
// time queries are answered on Link's timeline; Link is enabled on loopback only or on the
// network; and the clock's background worker applies queued enable and disable requests and
// ticks the MIDI timelines. What Link itself lacks here (audio exchange, peer names, the peer
// table) stands behind the Link Audio backend and is reported as far as Link exposes it.
// It belongs to the clock and reaches it only through LinkSession::Host and the worker's tick and
// apply-visibility functions that the clock hands it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "synth/plugins/LinkUGens.h"

struct AuralithClockState;
struct PerformanceMetrics;
namespace ableton {
class Link;
}
namespace auralith_link {
class LinkAudioBackend;
}

struct PeerInfo {
    std::string nodeId;  // 16 hex digits
    std::string gateway;
    std::string measurementAddress;
    uint16_t measurementPort = 0;
    std::string audioAddress;
    uint16_t audioPort = 0;
    bool loopback = false;
};

class LinkSession final : public LinkUnitSession {
public:
    // What the session asks of the clock that owns it: the record it mirrors Link's tempo and
    // transport into, and the wall-clock time those changes are stamped with.
    class Host {
    public:
        virtual ~Host() = default;
        // The active clock state; never null.
        virtual AuralithClockState* state() const = 0;
        // Wall-clock NTP seconds.
        virtual double wallNow() const = 0;
    };

    LinkSession(Host& clock, std::function<void()> tick,
                std::unique_ptr<auralith_link::LinkAudioBackend> audio);
    ~LinkSession() override;
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;

    // ---- worker ----
    void startWorker();
    void stopWorker();
    void setApplyVisibility(std::function<void(int)> apply);
    void requestSetLinkEnabledAsync(bool on);
    int lastNonOffVisibility() const;
    void setLastNonOffVisibility(int v);

    // ---- enabling ----
    void prepareDisable();
    void enableWithPriority();
    void setLoopbackOnly(bool on);
    bool isEnabled() const;
    int getVisibility() const;

    // ---- clocks and timeline ----
    int64_t clockMicros() const;
    void setBpm(double bpm);
    void setIsPlaying(bool playing, double ntpSeconds);
    void setStartStopSyncEnabled(bool on);
    bool isStartStopSyncEnabled() const;
    size_t numPeers() const;
    int64_t timeForIsPlayingMicros() const;
    double beatAtLinkTime(int64_t t, double quantum) const;
    double phaseAtLinkTime(int64_t t, double quantum) const;
    int64_t timeAtBeatLinkMicros(double beat, double quantum) const;
    std::vector<PeerInfo> listPeers() const;
    void publishLinkClockMetrics(PerformanceMetrics* m, double quantum) const;

    void setPeerName(const char* name);
    std::string peerName() const;

    // The listeners of Link's changes, called on Link's thread. Setting one waits for a callback
    // that runs, so that once it returns the listener it replaced is out of use.
    void setTempoChangedCallback(std::function<void(double)> fn);
    void setNumPeersChangedCallback(std::function<void(size_t)> fn);
    void setStartStopChangedCallback(std::function<void(bool, int64_t)> fn);
    // Takes the three listeners away as the setters do, waiting at most `wait` for a callback
    // that runs; false, with the listeners left in place, when it has not returned by then.
    bool clearChangeCallbacks(std::chrono::milliseconds wait);
    // Runs `change` while none of Link's callbacks runs and no tempo is set: the clock moves its
    // record under it, so that nothing writes into a record that is going.
    void betweenCallbacks(const std::function<void()>& change);

    ableton::Link& link();
    auralith_link::LinkAudioBackend& linkAudio();
    LinkUnitSession* audioThreadLinkAudioPtr() { return this; }

    // ---- the Link units' view (audio thread) ----
    bool linkActive() const override { return isEnabled(); }
    double audioTempo() override;
    void audioSetTempo(double bpm) override;
    double audioPhase(double quantum) override;
    void audioJump(double beat, double quantum, bool force) override;
    void requestLinkEnabledAsync(bool on) override { requestSetLinkEnabledAsync(on); }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
