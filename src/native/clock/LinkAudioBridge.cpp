/*
 * Carries audio between the engine's buses and the Link Audio backend, in both directions. Control
 * calls build and replace inputs, named sinks and the main sink, while the block functions drain
 * inputs into bus pairs and publish blocks stamped with the session's beat and tempo. Inputs,
 * named sinks and the main sink each have their own mutex, and no function here holds two at once.
 * The block functions only try for a lock and drop their work for that block when it is taken, so
 * a control call never makes them wait. Atomic counts of inputs and sinks let them leave early
 * without touching a lock.
 */
#include "native/clock/LinkAudioBridge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "BridgeEntryPoints.h"
#include "native/clock/LinkAudioInputRenderer.h"
#include "native/clock/LinkPlatform.h"

using auralith_link::AudioCommit;
using auralith_link::AudioSink;
using auralith_link::LinkAudioInputRenderer;
using auralith_link::LinkId;

namespace {

// Handed to the input renderers on every drain; the publishing functions use their caller's
// quantum instead.
constexpr double kRenderQuantum = 4.0;
// An input that has received audio but holds less than 5 ms of it is listed as starved.
constexpr float kStarvedSeconds = 0.005f;

// Link keeps a session state's timeline to itself, and the beat stamps of Link Audio need its
// beat origin: this peer's beat at the session's beat 0. An explicit instantiation may name a
// private member; the friend function it defines hands the member pointer out. (One translation
// unit only: a second explicit instantiation would be a second definition.)
struct SessionStateTimeline {
    using Type = ableton::link::ApiState ableton::Link::SessionState::*;
    // Only declared here and defined by the instantiation of HandOutMember below; the call finds
    // it through its argument's type, so the tag must be passed even though it carries no data.
    friend Type memberOf(SessionStateTimeline);
};
template <typename Tag, typename Tag::Type Member>
struct HandOutMember {
    friend typename Tag::Type memberOf(Tag) { return Member; }
};
template struct HandOutMember<SessionStateTimeline, &ableton::Link::SessionState::mState>;

int64_t beatOriginMicroBeats(const ableton::Link::SessionState& state) {
    return (state.*memberOf(SessionStateTimeline{})).timeline.beatOrigin.microBeats();
}

// This peer's beat at `micros` as the session counts it (see sessionBeatOffset).
double sessionBeatAt(const ableton::Link::SessionState& state, int64_t micros, double quantum) {
    // Offsets are counted in whole micro-beats, so a quantum of 4.0 goes in as 4000000. An offset
    // of 1500000 coming back takes 1.5 beats off, turning a local beat of 10.25 into 8.75.
    const int64_t offset =
        auralith_link::sessionBeatOffset(beatOriginMicroBeats(state), std::llround(quantum * 1e6));
    return state.beatAtTime(std::chrono::microseconds(micros), quantum) - static_cast<double>(offset) / 1e6;
}

// The session as the audio thread captured it for one block. This Link release names no session
// id, so every buffer and timeline carries the same (zero) one.
class CapturedTimeline final : public auralith_link::BeatTimeline {
public:
    // Keeps a reference, not a copy: the captured state must outlive this object, as it does in
    // drainInputsToBuses, where both are locals and the state is declared first.
    explicit CapturedTimeline(const ableton::Link::SessionState& s) : state_(s) {}
    double tempo() const override { return state_.tempo(); }
    double beatAtTime(int64_t micros, double quantum) const override {
        return state_.beatAtTime(std::chrono::microseconds(micros), quantum);
    }
    // The leading :: reaches the free function; without it the name would find this member, which
    // takes no argument.
    int64_t beatOriginMicroBeats() const override { return ::beatOriginMicroBeats(state_); }
    LinkId sessionId() const override { return LinkId{}; }

private:
    const ableton::Link::SessionState& state_;
};

int64_t linkNow(ableton::Link& link) { return link.clock().micros().count(); }

}  // namespace

// One received channel, playing into `bus` and the bus after it. Peer and channel name identify it
// to callers; channelId is the id its renderer subscribed to, kept so that addInput can tell a
// mere move from a channel that came back under a new id.
struct LinkAudioBridge::InputSubscription {
    std::unique_ptr<LinkAudioInputRenderer> renderer;
    uint32_t bus = 0;
    std::string peer;
    std::string channel;
    LinkId channelId{};
};

// One named sink, reading one or two buses from `bus` on. bufferAvailable is 1 or 0 for whether
// the latest attempt to retain a buffer got one, and stays 0 until the first attempt.
struct LinkAudioBridge::ActiveSink {
    std::string name;
    uint32_t bus = 0;
    uint32_t channels = 0;
    std::shared_ptr<AudioSink> sink;
    std::atomic<uint64_t> bufferAvailable{0};
};

int16_t LinkAudioBridge::toInt16(float x) {
    if (std::isnan(x)) return 0;
    if (x < -1.0f) return -32768;
    // In single precision the added 0.49999997 carries an exact half over to the next integer
    // and leaves anything below a half where it is.
    const float s = std::min(x, 0.9999695f) * 32768.0f;
    const float rounded = s + (s < 0.0f ? -0.49999997f : 0.49999997f);
    return static_cast<int16_t>(std::trunc(rounded));
}

// Link and backend are borrowed and must outlive the bridge. The scratch buffers are allocated
// once here so that draining a block needs no allocation for them, which is why drainInputsToBuses
// turns away more than kMaxRenderFrames.
LinkAudioBridge::LinkAudioBridge(ableton::Link& link, auralith_link::LinkAudioBackend& audio)
    : link_(link),
      audio_(audio),
      scratchL_(new double[kMaxRenderFrames]),
      scratchR_(new double[kMaxRenderFrames]) {}

// Taking each lock waits out a block that is still using those entries.
LinkAudioBridge::~LinkAudioBridge() {
    {
        const std::lock_guard<std::mutex> lock(sinksMutex_);
        sinks_.clear();
    }
    {
        const std::lock_guard<std::mutex> lock(inputsMutex_);
        inputs_.clear();
    }
    const std::lock_guard<std::mutex> lock(mainMutex_);
    mainSink_.reset();
}

// Setting the value it already has does nothing. With Link off only the flag changes, and
// ensureMainSink can create the main sink from it later. Switching off with Link on also drops the
// named sinks, and switching on again does not bring them back.
void LinkAudioBridge::setPublishEnabled(bool publish, bool linkEnabled) {
    if (publish_.exchange(publish) == publish) return;
    if (!linkEnabled) return;
    if (publish) {
        const std::lock_guard<std::mutex> lock(mainMutex_);
        // The old sink goes first, so that the bridge never holds two main sinks under the same
        // name.
        mainSink_.reset();
        mainSink_ = audio_.createSink(mainSinkName_, kSinkMaxSamples);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(sinksMutex_);
        // Zeroed before the list is emptied, so that publishAuxSinks can already turn back at the
        // count instead of trying the lock.
        sinkCount_.store(0);
        sinks_.clear();
    }
    const std::lock_guard<std::mutex> lock(mainMutex_);
    mainSink_.reset();
}

// Replaces a main sink that already exists, so each call with publishing on ends with a newly
// created one.
void LinkAudioBridge::ensureMainSink() {
    if (!publish_.load()) return;
    const std::lock_guard<std::mutex> lock(mainMutex_);
    mainSink_.reset();
    mainSink_ = audio_.createSink(mainSinkName_, kSinkMaxSamples);
}

// Leaves the publish flag alone, so a later ensureMainSink restores the main sink; inputs and
// named sinks have to be added again by their callers.
void LinkAudioBridge::resetForVisibilityChange() {
    {
        const std::lock_guard<std::mutex> lock(inputsMutex_);
        inputCount_.store(0);
        inputs_.clear();
    }
    {
        const std::lock_guard<std::mutex> lock(sinksMutex_);
        sinkCount_.store(0);
        sinks_.clear();
    }
    const std::lock_guard<std::mutex> lock(mainMutex_);
    mainSink_.reset();
}

std::vector<LinkAudioChannel> LinkAudioBridge::listChannels() {
    std::vector<LinkAudioChannel> rows;
    for (const auto& c : audio_.channels()) {
        rows.push_back({auralith_link::hexId(c.channelId), c.channelName,
                        auralith_link::hexId(c.peerId), c.peerName});
    }
    return rows;
}

// Fails when the backend does not currently list the channel or when the bus pair is taken. The
// conflict check runs twice because the lock is released while the new subscription is built, and
// another call may change the inputs in between.
bool LinkAudioBridge::addInput(const char* peer, const char* channel, uint32_t bus) {
    if (peer == nullptr || channel == nullptr) return false;
    LinkId found{};
    bool seen = false;
    for (const auto& c : audio_.channels()) {
        if (c.peerName == peer && c.channelName == channel) {
            found = c.channelId;
            seen = true;
            break;
        }
    }
    if (!seen) return false;

    // An input whose bus pair would overlap another input's makes the call fail; the same peer
    // and channel on an unchanged channel id just moves.
    auto scan = [&](InputSubscription** same) {
        *same = nullptr;
        for (auto& in : inputs_) {
            if (in->peer == peer && in->channel == channel) {
                *same = in.get();
            } else if (std::max(bus, in->bus) - std::min(bus, in->bus) <= 1) {
                // Each input fills two buses, so starts must lie at least 2 apart: with one at bus
                // 4, buses 3 and 5 are refused and 6 is accepted. Subtracting the smaller from the
                // larger keeps the unsigned difference from wrapping.
                return false;
            }
        }
        return true;
    };
    {
        const std::lock_guard<std::mutex> lock(inputsMutex_);
        InputSubscription* same;
        if (!scan(&same)) return false;
        // Same channel id: the running renderer and its buffered audio are kept and only the
        // destination changes.
        if (same != nullptr && same->channelId == found) {
            same->bus = bus;
            return true;
        }
    }
    // Built without the lock, so that drains of the other inputs go on while the backend sets up
    // the subscription.
    auto fresh = std::make_unique<InputSubscription>();
    fresh->renderer = std::make_unique<LinkAudioInputRenderer>(audio_);
    fresh->renderer->subscribe(found);
    fresh->bus = bus;
    fresh->peer = peer;
    fresh->channel = channel;
    fresh->channelId = found;

    // Declared before the lock and therefore destroyed after it is released: ending the old
    // renderer does not hold up the audio thread. The same order covers `fresh` when the second
    // scan fails.
    std::unique_ptr<LinkAudioInputRenderer> old;
    const std::lock_guard<std::mutex> lock(inputsMutex_);
    InputSubscription* same;
    if (!scan(&same)) return false;
    if (same != nullptr) {
        old = std::move(same->renderer);
        same->renderer = std::move(fresh->renderer);
        same->bus = bus;
        same->channelId = found;
    } else {
        inputs_.push_back(std::move(fresh));
        inputCount_.store(static_cast<uint32_t>(inputs_.size()));
    }
    return true;
}

// Matches on both names; a pair that is not there changes nothing. The renderer is destroyed under
// the lock, so drains are skipped until that is done.
void LinkAudioBridge::removeInput(const char* peer, const char* channel) {
    if (peer == nullptr || channel == nullptr) return;
    const std::lock_guard<std::mutex> lock(inputsMutex_);
    inputs_.erase(std::remove_if(inputs_.begin(), inputs_.end(),
                                 [&](const auto& in) { return in->peer == peer && in->channel == channel; }),
                  inputs_.end());
    inputCount_.store(static_cast<uint32_t>(inputs_.size()));
}

void LinkAudioBridge::clearInputs() {
    const std::lock_guard<std::mutex> lock(inputsMutex_);
    inputs_.clear();
    inputCount_.store(0);
}

// The range test is written as a negation so that NaN is refused too; 0 and 2 seconds themselves
// are accepted.
bool LinkAudioBridge::setInputLatencySeconds(const char* peer, const char* channel, double seconds) {
    if (peer == nullptr || channel == nullptr || !(seconds >= 0.0 && seconds <= 2.0)) return false;
    const std::lock_guard<std::mutex> lock(inputsMutex_);
    for (auto& in : inputs_) {
        if (in->peer == peer && in->channel == channel) {
            in->renderer->setLatencySeconds(seconds);
            return true;
        }
    }
    return false;
}

std::vector<LinkAudioInputStatus> LinkAudioBridge::listInputs() {
    std::vector<LinkAudioInputStatus> rows;
    const std::lock_guard<std::mutex> lock(inputsMutex_);
    for (const auto& in : inputs_) {
        const LinkAudioInputRenderer& r = *in->renderer;
        LinkAudioInputStatus row;
        row.peerName = in->peer;
        row.channelName = in->channel;
        row.bus = in->bus;
        row.sourceSampleRate = r.sourceSampleRate();
        row.sourceChannels = r.sourceChannels();
        row.bufferedSeconds = r.bufferedSeconds();
        row.received = r.received();
        // 1 means nothing has arrived yet, 2 that at least kStarvedSeconds is buffered, 3 that
        // audio has arrived but the buffer has run low.
        row.state = row.received == 0 ? 1 : (row.bufferedSeconds >= kStarvedSeconds ? 2 : 3);
        row.overruns = r.overruns();
        row.lost = r.lost();
        row.duplicates = r.duplicates();
        row.latencySeconds = r.latencySeconds();
        rows.push_back(row);
    }
    return rows;
}

// A known name keeps its entry and gets a new backend sink, bus and channel count. The bus is not
// checked here, since the number of buses is known only when a block is published; publishAuxSinks
// skips a sink that does not fit.
bool LinkAudioBridge::addSink(const char* name, uint32_t bus, uint32_t channels) {
    if (name == nullptr || (channels != 1 && channels != 2)) return false;
    std::shared_ptr<AudioSink> sink = audio_.createSink(name, kSinkMaxSamples);
    // Outlives the lock below, so the bridge's hold on the replaced sink is dropped only after
    // unlocking.
    std::shared_ptr<AudioSink> old;
    const std::lock_guard<std::mutex> lock(sinksMutex_);
    for (auto& s : sinks_) {
        if (s->name == name) {
            s->bus = bus;
            s->channels = channels;
            old = std::move(s->sink);
            s->sink = std::move(sink);
            return true;
        }
    }
    auto fresh = std::make_unique<ActiveSink>();
    fresh->name = name;
    fresh->bus = bus;
    fresh->channels = channels;
    fresh->sink = std::move(sink);
    sinks_.push_back(std::move(fresh));
    sinkCount_.store(static_cast<uint32_t>(sinks_.size()));
    return true;
}

void LinkAudioBridge::removeSink(const char* name) {
    if (name == nullptr) return;
    const std::lock_guard<std::mutex> lock(sinksMutex_);
    sinks_.erase(std::remove_if(sinks_.begin(), sinks_.end(),
                                [&](const auto& s) { return s->name == name; }),
                 sinks_.end());
    sinkCount_.store(static_cast<uint32_t>(sinks_.size()));
}

std::vector<ActiveSinkInfo> LinkAudioBridge::listSinks() {
    std::vector<ActiveSinkInfo> rows;
    const std::lock_guard<std::mutex> lock(sinksMutex_);
    for (const auto& s : sinks_) {
        rows.push_back({s->name, s->bus, s->channels, s->bufferAvailable.load()});
    }
    return rows;
}

void LinkAudioBridge::drainInputsToBuses(float* buses, uint32_t frames, uint32_t numBuses,
                                         uint32_t sampleRate, uint64_t hostMicros) {
    // A relaxed read is enough: the count is only a hint, and the list itself is read under the
    // lock.
    if (buses == nullptr || inputCount_.load(std::memory_order_relaxed) == 0) return;
    // When a control call holds the lock, the block returns with the buses untouched.
    std::unique_lock<std::mutex> lock(inputsMutex_, std::try_to_lock);
    if (!lock.owns_lock() || frames > kMaxRenderFrames || sampleRate == 0) return;
    const auto state = link_.captureAudioSessionState();
    const CapturedTimeline timeline(state);
    // A host time of 0 means the caller has none, and Link's current time stands in.
    const int64_t host = hostMicros != 0 ? static_cast<int64_t>(hostMicros) : linkNow(link_);
    for (auto& in : inputs_) {
        // Widened to 64 bits so that the largest bus number cannot wrap to 0. With 16 buses the
        // last usable start is 14, which fills 14 and 15.
        if (static_cast<uint64_t>(in->bus) + 1 >= numBuses) continue;
        const size_t n = in->renderer->receive(scratchL_.get(), scratchR_.get(), frames, timeline,
                                               static_cast<double>(sampleRate), host, kRenderQuantum);
        // Counts once per input and block, however many frames are missing.
        if (n < frames) underruns_.fetch_add(1, std::memory_order_relaxed);
        // Buses lie one after another, `frames` samples each: with 64 frames, bus 3 starts at
        // sample 192 and its right side, bus 4, at 256.
        float* l = buses + static_cast<size_t>(in->bus) * frames;
        float* r = l + frames;
        for (size_t i = 0; i < n; ++i) {
            l[i] = static_cast<float>(scratchL_[i]);
            r[i] = static_cast<float>(scratchR_[i]);
        }
        // Frames the renderer could not supply become silence; otherwise the bus would keep its
        // earlier contents there.
        std::fill(l + n, l + frames, 0.0f);
        std::fill(r + n, r + frames, 0.0f);
        touch_audio_bus_for_next_block(in->bus);
        touch_audio_bus_for_next_block(in->bus + 1);
    }
}

// Returns true only when the block was committed. Once a buffer is retained, each path must
// release or commit it. A null `right` publishes mono.
bool LinkAudioBridge::publishAudioBlock(const float* left, const float* right, size_t frames,
                                        uint32_t sampleRate, uint64_t hostMicros, double quantum) {
    std::unique_lock<std::mutex> lock(mainMutex_, std::try_to_lock);
    if (!lock.owns_lock() || !mainSink_ || left == nullptr) return false;
    size_t capacity = 0;
    int16_t* out = mainSink_->retainBuffer(&capacity);
    if (out == nullptr) return false;
    const uint32_t channels = right ? 2 : 1;
    // Capacity counts samples, not frames: 512 stereo frames need 1024.
    if (capacity < frames * channels) {
        mainSink_->releaseBuffer();
        return false;
    }
    for (size_t i = 0; i < frames; ++i) {
        if (right) {
            out[2 * i] = toInt16(left[i]);
            out[2 * i + 1] = toInt16(right[i]);
        } else {
            out[i] = toInt16(left[i]);
        }
    }
    const int64_t host = hostMicros != 0 ? static_cast<int64_t>(hostMicros) : linkNow(link_);
    const auto state = link_.captureAudioSessionState();
    AudioCommit commit;
    commit.frames = static_cast<uint32_t>(frames);
    commit.channels = channels;
    commit.sampleRate = sampleRate;
    // The beat belongs to the block's first frame, so `host` must be the time of that frame, not
    // of the block's end.
    commit.beat = sessionBeatAt(state, host, quantum);
    commit.quantum = quantum;
    commit.tempo = state.tempo();
    mainSink_->commitBuffer(commit);
    return true;
}

void LinkAudioBridge::publishAuxSinks(const float* buses, uint32_t frames, uint32_t numBuses,
                                      uint32_t sampleRate, uint64_t hostMicros, double quantum) {
    if (buses == nullptr || sinkCount_.load(std::memory_order_relaxed) == 0) return;
    std::unique_lock<std::mutex> lock(sinksMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const int64_t host = hostMicros != 0 ? static_cast<int64_t>(hostMicros) : linkNow(link_);
    // Captured once for all sinks, so that their buffers of this block carry the same beat and
    // tempo.
    const auto state = link_.captureAudioSessionState();
    const double beat = sessionBeatAt(state, host, quantum);
    const double tempo = state.tempo();
    for (auto& s : sinks_) {
        // With 16 buses, a mono sink on bus 15 still fits while a stereo one there is skipped, its
        // bufferAvailable left as it was.
        if (static_cast<uint64_t>(s->bus) + s->channels > numBuses) continue;
        size_t capacity = 0;
        int16_t* out = s->sink->retainBuffer(&capacity);
        // Stored before the size check, so a buffer that proves too small still counts as
        // available.
        s->bufferAvailable.store(out != nullptr ? 1 : 0, std::memory_order_relaxed);
        if (out == nullptr) continue;
        if (capacity < static_cast<size_t>(s->channels) * frames) {
            s->sink->releaseBuffer();
            continue;
        }
        const float* l = buses + static_cast<size_t>(s->bus) * frames;
        const float* r = s->channels == 2 ? l + frames : nullptr;
        for (uint32_t i = 0; i < frames; ++i) {
            if (r) {
                out[2 * i] = toInt16(l[i]);
                out[2 * i + 1] = toInt16(r[i]);
            } else {
                out[i] = toInt16(l[i]);
            }
        }
        AudioCommit commit;
        commit.frames = frames;
        commit.channels = s->channels;
        commit.sampleRate = sampleRate;
        commit.beat = beat;
        commit.quantum = quantum;
        commit.tempo = tempo;
        s->sink->commitBuffer(commit);
    }
}

// False means the lock was busy and `n` is unchanged, so the caller can keep its last value.
bool LinkAudioBridge::tryReadSinkCount(uint32_t& n) {
    std::unique_lock<std::mutex> lock(sinksMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    n = static_cast<uint32_t>(sinks_.size());
    return true;
}

// Sums up all inputs for metrics without waiting: channel counts are added, the fullest buffer
// wins, and sample rate and ppm are those of the last input in the list. On false, `health` is
// untouched.
bool LinkAudioBridge::tryReadInputHealth(InputHealth& health) {
    std::unique_lock<std::mutex> lock(inputsMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    health = InputHealth{};
    for (const auto& in : inputs_) {
        const LinkAudioInputRenderer& r = *in->renderer;
        health.channels += r.sourceChannels();
        health.lastSampleRate = r.sourceSampleRate();
        health.lastRatePpm = r.ratePpm();
        const double ms = static_cast<double>(r.bufferedSeconds()) * 1000.0;
        // The comparison turns negative and NaN values into 0 before the unsigned conversion,
        // which drops fractions: 0.0125 s is reported as 12 ms.
        health.maxBufferedMs = std::max(health.maxBufferedMs, static_cast<uint32_t>(ms > 0.0 ? ms : 0.0));
    }
    return true;
}
