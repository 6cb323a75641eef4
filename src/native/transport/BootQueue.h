#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Holds the command packets that arrive over UDP before the engine is up, so that the first
// commands reach the World in the order they were sent once it exists. The receive thread offers
// every packet; until `flush` has run they are copied into the queue (at most kCapacity, later
// ones are dropped with one warning), afterwards they go straight to the ingest.
class BootQueue {
public:
    static constexpr size_t kCapacity = 1024;
    using Ingest = std::function<bool(const uint8_t* data, uint32_t length, uint32_t callerId)>;
    using Log = std::function<void(const std::string& line)>;

    explicit BootQueue(Ingest ingest, Log log = {});

    // Receive thread.
    void offer(const uint8_t* data, uint32_t length, uint32_t callerId);
    // The transport's start hook, run once the engine is up: ingests every queued packet in
    // arrival order, then lets later packets through directly. Packets offered meanwhile wait
    // and follow the queued ones. Always true.
    bool flush();

    bool isReady() const { return ready_.load(std::memory_order_acquire); }
    size_t droppedCount() const;

private:
    struct Packet {
        std::vector<uint8_t> bytes;
        uint32_t callerId;
    };

    void writeLog(const std::string& line) const;

    Ingest ingest_;
    Log log_;
    std::atomic<bool> ready_{false};
    mutable std::mutex mutex_;
    std::vector<Packet> queue_;
    size_t dropped_ = 0;
};
