/*
 * Queues copies of command packets until flush replays them to ingest_ in arrival order; from then
 * on offer calls ingest_ directly on its caller's thread. The mutex orders early offers against
 * the flush.
 */
#include "native/transport/BootQueue.h"

#include <cstdio>

BootQueue::BootQueue(Ingest ingest, Log log) : ingest_(std::move(ingest)), log_(std::move(log)) {
    queue_.reserve(kCapacity);
}

void BootQueue::writeLog(const std::string& line) const {
    if (log_) {
        log_(line);
        return;
    }
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void BootQueue::offer(const uint8_t* data, uint32_t length, uint32_t callerId) {
    if (!isReady()) {
        std::unique_lock<std::mutex> lock(mutex_);
        // A flush may have finished while this call waited for the lock; a packet queued now would
        // stay there, as later flushes return early.
        if (!ready_.load(std::memory_order_acquire)) {
            if (queue_.size() >= kCapacity) {
                if (dropped_++ == 0) {
                    writeLog("[auralith] boot command queue full \u2014 dropping further packets until "
                             "init completes\n");
                }
                return;
            }
            queue_.push_back(Packet{std::vector<uint8_t>(data, data + length), callerId});
            return;
        }
    }
    if (ingest_) ingest_(data, length, callerId);
}

bool BootQueue::flush() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ready_.load(std::memory_order_acquire)) return true;
    // mutex_ is held here, so ingest_ must not call back into offer, flush or droppedCount, which
    // would lock it again.
    for (const Packet& p : queue_) {
        if (ingest_) ingest_(p.bytes.data(), static_cast<uint32_t>(p.bytes.size()), p.callerId);
    }
    if (!queue_.empty()) {
        char line[96];
        std::snprintf(line, sizeof line, "[auralith] flushed %zu command packet(s) queued during boot\n",
                      queue_.size());
        writeLog(line);
    }
    queue_.clear();
    queue_.shrink_to_fit();
    // Set last, or a new packet could overtake the queued ones.
    ready_.store(true, std::memory_order_release);
    return true;
}

size_t BootQueue::droppedCount() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}
