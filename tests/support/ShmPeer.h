#pragma once

// The co-located peer of the shared-memory command plane, written for tests from the segment's
// published layout alone: it opens the segment "/Auralith_<port>" read-write, writes command
// records into the command plane, reads reply records from the reply ring and reads the
// counters. Offsets come from the segment header and are checked against the mapping, so a
// server that moved a region is reported rather than read wrongly.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/OscValue.h"

namespace al_test {

class ShmPeer {
public:
    // Segment header word 0 once the server has bound the World and the clock.
    static constexpr std::uint32_t kReadyMagic = 0x5C09E008;
    // The caller id the server gives the peer, and the tag of every record it writes.
    static constexpr std::uint32_t kPeerCallerId = 0x53484D50;
    static constexpr std::uint32_t kRecordMagic = 0xDEADBEEF;
    static constexpr std::uint32_t kWrapMarker = 0xBADDCAFE;

    // Control words of the command region, by byte offset.
    enum Word : std::uint32_t {
        PlaneHead = 0x08,
        PlaneTail = 0x0C,
        ReplyHead = 0x18,
        ReplyTail = 0x1C,
        ReplySequence = 0x20,
        ReplyDrops = 0x24,
        PlaneSize = 0x28,
        ReplySize = 0x2C,
    };

    // Byte offsets of the counters in the metrics block.
    enum Metric : std::uint32_t {
        ProcessCount = 0,
        MessagesProcessed = 4,
        MessagesDropped = 8,
        SchedulerDropped = 20,
        SequenceGaps = 24,
        LateCount = 32,
        PacketsIn = 36,
        BytesIn = 40,
        CorruptEvents = 56,
        OutPeak = 84,
    };

    struct Reply {
        std::uint32_t sequence = 0;
        std::uint32_t tag = 0;
        osc_test::Bytes payload;
    };

    ShmPeer() = default;
    ~ShmPeer();
    ShmPeer(const ShmPeer&) = delete;
    ShmPeer& operator=(const ShmPeer&) = delete;

    static std::string objectName(std::uint16_t port);

    // Maps the segment of `port` once it exists and carries the ready magic; false (with the
    // reason in `error()`) when that does not happen in time or the layout is not the published one.
    bool open(std::uint16_t port, std::chrono::milliseconds timeout);
    const std::string& error() const { return error_; }
    // Works on a command region already in memory (an in-process test's), whose size words say
    // how large the plane and the reply ring are; no counters then. False for unusable sizes.
    bool attachRegion(std::uint8_t* region);

    // Appends one command record as a well-behaved writer does (one byte kept free, a wrap marker
    // when the record does not fit before the end, the head published last). False when the plane
    // has no room for it now.
    bool writeCommand(const osc_test::Bytes& payload);
    // Appends a record whose length field says `lengthField` whatever the bytes that follow, for
    // records that must be refused; the head moves past `pendingBytes` (header included).
    void writeForgedRecord(std::uint32_t magic, std::uint32_t lengthField, std::uint32_t pendingBytes);

    // Every reply record between the reply tail and head, consuming them. A record that breaks the
    // ring rules ends the read and is noted in `error()`.
    std::vector<Reply> readReplies();
    // Reads replies until `count` have arrived in total or the time is up.
    std::vector<Reply> waitForReplies(std::size_t count, std::chrono::milliseconds timeout);

    std::uint32_t word(Word w) const;
    void setWord(Word w, std::uint32_t value);
    std::uint32_t metric(Metric m) const;
    // Wait until the counter or word reaches at least `atLeast`; false on timeout.
    bool waitForMetric(Metric m, std::uint32_t atLeast, std::chrono::milliseconds timeout) const;
    bool waitForWord(Word w, std::uint32_t atLeast, std::chrono::milliseconds timeout) const;

    std::uint32_t planeSize() const { return planeSize_; }
    // The whole segment as mapped, header first (null before open()), for reading the regions the
    // header's words locate.
    const std::uint8_t* segment() const { return base_; }
    std::uint32_t replySize() const { return replySize_; }

private:
    std::uint32_t load(const std::uint8_t* at) const;
    void store(std::uint8_t* at, std::uint32_t value);
    std::uint32_t headerWord(unsigned index) const;
    bool layoutError(const std::string& reason);

    std::uint8_t* base_ = nullptr;
    std::size_t length_ = 0;
    std::uint8_t* region_ = nullptr;
    std::uint8_t* plane_ = nullptr;
    std::uint8_t* reply_ = nullptr;
    const std::uint8_t* metrics_ = nullptr;
    std::uint32_t planeSize_ = 0;
    std::uint32_t replySize_ = 0;
    std::uint32_t nextSequence_ = 0;
    std::string error_;
};

}  // namespace al_test
