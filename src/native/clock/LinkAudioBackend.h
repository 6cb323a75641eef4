#pragma once

// The audio exchange between Link peers (channels, sinks, sources) behind one narrow interface.
// The Link release this program is built with has no audio exchange of its own, so what stands
// behind the interface is ours: the program's backend has no network audio (it sees no channels
// and lends no buffers); the tests' loopback backend moves buffers between clocks in one
// process. The bridge and its input renderers use nothing but this interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace auralith_link {

using LinkId = std::array<uint8_t, 8>;

// 16 lowercase hexadecimal digits, the bytes in stored order.
std::string hexId(const LinkId& id);

struct AudioChannelInfo {
    LinkId channelId{};
    std::string channelName;
    LinkId peerId{};
    std::string peerName;
};

// One buffer as it arrives at a source; valid only during the callback.
struct ReceivedAudioBuffer {
    const int16_t* samples = nullptr;  // interleaved
    uint32_t channels = 0;
    uint32_t frames = 0;
    uint32_t sampleRate = 0;
    uint64_t sequence = 0;
    int64_t beginMicroBeats = 0;  // session beat of the first frame, x 1e6
    double tempo = 0.0;           // the sender's tempo in bpm
    LinkId sessionId{};
};

// What a commit stamps on a buffer.
struct AudioCommit {
    uint32_t frames = 0;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    double beat = 0.0;  // session beat at the buffer's first frame, for `quantum`
    double quantum = 0.0;
    double tempo = 0.0;
};

// A published channel. Used by one audio thread at a time: retain, then release or commit.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    // A buffer of int16 samples to fill and its capacity in samples, or null when none is free.
    virtual int16_t* retainBuffer(size_t* capacitySamples) = 0;
    virtual void releaseBuffer() = 0;
    virtual void commitBuffer(const AudioCommit& commit) = 0;
};

// A subscription to one channel; its callback runs on the backend's own thread. Destroying it
// ends the deliveries before the destructor returns.
class AudioSource {
public:
    virtual ~AudioSource() = default;
};

class LinkAudioBackend {
public:
    using BufferCallback = std::function<void(const ReceivedAudioBuffer&)>;

    virtual ~LinkAudioBackend() = default;
    // Whether audio really travels between peers ("/clock/capabilities").
    virtual bool exchangesAudio() const = 0;
    virtual void setEnabled(bool on) = 0;
    virtual bool isEnabled() const = 0;
    // The channels other peers publish, as far as this backend sees them.
    virtual std::vector<AudioChannelInfo> channels() = 0;
    virtual std::shared_ptr<AudioSink> createSink(const std::string& name, size_t maxSamples) = 0;
    virtual std::unique_ptr<AudioSource> createSource(const LinkId& channel, BufferCallback callback) = 0;
};

// The product's backend: no network audio.
std::unique_ptr<LinkAudioBackend> makeNoNetworkLinkAudio();

}  // namespace auralith_link
