#pragma once

// Connects the engine's audio to Link Audio: publishes the main stereo output as the channel
// "Main" and auxiliary channels taken from audio buses, and renders channels that other peers
// publish into pairs of audio buses before every block, aligned to the session beat. The audio
// thread only try-locks it: a busy lock skips that block's work.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/clock/LinkAudioBackend.h"

namespace ableton {
class Link;
}
namespace auralith_link {
class LinkAudioInputRenderer;
}

struct LinkAudioChannel {
    std::string channelId;  // 16 hex digits
    std::string channelName;
    std::string peerId;
    std::string peerName;
};

struct LinkAudioInputStatus {
    std::string peerName;
    std::string channelName;
    uint32_t bus = 0;
    uint32_t sourceSampleRate = 0;
    uint32_t sourceChannels = 0;
    float bufferedSeconds = 0.0f;
    int32_t state = 1;  // 1 nothing yet, 2 receiving, 3 receiving with < 5 ms buffered
    uint64_t overruns = 0;
    uint64_t lost = 0;
    uint64_t received = 0;
    uint64_t duplicates = 0;
    double latencySeconds = 0.0;
};

struct ActiveSinkInfo {
    std::string name;
    uint32_t bus = 0;
    uint32_t channels = 0;
    uint64_t bufferAvailable = 0;
};

class LinkAudioBridge {
public:
    static constexpr size_t kSinkMaxSamples = 4096;
    static constexpr uint32_t kMaxRenderFrames = 4096;

    struct InputHealth {
        uint32_t channels = 0;
        uint32_t lastSampleRate = 0;
        int32_t lastRatePpm = 0;
        uint32_t maxBufferedMs = 0;
    };

    LinkAudioBridge(ableton::Link& link, auralith_link::LinkAudioBackend& audio);
    ~LinkAudioBridge();
    LinkAudioBridge(const LinkAudioBridge&) = delete;
    LinkAudioBridge& operator=(const LinkAudioBridge&) = delete;

    // ---- control thread ----
    void setPublishEnabled(bool publish, bool linkEnabled);
    bool isPublishEnabled() const { return publish_.load(); }
    void ensureMainSink();
    void resetForVisibilityChange();
    std::vector<LinkAudioChannel> listChannels();
    bool addInput(const char* peer, const char* channel, uint32_t bus);
    void removeInput(const char* peer, const char* channel);
    void clearInputs();
    bool setInputLatencySeconds(const char* peer, const char* channel, double seconds);
    std::vector<LinkAudioInputStatus> listInputs();
    bool addSink(const char* name, uint32_t bus, uint32_t channels);
    void removeSink(const char* name);
    std::vector<ActiveSinkInfo> listSinks();

    // ---- audio thread ----
    void drainInputsToBuses(float* buses, uint32_t frames, uint32_t numBuses, uint32_t sampleRate,
                            uint64_t hostMicros);
    bool publishAudioBlock(const float* left, const float* right, size_t frames,
                           uint32_t sampleRate, uint64_t hostMicros, double quantum);
    void publishAuxSinks(const float* buses, uint32_t frames, uint32_t numBuses,
                         uint32_t sampleRate, uint64_t hostMicros, double quantum);
    bool tryReadSinkCount(uint32_t& n);
    bool tryReadInputHealth(InputHealth& health);
    uint32_t underruns() const { return underruns_.load(std::memory_order_relaxed); }

    // int16 from a float sample: half away from zero, held to the int16 range.
    static int16_t toInt16(float x);

private:
    struct InputSubscription;
    struct ActiveSink;

    ableton::Link& link_;
    auralith_link::LinkAudioBackend& audio_;
    const std::string mainSinkName_ = "Main";
    std::shared_ptr<auralith_link::AudioSink> mainSink_;
    std::mutex mainMutex_;
    std::atomic<bool> publish_{false};
    std::vector<std::unique_ptr<InputSubscription>> inputs_;
    std::atomic<uint32_t> inputCount_{0};
    std::mutex inputsMutex_;
    std::mutex sinksMutex_;
    std::vector<std::unique_ptr<ActiveSink>> sinks_;
    std::atomic<uint32_t> sinkCount_{0};
    std::unique_ptr<double[]> scratchL_;
    std::unique_ptr<double[]> scratchR_;
    std::atomic<uint32_t> underruns_{0};
};
