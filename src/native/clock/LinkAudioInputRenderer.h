#pragma once

// Receives one Link Audio channel from a peer and renders it block by block into the engine's
// time frame: buffers arrive on the backend's thread stamped with the session beat at which they
// begin; on the audio thread the renderer plays them so that what is heard at a session beat is
// what the sender produced for that beat, delayed by a configurable latency. Each block it picks
// the playback step that lands exactly on the block's end beat, so sample-rate differences and
// clock drift between the peers are absorbed by continuous resampling.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "native/clock/LinkAudioBackend.h"

namespace auralith_link {

// The session timeline as the audio thread captured it for one block.
class BeatTimeline {
public:
    virtual ~BeatTimeline() = default;
    virtual double tempo() const = 0;
    // This peer's beat at Link time `micros` for `quantum`.
    virtual double beatAtTime(int64_t micros, double quantum) const = 0;
    // This peer's beat, in micro-beats, at the session's beat 0.
    virtual int64_t beatOriginMicroBeats() const = 0;
    virtual LinkId sessionId() const = 0;
};

// Peers of one session agree on the phase within a quantum, not on how many beats each has
// counted: a peer's beats are the session's beats plus a whole number of quanta, the multiple of
// the quantum nearest to its beat origin (halves going down). Buffers travel stamped with session
// beats: a sender subtracts its own offset from its beats, a receiver adds its own. In
// micro-beats; a quantum of 0 leaves the beat origin itself.
int64_t sessionBeatOffset(int64_t beatOriginMicroBeats, int64_t quantumMicroBeats);

class LinkAudioInputRenderer {
public:
    static constexpr size_t kQueueRecords = 2048;
    static constexpr size_t kRecordFrames = 512;

    explicit LinkAudioInputRenderer(LinkAudioBackend& backend);
    ~LinkAudioInputRenderer();
    LinkAudioInputRenderer(const LinkAudioInputRenderer&) = delete;
    LinkAudioInputRenderer& operator=(const LinkAudioInputRenderer&) = delete;

    // Control thread: delivers the channel's buffers to onSourceBuffer from now on.
    void subscribe(const LinkId& channel);
    // Backend thread: one received buffer.
    void onSourceBuffer(const ReceivedAudioBuffer& buffer);
    // Audio thread: renders `frames` samples per channel; `frames` on success, 0 when nothing
    // could be rendered (the outputs are then untouched).
    size_t receive(double* left, double* right, size_t frames, const BeatTimeline& state,
                   double sampleRate, int64_t hostMicros, double quantum);

    double latencySeconds() const { return latency_.load(std::memory_order_relaxed); }
    void setLatencySeconds(double seconds) { latency_.store(seconds, std::memory_order_relaxed); }

    uint32_t sourceSampleRate() const { return sourceSampleRate_.load(std::memory_order_relaxed); }
    uint32_t sourceChannels() const { return sourceChannels_.load(std::memory_order_relaxed); }
    float bufferedSeconds() const { return bufferedSeconds_.load(std::memory_order_relaxed); }
    int32_t ratePpm() const { return ratePpm_.load(std::memory_order_relaxed); }
    uint64_t overruns() const { return overruns_.load(std::memory_order_relaxed); }
    uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }
    uint64_t received() const { return received_.load(std::memory_order_relaxed); }
    uint64_t duplicates() const { return duplicates_.load(std::memory_order_relaxed); }
    bool primed() const { return primed_; }

private:
    struct Buffer {
        double left[kRecordFrames];
        double right[kRecordFrames];
        uint64_t channels;
        uint64_t frames;
        uint64_t sampleRate;
        uint64_t sequence;
        double beginBeats;
        double tempo;
        LinkId sessionId;
    };

    Buffer& record(uint64_t index) { return records_[index % kQueueRecords]; }
    // Where a held buffer begins and ends on this peer's beats (0 for another session's).
    double beginOf(const Buffer& b, const LinkId& session, int64_t offset) const;
    double endOf(const Buffer& b, const LinkId& session, int64_t offset) const;
    void sampleAt(uint64_t m, double* l, double* r);
    void shiftIn(double l, double r);
    void bringHistoryTo(uint64_t i);
    void releaseFront();
    size_t fail();

    LinkAudioBackend& backend_;
    std::unique_ptr<AudioSource> source_;
    std::unique_ptr<Buffer[]> records_;
    std::atomic<uint64_t> written_{0};   // producer: records committed
    std::atomic<uint64_t> released_{0};  // consumer: first record still held
    uint64_t heldEnd_ = 0;               // consumer: records taken into hold

    double histL_[4] = {};  // newest first
    double histR_[4] = {};
    uint64_t historyIndex_ = 0;
    bool historyValid_ = false;
    double readPos_ = 0.0;
    bool primed_ = false;

    std::atomic<uint32_t> sourceSampleRate_{0};
    std::atomic<uint32_t> sourceChannels_{0};
    std::atomic<float> bufferedSeconds_{0.0f};
    std::atomic<int32_t> ratePpm_{0};
    std::atomic<uint64_t> overruns_{0};
    std::atomic<uint64_t> lost_{0};
    uint64_t lastSequence_ = 0;
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> duplicates_{0};
    std::atomic<double> latency_{0.05};
};

}  // namespace auralith_link
