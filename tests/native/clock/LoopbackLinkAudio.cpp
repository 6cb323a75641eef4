/*
 * Passes audio buffers between backends in one process through a shared hub. A sink writes samples
 * into its channel's ring of slots and publishes them by advancing an atomic counter; the hub's
 * thread polls the rings about once a millisecond and calls the subscriptions whose channel id
 * matches. Registering and removing channels or subscriptions takes the hub's mutex, which that
 * thread also holds while it delivers, but committing audio does not. Sinks and sources hold
 * shared ownership of the hub and unregister in their destructors, so the hub outlives them.
 */
#include "tests/native/clock/LoopbackLinkAudio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace auralith_link {

namespace {

// Delivery matches a subscription to a channel by id alone, so ids have to differ between
// channels. The mutex lets backends and sinks be created on several threads while sharing one
// generator. Bytes are taken from the 64 random bits lowest first.
LinkId randomId() {
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    const std::lock_guard<std::mutex> lock(mutex);
    const uint64_t bits = generator();
    LinkId id;
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(bits >> (8 * i));
    return id;
}

// Shared by a backend, its channels and its subscriptions, so the enabled flag stays valid for the
// hub's thread even when the backend goes first.
struct LoopbackPeer {
    LinkId id{};
    std::function<std::string()> name;
    std::atomic<bool> enabled{false};
};

// One published channel: a ring of committed buffers between the sender's audio thread and the
// hub's thread.
struct LoopbackChannel {
    static constexpr size_t kSlots = 64;
    struct Slot {
        std::vector<int16_t> samples;
        AudioCommit commit;
        uint64_t sequence = 0;
    };

    LoopbackChannel(std::shared_ptr<LoopbackPeer> owner, std::string channelName, size_t maxSamples)
        : peer(std::move(owner)), name(std::move(channelName)), id(randomId()), slots(kSlots) {
        // Sized here, so that filling a buffer later needs no allocation on the audio thread.
        for (Slot& s : slots) s.samples.assign(maxSamples, 0);
    }

    std::shared_ptr<LoopbackPeer> peer;
    std::string name;
    LinkId id;
    std::vector<Slot> slots;
    // Both counters only grow; a slot's index is the counter modulo kSlots, and written - read is
    // the number of buffers waiting.
    std::atomic<uint64_t> written{0};  // producer
    std::atomic<uint64_t> read{0};     // hub thread
    // Advances on commit only, so a buffer refused by a full ring leaves no gap in the sequence
    // numbers.
    uint64_t nextSequence = 1;         // producer
};

}  // namespace

class LoopbackAudioHub {
public:
    LoopbackAudioHub() : thread_([this] { run(); }) {}
    ~LoopbackAudioHub() {
        {
            // Set under the mutex, so the change cannot fall between run()'s test of stop_ and its
            // wait.
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // The hub stores only the address of a subscription: it must stay in place until
    // removeSubscription has returned.
    struct Subscription {
        std::shared_ptr<LoopbackPeer> peer;
        LinkId channel;
        LinkAudioBackend::BufferCallback callback;
    };

    void addChannel(const std::shared_ptr<LoopbackChannel>& c) {
        const std::lock_guard<std::mutex> lock(mutex_);
        channels_.push_back(c);
    }
    // Waits for a delivery pass in progress; buffers still in the ring after that are not
    // delivered.
    void removeChannel(const LoopbackChannel* c) {
        const std::lock_guard<std::mutex> lock(mutex_);
        channels_.erase(std::remove_if(channels_.begin(), channels_.end(),
                                       [c](const auto& p) { return p.get() == c; }),
                        channels_.end());
    }
    void addSubscription(Subscription* s) {
        const std::lock_guard<std::mutex> lock(mutex_);
        subscriptions_.push_back(s);
    }
    // Once this returns, the subscription's callback is not running and will not run again.
    void removeSubscription(Subscription* s) {
        const std::lock_guard<std::mutex> lock(mutex_);
        subscriptions_.erase(std::remove(subscriptions_.begin(), subscriptions_.end(), s),
                             subscriptions_.end());
    }
    void setDeliveries(std::function<int(uint64_t)> deliveries) {
        const std::lock_guard<std::mutex> lock(mutex_);
        deliveries_ = std::move(deliveries);
    }
    std::vector<AudioChannelInfo> channelsSeenBy(const LoopbackPeer& viewer) {
        // Channels are copied under the mutex and the name functions called after it is released,
        // so a slow name, or one that takes locks of its own, does not hold up delivery. The
        // shared pointers keep the channels alive meanwhile.
        std::vector<std::shared_ptr<LoopbackChannel>> visible;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& c : channels_) {
                if (c->peer.get() != &viewer && c->peer->enabled.load()) visible.push_back(c);
            }
        }
        std::vector<AudioChannelInfo> rows;
        for (const auto& c : visible) {
            rows.push_back({c->id, c->name, c->peer->id, c->peer->name ? c->peer->name() : ""});
        }
        return rows;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            // Commits do not notify, which keeps the audio thread away from the mutex; the timeout
            // is what picks them up. The wait also releases the mutex, giving other threads their
            // turn to register or remove.
            wake_.wait_for(lock, std::chrono::milliseconds(1));
            for (const auto& c : channels_) deliver(*c);
        }
    }

    // Hub thread, under the mutex: hands every committed buffer of the channel to its subscribers.
    void deliver(LoopbackChannel& c) {
        // Pairs with the release store in commitBuffer: the samples, commit data and sequence of
        // slots below this count are visible here.
        const uint64_t end = c.written.load(std::memory_order_acquire);
        uint64_t at = c.read.load(std::memory_order_relaxed);
        for (; at < end; ++at) {
            const LoopbackChannel::Slot& slot = c.slots[at % LoopbackChannel::kSlots];
            // Buffers of a disabled sender are consumed without being delivered, so its ring still
            // drains.
            if (!c.peer->enabled.load()) continue;
            ReceivedAudioBuffer buffer;
            // Points into the ring, not to a copy: a callback must copy what it wants to keep, as
            // the slot is reused later.
            buffer.samples = slot.samples.data();
            buffer.channels = slot.commit.channels;
            buffer.frames = slot.commit.frames;
            buffer.sampleRate = slot.commit.sampleRate;
            buffer.sequence = slot.sequence;
            // Beats become whole millionths, rounded to nearest: beat 1.5 gives 1500000.
            buffer.beginMicroBeats = std::llround(slot.commit.beat * 1e6);
            buffer.tempo = slot.commit.tempo;
            const int times = deliveries_ ? deliveries_(slot.sequence) : 1;
            for (int time = 0; time < times; ++time) {
                for (Subscription* s : subscriptions_) {
                    // Runs with the mutex held, so a callback must not add or remove sinks or
                    // sources, or list channels: it would lock the same mutex again.
                    if (s->channel == c.id && s->peer->enabled.load() && s->callback) s->callback(buffer);
                }
            }
        }
        // Hands the slots back to the producer only after the whole batch. With read at 68 and
        // written at 70, slots 4 and 5 are delivered, then read becomes 70.
        c.read.store(at, std::memory_order_release);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::vector<std::shared_ptr<LoopbackChannel>> channels_;
    std::vector<Subscription*> subscriptions_;
    std::function<int(uint64_t)> deliveries_;
    // Declared last, so the members run() uses are constructed before the thread starts.
    std::thread thread_;
};

namespace {

class LoopbackSink final : public AudioSink {
public:
    LoopbackSink(std::shared_ptr<LoopbackAudioHub> hub, std::shared_ptr<LoopbackChannel> channel)
        : hub_(std::move(hub)), channel_(std::move(channel)) {
        hub_->addChannel(channel_);
    }
    ~LoopbackSink() override { hub_->removeChannel(channel_.get()); }

    int16_t* retainBuffer(size_t* capacity) override {
        LoopbackChannel& c = *channel_;
        const uint64_t w = c.written.load(std::memory_order_relaxed);
        // Full ring: with 64 written and none read, the next slot is still slot 0, which the hub
        // may be reading, so the caller gets null and a capacity of 0.
        if (w - c.read.load(std::memory_order_acquire) >= LoopbackChannel::kSlots) {
            if (capacity) *capacity = 0;
            return nullptr;
        }
        LoopbackChannel::Slot& slot = c.slots[w % LoopbackChannel::kSlots];
        if (capacity) *capacity = slot.samples.size();
        return slot.samples.data();
    }
    // Retaining does not advance any counter, so an uncommitted slot is simply handed out again by
    // the next retainBuffer.
    void releaseBuffer() override {}
    // Publishes the slot the last retainBuffer returned, found again from the unchanged counter.
    // Call it only after a retain that gave a buffer, on the same thread. The release store comes
    // last, so the hub cannot see a half-filled slot.
    void commitBuffer(const AudioCommit& commit) override {
        LoopbackChannel& c = *channel_;
        const uint64_t w = c.written.load(std::memory_order_relaxed);
        LoopbackChannel::Slot& slot = c.slots[w % LoopbackChannel::kSlots];
        slot.commit = commit;
        slot.sequence = c.nextSequence++;
        c.written.store(w + 1, std::memory_order_release);
    }

private:
    std::shared_ptr<LoopbackAudioHub> hub_;
    std::shared_ptr<LoopbackChannel> channel_;
};

class LoopbackSource final : public AudioSource {
public:
    LoopbackSource(std::shared_ptr<LoopbackAudioHub> hub, std::shared_ptr<LoopbackPeer> peer,
                   const LinkId& channel, LinkAudioBackend::BufferCallback callback)
        : hub_(std::move(hub)) {
        subscription_.peer = std::move(peer);
        subscription_.channel = channel;
        subscription_.callback = std::move(callback);
        hub_->addSubscription(&subscription_);
    }
    // Unregisters before subscription_ is destroyed, waiting for a callback that is running.
    ~LoopbackSource() override { hub_->removeSubscription(&subscription_); }

private:
    std::shared_ptr<LoopbackAudioHub> hub_;
    LoopbackAudioHub::Subscription subscription_;
};

class LoopbackLinkAudio final : public LinkAudioBackend {
public:
    LoopbackLinkAudio(std::shared_ptr<LoopbackAudioHub> hub, std::function<std::string()> name)
        : hub_(std::move(hub)), peer_(std::make_shared<LoopbackPeer>()) {
        peer_->id = randomId();
        peer_->name = std::move(name);
    }
    bool exchangesAudio() const override { return true; }
    // Takes effect on existing sinks and sources too, since they share this peer; the hub reads
    // the flag at each delivery.
    void setEnabled(bool on) override { peer_->enabled.store(on); }
    bool isEnabled() const override { return peer_->enabled.load(); }
    std::vector<AudioChannelInfo> channels() override { return hub_->channelsSeenBy(*peer_); }
    std::shared_ptr<AudioSink> createSink(const std::string& name, size_t maxSamples) override {
        return std::make_shared<LoopbackSink>(
            hub_, std::make_shared<LoopbackChannel>(peer_, name, maxSamples));
    }
    std::unique_ptr<AudioSource> createSource(const LinkId& channel, BufferCallback callback) override {
        return std::make_unique<LoopbackSource>(hub_, peer_, channel, std::move(callback));
    }

private:
    std::shared_ptr<LoopbackAudioHub> hub_;
    std::shared_ptr<LoopbackPeer> peer_;
};

}  // namespace

std::shared_ptr<LoopbackAudioHub> makeLoopbackAudioHub() {
    return std::make_shared<LoopbackAudioHub>();
}

void setLoopbackDeliveries(LoopbackAudioHub& hub, std::function<int(uint64_t sequence)> deliveries) {
    hub.setDeliveries(std::move(deliveries));
}

std::unique_ptr<LinkAudioBackend> makeLoopbackLinkAudio(std::shared_ptr<LoopbackAudioHub> hub,
                                                        std::function<std::string()> peerName) {
    return std::make_unique<LoopbackLinkAudio>(std::move(hub), std::move(peerName));
}

}  // namespace auralith_link
