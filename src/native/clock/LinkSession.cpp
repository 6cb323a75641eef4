#include "native/clock/LinkSession.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "ClockRecords.h"
#include "StorageLayout.h"
#include "native/clock/LinkAudioBackend.h"
#include "native/clock/LinkPlatform.h"

namespace {

constexpr double kMinLinkBpm = 20.0;
constexpr double kMaxLinkBpm = 999.0;
constexpr double kCallbackQuantum = 4.0;
constexpr auto kWorkerPeriod = std::chrono::milliseconds(250);

using Micros = std::chrono::microseconds;

double clampToLink(double bpm) {
    return bpm >= kMinLinkBpm ? std::min(bpm, kMaxLinkBpm) : kMinLinkBpm;  // NaN gives 20
}

// Link counts beats in 64-bit micro-beats and time in 64-bit microseconds and does not check
// what it is given. Times, beats and quanta from clients and synths are held to ranges in which
// none of its sums can overflow: ±1e14 µs (three years) around now, ±1e11 beats, quanta of 0 to
// 1e6 beats (a quantum that is not a positive number means none, as 0 does).
constexpr int64_t kTimeSpanMicros = 100'000'000'000'000;
constexpr double kBeatSpan = 1e11;
constexpr double kMaxQuantum = 1e6;

Micros linkTime(int64_t t, int64_t now) {
    const int64_t lo = now - kTimeSpanMicros;
    const int64_t hi = now + kTimeSpanMicros;
    return Micros(t < lo ? lo : t > hi ? hi : t);
}

double linkBeat(double beat) {
    if (!(beat == beat)) return 0.0;
    return std::clamp(beat, -kBeatSpan, kBeatSpan);
}

double linkQuantum(double quantum) {
    return quantum > 0.0 ? std::min(quantum, kMaxQuantum) : 0.0;  // NaN gives 0
}

}  // namespace

extern "C" const char* al_app_name();

struct LinkSession::Impl {
    Impl(Host& c, std::function<void()> t, std::unique_ptr<auralith_link::LinkAudioBackend> a)
        : clock(c), tick(std::move(t)), link(120.0), audio(std::move(a)), peerName(al_app_name()) {}

    Host& clock;
    std::function<void()> tick;
    std::function<void(int)> applyVisibility;
    ableton::Link link;
    std::unique_ptr<auralith_link::LinkAudioBackend> audio;

    mutable std::mutex nameMutex;
    std::string peerName;
    std::atomic<int> lastNonOff{1};

    std::thread worker;
    std::mutex workerMutex;
    std::condition_variable workerWake;
    std::atomic<int> pendingEnable{-1};
    bool stopRequested = false;

    // Serialises the two writers of the tempo pair: the control thread and Link's thread.
    std::mutex pairMutex;
    // The tempos setBpm committed that Link's thread may not have worked through yet, oldest first
    // (under pairMutex). Link works through commits in order, calling back for each that changes
    // the tempo while its captures give the one it works on: a callback for any of these but the
    // last brings back a tempo the record has already left behind.
    std::deque<double> committedTempos;
    static constexpr size_t kCommittedTemposKept = 1024;
    // Held by Link's thread through each of its callbacks, the record it writes and the listener
    // it calls. Replacing a listener or moving the record waits for a callback that runs, so that
    // nothing of the old one is in use once that returns: at shutdown the listeners write into
    // lanes whose memory goes next, and the record lives in a segment that is removed.
    std::mutex callbackMutex;
    std::function<void(double)> tempoChanged;
    std::function<void(size_t)> peersChanged;
    std::function<void(bool, int64_t)> startStopChanged;

    int64_t now() const { return link.clock().micros().count(); }

    // Stores Link's tempo and the NTP time of its beat 0, so that the beat a reader of the
    // record computes now is Link's beat now. Tempo and beat come from one capture: a callback's
    // tempo may already be older than the session's.
    void anchorToLink() { anchorTo(link.captureAppSessionState()); }

    void anchorTo(const ableton::Link::SessionState& state) {
        const double beat = state.beatAtTime(Micros(now()), kCallbackQuantum);
        const double b = std::max(state.tempo(), 1.0);
        const double ntpNow = clock.wallNow();
        ClockState_WritePair(clock.state(), b, ntpNow - beat * 60.0 / b);
    }

    void onTempo(double bpm) {
        const std::lock_guard<std::mutex> running(callbackMutex);
        {
            const std::lock_guard<std::mutex> lock(pairMutex);
            if (!leftBehind(bpm)) anchorToLink();
        }
        if (tempoChanged) tempoChanged(std::max(bpm, 1.0));
    }

    // Whether a callback's tempo is one committed here before the last: a client that sets the
    // tempo and reads it back must not read an older one meanwhile. The commits up to the one
    // called back for are worked through. A tempo not committed here (a peer's, the audio
    // thread's) is news. pairMutex held.
    bool leftBehind(double bpm) {
        const auto it = std::find(committedTempos.begin(), committedTempos.end(), bpm);
        if (it == committedTempos.end()) return false;
        const bool last = std::next(it) == committedTempos.end();
        committedTempos.erase(committedTempos.begin(), last ? it : std::next(it));
        return !last;
    }

    void onStartStop(bool playing) {
        const std::lock_guard<std::mutex> running(callbackMutex);
        AuralithClockState* s = clock.state();
        std::atomic_ref<double>(s->isPlayingAtNtp).store(clock.wallNow(), std::memory_order_relaxed);
        std::atomic_ref<int32_t>(s->isPlaying).store(playing ? 1 : 0, std::memory_order_release);
        const int64_t when = link.captureAppSessionState().timeForIsPlaying().count();
        if (startStopChanged) startStopChanged(playing, when);
    }

    void onPeers(size_t count) {
        const std::lock_guard<std::mutex> running(callbackMutex);
        if (peersChanged) peersChanged(count);
    }

    void runWorker() {
        for (;;) {
            int request;
            {
                std::unique_lock<std::mutex> lock(workerMutex);
                workerWake.wait_for(lock, kWorkerPeriod,
                                    [this] { return stopRequested || pendingEnable.load() != -1; });
                if (stopRequested) return;
                request = pendingEnable.exchange(-1);
            }
            if (request == 0) {
                if (applyVisibility) applyVisibility(0);
            } else if (request == 1) {
                if (applyVisibility && !link.isEnabled()) applyVisibility(lastNonOff.load());
            }
            if (tick) tick();
        }
    }
};

LinkSession::LinkSession(Host& clock, std::function<void()> tick,
                         std::unique_ptr<auralith_link::LinkAudioBackend> audio)
    : impl_(std::make_unique<Impl>(clock, std::move(tick),
                                   audio ? std::move(audio) : auralith_link::makeNoNetworkLinkAudio())) {
    Impl* impl = impl_.get();
    impl->link.setNumPeersCallback([impl](std::size_t n) { impl->onPeers(n); });
    impl->link.setStartStopCallback([impl](bool playing) { impl->onStartStop(playing); });
    // The record follows Link's tempo from the start, whether or not anyone listens.
    impl->link.setTempoCallback([impl](double bpm) { impl->onTempo(bpm); });
}

LinkSession::~LinkSession() {
    stopWorker();
    // Link's thread lives until the Link instance goes, after the members its callbacks use. Link
    // waits for a callback that runs when one is replaced, so from here none runs into them.
    impl_->link.setTempoCallback([](double) {});
    impl_->link.setNumPeersCallback([](std::size_t) {});
    impl_->link.setStartStopCallback([](bool) {});
    impl_->link.enable(false);
    impl_->audio->setEnabled(false);
}

void LinkSession::startWorker() {
    if (impl_->worker.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(impl_->workerMutex);
        impl_->stopRequested = false;
    }
    impl_->worker = std::thread([impl = impl_.get()] {
        pthread_setname_np(pthread_self(), "Auralith-Clock");
        impl->runWorker();
    });
}

void LinkSession::stopWorker() {
    {
        const std::lock_guard<std::mutex> lock(impl_->workerMutex);
        impl_->stopRequested = true;
    }
    impl_->workerWake.notify_all();
    if (impl_->worker.joinable()) impl_->worker.join();
}

void LinkSession::setApplyVisibility(std::function<void(int)> apply) {
    impl_->applyVisibility = std::move(apply);
}

void LinkSession::requestSetLinkEnabledAsync(bool on) {
    // "linkclock" asks from the audio thread, which must not wait for the worker's lock. Taken
    // under the lock, the request cannot slip in between the worker's look and its wait; when the
    // lock is busy the request is stored all the same, and at worst the worker finds it at its
    // next 250 ms wake.
    std::unique_lock<std::mutex> lock(impl_->workerMutex, std::try_to_lock);
    impl_->pendingEnable.store(on ? 1 : 0);
    if (lock.owns_lock()) lock.unlock();
    impl_->workerWake.notify_all();
}

int LinkSession::lastNonOffVisibility() const { return impl_->lastNonOff.load(); }
void LinkSession::setLastNonOffVisibility(int v) { impl_->lastNonOff.store(v); }

void LinkSession::prepareDisable() {
    impl_->audio->setEnabled(false);
    impl_->link.enable(false);
}

void LinkSession::enableWithPriority() {
    // This Link release runs its own threads at their normal priority and offers no way to run a
    // task on them, so enabling leaves their priority as it is.
    impl_->link.enable(true);
    impl_->audio->setEnabled(true);
}

void LinkSession::setLoopbackOnly(bool on) { ableton::platforms::posix::loopbackOnly().store(on); }

bool LinkSession::isEnabled() const { return impl_->link.isEnabled(); }

int LinkSession::getVisibility() const {
    if (!impl_->link.isEnabled()) return 0;
    return 2 - (ableton::platforms::posix::loopbackOnly().load() ? 1 : 0);
}

int64_t LinkSession::clockMicros() const { return impl_->now(); }

void LinkSession::setBpm(double bpm) {
    const double b = clampToLink(bpm);
    const std::lock_guard<std::mutex> lock(impl_->pairMutex);
    auto state = impl_->link.captureAppSessionState();
    state.setTempo(b, Micros(impl_->now()));
    impl_->link.commitAppSessionState(state);
    // The record holds what was just committed, anchored so that the beat does not jump. Not a
    // new capture: while Link's own thread still works through earlier commits, a capture can
    // give back one of their tempos for a moment (a burst of tempo changes read back an older
    // one). Link's tempo callback after this commit anchors the record again; those of the
    // earlier ones leave it (leftBehind).
    impl_->anchorTo(state);
    if (impl_->committedTempos.size() >= Impl::kCommittedTemposKept) impl_->committedTempos.pop_front();
    impl_->committedTempos.push_back(state.tempo());
}

void LinkSession::setIsPlaying(bool playing, double ntpSeconds) {
    auto state = impl_->link.captureAppSessionState();
    state.setIsPlaying(playing, Micros(impl_->now()));
    impl_->link.commitAppSessionState(state);
    AuralithClockState* s = impl_->clock.state();
    std::atomic_ref<double>(s->isPlayingAtNtp).store(ntpSeconds, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(s->isPlaying).store(playing ? 1 : 0, std::memory_order_release);
}

void LinkSession::setStartStopSyncEnabled(bool on) {
    impl_->link.enableStartStopSync(on);
    ClockState_SetFlags(impl_->clock.state(), kClockFlagStartStopSync, on);
}

bool LinkSession::isStartStopSyncEnabled() const { return impl_->link.isStartStopSyncEnabled(); }

size_t LinkSession::numPeers() const { return impl_->link.numPeers(); }

int64_t LinkSession::timeForIsPlayingMicros() const {
    return impl_->link.captureAppSessionState().timeForIsPlaying().count();
}

double LinkSession::beatAtLinkTime(int64_t t, double quantum) const {
    return impl_->link.captureAppSessionState().beatAtTime(linkTime(t, impl_->now()),
                                                           linkQuantum(quantum));
}

double LinkSession::phaseAtLinkTime(int64_t t, double quantum) const {
    return impl_->link.captureAppSessionState().phaseAtTime(linkTime(t, impl_->now()),
                                                            linkQuantum(quantum));
}

int64_t LinkSession::timeAtBeatLinkMicros(double beat, double quantum) const {
    return impl_->link.captureAppSessionState().timeAtBeat(linkBeat(beat), linkQuantum(quantum)).count();
}

std::vector<PeerInfo> LinkSession::listPeers() const {
    // This Link release keeps its peer table to itself and tells only how many peers there are,
    // so there are no rows to give.
    return {};
}

void LinkSession::publishLinkClockMetrics(PerformanceMetrics* m, double quantum) const {
    if (m == nullptr) return;
    const auto state = impl_->link.captureAudioSessionState();
    const Micros now(impl_->now());
    const double tempo = state.tempo();
    const double beat = state.beatAtTime(now, quantum);
    const double phase = state.phaseAtTime(now, quantum);
    m->linkPeers = static_cast<uint32_t>(impl_->link.numPeers());
    m->linkTempoMilli = tempo > 0.0 ? ClockMetrics_Word(tempo * 1000.0 + 0.5) : 0;
    m->linkBeatCenti = ClockMetrics_Word(beat * 100.0);
    m->linkPhaseCenti = ClockMetrics_Word(phase * 100.0);
    m->linkPlaying = state.isPlaying() ? 1 : 0;
}

void LinkSession::setPeerName(const char* name) {
    // This Link release announces no peer name; the name is ours to report and is what the
    // Link Audio backend announces with its channels.
    const std::string wanted = name ? name : "";
    const std::lock_guard<std::mutex> lock(impl_->nameMutex);
    if (wanted == impl_->peerName) return;
    impl_->peerName = wanted;
}

std::string LinkSession::peerName() const {
    const std::lock_guard<std::mutex> lock(impl_->nameMutex);
    return impl_->peerName;
}

void LinkSession::setTempoChangedCallback(std::function<void(double)> fn) {
    const std::lock_guard<std::mutex> lock(impl_->callbackMutex);
    impl_->tempoChanged = std::move(fn);
}

void LinkSession::setNumPeersChangedCallback(std::function<void(size_t)> fn) {
    const std::lock_guard<std::mutex> lock(impl_->callbackMutex);
    impl_->peersChanged = std::move(fn);
}

void LinkSession::setStartStopChangedCallback(std::function<void(bool, int64_t)> fn) {
    const std::lock_guard<std::mutex> lock(impl_->callbackMutex);
    impl_->startStopChanged = std::move(fn);
}

bool LinkSession::clearChangeCallbacks(std::chrono::milliseconds wait) {
    // Tried every millisecond rather than with a timed lock, whose lock the thread sanitizer does
    // not see (it then reports the unlock).
    std::unique_lock<std::mutex> lock(impl_->callbackMutex, std::defer_lock);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl_->tempoChanged = nullptr;
    impl_->peersChanged = nullptr;
    impl_->startStopChanged = nullptr;
    return true;
}

void LinkSession::betweenCallbacks(const std::function<void()>& change) {
    const std::lock_guard<std::mutex> lock(impl_->callbackMutex);
    // The tempo pair's other writer, the control thread, is kept out as well.
    const std::lock_guard<std::mutex> pair(impl_->pairMutex);
    change();
}

ableton::Link& LinkSession::link() { return impl_->link; }
auralith_link::LinkAudioBackend& LinkSession::linkAudio() { return *impl_->audio; }

double LinkSession::audioTempo() { return impl_->link.captureAudioSessionState().tempo(); }

void LinkSession::audioSetTempo(double bpm) {
    auto state = impl_->link.captureAudioSessionState();
    state.setTempo(bpm, Micros(impl_->now()));
    impl_->link.commitAudioSessionState(state);
}

double LinkSession::audioPhase(double quantum) {
    return impl_->link.captureAudioSessionState().phaseAtTime(Micros(impl_->now()), linkQuantum(quantum));
}

void LinkSession::audioJump(double beat, double quantum, bool force) {
    auto state = impl_->link.captureAudioSessionState();
    const Micros now(impl_->now());
    if (force)
        state.forceBeatAtTime(linkBeat(beat), now, linkQuantum(quantum));
    else
        state.requestBeatAtTime(linkBeat(beat), now, linkQuantum(quantum));
    impl_->link.commitAudioSessionState(state);
}
