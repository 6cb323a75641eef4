/*
 * Keeps tempo, beat origin and play state in one active record and puts a single interface before
 * the parts that Impl owns: the time source, the MIDI timelines, the Link session and the Link
 * Audio bridge. Many methods only forward to one of these. The work done here is moving the record
 * between private and shared memory, changing Link visibility step by step under a lock, and
 * converting times between the Link, NTP and audio clocks. Code reaches the record through
 * state(), so moveStateTo can swap it while the clock runs. The worker starts last in construction
 * and is stopped before Impl is destroyed.
 */
#include "native/clock/AuralithClock.h"

#include <cmath>
#include <cstdint>
#include <mutex>

#include "StorageLayout.h"
#include "native/clock/LinkPlatform.h"

// Starts as null and is not filled in by constructing a clock, so a reader has to allow for null.
std::atomic<AuralithClock*> g_active_auralithclock{nullptr};

namespace {
// Share of the remaining error that each linkAudioHostMicros call takes up. An offset that is 1000
// microseconds out moves by 10, then by 9.9, and is still about 366 out after 100 calls.
constexpr double kHostTimeSmoothing = 0.01;
}

// The order of the members matters, since they are built from top to bottom and destroyed in
// reverse. The session's callback ticks the timelines, so they come before it; the bridge is built
// from the session's link objects, so it comes after and goes first.
struct AuralithClock::Impl {
    Impl(AuralithClock& clock, std::unique_ptr<auralith_link::LinkAudioBackend> audio,
         TimeSource::WallClock wall)
        : timeSource(wall),
          timelines(clock),
          session(clock, [this] { timelines.tickMidiStaleness(); }, std::move(audio)),
          audioBridge(session.link(), session.linkAudio()) {}

    // Holds the state while no shared record is bound. Unbinding copies the values back here, so
    // tempo and play state carry on.
    AuralithClockState ownState{120.0, 0.0, 0.0, 0, 0};
    TimeSource timeSource;
    // Microseconds to add to a time counted in audio frames to get Link's host time; meaningful
    // only while hostTimePrimed is true.
    double hostTimeOffset = 0.0;
    bool hostTimePrimed = false;
    MidiTimelines timelines;
    LinkSession session;
    LinkAudioBridge audioBridge;
    std::mutex visibilityMutex;
    // Nothing sets this back to false, so keepLinkOff holds for the rest of the clock's life.
    bool linkKeptOff = false;  // under visibilityMutex
};

AuralithClock::AuralithClock(std::unique_ptr<auralith_link::LinkAudioBackend> audio,
                             TimeSource::WallClock wall)
    : impl_(std::make_unique<Impl>(*this, std::move(audio), wall)) {
    // Set before the worker starts, because a visibility change writes its flags through state().
    activeState_.store(&impl_->ownState);
    // Goes through the locking setter, so changes asked for by the session take their turn with
    // those of other threads.
    impl_->session.setApplyVisibility([this](int v) { setLinkVisibility(v); });
    impl_->session.startWorker();
}

// The worker can call back into this clock and its timelines, so it has to end while impl_ still
// exists.
AuralithClock::~AuralithClock() { impl_->session.stopWorker(); }

void AuralithClock::stopBackgroundWork() { impl_->session.stopWorker(); }

// ---- binding ----

// Link's thread writes the active record from its callbacks: the move waits for one that runs,
// and one that starts after it writes the new record.
void AuralithClock::moveStateTo(AuralithClockState* record) {
    impl_->session.betweenCallbacks([this, record] {
        AuralithClockState* active = state();
        // Binding the record that is already active changes nothing.
        if (record == active) return;
        record->bpm = active->bpm;
        record->beatOriginNtp = active->beatOriginNtp;
        record->isPlayingAtNtp = active->isPlayingAtNtp;
        record->isPlaying = active->isPlaying;
        record->flags = active->flags;
        // Stored after the copy and with release order, so the new record is filled in before the
        // pointer to it becomes visible.
        activeState_.store(record, std::memory_order_release);
    });
}

// Null is ignored and leaves the state where it is; going back to the private record takes
// unbindStateFromShm. The shared memory has to stay mapped until then.
void AuralithClock::bindStateToShm(AuralithClockState* record) {
    if (record != nullptr) moveStateTo(record);
}

void AuralithClock::unbindStateFromShm() { moveStateTo(&impl_->ownState); }

// No values are copied, unlike the clock state. The bytes are used in place, so they must be
// aligned for a SampleClockRecord and stay mapped while bound.
void AuralithClock::bindSampleClockToShm(uint8_t* record) {
    sampleClock_ = reinterpret_cast<SampleClockRecord*>(record);
}

// ---- audio-thread publishing ----

void AuralithClock::advanceEngineFrames(double frames) {
    // The cast drops the fraction, so 48000.7 is stored as 48000. Relaxed order is enough for a
    // lone counter that announces no other data.
    g_engine_frames.store(static_cast<uint64_t>(frames), std::memory_order_relaxed);
}

void AuralithClock::publishSampleClock(double frames, double sampleRate, double ntpAtBlockStart,
                                       uint32_t latencyFrames) {
    SampleClock_Publish(sampleClock_, frames, sampleRate, ntpAtBlockStart, latencyFrames);
}

void AuralithClock::publishClockMetrics(PerformanceMetrics* m, double ntpNow, double quantum) {
    ClockState_PublishMetrics(state(), m, ntpNow, quantum);
}

void AuralithClock::publishLinkMetrics(PerformanceMetrics* m, double quantum) {
    if (m == nullptr) return;
    impl_->session.publishLinkClockMetrics(m, quantum);
    LinkAudioBridge& bridge = impl_->audioBridge;
    m->linkAudioPublishing = bridge.isPublishEnabled() ? 1 : 0;
    uint32_t sinks = 0;
    // When the count cannot be read, the field keeps the value it had; the input fields below
    // follow the same rule.
    if (bridge.tryReadSinkCount(sinks)) m->linkAudioSinks = sinks;
    m->linkAudioUnderruns = bridge.underruns();
    LinkAudioBridge::InputHealth health;
    if (bridge.tryReadInputHealth(health)) {
        m->linkAudioInputChannels = health.channels;
        m->linkAudioInputRate = health.lastSampleRate;
        m->linkAudioBufferedMs = health.maxBufferedMs;
        m->linkAudioRateDeviationPpm = static_cast<uint32_t>(health.lastRatePpm);
    }
}

// ---- state and beat arithmetic ----

double AuralithClock::getBpm() const {
    double bpm, origin;
    // Both values are read together and one is dropped. Calling getBpm and then getBeatOriginNtp
    // can straddle a tempo change and mix two states, so use beatAtTime or timeAtBeat for beat
    // arithmetic.
    ClockState_ReadPair(state(), &bpm, &origin);
    return bpm;
}
double AuralithClock::getBeatOriginNtp() const {
    double bpm, origin;
    ClockState_ReadPair(state(), &bpm, &origin);
    return origin;
}
double AuralithClock::getIsPlayingAtNtp() const {
    // The record's field is a plain double, so atomic_ref makes this single read atomic.
    return std::atomic_ref<double>(state()->isPlayingAtNtp).load(std::memory_order_relaxed);
}
bool AuralithClock::isPlaying() const {
    return std::atomic_ref<int32_t>(state()->isPlaying).load(std::memory_order_acquire) != 0;
}
// The second argument is ignored: the beat count does not depend on the quantum, only the phase
// does.
double AuralithClock::beatAtTime(double ntp, double) const { return ClockState_BeatAtTime(state(), ntp); }
double AuralithClock::phaseAtTime(double ntp, double quantum) const {
    return ClockState_PhaseAtTime(state(), ntp, quantum);
}
double AuralithClock::timeAtBeat(double beat, double) const { return ClockState_TimeAtBeat(state(), beat); }

// ---- transport, tempo and Link ----

void AuralithClock::setBpm(double bpm) {
    // NaN and anything below 1 would make beat arithmetic divide by nothing; the session holds
    // the tempo to Link's range and stores what Link holds.
    impl_->session.setBpm(bpm > 1.0 ? bpm : 1.0);
}

void AuralithClock::setIsPlaying(bool playing, double ntpSeconds) {
    impl_->session.setIsPlaying(playing, ntpSeconds);
}

void AuralithClock::setStartStopSyncEnabled(bool on) { impl_->session.setStartStopSyncEnabled(on); }

void AuralithClock::setLinkAudioPublish(bool on) {
    // The flag shows the setting to readers of the record, while isLinkAudioPublishEnabled asks
    // the bridge, so both are set here.
    ClockState_SetFlags(state(), kClockFlagLinkAudioPublish, on);
    impl_->audioBridge.setPublishEnabled(on, impl_->session.isEnabled());
}

bool AuralithClock::isLinkAudioPublishEnabled() const { return impl_->audioBridge.isPublishEnabled(); }

void AuralithClock::setLinkVisibility(int v) {
    // The control thread, the clock's worker (requests from "linkclock") and shutdown may all
    // change the visibility; one change runs at a time so that a disable and an enable never
    // interleave their steps.
    const std::lock_guard<std::mutex> lock(impl_->visibilityMutex);
    applyLinkVisibility(v);
}

// Marks and switches off under one lock, so no request can turn Link on in between. Afterwards
// setLinkVisibility and setLinkEnabled still run, but have no effect when asked to switch it on.
void AuralithClock::keepLinkOff() {
    const std::lock_guard<std::mutex> lock(impl_->visibilityMutex);
    impl_->linkKeptOff = true;
    applyLinkVisibility(Off);
}

// Expects the caller to hold visibilityMutex, which is not recursive, so this must not call
// setLinkVisibility. Values outside Off to Network are ignored.
void AuralithClock::applyLinkVisibility(int v) {
    if (v < Off || v > Network) return;
    // Off still passes when Link is kept off, since keepLinkOff itself comes through here after
    // setting the mark.
    if (v != Off && impl_->linkKeptOff) return;
    if (v == getLinkVisibility()) return;
    // Remembered so that setLinkEnabled(true) can return to the mode last used.
    if (v != Off) impl_->session.setLastNonOffVisibility(v);
    // A change between two visible modes takes the same way down as switching off. Going from
    // LoopbackOnly to Network resets the bridge, disables the session, clears the loopback setting
    // and only then enables again.
    impl_->audioBridge.resetForVisibilityChange();
    impl_->session.prepareDisable();
    impl_->session.setLoopbackOnly(v == LoopbackOnly);
    if (v == Off) {
        ClockState_SetFlags(state(), kClockFlagLinkEnabled, false);
        return;
    }
    ClockState_SetFlags(state(), kClockFlagLinkEnabled, true);
    impl_->session.enableWithPriority();
    // The bridge was reset above, so the main sink is ensured again once the session is enabled.
    impl_->audioBridge.ensureMainSink();
}

int AuralithClock::getLinkVisibility() const { return impl_->session.getVisibility(); }

void AuralithClock::setLinkEnabled(bool on) {
    const std::lock_guard<std::mutex> lock(impl_->visibilityMutex);
    if (on) {
        // With Link already visible, the current mode stays. Otherwise the last visible mode is
        // applied, and the kept-off check in applyLinkVisibility still holds.
        if (getLinkVisibility() == Off) applyLinkVisibility(impl_->session.lastNonOffVisibility());
        return;
    }
    if (getLinkVisibility() == Off) return;
    impl_->audioBridge.resetForVisibilityChange();
    impl_->session.prepareDisable();
    // Keeps the loopback setting of the last visible mode while Link is off, whereas
    // applyLinkVisibility(Off) clears it.
    impl_->session.setLoopbackOnly(impl_->session.lastNonOffVisibility() == LoopbackOnly);
    ClockState_SetFlags(state(), kClockFlagLinkEnabled, false);
}

void AuralithClock::requestSetLinkEnabledAsync(bool on) { impl_->session.requestSetLinkEnabledAsync(on); }

// ---- time source ----

double AuralithClock::now() const { return impl_->timeSource.now(); }
double AuralithClock::wallNow() const { return impl_->timeSource.wallNow(); }
double AuralithClock::updateAudioThreadNTP(double frames, double sampleRate, double) {
    return impl_->timeSource.updateAudioThreadNTP(frames, sampleRate);
}
void AuralithClock::resetAudioThreadTime(double frames, double sampleRate) {
    impl_->timeSource.resetAudioThreadTime(frames, sampleRate);
    // The frame count may have jumped, so the offset learnt from the old count no longer fits. The
    // next linkAudioHostMicros takes a new one whole instead of creeping towards it by one percent
    // a call.
    impl_->hostTimePrimed = false;
}
void AuralithClock::setFreewheelClock(bool on) { impl_->timeSource.setFreewheelClock(on); }
const TimeSource& AuralithClock::timeSource() const { return impl_->timeSource; }

// ---- Link session ----

bool AuralithClock::isLinkEnabled() const { return impl_->session.isEnabled(); }
bool AuralithClock::isStartStopSyncEnabled() const { return impl_->session.isStartStopSyncEnabled(); }
size_t AuralithClock::numPeers() const { return impl_->session.numPeers(); }
int64_t AuralithClock::linkClockMicros() const { return impl_->session.clockMicros(); }
int64_t AuralithClock::timeForIsPlayingMicros() const { return impl_->session.timeForIsPlayingMicros(); }
double AuralithClock::beatAtLinkTime(int64_t t, double q) const { return impl_->session.beatAtLinkTime(t, q); }
double AuralithClock::phaseAtLinkTime(int64_t t, double q) const { return impl_->session.phaseAtLinkTime(t, q); }
int64_t AuralithClock::timeAtBeatLinkMicros(double beat, double q) const {
    return impl_->session.timeAtBeatLinkMicros(beat, q);
}
void AuralithClock::setPeerName(const char* name) { impl_->session.setPeerName(name); }
std::string AuralithClock::peerName() const { return impl_->session.peerName(); }
std::vector<PeerInfo> AuralithClock::listPeers() const { return impl_->session.listPeers(); }
LinkUnitSession* AuralithClock::audioThreadLinkAudioPtr() { return impl_->session.audioThreadLinkAudioPtr(); }
// Tells what the backend is able to do, not whether Link is enabled or publishing is on.
bool AuralithClock::linkAudioAvailable() const {
    return impl_->session.linkAudio().exchangesAudio();
}
void AuralithClock::setTempoChangedCallback(std::function<void(double)> fn) {
    impl_->session.setTempoChangedCallback(std::move(fn));
}
void AuralithClock::setNumPeersChangedCallback(std::function<void(std::size_t)> fn) {
    impl_->session.setNumPeersChangedCallback(std::move(fn));
}
void AuralithClock::setStartStopChangedCallback(std::function<void(bool, int64_t)> fn) {
    impl_->session.setStartStopChangedCallback(std::move(fn));
}
bool AuralithClock::clearChangeCallbacks(std::chrono::milliseconds wait) {
    return impl_->session.clearChangeCallbacks(wait);
}

// ---- MIDI timelines ----

int AuralithClock::claimMidiTimeline(const char* port, const char* displayName) {
    return impl_->timelines.claimMidiTimeline(port, displayName);
}
void AuralithClock::freeMidiTimeline(int slot) { impl_->timelines.freeMidiTimeline(slot); }
int AuralithClock::resolveTimeline(const char* segment) const { return impl_->timelines.resolveTimeline(segment); }
int AuralithClock::resolveOrClaimTimeline(const char* segment) {
    return impl_->timelines.resolveOrClaimTimeline(segment);
}
void AuralithClock::setMidiTimelineTempo(int slot, double bpm) { impl_->timelines.setMidiTimelineTempo(slot, bpm); }
void AuralithClock::midiTimelinePulse(int slot, uint64_t hostMicros) {
    impl_->timelines.midiTimelinePulse(slot, hostMicros);
}
void AuralithClock::setMidiTimelineTransport(int slot, int type, double value) {
    impl_->timelines.setMidiTimelineTransport(slot, type, value);
}
void AuralithClock::tickMidiStaleness() { impl_->timelines.tickMidiStaleness(); }
double AuralithClock::timelineBpm(int slot) const { return impl_->timelines.timelineBpm(slot); }
bool AuralithClock::timelineIsPlaying(int slot) const { return impl_->timelines.timelineIsPlaying(slot); }
bool AuralithClock::timelineIsAnchored(int slot) const { return impl_->timelines.timelineIsAnchored(slot); }
int64_t AuralithClock::timelineTimeForIsPlayingMicros(int slot) const {
    return impl_->timelines.timelineTimeForIsPlayingMicros(slot);
}
double AuralithClock::timelineBeatAtLinkTime(int slot, int64_t t, double q) const {
    return impl_->timelines.timelineBeatAtLinkTime(slot, t, q);
}
double AuralithClock::timelinePhaseAtLinkTime(int slot, int64_t t, double q) const {
    return impl_->timelines.timelinePhaseAtLinkTime(slot, t, q);
}
int64_t AuralithClock::timelineTimeAtBeatLinkMicros(int slot, double beat, double q) const {
    return impl_->timelines.timelineTimeAtBeatLinkMicros(slot, beat, q);
}
std::vector<TimelineInfo> AuralithClock::listTimelines() const { return impl_->timelines.listTimelines(); }
void AuralithClock::setTimelinesChangedCallback(std::function<void()> fn) {
    impl_->timelines.setTimelinesChangedCallback(std::move(fn));
}

// ---- Link Audio ----

std::vector<LinkAudioChannel> AuralithClock::listLinkAudioChannels() { return impl_->audioBridge.listChannels(); }
bool AuralithClock::addLinkAudioInput(const char* peer, const char* channel, uint32_t bus) {
    return impl_->audioBridge.addInput(peer, channel, bus);
}
void AuralithClock::removeLinkAudioInput(const char* peer, const char* channel) {
    impl_->audioBridge.removeInput(peer, channel);
}
void AuralithClock::clearLinkAudioInputs() { impl_->audioBridge.clearInputs(); }
bool AuralithClock::setLinkAudioInputLatencySeconds(const char* peer, const char* channel, double s) {
    return impl_->audioBridge.setInputLatencySeconds(peer, channel, s);
}
std::vector<LinkAudioInputStatus> AuralithClock::listLinkAudioInputs() { return impl_->audioBridge.listInputs(); }
bool AuralithClock::addLinkAudioSink(const char* name, uint32_t bus, uint32_t channels) {
    return impl_->audioBridge.addSink(name, bus, channels);
}
void AuralithClock::removeLinkAudioSink(const char* name) { impl_->audioBridge.removeSink(name); }
std::vector<ActiveSinkInfo> AuralithClock::listLinkAudioSinks() { return impl_->audioBridge.listSinks(); }
void AuralithClock::drainLinkAudioInputsToBuses(float* buses, uint32_t frames, uint32_t numBuses,
                                                uint32_t sampleRate, uint64_t hostMicros) {
    impl_->audioBridge.drainInputsToBuses(buses, frames, numBuses, sampleRate, hostMicros);
}
bool AuralithClock::publishAudioBlock(const float* left, const float* right, size_t frames,
                                      uint32_t sampleRate, uint64_t hostMicros, double quantum) {
    return impl_->audioBridge.publishAudioBlock(left, right, frames, sampleRate, hostMicros, quantum);
}
void AuralithClock::publishAuxSinks(const float* buses, uint32_t frames, uint32_t numBuses,
                                    uint32_t sampleRate, uint64_t hostMicros, double quantum) {
    impl_->audioBridge.publishAuxSinks(buses, frames, numBuses, sampleRate, hostMicros, quantum);
}

// ---- computed by the clock ----

int64_t AuralithClock::ntpNowMicros() const { return std::llround(wallNow() * 1e6); }

namespace {
// A time from a client can be anything a 64-bit word holds; moving it from one clock to the
// other is held at the ends of the range instead of wrapping around.
int64_t shifted(int64_t time, int64_t by) {
    int64_t out;
    // The builtin returns true on overflow, which needs both operands to have the same sign, so
    // the sign of `by` tells which end was passed: INT64_MAX plus 5 stays INT64_MAX, and INT64_MIN
    // minus 5 stays INT64_MIN.
    if (!__builtin_add_overflow(time, by, &out)) return out;
    return by > 0 ? INT64_MAX : INT64_MIN;
}
}  // namespace

// Shifts by the present distance between the clocks. With Link at 5,000,000 and NTP at 9,000,000,
// the Link time 5,250,000 becomes 9,250,000. The clocks are read one after the other, on each call
// anew, so converting there and back can end slightly off the start.
int64_t AuralithClock::linkMicrosToNtpMicros(int64_t linkMicros) const {
    const int64_t ntp = ntpNowMicros();
    return shifted(linkMicros, ntp - linkClockMicros());
}

int64_t AuralithClock::ntpMicrosToLinkMicros(int64_t ntpMicros) const {
    const int64_t link = linkClockMicros();
    return shifted(ntpMicros, link - ntpNowMicros());
}

// Gives a host time that advances with the audio frames and follows Link's clock slowly, which
// evens out jitter in when blocks run. At 48000 Hz, frame 48000 is 1,000,000 microseconds; with
// Link at 5,000,300 the first call stores the offset 4,000,300. At frame 48480 with Link at
// 5,010,400, the expected time is 100 short, so the offset grows by 1 and the result is 5,010,301.
// The offset fields are plain, so this and resetAudioThreadTime must not run at the same time.
uint64_t AuralithClock::linkAudioHostMicros(double frames, double sampleRate) {
    const double raw = static_cast<double>(linkClockMicros());
    // Zero is passed on as "no host time", and the offset is left untouched.
    if (raw == 0.0) return 0;
    // Written as a negated test so that NaN is caught along with zero and negative rates; Link's
    // unsmoothed time is used then.
    if (!(sampleRate > 0.0)) return static_cast<uint64_t>(raw);
    const double audio = frames / sampleRate * 1e6;
    if (impl_->hostTimePrimed) {
        impl_->hostTimeOffset += kHostTimeSmoothing * (raw - (audio + impl_->hostTimeOffset));
    } else {
        impl_->hostTimeOffset = raw - audio;
        impl_->hostTimePrimed = true;
    }
    const double host = audio + impl_->hostTimeOffset;
    // Converting a negative double to an unsigned integer is undefined, so such a time is held at
    // 0.
    return host > 0.0 ? static_cast<uint64_t>(host) : 0;
}
