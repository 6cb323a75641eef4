/*
 * Turns incoming MIDI clock pulses into a beat position and a tempo per slot. A pulse moves the
 * slot's reference time and count, and its distance from the previous pulse goes through an
 * outlier filter into a running mean; beats between pulses are extrapolated from that mean.
 * Starts, song positions and explicit tempos rewrite the same reference, so queries need only one
 * formula and its inverse. One mutex guards the slots, the primary and the listener. Changes are
 * noted under it and the listener is called after it is released. Slot numbers come from claiming
 * or resolving a name, and queries for slot 0 go to the host.
 */
#include "native/clock/MidiTimelines.h"

#include <cmath>
#include <cstring>

namespace {

// Microseconds between two pulses at 24 pulses per beat: 60,000,000 / (400 * 24) = 6250. Both
// bounds are accepted themselves.
constexpr double kMinInterval = 6250.0;    // 400 bpm
constexpr double kMaxInterval = 250000.0;  // 10 bpm

// Wraps a beat into 0 up to the quantum. fmod keeps the sign of the beat, so beat -1 in a quantum
// of 4 gives -1 and is lifted to 3. A zero, negative or NaN quantum gives 0.
double phaseOf(double beat, double quantum) {
    if (!(quantum > 0.0)) return 0.0;
    const double r = std::fmod(beat, quantum);
    return r < 0.0 ? r + quantum : r;
}

}  // namespace

// Link's 0 and the -1 of a failed lookup both give null here, so callers can pass on what a lookup
// returned and test only the pointer.
MidiTimelines::MidiTimeline* MidiTimelines::activeSlot(int slot) {
    if (slot < 1 || slot > kSlots) return nullptr;
    MidiTimeline& s = slots_[static_cast<size_t>(slot - 1)];
    return s.active ? &s : nullptr;
}

const MidiTimelines::MidiTimeline* MidiTimelines::activeSlot(int slot) const {
    return const_cast<MidiTimelines*>(this)->activeSlot(slot);
}

// Picks the lowest-numbered fresh slot, else the lowest stale one, else -1: with slot 1 stale and
// slot 3 fresh the primary is 3. The caller holds the mutex and must run this after changing a
// slot's active or stale flag.
void MidiTimelines::recomputePrimary() {
    int firstActive = -1;
    for (int i = 0; i < kSlots; ++i) {
        const MidiTimeline& s = slots_[static_cast<size_t>(i)];
        if (!s.active) continue;
        if (!s.stale) {
            primary_ = i + 1;
            return;
        }
        if (firstActive < 0) firstActive = i + 1;
    }
    primary_ = firstActive;
}

// Call without the mutex, which is not recursive. The listener is copied under the lock and run
// outside it, so it can query the timelines without deadlock.
void MidiTimelines::notifyChanged() {
    std::function<void()> fn;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        fn = changed_;
    }
    if (fn) fn();
}

// Forgets the measured intervals but keeps the interval itself, so the old tempo carries on until
// new pulses arrive. The next pulse then serves only as a reference and relearns the host offset.
// Beat fields are left to the caller.
void MidiTimelines::resetEstimator(MidiTimeline& s) {
    s.windowCount = 0;
    s.windowNext = 0;
    s.windowSum = 0.0;
    s.windowSumSq = 0.0;
    s.pulseState = 0;
    s.outlierRun = 0;
    s.hostOffsetKnown = false;
}

// Makes d the only sample and the current interval at once, with no range check. The next sample
// goes to index 1.
void MidiTimelines::restartWindow(MidiTimeline& s, double d) {
    s.windowCount = 1;
    s.windowNext = 1;
    s.window[0] = d;
    s.windowSum = d;
    s.windowSumSq = d * d;
    s.interval = d;
    s.outlierRun = 0;
}

// Adds one pulse distance, in microseconds, to the sliding window and makes its mean the slot's
// interval. Distances outside the limits leave everything as it was.
void MidiTimelines::feedInterval(MidiTimeline& s, double d) {
    if (d < kMinInterval || d > kMaxInterval) return;
    // With fewer than ten samples the spread says little, so they are taken without an outlier
    // test.
    if (s.windowCount >= 10) {
        const double mean = s.windowSum / s.windowCount;
        const double variance = s.windowSumSq / s.windowCount - mean * mean;
        // Rounding in the running sums can push the variance of nearly equal samples slightly
        // below zero, which would make the root NaN.
        const double sd = std::sqrt(variance > 0.0 ? variance : 0.0);
        // The floor of 0.5 % keeps a very steady clock from rejecting tiny jitter. At 120 bpm the
        // mean is about 20833, so the tolerance is at least about 312 microseconds.
        const double tolerance = 3.0 * std::max(0.005 * mean, sd);
        if (std::fabs(d - mean) > tolerance) {
            const int32_t direction = d > mean ? 1 : -1;
            if (direction == s.outlierDir) {
                const uint32_t runBefore = s.outlierRun;
                s.outlierRun += 1;
                // Up to two outliers in one direction are glitches; the third is a new tempo.
                if (runBefore < 2) return;
                restartWindow(s, d);
                return;
            }
            // An outlier on the other side starts a new run, so jitter that alternates between
            // early and late does not pass for a tempo change.
            s.outlierDir = direction;
            s.outlierRun = 1;
            return;
        }
    }
    // Once the window is full, windowNext points at the oldest sample, which must leave both sums
    // before it is overwritten.
    if (s.windowCount == kWindow) {
        const double old = s.window[s.windowNext];
        s.windowSum -= old;
        s.windowSumSq -= old * old;
    } else {
        s.windowCount += 1;
    }
    s.window[s.windowNext] = d;
    s.windowSum += d;
    s.windowSumSq += d * d;
    s.windowNext = (s.windowNext + 1) % kWindow;
    s.interval = s.windowSum / s.windowCount;
    s.outlierRun = 0;
}

// Returns the slot for a port, or -1 when the name is empty or all slots are fresh. A fresh slot
// of the same port is returned unchanged, without notification and with its old display name.
int MidiTimelines::claimMidiTimeline(const char* port, const char* displayName) {
    if (port == nullptr || port[0] == '\0') return -1;
    int chosen = -1;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const int64_t now = host_.linkClockMicros();
        for (int i = 0; i < kSlots; ++i) {
            MidiTimeline& s = slots_[static_cast<size_t>(i)];
            if (!s.active || s.port != port) continue;
            if (!s.stale) return i + 1;
            // Revival: the beat continues from where the old tempo carries it.
            s.beatBase = beatOf(s, static_cast<double>(now));
            // The beat just computed already contains the counted pulses, so they are cleared only
            // after it; clearing them first would make the beat jump back.
            s.pulses = 0;
            resetEstimator(s);
            s.lastPulseTime = static_cast<double>(now);
            s.stale = false;
            s.lastActivity = now;
            chosen = i + 1;
            break;
        }
        if (chosen < 0) {
            // A free slot is preferred; otherwise the slot that has been stale longest is taken
            // over. Fresh slots are never evicted.
            for (int i = 0; i < kSlots && chosen < 0; ++i) {
                if (!slots_[static_cast<size_t>(i)].active) chosen = i + 1;
            }
            if (chosen < 0) {
                int64_t oldest = 0;
                for (int i = 0; i < kSlots; ++i) {
                    const MidiTimeline& s = slots_[static_cast<size_t>(i)];
                    if (s.stale && (chosen < 0 || s.staleSince < oldest)) {
                        chosen = i + 1;
                        oldest = s.staleSince;
                    }
                }
            }
            if (chosen < 0) return -1;
            MidiTimeline& s = slots_[static_cast<size_t>(chosen - 1)];
            s = MidiTimeline{};
            s.active = true;
            s.port = port;
            s.displayName = (displayName != nullptr && displayName[0] != '\0') ? displayName : port;
            // The beat runs from 0 at the moment of the claim, at the default 60 bpm until pulses
            // say otherwise.
            s.lastPulseTime = static_cast<double>(now);
            s.lastActivity = now;
        }
        recomputePrimary();
    }
    notifyChanged();
    return chosen;
}

// Gives 0 for Link, a slot number, or -1 for an unknown name. "midi" also gives -1 while no slot
// is active, and may name a stale slot when none is fresh.
int MidiTimelines::resolveTimeline(const char* segment) const {
    if (segment == nullptr || segment[0] == '\0' || std::strcmp(segment, "link") == 0) return 0;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (std::strcmp(segment, "midi") == 0) return primary_;
    if (std::strncmp(segment, "midi:", 5) != 0) return -1;
    const char* port = segment + 5;
    for (int i = 0; i < kSlots; ++i) {
        const MidiTimeline& s = slots_[static_cast<size_t>(i)];
        if (s.active && s.port == port) return i + 1;
    }
    return -1;
}

// Only names with a port can claim a slot; plain "midi" is merely looked up.
int MidiTimelines::resolveOrClaimTimeline(const char* segment) {
    if (segment != nullptr && std::strncmp(segment, "midi:", 5) == 0) {
        return claimMidiTimeline(segment + 5, segment + 5);
    }
    return resolveTimeline(segment);
}

// Takes one clock pulse with the sender's own timestamp. Host time is read under the mutex, so
// linkClockMicros must not call back into this class.
void MidiTimelines::midiTimelinePulse(int slot, uint64_t hostMicros) {
    bool notify = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        MidiTimeline* s = activeSlot(slot);
        if (s == nullptr) return;
        const int64_t now = host_.linkClockMicros();
        // The first pulse after a reset ties the sender's clock to Link's. With Link at 5,000,000
        // and a stamp of 1,000,000 the offset is 4,000,000, so a stamp of 1,020,833 becomes
        // 5,020,833. Later spacing thus follows the stamps, not delays in delivery.
        if (!s->hostOffsetKnown) {
            s->hostOffset = now - static_cast<int64_t>(hostMicros);
            s->hostOffsetKnown = true;
        }
        const double t = static_cast<double>(static_cast<int64_t>(hostMicros) + s->hostOffset);
        // The first pulse marks the beat already set, so after a start it falls on beat 0 and is
        // not counted; the next one is 1/24.
        if (s->pulseState == 0) {
            s->lastPulseTime = t;
            s->pulseState = 1;
        } else {
            const double d = t - s->lastPulseTime;
            // The first distance is fed whatever the old tempo was. Later ones shorter than a
            // quarter of the interval are kept out of the estimate, though they still count as
            // pulses and move the reference.
            if (s->pulseState == 1 || d >= 0.25 * s->interval) {
                feedInterval(*s, d);
                s->pulseState = 2;
            }
            s->lastPulseTime = t;
            s->pulses += 1;
        }
        s->lastActivity = now;
        const bool wasStale = s->stale;
        s->stale = false;
        if (wasStale) recomputePrimary();
        const double bpm = tempoOf(*s);
        // Compared with the last reported tempo, not the previous pulse, so slow drift adds up:
        // after a report at 120, 120.6 is silent and 121.1 is reported.
        if (std::fabs(bpm - s->lastReportedBpm) >= 1.0) {
            s->lastReportedBpm = bpm;
            notify = true;
        } else {
            notify = wasStale;
        }
    }
    if (notify) notifyChanged();
}

// The transport only records playing and its time; the beat formula does not look at it, so beats
// advance while stopped. The value is used for a song position alone, in beats.
void MidiTimelines::setMidiTimelineTransport(int slot, int type, double value) {
    const std::lock_guard<std::mutex> lock(mutex_);
    MidiTimeline* s = activeSlot(slot);
    if (s == nullptr) return;
    const int64_t now = host_.linkClockMicros();
    s->lastActivity = now;
    switch (type) {
        case 0:  // start
            resetEstimator(*s);
            s->pulses = 0;
            s->beatBase = 0.0;
            s->lastPulseTime = static_cast<double>(now);
            s->playing = true;
            s->anchored = true;
            s->transportTime = now;
            break;
        // Beat and pulse count stay as they are, unlike a start.
        case 1:  // continue
            s->playing = true;
            s->transportTime = now;
            break;
        case 2:  // stop
            s->playing = false;
            s->transportTime = now;
            break;
        case 3:  // song position
            s->beatBase = value;
            s->pulses = 0;
            resetEstimator(*s);
            s->lastPulseTime = static_cast<double>(now);
            s->anchored = true;
            break;
        default:
            break;
    }
}

// Sets a tempo directly, without a jump in the beat, and lets later pulses refine it.
void MidiTimelines::setMidiTimelineTempo(int slot, double bpm) {
    bool notify = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        MidiTimeline* s = activeSlot(slot);
        if (s == nullptr) return;
        const int64_t now = host_.linkClockMicros();
        // NaN and anything below 1 would give an interval the beat formula divides by.
        const double b = bpm >= 1.0 ? bpm : 1.0;
        const double f = 60'000'000.0 / (b * 24.0);
        // Must come before the reference and interval change, as it reads the beat at the old
        // tempo. The pulse count is kept, so its share is taken off: at beat 2.5 with 48 pulses
        // the base becomes 0.5, and 0.5 + 2 is again 2.5.
        s->beatBase = beatOf(*s, static_cast<double>(now)) - static_cast<double>(s->pulses) / 24.0;
        s->lastPulseTime = static_cast<double>(now);
        restartWindow(*s, f);
        // The next pulse is measured from this moment, and the quarter-interval test keeps it out
        // of the estimate if it follows too closely.
        s->pulseState = 2;
        s->lastActivity = now;
        const bool wasStale = s->stale;
        s->stale = false;
        if (wasStale) recomputePrimary();
        if (std::fabs(b - s->lastReportedBpm) >= 1.0) {
            s->lastReportedBpm = b;
            notify = true;
        } else {
            notify = wasStale;
        }
    }
    if (notify) notifyChanged();
}

// Clears the slot for any port to claim; a number held from before may later name another port.
void MidiTimelines::freeMidiTimeline(int slot) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        MidiTimeline* s = activeSlot(slot);
        if (s == nullptr) return;
        *s = MidiTimeline{};
        recomputePrimary();
    }
    notifyChanged();
}

// Meant to be called repeatedly, since nothing else marks a slot stale. Exactly 1.5 s of silence
// is still fresh, and several slots expiring in one tick cause one notification.
void MidiTimelines::tickMidiStaleness() {
    bool changed = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const int64_t now = host_.linkClockMicros();
        for (MidiTimeline& s : slots_) {
            if (s.active && !s.stale && now - s.lastActivity > kStaleMicros) {
                s.stale = true;
                s.staleSince = now;
                changed = true;
            }
        }
        if (changed) recomputePrimary();
    }
    if (changed) notifyChanged();
}

// Link is answered before the mutex is taken; an inactive slot reads as 60 bpm.
double MidiTimelines::timelineBpm(int slot) const {
    if (slot == 0) return host_.getBpm();
    const std::lock_guard<std::mutex> lock(mutex_);
    const MidiTimeline* s = activeSlot(slot);
    return s ? tempoOf(*s) : 60.0;
}

bool MidiTimelines::timelineIsPlaying(int slot) const {
    if (slot == 0) return host_.isPlaying();
    const std::lock_guard<std::mutex> lock(mutex_);
    const MidiTimeline* s = activeSlot(slot);
    return s ? s->playing : false;
}

// True once a start or song position has fixed the beat count; until then it merely runs from the
// time of the claim.
bool MidiTimelines::timelineIsAnchored(int slot) const {
    if (slot == 0) return true;
    const std::lock_guard<std::mutex> lock(mutex_);
    const MidiTimeline* s = activeSlot(slot);
    return s ? s->anchored : false;
}

int64_t MidiTimelines::timelineTimeForIsPlayingMicros(int slot) const {
    if (slot == 0) return host_.timeForIsPlayingMicros();
    const std::lock_guard<std::mutex> lock(mutex_);
    const MidiTimeline* s = activeSlot(slot);
    return s ? s->transportTime : 0;
}

// The quantum matters to Link only. An inactive slot counts one beat per second from Link time
// zero, matching the 60 bpm it reports.
double MidiTimelines::timelineBeatAtLinkTime(int slot, int64_t t, double quantum) const {
    if (slot == 0) return host_.beatAtLinkTime(t, quantum);
    const std::lock_guard<std::mutex> lock(mutex_);
    const MidiTimeline* s = activeSlot(slot);
    if (s != nullptr && s->interval > 0.0) return beatOf(*s, static_cast<double>(t));
    return static_cast<double>(t) / 1e6;
}

// Takes no lock itself because the beat query does, and locking twice would deadlock.
double MidiTimelines::timelinePhaseAtLinkTime(int slot, int64_t t, double quantum) const {
    return phaseOf(timelineBeatAtLinkTime(slot, t, quantum), quantum);
}

int64_t MidiTimelines::timelineTimeAtBeatLinkMicros(int slot, double beat, double quantum) const {
    if (slot == 0) return host_.timeAtBeatLinkMicros(beat, quantum);
    const std::lock_guard<std::mutex> lock(mutex_);
    const MidiTimeline* s = activeSlot(slot);
    double t;
    if (s != nullptr && s->interval > 0.0) {
        // The beat formula solved for time: with the last pulse at 1,000,000 on beat 2 and an
        // interval of 20,000, beat 3 falls at 1,480,000.
        t = s->lastPulseTime +
            (beat - (s->beatBase + static_cast<double>(s->pulses) / 24.0)) * 24.0 * s->interval;
    } else {
        t = beat * 1e6;
    }
    // A beat from a client can be anything; a time outside the 64-bit range is held at its ends.
    if (!(t == t)) return 0;
    // Tested before the cast, which is undefined for values out of range. The limit sits a little
    // below INT64_MAX because that value has no exact double.
    if (t >= 9.2e18) return INT64_MAX;
    if (t <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(t);
}

// Link comes first, then active slots in slot order, stale ones included.
std::vector<TimelineInfo> MidiTimelines::listTimelines() const {
    std::vector<TimelineInfo> rows;
    rows.push_back({"link", "link", host_.getBpm(), true, false, false});
    const std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kSlots; ++i) {
        const MidiTimeline& s = slots_[static_cast<size_t>(i)];
        if (!s.active) continue;
        rows.push_back({"midi:" + s.port, s.displayName, tempoOf(s), !s.stale, s.stale,
                        i + 1 == primary_});
    }
    return rows;
}

// An empty function turns notification off. A notification that has already copied the old
// listener may still call it after this returns.
void MidiTimelines::setTimelinesChangedCallback(std::function<void()> fn) {
    const std::lock_guard<std::mutex> lock(mutex_);
    changed_ = std::move(fn);
}

int MidiTimelines::primarySlot() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return primary_;
}
