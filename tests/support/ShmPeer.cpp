/*
 * Plays the client side of a shared-memory segment that a server creates: it maps the object,
 * checks the header, then exchanges records through two rings. open() has to succeed, or
 * attachRegion() for a region already in memory, before commands are written or replies read. The
 * peer moves PlaneHead when it writes and ReplyTail when it reads, and takes PlaneTail and
 * ReplyHead as the other side's progress. Cursors go through acquire loads and release stores, so
 * a record's bytes are visible before the cursor that announces them.
 */
#include "tests/support/ShmPeer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <thread>

namespace al_test {

namespace {

using Clock = std::chrono::steady_clock;

// The whole segment: header, storage block and command region.
constexpr std::size_t kSegmentBytes = 7182144;
// The command plane follows the region's control words; the reply ring follows the plane.
constexpr std::uint32_t kPlaneOffset = 0x40;

// Rounds up to a multiple of four, the step in which records advance: 17 gives 20, 16 stays 16.
std::uint32_t align4(std::uint64_t n) { return static_cast<std::uint32_t>((n + 3) & ~std::uint64_t{3}); }

// Polls `done` every millisecond until it holds or the time is up.
template <class Condition>
bool pollUntil(Condition done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The condition is tested before the clock, so a timeout of zero still gives it one try.
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

ShmPeer::~ShmPeer() {
    // A region given to attachRegion() alone leaves base_ null and stays the caller's to free.
    if (base_ != nullptr) munmap(base_, length_);
}

std::string ShmPeer::objectName(std::uint16_t port) { return "/Auralith_" + std::to_string(port); }

std::uint32_t ShmPeer::load(const std::uint8_t* at) const {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(at)))
        .load(std::memory_order_acquire);
}

void ShmPeer::store(std::uint8_t* at, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(at)).store(value, std::memory_order_release);
}

std::uint32_t ShmPeer::headerWord(unsigned index) const { return load(base_ + 4 * index); }

bool ShmPeer::layoutError(const std::string& reason) {
    error_ = reason;
    return false;
}

bool ShmPeer::open(std::uint16_t port, std::chrono::milliseconds timeout) {
    const std::string name = objectName(port);
    const auto deadline = Clock::now() + timeout;
    // The server creates the object, then sizes it: wait for both.
    int fd = -1;
    const bool sized = pollUntil(
        [&] {
            // An object that does not exist yet is tried again on the next poll; once open, the
            // same descriptor is kept and only its size is asked again.
            if (fd < 0) fd = shm_open(name.c_str(), O_RDWR, 0);
            struct stat st {};
            return fd >= 0 && fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == kSegmentBytes;
        },
        timeout);
    if (!sized) {
        if (fd >= 0) close(fd);
        return layoutError("segment " + name + " did not appear with its full size");
    }
    void* map = mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (map == MAP_FAILED) return layoutError("mmap of " + name + " failed");
    base_ = static_cast<std::uint8_t*>(map);
    length_ = kSegmentBytes;

    // Both waits share one deadline. When the first used it up, the clamp to zero still leaves one
    // look at the magic.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!pollUntil([&] { return headerWord(0) == kReadyMagic; }, std::max(left, std::chrono::milliseconds(0)))) {
        return layoutError("the segment never became ready");
    }

    // Sums are made in 64 bits, so large header words cannot wrap round and slip under the length
    // check.
    const std::uint64_t metricsAt = std::uint64_t{headerWord(1)} + headerWord(10);
    if (headerWord(11) * std::uint64_t{4} < CorruptEvents + 4 || metricsAt + CorruptEvents + 4 > length_) {
        return layoutError("the metrics block lies outside the segment");
    }
    const std::uint64_t regionAt = headerWord(28);
    const std::uint64_t regionEnd = regionAt + headerWord(29) + std::uint64_t{headerWord(30)} + headerWord(31);
    if (headerWord(29) != kPlaneOffset || regionEnd > length_) {
        return layoutError("the command region lies outside the segment");
    }
    if (!attachRegion(base_ + regionAt)) return false;
    // The bounds were checked with the header's sizes, but the ring pointers come from the
    // region's own words, so the two must agree.
    if (planeSize_ != headerWord(30) || replySize_ != headerWord(31)) {
        return layoutError("the command region's size words disagree with the header");
    }
    // Set last: until open() has succeeded, metric() returns 0.
    metrics_ = base_ + metricsAt;
    return true;
}

bool ShmPeer::attachRegion(std::uint8_t* region) {
    region_ = region;
    planeSize_ = word(PlaneSize);
    replySize_ = word(ReplySize);
    // A zero size would break the modulo on the cursors, and a size that is no multiple of four
    // would let them lose the alignment that atomic access needs.
    if (planeSize_ == 0 || replySize_ == 0 || planeSize_ % 4 != 0 || replySize_ % 4 != 0) {
        return layoutError("unusable plane or reply ring size");
    }
    plane_ = region + kPlaneOffset;
    reply_ = plane_ + planeSize_;
    return true;
}

std::uint32_t ShmPeer::word(Word w) const { return load(region_ + w); }
void ShmPeer::setWord(Word w, std::uint32_t value) { store(region_ + w, value); }
std::uint32_t ShmPeer::metric(Metric m) const { return metrics_ != nullptr ? load(metrics_ + m) : 0; }

bool ShmPeer::waitForMetric(Metric m, std::uint32_t atLeast, std::chrono::milliseconds timeout) const {
    return pollUntil([&] { return metric(m) >= atLeast; }, timeout);
}

bool ShmPeer::waitForWord(Word w, std::uint32_t atLeast, std::chrono::milliseconds timeout) const {
    return pollUntil([&] { return word(w) >= atLeast; }, timeout);
}

// With a plane of 64 bytes, head 48 and tail 32, a payload of 8 needs 24 bytes. Only 16 remain
// before the end, so a wrap marker goes to 48, the record to 0 and the head becomes 24.
bool ShmPeer::writeCommand(const osc_test::Bytes& payload) {
    std::uint32_t head = word(PlaneHead);
    const std::uint32_t tail = word(PlaneTail);
    const std::uint32_t total = align4(payload.size() + 16);
    // Equal cursors mean an empty plane, which is why a record may never fill the last free byte.
    const std::uint32_t usage = head >= tail ? head - tail : planeSize_ - tail + head;
    if (total > planeSize_ - 1 - usage) return false;
    if (total > planeSize_ - head) {
        // After the wrap the record must end below the tail, or the new head would equal it and
        // the plane would look empty.
        if (tail == 0 || total > tail - 1) return false;
        store(plane_ + head, kWrapMarker);
        head = 0;
    }
    std::uint8_t* at = plane_ + head;
    // The length field leaves out the padding: a payload of 5 gives 21 while the head moves 24. A
    // sequence number is used up only by a record that is written.
    const std::uint32_t header[4] = {kRecordMagic, static_cast<std::uint32_t>(payload.size() + 16),
                                     nextSequence_++, 0};
    std::memcpy(at, header, sizeof header);
    if (!payload.empty()) std::memcpy(at + 16, payload.data(), payload.size());
    std::memset(at + 16 + payload.size(), 0, total - 16 - payload.size());
    // A record that ends exactly at the plane's end puts the head at 0 without a marker.
    setWord(PlaneHead, (head + total) % planeSize_);
    return true;
}

void ShmPeer::writeForgedRecord(std::uint32_t magic, std::uint32_t lengthField, std::uint32_t pendingBytes) {
    const std::uint32_t head = word(PlaneHead);
    std::uint8_t* at = plane_ + head;
    std::memcpy(at, &magic, 4);
    // With just four bytes left before the end, the length would land in the reply ring, so it is
    // left out. The rest of the record keeps whatever the plane held, and room is not checked.
    if (planeSize_ - head >= 8) std::memcpy(at + 4, &lengthField, 4);
    setWord(PlaneHead, (head + pendingBytes) % planeSize_);
}

std::vector<ShmPeer::Reply> ShmPeer::readReplies() {
    std::vector<Reply> out;
    std::uint32_t tail = word(ReplyTail);
    // The head is read again after each record, so replies that arrive during the loop are taken
    // too.
    for (std::uint32_t head = word(ReplyHead); tail != head; head = word(ReplyHead)) {
        if (head >= replySize_ || tail >= replySize_ || replySize_ - tail < 4) {
            error_ = "reply cursors outside the ring";
            break;
        }
        const std::uint32_t magic = load(reply_ + tail);
        if (magic == kWrapMarker) {
            tail = 0;
            setWord(ReplyTail, tail);
            continue;
        }
        const std::uint32_t pending = head >= tail ? head - tail : replySize_ - tail + head;
        // A header that would cross the end of the ring counts as length 0, which the next check
        // refuses.
        const std::uint32_t length = replySize_ - tail >= 16 ? load(reply_ + tail + 4) : 0;
        if (magic != kRecordMagic || length < 16 || align4(length) > pending ||
            align4(length) > replySize_ - tail) {
            error_ = "malformed reply record at " + std::to_string(tail);
            // The tail stays on the bad record, so a later call meets it again.
            break;
        }
        Reply r;
        r.sequence = load(reply_ + tail + 8);
        r.tag = load(reply_ + tail + 12);
        const auto* payload = reinterpret_cast<const char*>(reply_ + tail + 16);
        r.payload.assign(payload, payload + (length - 16));
        out.push_back(std::move(r));
        tail = (tail + align4(length)) % replySize_;
        // Moving the tail gives the space back to the writer, so the payload has to be copied out
        // before this.
        setWord(ReplyTail, tail);
    }
    return out;
}

// May return more than `count`, since each poll drains the ring. An error already noted, even by
// an earlier call, ends the wait after one read.
std::vector<ShmPeer::Reply> ShmPeer::waitForReplies(std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<Reply> all;
    pollUntil(
        [&] {
            std::vector<Reply> more = readReplies();
            all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
            return all.size() >= count || !error_.empty();
        },
        timeout);
    return all;
}

}  // namespace al_test
