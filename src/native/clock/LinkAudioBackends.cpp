// The product's Link Audio backend: this program's Link has no audio exchange, so it sees no
// channels, lends no buffers and delivers nothing. "/clock/capabilities" says so.

#include <atomic>
#include <cstdio>

#include "native/clock/LinkAudioBackend.h"

namespace auralith_link {

std::string hexId(const LinkId& id) {
    char text[17];
    for (size_t i = 0; i < id.size(); ++i) std::snprintf(text + 2 * i, 3, "%02x", id[i]);
    return std::string(text, 16);
}

namespace {

class SilentSink final : public AudioSink {
public:
    int16_t* retainBuffer(size_t* capacity) override {
        if (capacity) *capacity = 0;
        return nullptr;
    }
    void releaseBuffer() override {}
    void commitBuffer(const AudioCommit&) override {}
};

class NoNetworkLinkAudio final : public LinkAudioBackend {
public:
    bool exchangesAudio() const override { return false; }
    void setEnabled(bool on) override { enabled_ = on; }
    bool isEnabled() const override { return enabled_; }
    std::vector<AudioChannelInfo> channels() override { return {}; }
    std::shared_ptr<AudioSink> createSink(const std::string&, size_t) override {
        return std::make_shared<SilentSink>();
    }
    std::unique_ptr<AudioSource> createSource(const LinkId&, BufferCallback) override {
        return std::make_unique<AudioSource>();
    }

private:
    std::atomic<bool> enabled_{false};
};

}  // namespace

std::unique_ptr<LinkAudioBackend> makeNoNetworkLinkAudio() {
    return std::make_unique<NoNetworkLinkAudio>();
}

}  // namespace auralith_link
